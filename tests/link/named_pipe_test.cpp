// The emulated cart on Windows: the emulator's two named pipes, served here by
// the test itself, found, opened, and every transfer outcome the link tells
// apart (bytes both ways, time-out, short answer, unplug, a cart already in use).
#include "vandrel/link/cart_link.h"
#include "vandrel/link/emulated_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <windows.h>

namespace {

using namespace vandrel;

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); } // the names here are ASCII

// One emulated cart: the two pipes as the emulator makes them, one instance each.
class ServedCart {
public:
    // The handles are built from devicePath in the initializer list, which only works because
    // devicePath is declared before them.
    explicit ServedCart(const std::string& name)
        : devicePath(emulatedCartRoot() + "\\" + name),
          toHost(make(devicePath + "\\PIPE00", PIPE_ACCESS_OUTBOUND)),
          fromHost(make(devicePath + "\\PIPE01", PIPE_ACCESS_INBOUND))
    {
    }
    ~ServedCart()
    {
        if (toHost != INVALID_HANDLE_VALUE) ::CloseHandle(toHost);
        if (fromHost != INVALID_HANDLE_VALUE) ::CloseHandle(fromHost);
    }
    // Either CreateNamedPipeW can fail, for example when a pipe with that name already exists with
    // its single instance.
    bool ok() const { return toHost != INVALID_HANDLE_VALUE && fromHost != INVALID_HANDLE_VALUE; }
    bool send(const std::string& bytes)
    {
        DWORD n = 0;
        // This succeeds only if a single WriteFile takes every byte.
        return ::WriteFile(toHost, bytes.data(), DWORD(bytes.size()), &n, nullptr) && n == bytes.size();
    }
    std::string receive(std::size_t size)
    {
        std::string bytes(size, '\0');
        DWORD n = 0, total = 0;
        while (total < size && ::ReadFile(fromHost, bytes.data() + total, DWORD(size - total), &n, nullptr)) total += n;
        bytes.resize(total);
        return bytes;
    }
    // Closing the server end of PIPE00 breaks the host's read pipe, and the test expects that to
    // read as Unplugged.
    void unplug()
    {
        ::CloseHandle(toHost);
        toHost = INVALID_HANDLE_VALUE;
    }

    const std::string devicePath;

private:
    static HANDLE make(const std::string& name, DWORD direction)
    {
        // Byte mode, blocking, one instance and 64 KiB buffers each way. The single instance means
        // a second client open of the same pipe fails.
        return ::CreateNamedPipeW(wide(name).c_str(), direction, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0,
                                  nullptr);
    }
    HANDLE toHost;
    HANDLE fromHost;
};

// The tag keeps carts apart within one run, and the process id keeps concurrent runs apart.
std::string uniqueName(const char* tag)
{
    return "usb#vid_0a3c&pid_0002#" + std::string(tag) + "-" + std::to_string(::GetCurrentProcessId())
        + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

bool pipesCanBeListed()
{
    WIN32_FIND_DATAW item{};
    // Tells whether enumerating named pipes works on this system at all.
    HANDLE find = ::FindFirstFileW(L"\\\\.\\pipe\\*", &item);
    if (find == INVALID_HANDLE_VALUE) return false;
    ::FindClose(find);
    return true;
}

TEST(EmulatedNamedPipes, TheDefaultCartIsFoundEvenWhereNoPipesAreListed)
{
    auto backend = makeEmulatedBackend();
    std::vector<std::string> before;
    backend->listDevicePaths(before);
    const std::string path = emulatedCartRoot() + "\\" + std::string(DefaultEmulatedDeviceName);
    // Serving a second cart with the default name would fail, since each pipe allows only one
    // instance.
    if (std::find(before.begin(), before.end(), path) != before.end())
        GTEST_SKIP() << "a cart emulator with the default name is running on this machine";
    ServedCart cart{std::string(DefaultEmulatedDeviceName)};
    ASSERT_TRUE(cart.ok());
    std::vector<std::string> paths;
    backend->listDevicePaths(paths);
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end());
    // Still found while a host holds it (its one instance taken).
    auto held = backend->openPipe(path + "\\PIPE01");
    ASSERT_TRUE(held);
    paths.clear();
    backend->listDevicePaths(paths);
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end());
}

TEST(EmulatedNamedPipes, ServedCartsAreListedSortedUnderTheRoot)
{
    if (!pipesCanBeListed())
        GTEST_SKIP() << "this system lists no named pipes (Wine: FindFirstFileW on \\\\.\\pipe\\* fails); "
                        "only the default cart name is found there";
    // b is created before a, yet a is expected first, so the listing must be sorted rather than
    // kept in creation order.
    ServedCart b(uniqueName("b")), a(uniqueName("a"));
    ASSERT_TRUE(a.ok() && b.ok());
    auto backend = makeEmulatedBackend();
    std::vector<std::string> paths;
    backend->listDevicePaths(paths);
    std::vector<std::string> ours;
    // Other pipes on the machine may appear in the listing, so only this test's two carts are
    // compared.
    for (const auto& p : paths)
        if (p == a.devicePath || p == b.devicePath) ours.push_back(p);
    EXPECT_EQ(ours, (std::vector<std::string>{a.devicePath, b.devicePath}));
    EXPECT_TRUE(backend->ownsPath(a.devicePath));
    EXPECT_FALSE(backend->ownsPath("\\\\?\\usb#vid_0a3c&pid_0002#1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"));
}

TEST(EmulatedNamedPipes, NobodyServingMeansNotFoundWithNoReason)
{
    auto backend = makeEmulatedBackend();
    const std::string path = emulatedCartRoot() + "\\" + uniqueName("absent");
    EXPECT_EQ(backend->openPipe(path + "\\PIPE01"), nullptr);
    // An absent server is no cart, not a refusal, so the failure stays None.
    EXPECT_EQ(backend->lastOpenFailure(), OpenFailure::None);
    EXPECT_EQ(backend->openPipe(path + "\\PIPE07"), nullptr); // not one of the two pipes
}

// One cart served for the test, and the emulated backend that reaches it.
class OneServedCart : public ::testing::Test {
protected:
    // The cart is served before the backend is made, following the member declaration order.
    ServedCart cart{uniqueName("served")};
    std::unique_ptr<CartBackend> backend = makeEmulatedBackend();

    void SetUp() override { ASSERT_TRUE(cart.ok()); }
    std::unique_ptr<CartPipe> open(std::string_view pipe) { return backend->openPipe(cart.devicePath + std::string(pipe)); }
};

TEST_F(OneServedCart, BytesMoveWholeBothWays)
{
    auto out = open(WritePipeSuffix);
    auto in = open(ReadPipeSuffix);
    ASSERT_TRUE(out && in);

    std::string block(512, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7 + 1);
    EXPECT_EQ(out->write(reinterpret_cast<const std::uint8_t*>(block.data()), block.size(), 2000), TransferResult::Ok);
    EXPECT_EQ(cart.receive(block.size()), block);

    ASSERT_TRUE(cart.send(block));
    std::string answer(block.size(), '\0');
    EXPECT_EQ(in->read(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size(), 2000), TransferResult::Ok);
    EXPECT_EQ(answer, block);
}

TEST_F(OneServedCart, TimeOutShortAnswerAndUnplug)
{
    auto in = open(ReadPipeSuffix);
    ASSERT_TRUE(in);
    std::uint8_t buffer[8];

    const auto started = std::chrono::steady_clock::now();
    // With a 150 ms timeout, the wait must last at least 100 ms and end well before 3 s.
    EXPECT_EQ(in->read(buffer, sizeof buffer, 150), TransferResult::TimedOut);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(3));

    ASSERT_TRUE(cart.send("abc"));
    // Only 3 bytes arrive for an 8-byte read, which gives Short.
    EXPECT_EQ(in->read(buffer, sizeof buffer, 150), TransferResult::Short);

    cart.unplug();
    EXPECT_EQ(in->read(buffer, sizeof buffer, 2000), TransferResult::Unplugged);
}

TEST_F(OneServedCart, ACartAnotherHostHoldsIsBusy)
{
    auto first = open(WritePipeSuffix);
    ASSERT_TRUE(first);
    // The first client holds the pipe's only instance, so a second open returns nullptr and
    // reports Busy.
    EXPECT_EQ(open(WritePipeSuffix), nullptr);
    EXPECT_EQ(backend->lastOpenFailure(), OpenFailure::Busy);
}

} // namespace
