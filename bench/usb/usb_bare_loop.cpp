// The floor for vandrel-cli on the simulated USB bus: the same bulk transfers
// with libusb and nothing else. Run under `cartemu --usb -- usb_bare_loop ...`.
//   usb_bare_loop dump FILE    set address 0, then 32768 x (command, 2048-byte read),
//                              into FILE, flushed (as vandrel-cli keeps its dumps)
//   usb_bare_loop write FILE   the image read whole, set address 0, then
//                              32768 x (command, 2048-byte write)
#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "vandrel/link/cart_link.h"

namespace {

// The USB vendor and product IDs that open() looks for.
constexpr std::uint16_t Vendor = 0x0A3C, Product = 0x0002;
// 64 MiB in all, moved as Total / BlockSize blocks.
constexpr std::size_t Total = 64u << 20;
// Every bulk transfer gives up after five seconds.
constexpr unsigned TimeoutMs = 5000;

// Holds the libusb context, the open handle and the first bulk IN and OUT endpoint addresses. The
// destructor checks each member for null, so it cleans up a partly opened Cart as well.
struct Cart {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    unsigned char in = 0, out = 0;
    ~Cart()
    {
        if (handle) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        if (ctx) libusb_exit(ctx);
    }
    bool open()
    {
        if (libusb_init(&ctx) != 0) return false;
        handle = libusb_open_device_with_vid_pid(ctx, Vendor, Product);
        // Fails when no device with these IDs is present or interface 0 cannot be claimed; the
        // destructor releases whatever was opened.
        if (!handle || libusb_claim_interface(handle, 0) != 0) return false;
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0) return false;
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        // Walks the first alternate setting of interface 0 and keeps the first bulk endpoint in
        // each direction; other transfer types are skipped.
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            // The direction bit picks the slot to fill, and 0 in a slot means none has been found
            // yet.
            unsigned char& slot = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN ? in : out;
            if (!slot) slot = ep.bEndpointAddress;
        }
        libusb_free_config_descriptor(config);
        // open() succeeds only when both directions were found.
        return in && out;
    }
    bool bulk(unsigned char endpoint, const void* data, std::size_t n)
    {
        int done = 0;
        // The const_cast lets one function serve reads and writes, since libusb takes a non-const
        // buffer for both. A short transfer counts as failure.
        return libusb_bulk_transfer(handle, endpoint, static_cast<unsigned char*>(const_cast<void*>(data)), int(n),
                                    &done, TimeoutMs) == 0
               && std::size_t(done) == n;
    }
    // A command is one opcode byte sent on the OUT endpoint.
    bool command(std::uint8_t opcode) { return bulk(out, &opcode, 1); }
    bool setAddress(std::uint32_t address)
    {
        unsigned char packet[vandrel::PacketSize] = {};
        // The address goes low byte first into a zeroed packet: 0x00012345 becomes 45 23 01 00.
        for (int i = 0; i < 4; ++i) packet[i] = static_cast<unsigned char>(address >> (8 * i));
        return command(vandrel::SetAddress) && bulk(out, packet, sizeof packet);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: usb_bare_loop dump|write FILE\n");
        return 2;
    }
    const std::string mode = argv[1];
    Cart cart;
    if (!cart.open() || !cart.setAddress(0)) {
        std::fprintf(stderr, "no cart on the bus\n");
        return 1;
    }
    std::unique_ptr<unsigned char[]> block(new unsigned char[vandrel::BlockSize]);
    if (mode == "dump") {
        std::FILE* f = std::fopen(argv[2], "wb");
        if (!f) return 1;
        std::vector<char> buffer(1 << 20);
        // A 1 MiB stdio buffer turns the many 2048-byte fwrites into large writes to the file.
        std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
        bool ok = true;
        // Each block is a ReadRom command, then a bulk read of BlockSize bytes, then an fwrite;
        // the loop stops at the first failure.
        for (std::size_t at = 0; at < Total && ok; at += vandrel::BlockSize)
            ok = cart.command(vandrel::ReadRom) && cart.bulk(cart.in, block.get(), vandrel::BlockSize)
                 && std::fwrite(block.get(), 1, vandrel::BlockSize, f) == vandrel::BlockSize;
        // fsync puts the data on disk before the process ends, so the timing includes it; the
        // loop's result is kept alongside.
        ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0 && ok;
        return std::fclose(f) == 0 && ok ? 0 : 1;
    }
    if (mode == "write") {
        std::unique_ptr<unsigned char[]> image(new unsigned char[Total]);
        const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        // The whole image must come back from one read call; a shorter file ends the run with
        // status 1.
        if (fd < 0 || ::read(fd, image.get(), Total) != ssize_t(Total)) return 1;
        ::close(fd);
        // Each block is a WriteRom command followed by a bulk write, so the loop itself does no
        // file I/O.
        for (std::size_t at = 0; at < Total; at += vandrel::BlockSize)
            if (!cart.command(vandrel::WriteRom) || !cart.bulk(cart.out, image.get() + at, vandrel::BlockSize))
                return 1;
        return 0;
    }
    // An unknown mode returns 2, the same status as a wrong argument count.
    return 2;
}
