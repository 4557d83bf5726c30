// The cart link: enumeration and fallback, the bytes of each transfer, failures,
// and the emulated transport over real FIFOs.
#include "vandrel/link/cart_link.h"
#include "vandrel/link/emulated_transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace vandrel;

namespace {

// Records every pipe opened and closed and every byte written; reads come from a
// script of answers.
struct Record {
    // One Record is shared by both backends of a Rig and every pipe they open, so events shows
    // opens and closes from either backend in a single order.
    std::vector<std::string> events; // "open <name>", "close <name>"
    // Each write's bytes are appended in call order, so a command byte and its payload show up as
    // one flat run, for example 1 + 2048 = 2049 bytes for a block write.
    std::vector<std::uint8_t> written;
    // Every read copies from index 0 of this script, so consecutive reads all get the same leading
    // bytes; positions past its end are filled with zero.
    std::vector<std::uint8_t> answers;
    std::size_t readCalls = 0;
    // Lets a test check how many bytes the link asked for in each read, for example 2048 for a
    // block and 64 for a packet.
    std::vector<std::size_t> readSizes;
    // When this is not Ok, every read returns it and leaves the buffer untouched; tests must set
    // it back to Ok themselves.
    TransferResult nextRead = TransferResult::Ok;
    // Matched against the full pipe name including its "\PIPE0x" suffix, so one pipe of a pair can
    // be refused while the other opens.
    std::vector<std::string> refuse; // pipe names that fail to open
    // Every recording backend returns this same value, whichever pipe was refused.
    OpenFailure failure = OpenFailure::None; // what the backend says of a refusal
    // Only the backend whose prefix is "usb#" reports this; an empty string means it gives no
    // reason.
    std::string usbUnavailable; // the "usb#" backend's reason it cannot look at all
};

// Its lifetime is the span the pipe is open: the destructor records the close, so the link
// dropping its unique_ptr shows up in events.
class RecordingPipe final : public CartPipe {
public:
    RecordingPipe(Record& r, std::string name) : r_(r), name_(std::move(name)) {}
    ~RecordingPipe() override { r_.events.push_back("close " + name_); }
    // Ignores the timeout and always succeeds, so only reads can carry a scripted fault.
    TransferResult write(const std::uint8_t* d, std::size_t n, int) override
    {
        r_.written.insert(r_.written.end(), d, d + n);
        return TransferResult::Ok;
    }
    TransferResult read(std::uint8_t* d, std::size_t n, int) override
    {
        ++r_.readCalls;
        r_.readSizes.push_back(n);
        // The call is counted and its size recorded before a scripted fault is returned, so failed
        // reads still appear in readCalls and readSizes.
        if (r_.nextRead != TransferResult::Ok)
            return r_.nextRead;
        for (std::size_t i = 0; i < n; ++i)
            d[i] = i < r_.answers.size() ? r_.answers[i] : 0;
        return TransferResult::Ok;
    }

private:
    Record& r_;
    std::string name_;
};

// Claims device paths by prefix and hands out RecordingPipes; a Rig builds two of them with
// different prefixes to play two backends.
class RecordingBackend final : public CartBackend {
public:
    RecordingBackend(Record& r, std::string prefix, std::vector<std::string> paths)
        : r_(r), prefix_(std::move(prefix)), paths_(std::move(paths))
    {
    }
    // Appends instead of replacing, so calling each backend in turn on one vector yields the first
    // backend's paths followed by the second's, the order the listing test expects.
    void listDevicePaths(std::vector<std::string>& out) override
    {
        out.insert(out.end(), paths_.begin(), paths_.end());
    }
    bool ownsPath(std::string_view p) const override { return p.substr(0, prefix_.size()) == prefix_; }
    std::unique_ptr<CartPipe> openPipe(std::string_view name) override
    {
        std::string n(name);
        // A refused name returns nullptr without an "open" event, so events lists only pipes that
        // really opened.
        if (std::find(r_.refuse.begin(), r_.refuse.end(), n) != r_.refuse.end())
            return nullptr;
        r_.events.push_back("open " + n);
        return std::make_unique<RecordingPipe>(r_, n);
    }
    OpenFailure lastOpenFailure() const override { return r_.failure; }
    // Only the "usb#" backend can report that it cannot look; the other backend always gives an
    // empty reason.
    std::string unavailableReason() const override { return prefix_ == "usb#" ? r_.usbUnavailable : std::string(); }

private:
    Record& r_;
    std::string prefix_;
    std::vector<std::string> paths_;
};

// The backend order is fixed: "usb#" first, then "\\?\". The log callback captures this, so lines
// land in this Rig's log.
struct Rig {
    Record rec;
    std::vector<std::string> log;
    std::unique_ptr<CartLink> link;
    // first holds the paths the "usb#" backend lists and second the paths the later backend lists;
    // an empty vector means that backend finds nothing.
    explicit Rig(std::vector<std::string> first, std::vector<std::string> second = {})
    {
        std::vector<std::unique_ptr<CartBackend>> b;
        b.push_back(std::make_unique<RecordingBackend>(rec, "usb#", std::move(first)));
        b.push_back(std::make_unique<RecordingBackend>(rec, "\\\\?\\", std::move(second)));
        link = std::make_unique<CartLink>(std::move(b));
        link->setLog([this](std::string_view l) { log.emplace_back(l); });
    }
};

// The suffix shared by every USB device path built in these tests.
const std::string Guid = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

} // namespace

// Each case builds a fresh Rig, may select a path, then checks the listing order, whether a match
// was found, and which pair of pipes opened. When nothing matches, the open still succeeds,
// because the recording backends open the fallback path's pipes too.
TEST(FindCartDevice, FirstCaseSensitiveMatchWinsElseFallback)
{
    struct Case {
        const char* what;
        std::vector<std::string> usb;
        std::vector<std::string> later; // the second backend, enumerated after
        bool found;
        std::string opened; // device path whose pipes are opened
        // An empty selection leaves the first-match rule in force.
        std::string selected = {}; // selectDevicePath
    };
    const std::string a = "usb#vid_0a3c&pid_0002#1-1#" + Guid;
    const std::string b = "usb#vid_0a3c&pid_0002#1-2#" + Guid;
    const std::string other = "usb#vid_046d&pid_c52b#1-3#" + Guid;
    // The same ids in capitals. Matching is case-sensitive, so this path is passed over and the
    // fallback path is opened instead.
    const std::string caps = "usb#VID_0A3C&PID_0002#1-4#" + Guid;
    // Owned by the second backend because of its "\\?\" prefix.
    const std::string late = "\\\\?\\usb#vid_0a3c&pid_0002#9-9#" + Guid;
    const std::string fallback(FallbackDevicePath);
    // For example, in the first case "other" at index 0 has different ids, so "a" at index 1 wins
    // over "b". In the last case "b" is selected but not listed, so found is false and the
    // fallback opens even though "a" matches.
    const Case cases[] = {
        {"two matches: lower index", {other, a, b}, {}, true, a},
        {"capitals do not match", {caps}, {}, false, fallback},
        {"nothing present", {}, {}, false, fallback},
        {"USB before the other backend", {b}, {late}, true, b},
        {"other backend when USB has none", {other}, {late}, true, late},
        {"chosen path over the first match", {a, b}, {}, true, b, b},
        {"chosen path absent", {a}, {}, false, fallback, b},
    };
    for (const auto& c : cases) {
        Rig r(c.usb, c.later);
        r.link->selectDevicePath(c.selected);
        std::vector<std::string> listed = c.usb;
        listed.insert(listed.end(), c.later.begin(), c.later.end());
        // The link's listing is the two backends' lists concatenated in backend order.
        EXPECT_EQ(r.link->listDevicePaths(), listed) << c.what;
        EXPECT_EQ(r.link->FindCartDevice(), c.found) << c.what;
        ASSERT_TRUE(r.link->OpenCartLink()) << c.what;
        // Pipe names are the device path plus "\PIPE00" and then "\PIPE01", opened in that order.
        EXPECT_EQ(r.rec.events, (std::vector<std::string>{"open " + c.opened + "\\PIPE00",
                                                          "open " + c.opened + "\\PIPE01"}))
            << c.what;
        // A successful open logs nothing, even when it fell back.
        EXPECT_TRUE(r.log.empty());
    }
}

TEST(OpenCartLink, FailsWithLogLineAndClosesOldPipesNextTime)
{
    {
        // No cart and no backend that owns the fallback path.
        Record rec;
        // With no backend at all, not even the fallback path can be opened.
        std::vector<std::unique_ptr<CartBackend>> none;
        CartLink link(std::move(none));
        std::vector<std::string> log;
        link.setLog([&](std::string_view l) { log.emplace_back(l); });
        EXPECT_FALSE(link.OpenCartLink());
        EXPECT_EQ(log, std::vector<std::string>{"Quorrel is not found!"});
        // A transfer on a link that never opened fails.
        EXPECT_FALSE(link.ReadCartBlock(ReadRom, link.DataBlock.data()));
    }
    const std::string path = "usb#vid_0a3c&pid_0002#1-1#" + Guid;
    Rig r({path});
    // Only PIPE01 is refused. PIPE00 is the read pipe: it opened first and stays held after the
    // failed open, as readPipeOpen shows.
    r.rec.refuse = {path + "\\PIPE01"};
    EXPECT_FALSE(r.link->OpenCartLink());
    EXPECT_EQ(r.log, std::vector<std::string>{"Quorrel is not found!"});
    EXPECT_TRUE(r.link->readPipeOpen());
    EXPECT_FALSE(r.link->writePipeOpen());
    r.rec.refuse.clear();
    r.rec.events.clear();
    EXPECT_TRUE(r.link->OpenCartLink());
    // The next open first closes the PIPE00 left over from the failed attempt and then opens both
    // pipes again.
    EXPECT_EQ(r.rec.events, (std::vector<std::string>{"close " + path + "\\PIPE00", "open " + path + "\\PIPE00",
                                                      "open " + path + "\\PIPE01"}));
    // The one line is still the earlier not-found line; the successful open adds none.
    EXPECT_EQ(r.log.size(), 1u);
}

TEST(OpenCartLink, SaysWhyUnderTheNotFoundLineWhenTheSystemRefuses)
{
    const std::string path = "usb#vid_0a3c&pid_0002#1-1#" + Guid;
    struct Case {
        OpenFailure why;
        const char* part; // of the line under "Quorrel is not found!"; none for None
    };
    const Case cases[] = {
        {OpenFailure::None, nullptr},
        {OpenFailure::NoPermission, "70-vandrel-cart.rules"},
        {OpenFailure::Busy, "another program holds it"},
        {OpenFailure::Vanished, "went away while it was being opened"},
        {OpenFailure::Refused, "the system refused to open it"},
    };
    for (const auto& c : cases) {
        Rig rig({path});
        // Both pipes are refused, so every backend's lastOpenFailure value decides the second log
        // line.
        rig.rec.refuse = {path + "\\PIPE00", path + "\\PIPE01"};
        rig.rec.failure = c.why;
        EXPECT_FALSE(rig.link->OpenCartLink());
        EXPECT_EQ(rig.link->lastOpenFailure(), c.why);
        // None gives only the not-found line. Any other value adds a "Reason: " line built from
        // that failure; for NoPermission, for example, it names the rules file.
        ASSERT_EQ(rig.log.size(), c.part ? 2u : 1u);
        EXPECT_EQ(rig.log[0], "Quorrel is not found!");
        if (c.part) {
            EXPECT_TRUE(rig.log[1].starts_with("Reason: ")) << rig.log[1];
            EXPECT_NE(rig.log[1].find(c.part), std::string::npos) << rig.log[1];
        }
        // Once the system lets it open, nothing of the old reason stays.
        rig.rec.refuse.clear();
        rig.log.clear();
        EXPECT_TRUE(rig.link->OpenCartLink());
        // A successful open resets lastOpenFailure to None.
        EXPECT_EQ(rig.link->lastOpenFailure(), OpenFailure::None);
        EXPECT_TRUE(rig.log.empty());
    }
}

TEST(OpenCartLink, SaysWhyWhenABackendCouldNotStart)
{
    const std::string reason = "Reason: USB cannot be used here (test)";
    const std::string emulated = "\\\\?\\usb#vid_0a3c&pid_0002#9-9#" + Guid;
    const std::string fallback(FallbackDevicePath);
    struct Case {
        const char* what;
        std::vector<std::string> emulatedCarts;
        bool refused; // the emulated cart is listed but refuses to open
        bool opens;
        std::vector<std::string> log;
    };
    // With no listed cart and a refused fallback, the USB backend's unavailable reason follows the
    // not-found line. When a listed cart refuses, its Busy reason takes that place instead. A
    // successful open logs nothing.
    const Case cases[] = {
        {"no cart anywhere", {}, false, false, {"Quorrel is not found!", reason}},
        {"a cart elsewhere opens", {emulated}, false, true, {}},
        // A listed cart that will not open has its own reason; USB is beside the point.
        {"a listed cart refuses", {emulated}, true, false,
         {"Quorrel is not found!", std::string(openFailureReason(OpenFailure::Busy))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig({}, c.emulatedCarts);
        rig.rec.usbUnavailable = reason;
        rig.rec.refuse = {fallback + "\\PIPE00", fallback + "\\PIPE01"}; // no cart there
        if (c.refused) {
            rig.rec.refuse.insert(rig.rec.refuse.end(), {emulated + "\\PIPE00", emulated + "\\PIPE01"});
            rig.rec.failure = OpenFailure::Busy;
        }
        EXPECT_EQ(rig.link->OpenCartLink(), c.opens);
        EXPECT_EQ(rig.log, c.log);
        // The unavailable reasons are reported whatever happened to the open.
        EXPECT_EQ(rig.link->unavailableReasons(), std::vector<std::string>{reason});
    }
    // A backend that works gives no reason.
    Rig working({});
    working.rec.refuse = {fallback + "\\PIPE00", fallback + "\\PIPE01"};
    EXPECT_TRUE(working.link->unavailableReasons().empty());
    EXPECT_FALSE(working.link->OpenCartLink());
    EXPECT_EQ(working.log, std::vector<std::string>{"Quorrel is not found!"});
}

TEST(Transfers, BytesOnTheWire)
{
    Rig r({"usb#vid_0a3c&pid_0002#1-1#" + Guid});
    ASSERT_TRUE(r.link->OpenCartLink());
    auto& w = r.rec.written;

    // SetCartAddress sends 0xBA and then a 64-byte packet that carries the address; address 0
    // gives 64 zero bytes.
    EXPECT_TRUE(r.link->SetCartAddress(0));
    std::vector<std::uint8_t> want{0xBA};
    want.insert(want.end(), 64, 0);
    EXPECT_EQ(w, want);

    w.clear();
    // 0x4000000 travels little-endian in the first four packet bytes: 00 00 00 04, followed by 60
    // zeros.
    EXPECT_TRUE(r.link->SetCartAddress(0x4000000));
    want = {0xBA, 0x00, 0x00, 0x00, 0x04};
    want.insert(want.end(), 60, 0);
    EXPECT_EQ(w, want);
    // The packet stays in OutPacket, so an erase command can send it again.
    EXPECT_TRUE(std::equal(want.begin() + 1, want.end(), r.link->OutPacket.begin()));

    w.clear();
    // ReadRom writes only its opcode 0x2A and then reads the whole 2048-byte block in one read
    // call.
    r.rec.answers.assign(2048, 0xAB);
    EXPECT_TRUE(r.link->ReadCartBlock(ReadRom, r.link->DataBlock.data()));
    EXPECT_EQ(w, std::vector<std::uint8_t>{0x2A});
    EXPECT_EQ(r.rec.readSizes, std::vector<std::size_t>{2048});
    EXPECT_EQ(r.link->DataBlock[2047], 0xAB);
    // CommandByte keeps the last opcode sent.
    EXPECT_EQ(r.link->CommandByte, 0x2A);

    w.clear();
    std::vector<std::uint8_t> block(2048, 0x11);
    // WriteSram sends opcode 0x35 and the 2048 data bytes, 2049 bytes in all.
    EXPECT_TRUE(r.link->WriteCartBlock(WriteSram, block.data()));
    ASSERT_EQ(w.size(), 2049u);
    EXPECT_EQ(w[0], 0x35);
    EXPECT_EQ(w[2048], 0x11);

    w.clear();
    // LoopbackRead writes 0xCA and then reads one 64-byte packet.
    EXPECT_TRUE(r.link->ReadCartPacket(LoopbackRead, r.link->InPacket.data()));
    EXPECT_EQ(w, std::vector<std::uint8_t>{0xCA});
    EXPECT_EQ(r.rec.readSizes.back(), 64u);
}

TEST(Transfers, FailureIsReportedAndBreaksTheLinkUntilReopened)
{
    // Each fault kind gets a fresh Rig, so the faults do not carry over from one pass to the next.
    for (TransferResult fault : {TransferResult::TimedOut, TransferResult::Short, TransferResult::Unplugged,
                                 TransferResult::Failed}) {
        Rig r({"usb#vid_0a3c&pid_0002#1-1#" + Guid});
        ASSERT_TRUE(r.link->OpenCartLink());
        r.rec.nextRead = fault;
        EXPECT_FALSE(r.link->ReadCartBlock(ReadRom, r.link->DataBlock.data()));
        EXPECT_EQ(r.link->lastResult(), fault);
        r.rec.written.clear();
        r.rec.nextRead = TransferResult::Ok;
        // Out of step with the cart: nothing more goes out, and no waiting.
        EXPECT_FALSE(r.link->SetCartAddress(0));
        EXPECT_EQ(r.link->lastResult(), fault);
        EXPECT_TRUE(r.rec.written.empty());
        // Reopening clears the broken state, and the next transfer reports Ok again.
        ASSERT_TRUE(r.link->OpenCartLink());
        EXPECT_TRUE(r.link->SetCartAddress(0));
        EXPECT_EQ(r.link->lastResult(), TransferResult::Ok);
    }
}

// The emulated transport over FIFOs that this test serves itself.
class EmulatedFifos : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/linktest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        runtime_ = tmpl;
        // The old value is kept so TearDown can put it back.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            old_ = old;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        // Must come after the setenv, so that emulatedCartRoot resolves inside the new temporary
        // directory.
        dir_ = emulatedCartRoot() + "/" + std::string(DefaultEmulatedDeviceName);
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(::mkfifo((dir_ + "/PIPE00").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((dir_ + "/PIPE01").c_str(), 0600), 0);
    }
    void TearDown() override
    {
        // The cart's ends are closed before the directory holding the FIFOs is removed.
        for (int fd : {cartIn_, cartOut_})
            if (fd >= 0)
                ::close(fd);
        // A variable that was set but empty is restored as unset; the root lookup treats the two
        // the same.
        if (old_.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        std::filesystem::remove_all(runtime_);
    }
    // Plays the cart's ends of the FIFOs.
    void serve()
    {
        // The host writes PIPE01, so the cart reads it. A nonblocking read-only open of a FIFO
        // succeeds even with no writer present.
        cartIn_ = ::open((dir_ + "/PIPE01").c_str(), O_RDONLY | O_NONBLOCK);
        // O_RDWR lets this end open with no reader present, where a nonblocking write-only open
        // would fail with ENXIO. It also keeps a writer on PIPE00 for the link to read from.
        cartOut_ = ::open((dir_ + "/PIPE00").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(cartIn_, 0);
        ASSERT_GE(cartOut_, 0);
    }
    std::unique_ptr<CartLink> makeLink(std::vector<std::string>& log)
    {
        std::vector<std::unique_ptr<CartBackend>> b;
        b.push_back(makeEmulatedBackend());
        auto link = std::make_unique<CartLink>(std::move(b));
        link->setLog([&log](std::string_view l) { log.emplace_back(l); });
        // A short timeout keeps the time-out cases quick.
        link->setTransferTimeout(150);
        return link;
    }
    std::string runtime_, old_, dir_;
    int cartIn_ = -1, cartOut_ = -1;
};

TEST_F(EmulatedFifos, RootFollowsTheRuntimeDirectory)
{
    // The root is the runtime directory plus a fixed subdirectory. When the variable is unset or
    // empty, it falls back to a per-user directory under /tmp named with the uid.
    EXPECT_EQ(emulatedCartRoot(), runtime_ + "/quorrel");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(emulatedCartRoot(), "/tmp/quorrel-" + std::to_string(::getuid()));
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(emulatedCartRoot(), "/tmp/quorrel-" + std::to_string(::getuid()));
}

TEST_F(EmulatedFifos, NobodyServingMeansNotFound)
{
    std::vector<std::string> log;
    std::vector<std::unique_ptr<CartBackend>> b;
    b.push_back(makeEmulatedBackend());
    CartLink link(std::move(b));
    link.setLog([&](std::string_view l) { log.emplace_back(l); });
    // The FIFO directory exists, so the cart is found even though nobody serves it.
    EXPECT_TRUE(link.FindCartDevice());
    EXPECT_EQ(link.devicePath(), dir_);
    EXPECT_FALSE(link.OpenCartLink()); // PIPE01 has no reader: ENXIO
    EXPECT_TRUE(link.readPipeOpen());
    EXPECT_EQ(log, std::vector<std::string>{"Quorrel is not found!"});
}

TEST_F(EmulatedFifos, DrainsStaleBytesAndMovesWholeBlocks)
{
    serve();
    // These bytes are queued before the link opens. The open has to drain them, or the block read
    // below would begin with them and the comparison would fail.
    ASSERT_EQ(::write(cartOut_, "stale", 5), 5);
    std::vector<std::string> log;
    std::vector<std::unique_ptr<CartBackend>> b;
    b.push_back(makeEmulatedBackend());
    CartLink link(std::move(b));
    ASSERT_TRUE(link.OpenCartLink());

    std::vector<std::uint8_t> answer(2048);
    for (std::size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(::write(cartOut_, answer.data(), answer.size()), 2048);
    EXPECT_TRUE(link.ReadCartBlock(ReadSram, link.DataBlock.data()));
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), link.DataBlock.begin()));
    std::uint8_t cmd = 0;
    // The cart's side sees the ReadSram opcode, 0x3A.
    EXPECT_EQ(::read(cartIn_, &cmd, 1), 1);
    EXPECT_EQ(cmd, 0x3A);
}

TEST_F(EmulatedFifos, TimeOutShortAnswerAndUnplug)
{
    struct Case {
        const char* what;
        std::size_t answerBytes;
        bool closeCart;
        TransferResult want;
    };
    // 1024 bytes is half of the 2048-byte block, which gives Short. Closing cartOut_ removes
    // PIPE00's only writer, so the link's read sees end of file and reports Unplugged.
    const Case cases[] = {
        {"no answer", 0, false, TransferResult::TimedOut},
        {"half a block", 1024, false, TransferResult::Short},
        {"cart went away", 0, true, TransferResult::Unplugged},
    };
    for (const auto& c : cases) {
        // Each pass serves again and builds a new link, because the previous pass closed both cart
        // ends.
        serve();
        std::vector<std::string> log;
        auto linkPtr = makeLink(log);
        CartLink& link = *linkPtr;
        ASSERT_TRUE(link.OpenCartLink()) << c.what;
        std::vector<std::uint8_t> half(c.answerBytes, 0x42);
        if (!half.empty()) {
            ASSERT_EQ(::write(cartOut_, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        }
        if (c.closeCart) {
            ::close(cartOut_);
            cartOut_ = -1;
        }
        EXPECT_FALSE(link.ReadCartBlock(ReadRom, link.DataBlock.data())) << c.what;
        EXPECT_EQ(link.lastResult(), c.want) << c.what;
        // Both ends are closed and reset to -1, so the next serve() and TearDown start from
        // nothing open.
        for (int* fd : {&cartIn_, &cartOut_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }
    // A write to a FIFO nobody reads any more is an unplug, not a SIGPIPE.
    serve();
    std::vector<std::string> log;
    auto linkPtr = makeLink(log);
    CartLink& link = *linkPtr;
    ASSERT_TRUE(link.OpenCartLink());
    ::close(cartIn_);
    cartIn_ = -1;
    EXPECT_FALSE(link.SetCartAddress(0));
    EXPECT_EQ(link.lastResult(), TransferResult::Unplugged);
}

TEST(UsbBackend, ConstructsAndFindsNoCartWithoutHardware)
{
    // The default link must come up on a machine without USB access and report
    // the missing cart like any other.
    char tmpl[] = "/tmp/linktest-XXXXXX";
    // A fresh, empty runtime directory keeps any emulated cart on the machine out of this test.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
    // The default constructor builds the default backends, USB among them.
    CartLink link;
    std::vector<std::string> log;
    link.setLog([&](std::string_view l) { log.emplace_back(l); });
    if (link.FindCartDevice())
        GTEST_SKIP() << "a real cart is attached: " << link.devicePath();
    EXPECT_FALSE(link.OpenCartLink());
    // Where libusb cannot start (a locked-down sandbox), its reason follows.
    std::vector<std::string> expected{"Quorrel is not found!"};
    // There may be no reasons at all; each one present must follow the not-found line in the log.
    for (const auto& reason : link.unavailableReasons()) {
        EXPECT_TRUE(reason.starts_with("Reason: USB cannot be used here")) << reason;
        expected.push_back(reason);
    }
    EXPECT_EQ(log, expected);
    ::rmdir(tmpl);
}
