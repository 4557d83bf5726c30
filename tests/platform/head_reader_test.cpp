// The batched reads of many files' first bytes (HeadReader) find what the
// calls one file after the other find, for every kind of name a folder holds,
// across batches, for data not in memory, with no descriptor left open, and
// where the system refuses the batching altogether.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <liburing.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/platform/files.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::files;

constexpr std::size_t Capacity = 64;

// Files of exactly 7 bytes are never read: the filter must hold. Every other
// file is, a folder and a FIFO too.
bool anything(const FileStatus& status) { return status.size != 7; }

std::vector<std::uint8_t> bytesFor(std::size_t index, std::size_t length)
{
    std::vector<std::uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = std::uint8_t(index * 31 + i * 7 + 1);
    return out;
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes, off_t size = -1)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    if (size >= 0) {
        ASSERT_EQ(::ftruncate(fd, size), 0);
    }
    ASSERT_EQ(::fsync(fd), 0);
    // Out of memory again where the system lets it go: the read then waits for the disk.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

std::size_t openDescriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What one case expects of its file.
struct Expect {
    std::string name;
    bool opened;
    bool regular;
    bool read;
    std::size_t length;
    int error;
};

class HeadReading : public ::testing::Test {
protected:
    fs::path dir;
    int folder = -1;
    std::vector<Expect> cases;
    std::vector<std::vector<std::uint8_t>> contents; // beside cases: what a read must find

    void add(Expect expect, std::vector<std::uint8_t> bytes = {})
    {
        cases.push_back(std::move(expect));
        contents.push_back(std::move(bytes));
    }

    void SetUp() override
    {
        std::random_device random;
        dir = fs::temp_directory_path() / ("kestrin-heads-" + std::to_string(random()));
        fs::create_directory(dir);
        const auto image = bytesFor(1, Capacity);
        writeFile(dir / "image.z64", image, 1 << 20);
        add({"image.z64", true, true, true, Capacity, 0}, image);
        const auto shortOne = bytesFor(2, 10);
        writeFile(dir / "short", shortOne);
        add({"short", true, true, true, 10, 0}, shortOne);
        writeFile(dir / "empty", {});
        add({"empty", true, true, true, 0, 0});
        writeFile(dir / "seven", bytesFor(3, 7));
        add({"seven", true, true, false, 0, 0});
        add({"missing", false, false, false, 0, ENOENT});
        fs::create_directory(dir / "folder");
        add({"folder", true, false, true, 0, EISDIR}); // opened, the read refused
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
        // Opened without waiting for a writer; a read at an offset is refused.
        add({"fifo", true, false, true, 0, ESPIPE});
        fs::create_symlink("image.z64", dir / "link");
        add({"link", true, true, true, Capacity, 0}, image);
        fs::create_symlink("nowhere", dir / "dangling");
        add({"dangling", false, false, false, 0, ENOENT});
        const std::string hostile = "na\xff" "me\n\x1b[31m \xe2\x80\xae.z64";
        const auto odd = bytesFor(4, Capacity);
        writeFile(dir / hostile, odd, 2 << 20);
        add({hostile, true, true, true, Capacity, 0}, odd);
        // Enough to fill several batches, one of them cut short.
        for (std::size_t i = 0; i < 150; ++i) {
            const std::string name = "n" + std::to_string(i);
            const auto bytes = bytesFor(100 + i, i % 5 == 0 ? 20 : Capacity);
            writeFile(dir / name, bytes, i % 5 == 0 ? -1 : off_t(1) << 20);
            add({name, true, true, true, bytes.size(), 0}, bytes);
        }
        folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
    }
    void TearDown() override
    {
        if (folder >= 0) ::close(folder);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    struct Heads {
        std::vector<std::vector<std::uint8_t>> buffers;
        std::vector<FileHead> heads;
    };
    Heads fresh() const
    {
        Heads h;
        h.buffers.assign(cases.size(), std::vector<std::uint8_t>(Capacity, 0xEE));
        for (std::size_t i = 0; i < cases.size(); ++i) h.heads.emplace_back(cases[i].name.c_str(), h.buffers[i].data(), Capacity);
        return h;
    }

    // In a child (a death test): io_uring_setup refused, then every file read
    // as the cases say, and the reader not batched.
    void readUnderSandbox() const
    {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{std::uint16_t(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            std::_Exit(2);
        HeadReader reader;
        Heads h = fresh();
        reader.read(folder, h.heads, anything);
        check(h, "refused ring");
        std::_Exit(!reader.batched() && !::testing::Test::HasFailure() ? 0 : 1);
    }

    // Every file as its case says.
    void check(const Heads& h, const char* how) const
    {
        ASSERT_EQ(h.heads.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Expect& e = cases[i];
            const FileHead& got = h.heads[i];
            SCOPED_TRACE(std::string(how) + ": " + e.name);
            EXPECT_EQ(got.status.has_value(), e.opened);
            if (got.status) {
                EXPECT_EQ(got.status->regular, e.regular);
            }
            const bool readOk = e.read && e.error == 0;
            EXPECT_EQ(got.read, readOk);
            EXPECT_EQ(got.error, e.error);
            if (!readOk) continue;
            ASSERT_EQ(got.length, e.length);
            EXPECT_TRUE(std::equal(contents[i].begin(), contents[i].end(), h.buffers[i].begin()));
        }
    }
};

TEST_F(HeadReading, EveryWayFindsWhatTheCallsOneByOneFind)
{
    const std::size_t before = openDescriptors();
    Heads single = fresh();
    readHeadsOneByOne(folder, single.heads, anything);
    check(single, "one by one");

    for (const auto batching : {HeadReader::Batching::Auto, HeadReader::Batching::Never}) {
        HeadReader reader(batching);
        // Twice through one reader: what the first call leaves behind must not
        // change the second, and the calls may be of any size.
        for (int round = 0; round < 2; ++round) {
            Heads h = fresh();
            if (round == 0) {
                reader.read(folder, h.heads, anything);
            } else {
                for (std::size_t at = 0; at < h.heads.size(); at += 50)
                    reader.read(folder, std::span(h.heads).subspan(at, std::min<std::size_t>(50, h.heads.size() - at)),
                                anything);
            }
            check(h, batching == HeadReader::Batching::Auto ? "batched" : "never batched");
            EXPECT_EQ(openDescriptors(), before + (batching == HeadReader::Batching::Auto && reader.batched() ? 1 : 0))
                << "only the ring itself stays open";
        }
        if (batching == HeadReader::Batching::Never) {
            EXPECT_FALSE(reader.batched());
        }
    }
    EXPECT_EQ(openDescriptors(), before);
}

// Whether this kernel lets the process have a ring at all.
// Whether this kernel lets us have a ring that opens, reads and closes files
// (io_uring may be off, forbidden by a sandbox, or too old for those three).
bool ringsAllowed()
{
    io_uring ring{};
    if (io_uring_queue_init(4, &ring, 0) != 0) return false;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    const bool able = probe && io_uring_opcode_supported(probe, IORING_OP_OPENAT)
                   && io_uring_opcode_supported(probe, IORING_OP_READ)
                   && io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    if (probe) io_uring_free_probe(probe);
    io_uring_queue_exit(&ring);
    return able;
}

TEST_F(HeadReading, BatchesWhereverTheSystemAllowsIt)
{
    HeadReader reader;
    EXPECT_FALSE(reader.batched()) << "nothing read yet";
    Heads h = fresh();
    reader.read(folder, h.heads, anything);
    check(h, "batched");
    // Otherwise the cases above would test the one-by-one path twice.
    EXPECT_EQ(reader.batched(), ringsAllowed());
}

TEST_F(HeadReading, ARefusedRingFallsBackToTheCallsOneByOne)
{
    // As in a sandbox that forbids io_uring: its set-up call fails with ENOSYS.
    EXPECT_EXIT(readUnderSandbox(), ::testing::ExitedWithCode(0), "");
}

} // namespace
