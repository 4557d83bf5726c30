// The cart's answers, fuzzed: a cart in this process replays the input as its
// byte stream through Detect, Read, Write or Erase with a recording window and
// an instant clock. A stream that runs dry is a time-out at once, so no input
// can hang. Properties: the operation ends idle with its progress within
// 0..100; a proposed dump name stays a plain file name; a completed Read saved
// exactly the blocks the cart sent; a completed Write sent exactly the file, in
// the cart's order and padded with 0xFF.
#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "tests/operations/test_support.h"
#include "tools/romgen/romgen.h"
#include "vandrel/link/cart_link.h"
#include "vandrel/operations/operations.h"

using namespace vandrel;

namespace {

// Input layout: four control bytes, then the cart's byte stream.
struct Controls {
    int operation;       // 0 Detect, 1 Read, 2 Write, 3 Erase
    int storage;         // 3 lies outside the table
    bool autoErase, eraseOnSize, echoLoopback, unplugAtEnd;
    unsigned fileChoice; // index into files(); past the end: no file chosen
    int cancelAtEvent;   // -1: never
    int failWriteAt;     // host-to-cart transfer that fails; -1: none
    TransferResult failWriteAs;
};

struct FuzzCart {
    const std::uint8_t* stream = nullptr;
    std::size_t left = 0;
    Controls c{};
    int writes = 0;
    std::uint8_t lastCommand = 0;
    std::array<std::uint8_t, PacketSize> loopback{};
    bool loopbackPending = false;
    std::vector<std::uint8_t> blocksSent; // data of the write opcode in force
    std::vector<std::vector<std::uint8_t>> blocksRead;
    std::uint8_t writeOpcode = 0;
};

class FuzzPipe : public CartPipe {
public:
    FuzzPipe(FuzzCart& cart, bool toCart) : cart_(cart), toCart_(toCart) {}

    TransferResult write(const std::uint8_t* data, std::size_t n, int) override
    {
        if (!toCart_) return TransferResult::Failed;
        if (cart_.writes++ == cart_.c.failWriteAt) return cart_.c.failWriteAs;
        if (n == 1) {
            cart_.lastCommand = data[0];
        } else if (n == PacketSize && cart_.lastCommand == LoopbackWrite) {
            std::memcpy(cart_.loopback.data(), data, n);
            cart_.loopbackPending = true;
        } else if (n == BlockSize && cart_.lastCommand == cart_.writeOpcode) {
            cart_.blocksSent.insert(cart_.blocksSent.end(), data, data + n);
        }
        return TransferResult::Ok;
    }

    TransferResult read(std::uint8_t* data, std::size_t n, int) override
    {
        if (toCart_) return TransferResult::Failed;
        if (cart_.c.echoLoopback && cart_.loopbackPending && n == PacketSize) {
            std::memcpy(data, cart_.loopback.data(), n);
            cart_.loopbackPending = false;
            return TransferResult::Ok;
        }
        const std::size_t got = std::min(n, cart_.left);
        std::memcpy(data, cart_.stream, got);
        cart_.stream += got;
        cart_.left -= got;
        if (got == n) {
            if (n == BlockSize) cart_.blocksRead.emplace_back(data, data + n);
            return TransferResult::Ok;
        }
        if (got > 0) return TransferResult::Short;
        return cart_.c.unplugAtEnd ? TransferResult::Unplugged : TransferResult::TimedOut;
    }

private:
    FuzzCart& cart_;
    bool toCart_;
};

class FuzzBackend : public CartBackend {
public:
    explicit FuzzBackend(FuzzCart& cart) : cart_(cart) {}
    void listDevicePaths(std::vector<std::string>& out) override
    {
        out.emplace_back("usb#vid_0a3c&pid_0002#fuzz#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    }
    bool ownsPath(std::string_view) const override { return true; }
    std::unique_ptr<CartPipe> openPipe(std::string_view name) override
    {
        return std::make_unique<FuzzPipe>(cart_, name.ends_with(WritePipeSuffix));
    }

private:
    FuzzCart& cart_;
};

struct ImageFile {
    std::string path;
    std::vector<std::uint8_t> bytes;
};

// Files a Write may be given: refused ones (missing, empty, too short, no
// magic) and images in each order with a partial last block.
const std::vector<ImageFile>& files()
{
    static const std::vector<ImageFile> list = [] {
        std::vector<ImageFile> out;
        auto add = [&](std::vector<std::uint8_t> bytes, bool create = true) {
            ImageFile f{fuzzsupport::scratchDir() + "/image" + std::to_string(out.size()), std::move(bytes)};
            if (create) FUZZ_CHECK(fuzzsupport::writeFile(f.path, f.bytes.data(), f.bytes.size()));
            out.push_back(std::move(f));
        };
        add({}, false);
        add({});
        add({0x80, 0x37, 0x12});
        add(std::vector<std::uint8_t>(3000, 0x5A));
        const romgen::Order orders[] = {romgen::Order::BigEndian, romgen::Order::Byteswapped,
                                        romgen::Order::LittleEndian, romgen::Order::Wordswapped};
        const std::size_t sizes[] = {5001, 2048, 8190, 4097};
        for (int i = 0; i < 4; ++i) {
            romgen::RomSpec romSpec;
            romSpec.order = orders[i];
            auto bytes = romgen::makeHeader(romSpec);
            bytes.resize(sizes[i]);
            for (std::size_t k = 64; k < bytes.size(); ++k) bytes[k] = std::uint8_t(k * 7 + i);
            add(std::move(bytes));
        }
        return out;
    }();
    return list;
}

Controls readControls(const std::uint8_t* d)
{
    Controls c;
    c.operation = d[0] & 3;
    c.storage = (d[0] >> 2) & 3;
    c.autoErase = d[0] & 0x10;
    c.eraseOnSize = d[0] & 0x20;
    c.echoLoopback = d[0] & 0x40;
    c.unplugAtEnd = d[0] & 0x80;
    c.fileChoice = d[1] & 0x0F;
    c.cancelAtEvent = d[1] & 0x80 ? (d[1] >> 4 & 7) : -1;
    c.failWriteAt = d[2] == 0xFF ? -1 : d[2];
    const TransferResult kinds[] = {TransferResult::Failed, TransferResult::TimedOut, TransferResult::Short,
                                    TransferResult::Unplugged};
    c.failWriteAs = kinds[d[3] & 3];
    return c;
}

bool hasLine(const std::vector<std::string>& log, const std::string& line)
{
    return std::find(log.begin(), log.end(), line) != log.end();
}

// What the cart must have received for a Write of f: the file padded with
// 0xFF to whole blocks (an SRAM or FLASHRAM write fills its memory), a ROM
// brought into the cart's byteswapped order.
std::vector<std::uint8_t> expectedSent(const ImageFile& f, bool rom, std::size_t memorySize)
{
    const std::size_t length = rom ? (f.bytes.size() + BlockSize - 1) / BlockSize * BlockSize : memorySize;
    std::vector<std::uint8_t> out(std::max(length, f.bytes.size()), 0xFF);
    std::copy(f.bytes.begin(), f.bytes.end(), out.begin());
    out.resize(length);
    if (rom) NormaliseRomByteOrder(out.data(), out.size());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    files();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    FuzzCart cart;
    cart.c = readControls(data);
    cart.stream = data + 4;
    cart.left = size - 4;
    cart.writeOpcode = storageInfo(cart.c.storage).writeOpcode;

    std::vector<std::unique_ptr<CartBackend>> backends;
    backends.push_back(std::make_unique<FuzzBackend>(cart));
    CartLink link(std::move(backends));
    carttest::RecordingWindow window;
    carttest::FakeClock clock;
    Programmer p{link, window, clock};
    window.storage = cart.c.storage;
    window.autoEraseBox = cart.c.autoErase;
    window.eraseOnSizeBox = cart.c.eraseOnSize;
    const std::string dump = fuzzsupport::scratchDir() + "/dump";
    window.saveAnswer = dump;
    const ImageFile* file = cart.c.fileChoice < files().size() ? &files()[cart.c.fileChoice] : nullptr;
    if (file) window.openAnswer = file->path;
    window.onEvents = [&](int call) {
        if (call == cart.c.cancelAtEvent) Cancel(p);
    };

    Outcome outcome = Outcome::Done;
    switch (cart.c.operation) {
    case 0: Detect(p); break;
    case 1: outcome = Read(p); break;
    case 2: Write(p); break;
    default: Erase(p, false); break;
    }

    FUZZ_CHECK(!window.controlSets.empty() && window.controlSets.back() == "idle");
    for (int percent : window.progress) FUZZ_CHECK(percent >= 0 && percent <= 100);
    FUZZ_CHECK(p.ImageSize == FullRomSize);
    const StorageInfo& info = storageInfo(cart.c.storage);
    for (const auto& name : window.proposedNames) {
        FUZZ_CHECK(name.size() > std::strlen(info.extension) && name.ends_with(info.extension));
        FUZZ_CHECK(name.find('/') == std::string::npos);
        for (unsigned char ch : name) FUZZ_CHECK(ch >= 0x20 && ch != 0x7F);
    }
    if (cart.c.operation == 1) {
        const std::string done = "Read size " + std::to_string(info.size) + " is done.";
        if (hasLine(window.log, done)) {
            std::vector<std::uint8_t> sent;
            for (std::size_t i = 1; i < cart.blocksRead.size(); ++i)
                sent.insert(sent.end(), cart.blocksRead[i].begin(), cart.blocksRead[i].end());
            FUZZ_CHECK(sent.size() == std::size_t(info.size));
            FUZZ_CHECK(fuzzsupport::readFile(dump) == sent);
        }
        // A dump that failed once its file was made leaves no file behind.
        if (outcome == Outcome::Failed && hasLine(window.log, "Save file: " + dump))
            FUZZ_CHECK(::access(dump.c_str(), F_OK) != 0);
        fuzzsupport::removeAll(dump);
    }
    if (cart.c.operation == 2 && file) {
        const bool rom = &info == &storageInfo(ROM);
        const auto expected = expectedSent(*file, rom, std::size_t(info.size));
        if (hasLine(window.log, "Write size " + std::to_string(expected.size()) + " is done."))
            FUZZ_CHECK(cart.blocksSent == expected);
        else
            FUZZ_CHECK(cart.blocksSent.size() <= expected.size()
                       && std::equal(cart.blocksSent.begin(), cart.blocksSent.end(), expected.begin()));
    }
    return 0;
}
