#include "kestrin/engine/integrity.h"

#include "common/text/hex.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <zlib.h>

#include "kestrin/engine/digest.h"
#include "common/platform/files.h"

namespace kestrin {
namespace {

struct ChipFacts {
    BootChip chip;
    const char* name;
    std::uint32_t bootCodeCrc; // CRC-32 of 0x40..0x1000
    std::uint32_t seed;
};

constexpr ChipFacts chips[] = {
    {BootChip::Cic6101, "CIC-NUS-6101", 0x6170A4A1, 0xF8CA4DDC},
    {BootChip::Cic6102, "CIC-NUS-6102", 0x90BB6CB5, 0xF8CA4DDC},
    {BootChip::Cic6103, "CIC-NUS-6103", 0x0B050EE0, 0xA3886759},
    {BootChip::Cic6105, "CIC-NUS-6105", 0x98BC2C86, 0xDF26F436},
    {BootChip::Cic6106, "CIC-NUS-6106", 0xACC8580A, 0x1FEA617A},
};

const ChipFacts* factsOf(BootChip chip)
{
    for (const auto& f : chips)
        if (f.chip == chip) return &f;
    return nullptr;
}

// A whole image is read through a buffer this size; the first one holds all the
// boot facts (0..0x101000), so they come from the same single pass.
constexpr std::size_t ChunkSize = 2u << 20;
static_assert(ChunkSize >= ChecksumEnd);

std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Big-endian word at offset; zero past the bytes we have.
std::uint32_t wordAt(const std::uint8_t* bytes, std::size_t available, std::size_t offset)
{
    return offset + 4 <= available ? be32(bytes + offset) : 0;
}

// Stores a big-endian word into an image held in `order`.
void putWord(std::uint8_t* image, std::size_t offset, std::uint32_t value, std::uint32_t order)
{
    std::uint8_t bytes[4] = {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                             std::uint8_t(value)};
    if (auto p = conversionFor(BigEndian, order)) swapWords(bytes, 4, *p);
    std::memcpy(image + offset, bytes, 4);
}

// A binary semaphore on a mutex and a condition variable. Not
// std::binary_semaphore: where the system has no futex (mingw on Windows),
// GCC 12's libstdc++ builds it on its own atomic-wait emulation, and the
// hand-over below then hung now and then (seen under Wine).
class Gate {
public:
    explicit Gate(bool open) : open_(open) {}
    void acquire()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
        open_ = false;
    }
    void release()
    {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_;
};

// CRC-32, MD5 and SHA-1 fed the same big-endian chunks. MD5 is the slowest of
// the three and cannot be sped up within itself, so it runs on a helper thread
// beside the other two: a chunk given to add() is read by the helper until the
// next add() or finish() returns, and must stay unchanged until then.
class HashPass {
public:
    ~HashPass() { stopHelper(); }

    bool start()
    {
        if (!md5_.ok() || !sha1_.ok()) return false;
        try {
            helper_ = std::thread([this] { runHelper(); });
        } catch (const std::system_error&) {
            inline_ = true; // no thread to be had: hash it all here
        }
        return true;
    }
    bool add(const std::uint8_t* data, std::size_t length)
    {
        if (inline_) {
            md5Ok_ = md5Ok_ && md5_.add(data, length);
        } else {
            idle_.acquire(); // the previous chunk's MD5 is done
            pending_ = data;
            pendingLength_ = length;
            go_.release();
        }
        for (std::size_t done = 0; done < length;) {
            // zlib takes a 32-bit length.
            const auto n = static_cast<uInt>(std::min<std::size_t>(length - done, 1u << 30));
            crc_ = crc32(crc_, data + done, n);
            done += n;
        }
        return sha1_.add(data, length);
    }
    // Ends the helper; after this no chunk given to add() is read any more.
    void wait() { stopHelper(); }
    bool finish(ContentHashes& out)
    {
        stopHelper();
        out.crc32 = static_cast<std::uint32_t>(crc_);
        return md5Ok_ && md5_.finish(out.md5.data()) && sha1_.finish(out.sha1.data());
    }

private:
    void runHelper()
    {
        for (;;) {
            go_.acquire();
            if (quit_) return;
            md5Ok_ = md5Ok_ && md5_.add(pending_, pendingLength_);
            idle_.release();
        }
    }
    void stopHelper()
    {
        if (!helper_.joinable()) return;
        idle_.acquire();
        quit_ = true;
        go_.release();
        helper_.join();
    }

    Digest md5_{DigestAlgorithm::Md5}, sha1_{DigestAlgorithm::Sha1};
    uLong crc_ = crc32(0, Z_NULL, 0);
    // Hand-over to the helper; the gates order every access.
    std::thread helper_;
    Gate go_{false}, idle_{true};
    const std::uint8_t* pending_ = nullptr;
    std::size_t pendingLength_ = 0;
    bool quit_ = false;
    bool md5Ok_ = true;
    bool inline_ = false;
};

// One chunk of the image, still in the file's order: normalise it in place, take
// the boot facts from the first, hash it.
class IntegrityPass {
public:
    IntegrityPass(const RomEntry& entry, RomIntegrity& out)
        : out_(out), toBigEndian_(conversionFor(entry.byteOrder, BigEndian))
    {
    }
    bool start() { return hashes_.start(); }
    bool add(std::uint8_t* chunk, std::size_t length)
    {
        if (toBigEndian_) swapWords(chunk, length & ~std::size_t(3), *toBigEndian_);
        if (first_) out_.boot = checkBoot(chunk, length);
        first_ = false;
        return hashes_.add(chunk, length);
    }
    void wait() { hashes_.wait(); }
    bool finish() { return hashes_.finish(out_.hashes); }

private:
    RomIntegrity& out_;
    std::optional<WordPermutation> toBigEndian_;
    HashPass hashes_;
    bool first_ = true;
};

bool stopped(const std::atomic<int>* stop) { return stop && stop->load() == 1; }

// Declared after the memory the chunks live in: on every way out, the hash
// helper has stopped reading before that memory goes.
struct WaitForHashes {
    IntegrityPass& pass;
    ~WaitForHashes() { pass.wait(); }
};

// An archive entry that cannot be read to its checked end is damaged data, in
// the archive module's words (archive_files::damagedData).
const std::string DamagedEntry = "Error Reading ROM: Size\n" + std::string(DamagedArchiveData);

RomIntegrity::Result checkPlainFile(const RomEntry& entry, IntegrityPass& pass, EngineContext& context,
                                    const std::atomic<int>* stop)
{
    using R = RomIntegrity::Result;
    platform::files::Fd fd = platform::files::openExisting(entry.path, platform::files::OpenFor::Reading);
    const auto status = fd ? platform::files::statusOf(fd.get()) : std::nullopt;
    if (!status || !status->regular) {
        showError(context.notices, "Error Reading ROM: Create File");
        return R::Failed;
    }
    if (status->size != entry.fileSize) {
        showError(context.notices, "ROM File Size Error: Changed Unexpectedly!");
        return R::Failed;
    }
    // Two buffers in turn: one is read into while the hashes still read the other.
    const std::size_t bufferSize = std::min<std::size_t>(ChunkSize, entry.fileSize);
    std::unique_ptr<std::uint8_t[]> buffers(new (std::nothrow) std::uint8_t[2 * bufferSize]);
    if (!buffers) {
        showError(context.notices, "Out of Memory!");
        return R::Failed;
    }
    WaitForHashes waitForHashes{pass};
    platform::files::adviseSequentialRead(fd.get());
    for (std::uint64_t done = 0, turn = 0; done < entry.fileSize; ++turn) {
        if (stopped(stop)) return R::Stopped;
        std::uint8_t* buffer = buffers.get() + (turn % 2) * bufferSize;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, entry.fileSize - done));
        switch (platform::files::readAll(fd.get(), buffer, n)) {
        case platform::files::IoResult::CallFailed: showError(context.notices, "Error Reading ROM: Read File"); return R::Failed;
        case platform::files::IoResult::Short: showError(context.notices, "Error Reading ROM: Size"); return R::Failed;
        case platform::files::IoResult::Ok: break;
        }
        if (done == 0 && (n < 4 || byteOrderCode(buffer) != entry.byteOrder)) {
            showError(context.notices, "ROM Byte Order Error: Changed Unexpectedly!");
            return R::Failed;
        }
        if (!pass.add(buffer, n)) return R::Failed;
        done += n;
    }
    return R::Done;
}

// Feeds one archived image from its stream: chunks of ChunkSize (the first
// holds all the boot facts), two buffers in turn as for a plain file. Only
// these two chunks are ever in memory, whatever the image's size.
RomIntegrity::Result checkStream(const RomEntry& entry, ImageStream& stream, IntegrityPass& pass, EngineContext& context,
                                 const std::atomic<int>* stop)
{
    using R = RomIntegrity::Result;
    const std::size_t bufferSize = std::min<std::size_t>(ChunkSize, entry.fileSize);
    std::unique_ptr<std::uint8_t[]> buffers(new (std::nothrow) std::uint8_t[2 * bufferSize]);
    if (!buffers) {
        showError(context.notices, "Out of Memory!");
        return R::Failed;
    }
    WaitForHashes waitForHashes{pass};
    for (std::uint64_t done = 0, turn = 0; done < entry.fileSize; ++turn) {
        std::uint8_t* buffer = buffers.get() + (turn % 2) * bufferSize;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, entry.fileSize - done));
        std::size_t n = 0;
        while (n < want) {
            const std::int64_t got = stream.read(buffer + n, want - n);
            if (stopped(stop)) return R::Stopped;
            if (got <= 0) {
                showError(context.notices, DamagedEntry);
                return R::Failed;
            }
            n += std::size_t(got);
        }
        if (done == 0 && (n < 4 || byteOrderCode(buffer) != entry.byteOrder)) {
            showError(context.notices, "ROM Byte Order Error: Changed Unexpectedly!");
            return R::Failed;
        }
        if (!pass.add(buffer, n)) return R::Failed;
        done += n;
    }
    // The entry's own CRC-32 is compared at its end: damage is a failed read.
    if (!stream.verifiedEnd()) {
        if (stopped(stop)) return R::Stopped;
        showError(context.notices, DamagedEntry);
        return R::Failed;
    }
    return R::Done;
}

RomIntegrity::Result checkFound(const RomEntry& entry, ImageFound found, ImageStream* stream, IntegrityPass& pass,
                                EngineContext& context, const std::atomic<int>* stop)
{
    using R = RomIntegrity::Result;
    switch (found) {
    case ImageFound::Found: return checkStream(entry, *stream, pass, context, stop);
    case ImageFound::Gone: return R::Failed; // a vanished row, silent as for a load
    case ImageFound::SizeChanged: showError(context.notices, "ROM File Size Error: Changed Unexpectedly!"); break;
    case ImageFound::Unreadable:
        if (stopped(stop)) return R::Stopped;
        showError(context.notices, "Error Reading ROM: Unzip");
        break;
    }
    return R::Failed;
}

// The integrity of one image from whatever the pass found for it.
RomIntegrity integrityOf(const RomEntry& entry, ImageFound found, ImageStream* stream, EngineContext& context,
                         const std::atomic<int>* stop)
{
    RomIntegrity out;
    IntegrityPass pass(entry, out);
    if (!pass.start()) {
        showError(context.notices, "Out of Memory!");
        return out;
    }
    out.result = checkFound(entry, found, stream, pass, context, stop);
    if (out.result == RomIntegrity::Result::Done && !pass.finish()) out.result = RomIntegrity::Result::Failed;
    return out;
}

} // namespace

BootChip bootChipForCrc(std::uint32_t bootCodeCrc)
{
    for (const auto& f : chips)
        if (f.bootCodeCrc == bootCodeCrc) return f.chip;
    return BootChip::Unknown;
}

std::string bootChipName(BootChip chip)
{
    const ChipFacts* f = factsOf(chip);
    return f ? f->name : "Unknown";
}

std::uint32_t bootCodeCrcOf(BootChip chip)
{
    const ChipFacts* f = factsOf(chip);
    return f ? f->bootCodeCrc : 0;
}

std::uint32_t bootCodeCrc(const std::uint8_t* bigEndian, std::size_t available)
{
    static constexpr std::uint8_t zeros[BootCodeEnd] = {};
    uLong crc = crc32(0, Z_NULL, 0);
    const std::size_t have = std::clamp(available, BootCodeStart, BootCodeEnd) - BootCodeStart;
    crc = crc32(crc, bigEndian + BootCodeStart, static_cast<uInt>(have));
    crc = crc32(crc, zeros, static_cast<uInt>(BootCodeEnd - BootCodeStart - have));
    return static_cast<std::uint32_t>(crc);
}

std::optional<BootChecksum> bootChecksum(const std::uint8_t* bigEndian, std::size_t available, BootChip chip)
{
    const ChipFacts* f = factsOf(chip);
    if (!f) return std::nullopt;
    std::uint32_t t1 = f->seed, t2 = f->seed, t3 = f->seed, t4 = f->seed, t5 = f->seed, t6 = f->seed;
    for (std::size_t i = BootCodeEnd; i < ChecksumEnd; i += 4) {
        const std::uint32_t d = wordAt(bigEndian, available, i);
        if (t6 + d < t6) ++t4;
        t6 += d;
        t3 ^= d;
        const std::uint32_t r = std::rotl(d, int(d & 0x1F));
        t5 += r;
        t2 ^= t2 > d ? r : t6 ^ d;
        // The 6105 mixes in a word of its own boot code, cycling through 0x750..0x850.
        t1 += (chip == BootChip::Cic6105 ? wordAt(bigEndian, available, 0x750 + (i & 0xFF)) : t5) ^ d;
    }
    switch (chip) {
    case BootChip::Cic6103: return BootChecksum{(t6 ^ t4) + t3, (t5 ^ t2) + t1};
    case BootChip::Cic6106: return BootChecksum{t6 * t4 + t3, t5 * t2 + t1};
    default: return BootChecksum{t6 ^ t4 ^ t3, t5 ^ t2 ^ t1};
    }
}

BootCheck checkBoot(const std::uint8_t* bigEndian, std::size_t available)
{
    BootCheck check;
    check.chip = bootChipForCrc(bootCodeCrc(bigEndian, available));
    check.stored = {wordAt(bigEndian, available, Crc1Offset), wordAt(bigEndian, available, Crc2Offset)};
    check.expected = bootChecksum(bigEndian, available, check.chip);
    return check;
}

std::string hexDigits(const std::uint8_t* bytes, std::size_t length)
{
    return common::lowerHex(bytes, length);
}

RomIntegrity checkRomIntegrity(const RomEntry& entry, EngineContext& context, const std::atomic<int>* stop)
{
    RomIntegrity out;
    if (!isKnownByteOrder(entry.byteOrder)) {
        showError(context.notices, "ROM Byte Order Error: Changed Unexpectedly!");
        return out;
    }
    if (entry.inArchive) {
        if (!context.archives) {
            // Without the archive module nothing inside an archive can be read.
            showError(context.notices, "Error Reading ROM: Read File");
            return out;
        }
        out.result = RomIntegrity::Result::Stopped;
        context.archives->readArchivedImages(entry.archivePath, {entry}, [&](std::size_t, ImageFound found, ImageStream* stream) {
            out = integrityOf(entry, found, stream, context, stop);
        }, stop);
        return out;
    }
    IntegrityPass pass(entry, out);
    if (!pass.start()) {
        showError(context.notices, "Out of Memory!");
        return out;
    }
    out.result = checkPlainFile(entry, pass, context, stop);
    if (out.result == RomIntegrity::Result::Done && !pass.finish()) out.result = RomIntegrity::Result::Failed;
    return out;
}

RomIntegrity checkImageStream(const RomEntry& entry, ImageStream& stream, EngineContext& context,
                              const std::atomic<int>* stop)
{
    return integrityOf(entry, ImageFound::Found, &stream, context, stop);
}

void checkRomsIntegrity(const std::vector<RomEntry>& rows, EngineContext& context, const std::atomic<int>* stop,
                        const std::function<void(std::size_t row)>& begin,
                        const std::function<void(std::size_t row, const RomIntegrity& integrity)>& done)
{
    for (const auto& group : groupRowsByArchive(rows)) {
        if (stopped(stop)) return;
        const RomEntry& first = rows[group.front()];
        if (!first.inArchive || !context.archives || group.size() == 1) {
            for (std::size_t i : group) {
                if (stopped(stop)) return;
                if (begin) begin(i);
                const RomIntegrity integrity = checkRomIntegrity(rows[i], context, stop);
                if (integrity.result == RomIntegrity::Result::Stopped) return;
                done(i, integrity);
            }
            continue;
        }
        std::vector<RomEntry> wanted;
        for (std::size_t i : group) wanted.push_back(rows[i]);
        bool stoppedHere = false;
        context.archives->readArchivedImages(first.archivePath, wanted, [&](std::size_t w, ImageFound found, ImageStream* stream) {
            if (stoppedHere) return;
            const std::size_t i = group[w];
            if (begin) begin(i);
            RomIntegrity integrity;
            if (isKnownByteOrder(rows[i].byteOrder)) {
                integrity = integrityOf(rows[i], found, stream, context, stop);
            } else {
                showError(context.notices, "ROM Byte Order Error: Changed Unexpectedly!");
            }
            if (integrity.result == RomIntegrity::Result::Stopped) {
                stoppedHere = true;
                return;
            }
            done(i, integrity);
        }, stop);
        if (stoppedHere) return;
    }
}

std::optional<ContentHashes> hashImage(const std::uint8_t* image, std::size_t size, std::uint32_t order)
{
    HashPass pass;
    if (!pass.start()) return std::nullopt;
    const auto toBigEndian = conversionFor(order, BigEndian);
    // In the file's order, a copy of each chunk is normalised; two copies take
    // turns, as the hash helper may still read the one before.
    std::unique_ptr<std::uint8_t[]> copies;
    if (toBigEndian) {
        copies.reset(new (std::nothrow) std::uint8_t[2 * ChunkSize]);
        if (!copies) return std::nullopt;
    }
    bool ok = true;
    for (std::size_t done = 0, turn = 0; ok && done < size; done += ChunkSize, turn ^= 1) {
        const std::size_t n = std::min(ChunkSize, size - done);
        if (!toBigEndian) {
            ok = pass.add(image + done, n);
            continue;
        }
        std::uint8_t* chunk = copies.get() + turn * ChunkSize;
        std::memcpy(chunk, image + done, n);
        swapWords(chunk, n & ~std::size_t(3), *toBigEndian);
        ok = pass.add(chunk, n);
    }
    ContentHashes out;
    if (!pass.finish(out) || !ok) return std::nullopt;
    return out;
}

namespace {

// What Fix Checksums would write into an image held in `order`, or why nothing.
FixResult checksumsToFix(std::uint8_t* image, std::size_t size, std::uint32_t order, BootChecksum& expected)
{
    // Only the start takes part: bring it to big-endian, read it, and put it back
    // as it was.
    const std::size_t region = std::min<std::size_t>(size, ChecksumEnd) & ~std::size_t(3);
    const auto toBigEndian = conversionFor(order, BigEndian);
    if (toBigEndian) swapWords(image, region, *toBigEndian);
    const BootCheck boot = checkBoot(image, region);
    if (toBigEndian) swapWords(image, region, *toBigEndian);
    if (!boot.expected) return FixResult::UnknownChip;
    if (boot.crc1Right() && boot.crc2Right()) return FixResult::AlreadyRight;
    expected = *boot.expected;
    return FixResult::Fixed;
}

} // namespace

FixResult fixImageChecksums(std::uint8_t* image, std::size_t size, std::uint32_t order)
{
    BootChecksum expected;
    const FixResult verdict = checksumsToFix(image, size, order, expected);
    if (verdict != FixResult::Fixed || size < Crc2Offset + 4) return verdict;
    putWord(image, Crc1Offset, expected.crc1, order);
    putWord(image, Crc2Offset, expected.crc2, order);
    return verdict;
}

FixResult fixRomChecksums(const RomEntry& entry, EngineContext& context)
{
    context.progress.resetBar(3);
    context.progress.setStatus("Loading...");
    RomImage image = loadListedRom(entry, context);
    if (!image) return FixResult::Failed;
    context.progress.advanceBar(1);
    context.progress.setStatus("Checking...");

    // The image is left in the file's own bytes, so a backup holds them.
    BootChecksum expected;
    if (const FixResult verdict = checksumsToFix(image.get(), entry.fileSize, entry.byteOrder, expected);
        verdict != FixResult::Fixed) {
        context.progress.advanceBar(2);
        return verdict;
    }

    const auto backup = backupListedRom(image.get(), entry, context);
    putWord(image.get(), Crc1Offset, expected.crc1, entry.byteOrder);
    putWord(image.get(), Crc2Offset, expected.crc2, entry.byteOrder);
    context.progress.advanceBar(1);
    RomEntry saved = entry;
    if (!saveListedRom(image.get(), saved, KeepName, context)) {
        dropBackup(backup); // nothing was fixed: no backup of it either
        return FixResult::Failed;
    }
    tellBackupPlace(backup, context.notices);
    context.progress.advanceBar(1);
    return FixResult::Fixed;
}

} // namespace kestrin
