// HeadReader on Linux: opens, reads and closes go through an io_uring in
// batches, so a folder of thousands of files costs a few hundred entries into
// the kernel instead of four per file (each entry costs as much as the work
// itself on a machine with the usual speculation mitigations). The status
// stays one fstat per file: the ring has no status of a descriptor that it
// does not hand to a worker thread, which costs more than the call. Where the
// ring cannot be had (an old kernel, io_uring switched off, a sandbox that
// forbids it) or fails, the same files are read one by one.
#include "common/platform/files.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

namespace platform::files {

struct HeadReader::Ring {
    // Files per batch: opens and the previous batch's closes share one submission.
    static constexpr unsigned Batch = 64;
    static constexpr unsigned Entries = 2 * Batch;
    enum Tag : std::uint64_t { Open = 0, Read = 1, Close = 2 };

    io_uring ring{};
    bool live = false; // set up, so torn down at the end
    std::vector<int> closing; // opened by the last batch, closed with the next submission

    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring()
    {
        if (!live) return;
        flush();
        io_uring_queue_exit(&ring);
    }

    // A ring that can open, read and close, or nothing.
    static std::unique_ptr<Ring> create()
    {
        auto made = std::make_unique<Ring>();
        // One thread submits and reaps, so completions can wait until it asks
        // for them (fewer interruptions); kernels before 6.1 know neither flag.
        io_uring_params params{};
        params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
        int rc = io_uring_queue_init_params(Entries, &made->ring, &params);
        if (rc == -EINVAL) {
            params = {};
            rc = io_uring_queue_init_params(Entries, &made->ring, &params);
        }
        if (rc < 0) return nullptr;
        made->live = true;
        io_uring_probe* probe = io_uring_get_probe_ring(&made->ring);
        const bool able = probe && io_uring_opcode_supported(probe, IORING_OP_OPENAT)
                       && io_uring_opcode_supported(probe, IORING_OP_READ)
                       && io_uring_opcode_supported(probe, IORING_OP_CLOSE);
        if (probe) io_uring_free_probe(probe);
        if (!able) return nullptr;
        return made;
    }

    static std::uint64_t tag(Tag kind, std::size_t index) { return std::uint64_t(index) << 2 | kind; }

    // Submits what is queued and hands each of `expected` completions to
    // `take(kind, index, result)`; false when the ring itself fails.
    template <typename Take>
    bool complete(unsigned expected, Take&& take)
    {
        for (;;) {
            const int rc = io_uring_submit_and_wait(&ring, expected);
            if (rc >= 0) break;
            if (rc != -EINTR) return false;
        }
        unsigned seen = 0;
        while (seen < expected) {
            io_uring_cqe* cqe = nullptr;
            const int rc = io_uring_wait_cqe(&ring, &cqe);
            if (rc == -EINTR) continue;
            if (rc < 0) return false;
            unsigned head = 0, count = 0;
            io_uring_for_each_cqe(&ring, head, cqe)
            {
                take(Tag(cqe->user_data & 3), std::size_t(cqe->user_data >> 2), cqe->res);
                ++count;
            }
            io_uring_cq_advance(&ring, count);
            seen += count;
        }
        return true;
    }

    bool queueCloses()
    {
        for (const int fd : closing) {
            io_uring_sqe* sqe = io_uring_get_sqe(&ring);
            if (!sqe) return false;
            io_uring_prep_close(sqe, fd);
            io_uring_sqe_set_data64(sqe, tag(Close, 0));
        }
        return true;
    }

    // One batch; false when the ring failed, with every descriptor of the
    // batch closed again and `files` to be read another way.
    bool batch(int folderFd, std::span<FileHead> files, WantHead want)
    {
        int fds[Batch];
        std::fill(std::begin(fds), std::end(fds), -1);
        auto fail = [&] {
            for (const int fd : fds)
                if (fd >= 0) ::close(fd);
            return false;
        };
        if (!queueCloses()) return fail();
        for (std::size_t i = 0; i < files.size(); ++i) {
            io_uring_sqe* sqe = io_uring_get_sqe(&ring);
            if (!sqe) return fail();
            // The flags of openForReadingAt: a FIFO or device never blocks the open.
            io_uring_prep_openat(sqe, folderFd, files[i].name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
            io_uring_sqe_set_data64(sqe, tag(Open, i));
        }
        const unsigned expected = unsigned(closing.size() + files.size());
        // Whatever happens now, these are never closed again: a second close
        // could hit a descriptor another thread has opened since.
        closing.clear();
        const bool opened = complete(expected, [&](Tag kind, std::size_t i, int res) {
            if (kind != Open || i >= files.size()) return;
            if (res >= 0) fds[i] = res;
            else files[i].error = -res;
        });
        if (!opened) return fail();

        bool reading[Batch] = {};
        int results[Batch] = {};
        unsigned reads = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (fds[i] < 0) continue;
            FileHead& file = files[i];
            file.status = statusOf(fds[i]);
            if (!file.status) {
                file.error = errno;
                continue;
            }
            if (!want(*file.status)) continue;
            if (!file.status->regular) {
                // A FIFO or device wanted all the same: read as readAt reads it
                // (a FIFO refuses a read at an offset, where the ring would
                // take its next bytes).
                const auto got = readAt(fds[i], 0, file.data, file.capacity);
                if (got) {
                    file.read = true;
                    file.length = *got;
                } else {
                    file.error = errno;
                }
                continue;
            }
            reading[i] = true;
            if (file.capacity == 0) continue;
            io_uring_sqe* sqe = io_uring_get_sqe(&ring);
            if (!sqe) return fail();
            io_uring_prep_read(sqe, fds[i], file.data, unsigned(file.capacity), 0);
            io_uring_sqe_set_data64(sqe, tag(Read, i));
            ++reads;
        }
        const bool done = reads == 0 || complete(reads, [&](Tag kind, std::size_t i, int res) {
            if (kind == Read && i < files.size()) results[i] = res;
        });
        if (!done) return fail();
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!reading[i]) continue;
            FileHead& file = files[i];
            const int res = results[i];
            std::size_t got = res > 0 ? std::size_t(res) : 0;
            // The ring keeps to the descriptor's O_NONBLOCK, where a read() of
            // a disk file never does: data not yet in memory is read the
            // ordinary way. A read cut short goes on the same way.
            if (res == -EAGAIN || (res > 0 && got < file.capacity)) {
                const auto rest = readAt(fds[i], got, file.data + got, file.capacity - got);
                if (!rest) {
                    file.error = errno;
                    continue;
                }
                got += *rest;
            } else if (res < 0) {
                file.error = -res;
                continue;
            }
            file.read = true;
            file.length = got;
        }
        for (const int fd : fds)
            if (fd >= 0) closing.push_back(fd);
        return true;
    }

    // Closes what the last batch left open; false when the ring fails (the
    // descriptors are then closed directly).
    bool flush()
    {
        if (closing.empty()) return true;
        const unsigned expected = unsigned(closing.size());
        if (queueCloses() && complete(expected, [](Tag, std::size_t, int) {})) {
            closing.clear();
            return true;
        }
        closing.clear(); // left open rather than risk closing twice
        return false;
    }
};

HeadReader::HeadReader(Batching batching) : batching_(batching) {}

HeadReader::~HeadReader() = default;

bool HeadReader::batched() const { return ring_ != nullptr; }

void HeadReader::read(int folderFd, std::span<FileHead> files, WantHead want)
{
    for (FileHead& file : files) file = FileHead{file.name, file.data, file.capacity};
    if (!tried_ && batching_ == Batching::Auto) ring_ = Ring::create();
    tried_ = true;
    std::size_t at = 0;
    while (ring_ && at < files.size()) {
        const std::size_t count = std::min<std::size_t>(Ring::Batch, files.size() - at);
        const auto part = files.subspan(at, count);
        if (!ring_->batch(folderFd, part, want)) {
            ring_.reset();
            for (FileHead& file : part) file = FileHead{file.name, file.data, file.capacity};
            break;
        }
        at += count;
    }
    if (ring_ && !ring_->flush()) ring_.reset();
    if (at < files.size()) readHeadsOneByOne(folderFd, files.subspan(at), want);
}

} // namespace platform::files
