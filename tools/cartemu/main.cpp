// cartemu: plays the flash cart for the programmer. It creates a device-interface
// directory with the FIFOs PIPE00 and PIPE01, answers the command set until it is
// stopped, and removes the directory again. With --usb it puts the cart on a
// simulated USB bus instead and runs a program there, so libusb reaches it.
#include "tools/cartemu/cart_core.h"
#include "tools/cartemu/pipe_server.h"
#include "tools/cartemu/usb_bus.h"
#include "common/platform/files.h"
#include "vandrel/link/emulated_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace files = platform::files;

// Filled in by parse(). Unlike the harness, erases take 2000 ms unless --erase-ms is given.
struct Options {
    std::string rom, sram, flashRam, saveRom;
    bool save = false;
    long eraseMs = 2000;
    std::string name{vandrel::DefaultEmulatedDeviceName};
    std::string root;
    cartemu::Faults faults;
    bool usb = false;
    // These carts take only a ROM; SRAM and FLASHRAM files go to the first cart.
    std::vector<std::string> moreCarts; // ROM files of further carts on the bus
    cartemu::UsbFaults usbFaults;
    std::vector<std::string> program;   // what runs on the bus
};

void usage(std::FILE* to)
{
    std::fputs(
        "Usage: cartemu [options]\n"
        "       cartemu --usb [options] -- PROGRAM [ARGS...]\n"
        "Plays the flash cart: serves the cart's command set over the FIFOs PIPE00 and\n"
        "PIPE01 in <root>/<device path>, until SIGINT or SIGTERM. With --usb the cart\n"
        "sits on a simulated USB bus (umockdev) instead, and PROGRAM runs under it until\n"
        "it ends; cartemu then exits with PROGRAM's exit status. On Windows the pipes are\n"
        "the named pipes \\\\.\\pipe\\quorrel\\<device path>\\PIPE00 and PIPE01, served until\n"
        "Ctrl+C, Ctrl+Break or the event Local\\cartemu-stop-<process id>.\n"
        "\n"
        "  --rom FILE          load the ROM from FILE (any of the four byte orders;\n"
        "                      held byteswapped, as the cart does)\n"
        "  --sram FILE         back the SRAM (32 KiB) with FILE\n"
        "  --flashram FILE     back the FLASHRAM (128 KiB) with FILE\n"
        "  --save-on-exit      write SRAM and FLASHRAM back to their files on exit\n"
        "  --save-rom FILE     on exit, write the whole ROM (64 MiB, byteswapped as the\n"
        "                      cart holds it) to FILE\n"
        "  --erase-ms N        how long an erase takes, in milliseconds (default 2000)\n"
        "  --name NAME         device path, used as the directory name\n"
        "                      (default usb#vid_0a3c&pid_0002#emulated#{a5dcbf10-...})\n"
        "  --root DIR          where the directory goes (default $XDG_RUNTIME_DIR/quorrel,\n"
        "                      or /tmp/quorrel-<uid>)\n"
        "Faults:\n"
        "  --wrong-loopback    answer the loopback test with other bytes\n"
        "  --stall-after N     after N blocks, never answer again\n"
        "  --short-after N     after N blocks, answer reads with half a block\n"
        "  --unplug-after N    after N blocks, go away as if unplugged\n"
        "  --endless-erase     an erase that never ends\n"
        "  --corrupt-at ADDR   store a written block that covers byte ADDR with that\n"
        "                      byte inverted (may be given more than once)\n"
        "Simulated USB bus:\n"
        "  --usb               put the cart on the bus (vendor 0a3c, product 0002) and run\n"
        "                      the program after --; SIGINT, SIGTERM, SIGHUP\n"
        "                      and SIGQUIT go to it once, Ctrl+C in a terminal too\n"
        "  --another-cart FILE a further cart on the bus, holding the ROM FILE (may be\n"
        "                      given more than once; each takes the next port)\n"
        "  --deny-open         the device node cannot be opened (permission denied)\n"
        "  --claimed-elsewhere another program holds the cart's interface (busy)\n"
        "  --gone-on-claim     the cart vanishes as the program claims it\n"
        "  --halt-after N      after N blocks the IN endpoint stalls (EPIPE) ...\n"
        "  --halt-times K      ... K times, each after the host clears it (default 1)\n"
        "  --late-ms N         every answer leaves the cart N milliseconds late\n"
        "  --help              this text\n"
        "\n"
        "When ready, prints \"ready <device directory>\" on standard output.\n",
        to);
    // The note is appended whenever the bus cannot be used in this build.
    if (!cartemu::usbBusAvailable())
        std::fputs("\nThis cartemu was built without umockdev: --usb and the bus options are not there.\n", to);
}

// A count or an address: long holds 32 bits only on Windows, so the text is
// read at 64 and must fit the field.
template <class T>
bool parseCount(const char* text, T& out)
{
    // Reads at 64 bits and rejects trailing text, negative values, values that do not fit T and
    // anything that sets errno. For example, "12k" and "-1" fail, and "3000000000" fails for a
    // 32-bit long.
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno || !end || *end || v < 0 || static_cast<unsigned long long>(v) > std::numeric_limits<T>::max())
        return false;
    out = static_cast<T>(v);
    return true;
}

// 0 ok, 1 help printed, 2 error
int parse(int argc, char** argv, Options& o)
{
    // Options form one else-if chain. An option whose value is missing or fails its check falls
    // through to the last branch, which names it and returns 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // value() advances i past the value it takes.
        auto value = [&](const char*& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 1;
        } else if (a == "--rom" && value(v)) {
            o.rom = v;
        } else if (a == "--sram" && value(v)) {
            o.sram = v;
        } else if (a == "--flashram" && value(v)) {
            o.flashRam = v;
        } else if (a == "--save-rom" && value(v) && *v) {
            o.saveRom = v;
        } else if (a == "--save-on-exit") {
            o.save = true;
        } else if (a == "--erase-ms" && value(v) && parseCount(v, o.eraseMs)) {
        } else if (a == "--name" && value(v) && *v && !std::strchr(v, '/')) {
            o.name = v;
        } else if (a == "--root" && value(v) && *v) {
            o.root = v;
        } else if (a == "--wrong-loopback") {
            o.faults.wrongLoopback = true;
        } else if (a == "--stall-after" && value(v) && parseCount(v, o.faults.stallAfter)) {
        } else if (a == "--short-after" && value(v) && parseCount(v, o.faults.shortAfter)) {
        } else if (a == "--unplug-after" && value(v) && parseCount(v, o.faults.unplugAfter)) {
        } else if (std::uint32_t at = 0; a == "--corrupt-at" && value(v) && parseCount(v, at)) {
            o.faults.corruptAt.push_back(at);
        } else if (a == "--endless-erase") {
            o.faults.endlessErase = true;
        } else if (a == "--usb") {
            o.usb = true;
        } else if (a == "--another-cart" && value(v) && *v) {
            o.moreCarts.push_back(v);
        } else if (a == "--deny-open") {
            o.usbFaults.denyOpen = true;
        } else if (a == "--claimed-elsewhere") {
            o.usbFaults.claimedElsewhere = true;
        } else if (a == "--gone-on-claim") {
            o.usbFaults.goneOnClaim = true;
        } else if (a == "--halt-after" && value(v) && parseCount(v, o.usbFaults.haltAfter)) {
        } else if (long n = 0; a == "--halt-times" && value(v) && parseCount(v, n) && n < 1000) {
            o.usbFaults.haltTimes = int(n);
        } else if (a == "--late-ms" && value(v) && parseCount(v, o.usbFaults.lateMs)) {
        } else if (a == "--" && o.usb && i + 1 < argc) {
            o.program.assign(argv + i + 1, argv + argc);
            break;
        } else {
            std::fprintf(stderr, "cartemu: bad option or value: %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // --usb and a program must come together, and further carts need --usb. For example,
    // --another-cart without --usb is an error, and so is --usb without --.
    if (o.usb != !o.program.empty() || (!o.usb && !o.moreCarts.empty())) {
        std::fprintf(stderr, "cartemu: --usb needs a program after --, and the bus options need --usb\n");
        usage(stderr);
        return 2;
    }
    return 0;
}

// Reads up to mem.size() bytes of path into mem; the rest stays as it is.
bool loadFile(const std::string& path, cartemu::Memory& mem, bool mustExist, std::size_t* loaded = nullptr)
{
    // A missing file is accepted when mustExist is false, and the memory keeps the 0xFF bytes it
    // was constructed with.
    const files::Fd fd = files::openExisting(path, files::OpenFor::Reading);
    if (!fd) {
        if (!mustExist && errno == ENOENT)
            return true;
        std::fprintf(stderr, "cartemu: cannot open %s: %s\n", path.c_str(), files::failureReason(errno).c_str());
        return false;
    }
    // Reads at most the memory's size from offset 0, so a longer file is cut short. loaded
    // receives the byte count, or 0 on failure.
    const auto n = files::readAt(fd.get(), 0, mem.data(), mem.size());
    if (!n)
        std::fprintf(stderr, "cartemu: cannot read %s\n", path.c_str());
    if (loaded)
        *loaded = n.value_or(0);
    return n.has_value();
}

// The cart holds its ROM byteswapped (37 80 40 12); other orders are brought into it.
void toByteswapped(cartemu::Memory& rom, std::size_t length)
{
    const std::uint8_t* h = rom.data();
    int perm[4];
    if (h[0] == 0x37 && h[1] == 0x80 && h[2] == 0x40 && h[3] == 0x12)
        return;
    if (h[0] == 0x80 && h[1] == 0x37 && h[2] == 0x12 && h[3] == 0x40) {
        // perm[k] names the source byte for position k in each four-byte group: {1, 0, 3, 2} turns
        // a b c d into b a d c.
        int p[4] = {1, 0, 3, 2};
        std::memcpy(perm, p, sizeof p);
    } else if (h[0] == 0x40 && h[1] == 0x12 && h[2] == 0x37 && h[3] == 0x80) {
        int p[4] = {2, 3, 0, 1};
        std::memcpy(perm, p, sizeof p);
    } else if (h[0] == 0x12 && h[1] == 0x40 && h[2] == 0x80 && h[3] == 0x37) {
        // {3, 2, 1, 0} reverses each group.
        int p[4] = {3, 2, 1, 0};
        std::memcpy(perm, p, sizeof p);
    } else {
        return; // not an image we know: keep it as given
    }
    // Rounded up to whole groups within the ROM: 10 loaded bytes give 12, and the two padding
    // bytes are the constructor's 0xFF.
    const std::size_t end = std::min((length + 3) / 4 * 4, rom.size());
    for (std::size_t i = 0; i < end; i += 4) {
        // The group is copied first, because the permutation reads positions it overwrites.
        std::uint8_t g[4] = {rom[i], rom[i + 1], rom[i + 2], rom[i + 3]};
        for (int k = 0; k < 4; ++k)
            rom[i + k] = g[perm[k]];
    }
}

// Written beside the target and moved over it, so a failed save keeps the old file.
bool saveFile(const std::string& path, const cartemu::Memory& mem)
{
    files::TempFile temp;
    // Each step must succeed in turn, and the target is replaced only after the temporary file is
    // finished.
    if (temp.create(path, files::newFileMode())
        && files::writeAll(temp.fd(), mem.data(), mem.size()) == files::IoResult::Ok && temp.finish()
        && temp.replace(path))
        return true;
    std::fprintf(stderr, "cartemu: cannot save %s\n", path.c_str());
    return false;
}

// One cart's faults, erase time and ROM.
bool prepare(const Options& o, cartemu::CartCore& cart, const std::string& rom)
{
    // Faults and erase time apply to every cart alike, the further carts included.
    cart.setFaults(o.faults);
    cart.setEraseDuration(std::chrono::milliseconds(o.eraseMs));
    // Without a ROM file the ROM stays all 0xFF.
    if (rom.empty())
        return true;
    std::size_t loaded = 0;
    if (!loadFile(rom, cart.rom(), true, &loaded))
        return false;
    // Only the loaded length is reordered.
    toByteswapped(cart.rom(), loaded);
    return true;
}

// Puts every cart on the simulated bus and runs the program there: its exit status.
int serveUsb(const Options& o, cartemu::CartCore& cart, std::vector<std::unique_ptr<cartemu::CartCore>>& more)
{
    cartemu::UsbBus bus;
    // Every cart gets the same bus faults, and the main cart is added first.
    bus.addCart(cart, o.usbFaults);
    for (auto& c : more)
        bus.addCart(*c, o.usbFaults);
    if (!bus.start()) {
        std::fprintf(stderr, "cartemu: %s\n", bus.error().c_str());
        return 1;
    }
    const int status = bus.run(o.program);
    // A negative status means the bus could not run the program, which is reported and turned into
    // exit status 1. Any other status is the program's and is passed on.
    if (status < 0)
        std::fprintf(stderr, "cartemu: %s\n", bus.error().c_str());
    return status < 0 ? 1 : status;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    // parse's 1 (help printed) exits with 0, and its errors exit with 2.
    if (int r = parse(argc, argv, o))
        return r == 1 ? 0 : 2;
    // This is done before any cart is constructed or loaded.
    if (o.usb)
        cartemu::runUnderPreload(argv);

    // Only this first cart takes the SRAM and FLASHRAM files.
    cartemu::CartCore cart;
    if (!prepare(o, cart, o.rom))
        return 1;
    std::vector<std::unique_ptr<cartemu::CartCore>> more;
    for (const auto& rom : o.moreCarts) {
        more.push_back(std::make_unique<cartemu::CartCore>());
        if (!prepare(o, *more.back(), rom))
            return 1;
    }
    if ((!o.sram.empty() && !loadFile(o.sram, cart.sram(), false))
        || (!o.flashRam.empty() && !loadFile(o.flashRam, cart.flashRam(), false)))
        return 1;

    // Stop handlers are installed only after everything is loaded, just before serving.
    cartemu::installStopHandlers();
    int rc = o.usb ? serveUsb(o, cart, more) : cartemu::servePipes(o.root, o.name, cart);
    // A failing pipe server exits at once without saving. In USB mode the program's status is kept
    // and saving still runs.
    if (!o.usb && rc != 0)
        return rc;
    // An erase whose time has come is completed first, so the saved images include it.
    if (o.save || !o.saveRom.empty())
        cart.settle();
    // A failed save makes the exit status 1, even over the program's own status.
    if (!o.saveRom.empty() && !saveFile(o.saveRom, cart.rom()))
        rc = 1;
    if (o.save) {
        if (!o.sram.empty() && !saveFile(o.sram, cart.sram()))
            rc = 1;
        if (!o.flashRam.empty() && !saveFile(o.flashRam, cart.flashRam()))
            rc = 1;
    }
    return rc;
}
