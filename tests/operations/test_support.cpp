/*
 * Connects the vandrel cart link to an emulated cart running in this process and gives tests a
 * private temporary folder. CoreBackend shows one device path while the cart is present and opens
 * CorePipes that all share the same InProcessCart. A pipe's write passes the host's bytes to the
 * core, which appends its replies to answers; read then drains answers from readPos. writeTempFile
 * and readFile work inside the folder tempDir makes once per process, using UTF-8 paths.
 * detectedLine runs Detect over a default link and returns the first line it logs.
 */
#include "tests/operations/test_support.h"

#include "common/platform/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace carttest {

namespace {

class CorePipe final : public vandrel::CartPipe {
public:
    explicit CorePipe(InProcessCart& cart) : cart_(cart) {}
    vandrel::TransferResult write(const std::uint8_t* data, std::size_t n, int) override
    {
        if (cart_.core.unplugged())
            return vandrel::TransferResult::Unplugged;
        // Bytes are recorded before the core sees them, and only while recordWire is set.
        if (cart_.recordWire)
            cart_.wire.insert(cart_.wire.end(), data, data + n);
        cart_.core.receive(data, n, cart_.answers);
        return vandrel::TransferResult::Ok;
    }
    vandrel::TransferResult read(std::uint8_t* data, std::size_t n, int) override
    {
        // Reads take whatever is buffered, up to n. With 6 bytes waiting: a read of 4 returns Ok;
        // the next read of 4 takes 2, empties the buffer and returns Short.
        const std::size_t have = cart_.answers.size() - cart_.readPos;
        const std::size_t take = std::min(have, n);
        std::copy_n(cart_.answers.begin() + static_cast<std::ptrdiff_t>(cart_.readPos), take, data);
        cart_.readPos += take;
        // Once everything is consumed, the buffer and readPos are reset so answers does not keep
        // growing across requests.
        if (cart_.readPos == cart_.answers.size()) {
            cart_.answers.clear();
            cart_.readPos = 0;
        }
        if (take == n)
            return vandrel::TransferResult::Ok;
        // Unplugged is reported only after any buffered bytes have been handed over.
        if (cart_.core.unplugged())
            return vandrel::TransferResult::Unplugged;
        // A read that found no bytes at all returns TimedOut.
        return take ? vandrel::TransferResult::Short : vandrel::TransferResult::TimedOut;
    }

private:
    InProcessCart& cart_;
};

class CoreBackend final : public vandrel::CartBackend {
public:
    explicit CoreBackend(InProcessCart& cart) : cart_(cart) {}
    void listDevicePaths(std::vector<std::string>& out) override
    {
        if (cart_.present)
            out.push_back("mem#vid_0a3c&pid_0002#1");
    }
    // Any path starting with "mem#" belongs to this backend, even one it did not list.
    bool ownsPath(std::string_view p) const override { return p.substr(0, 4) == "mem#"; }
    std::unique_ptr<vandrel::CartPipe> openPipe(std::string_view name) override
    {
        if (!cart_.present)
            return nullptr;
        (void)name; // both pipes lead to the same cart
        return std::make_unique<CorePipe>(cart_);
    }

private:
    InProcessCart& cart_;
};

} // namespace

std::unique_ptr<vandrel::CartBackend> makeInProcessBackend(InProcessCart& cart)
{
    return std::make_unique<CoreBackend>(cart);
}

std::string tempDir()
{
    // The lambda runs once, so every call returns the same folder.
    static std::string dir = [] {
        // A name nobody else has: made here, so it was not there before.
        std::random_device seed;
        std::filesystem::path folder;
        do {
            folder = std::filesystem::temp_directory_path() / ("carttest-" + std::to_string(seed()));
        } while (!std::filesystem::create_directory(folder));
        const std::string made = platform::files::pathText(folder);
        // The static object's destructor removes the folder at program exit. The error_code
        // overload keeps that destructor from throwing.
        static struct Cleanup {
            std::string d;
            ~Cleanup()
            {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        } cleanup{made};
        return made;
    }();
    return dir;
}

namespace {
// A UTF-8 path as the streams take it (on Windows, not in the ANSI code page).
std::filesystem::path pathOf(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
} // namespace

std::string writeTempFile(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    const std::string path = tempDir() + "/" + name;
    // An existing file with the same name is overwritten.
    std::ofstream f(pathOf(path), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<std::uint8_t> readFile(const std::string& path)
{
    // Opening at the end lets tellg give the size. A missing file and an empty file both give an
    // empty vector.
    std::ifstream f(pathOf(path), std::ios::binary | std::ios::ate);
    if (!f)
        return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::string detectedLine()
{
    RecordingWindow window;
    FakeClock clock;
    vandrel::CartLink link;
    vandrel::Programmer p{link, window, clock};
    vandrel::Detect(p);
    // Returns an empty string if Detect logged nothing.
    return window.log.empty() ? std::string() : window.log.front();
}

} // namespace carttest
