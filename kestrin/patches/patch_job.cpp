// The apply job: the image in the order the patch wants, the result in the
// order the user wants, written as a new file beside the image.
#include "kestrin/patches/patch_job.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "common/text/hex.h"
#include "common/platform/files.h"
#include "kestrin/patches/patch_readers.h"

namespace kestrin::patches {
namespace {

using platform::files::Fd;

constexpr std::uint32_t AllOrders[] = {BigEndian, Byteswapped, LittleEndian, Wordswapped};

// "big-endian", "byteswapped", ... for the notes.
std::string orderWord(std::uint32_t order)
{
    switch (order) {
    case BigEndian: return "big-endian";
    case Byteswapped: return "byteswapped";
    case LittleEndian: return "little-endian";
    case Wordswapped: return "wordswapped";
    default: return "unknown-order";
    }
}

int commandFor(std::uint32_t order)
{
    switch (order) {
    case BigEndian: return ToBigEndian;
    case Byteswapped: return ToByteswapped;
    case LittleEndian: return ToLittleEndian;
    default: return KeepName;
    }
}

std::string hex32(std::uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Moves a buffer held in `from` to `to`, in place; `from` becomes `to`.
void reorderInPlace(std::uint8_t* data, std::size_t size, std::uint32_t& from, std::uint32_t to)
{
    if (const auto p = conversionFor(from, to)) swapWords(data, size & ~std::size_t(3), *p);
    from = to;
}

// CRC-32 of the image as it would be in `to`, without changing it.
std::uint32_t crcInOrder(const std::uint8_t* image, std::size_t size, std::uint32_t from, std::uint32_t to)
{
    const auto p = conversionFor(from, to);
    if (!p) return detail::crc32Of(image, size);
    std::uint32_t crc = 0;
    constexpr std::size_t Chunk = 64 * 1024;
    std::uint8_t buffer[Chunk];
    for (std::size_t done = 0; done < size; done += Chunk) {
        const std::size_t n = std::min(Chunk, size - done);
        std::memcpy(buffer, image + done, n);
        swapWords(buffer, n & ~std::size_t(3), *p);
        crc = detail::crc32Of(buffer, n, crc);
    }
    return crc;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

bool sameFile(const std::string& a, const std::string& b)
{
    const auto sa = platform::files::statusOfPath(a), sb = platform::files::statusOfPath(b);
    return sa && sb && sa->identity == sb->identity;
}

// The name is taken, even by a link that leads nowhere.
bool exists(const std::string& path) { return platform::files::statusOfName(path).has_value(); }

// The folder part of a path with its last separator ("" for a bare name).
std::string folderPrefix(const std::string& path)
{
    return path.substr(0, path.size() - platform::files::fileNameOf(path).size());
}

catalog::ImageHashes catalogTerms(const ContentHashes& hashes, std::uint64_t size)
{
    catalog::ImageHashes out;
    out.size = size;
    out.crc32 = hashes.crc32;
    out.md5 = hashes.md5;
    out.sha1 = hashes.sha1;
    return out;
}

// Runs work on a second thread where one can be had (and `beside` is true),
// else at once; join() waits for it. Joined at the latest when it goes.
class Beside {
public:
    explicit Beside(std::function<void()> work, bool beside = true) : work_(std::move(work))
    {
        if (beside) {
            try {
                thread_ = std::thread([this] { work_(); });
                return;
            } catch (const std::system_error&) {
                // no thread to be had: do it here
            }
        }
        work_();
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    ~Beside() { join(); }
    void join()
    {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::function<void()> work_;
    std::thread thread_;
};

// Written through a temporary file and linked into place when complete and
// when `commit` (asked once the data is on the disk) agrees.
bool writeNewFile(const std::string& path, const std::uint8_t* data, std::size_t size, bool replace,
                  const std::function<bool()>& commit, std::string& error)
{
    platform::files::TempFile temp;
    if (!temp.create(path, platform::files::newFileMode())) {
        error = "cannot create a file in the folder of " + path + ": " + platform::files::failureReason(errno);
        return false;
    }
    if (platform::files::writeAllFlushing(temp.fd(), data, size) != platform::files::IoResult::Ok || !temp.finish()) {
        error = "cannot write " + path + ": " + platform::files::failureReason(errno);
        return false;
    }
    if (!commit()) return false; // the temporary file goes with `temp`
    if (replace ? temp.replace(path) : temp.linkNoReplace(path)) return true;
    error = errno == EEXIST ? path + " exists already; nothing was written"
                            : "cannot write " + path + ": " + platform::files::failureReason(errno);
    return false;
}

// What this image is, in words: its catalog name, else its header's name.
std::string imageWords(const catalog::Match& match, const RomEntry& image)
{
    if (match.known()) return entryName(match);
    const std::string name = trimmed(image.header.name);
    return "\"" + name + "\", which no catalog names";
}

std::string expectedWords(const PatchInfo& info, const catalog::Match& expected)
{
    if (expected.known()) return entryName(expected);
    if (info.format == Format::Bps && info.sourceCrc32)
        return "an image of " + std::to_string(info.sourceSize.value_or(0)) + " bytes with CRC-32 " +
               hex32(*info.sourceCrc32);
    if (info.format == Format::Aps && info.apsN64)
        return "the image with cart ID \"" +
               std::string(reinterpret_cast<const char*>(info.apsCartId.data()), 3) + "\" and header CRC " +
               hexDigits(info.apsHeaderCrc.data(), 8);
    return "another image";
}

} // namespace

bool loadPatchFile(const std::string& path, LoadedPatch& out, std::string& error)
{
    Fd fd = platform::files::openForReadingAt(platform::files::CurrentFolder, path.c_str());
    auto st = fd ? platform::files::statusOf(fd.get()) : std::nullopt;
    if (!st) {
        const int why = errno;
        // Windows opens no folder as a file: what is there still tells.
        st = platform::files::statusOfPath(path);
        if (!st || st->regular) {
            error = "cannot open the patch: " + platform::files::failureReason(why);
            return false;
        }
    }
    if (!st->regular) {
        error = "the patch is not a regular file";
        return false;
    }
    if (st->size > MaxPatchFileSize) {
        error = "the patch is larger than any patch for an N64 image";
        return false;
    }
    LoadedPatch loaded;
    loaded.path = path;
    loaded.bytes.resize(std::size_t(st->size));
    if (platform::files::readAll(fd.get(), loaded.bytes.data(), loaded.bytes.size()) != platform::files::IoResult::Ok) {
        error = "cannot read the patch: " + platform::files::failureReason(errno);
        return false;
    }
    if (!readPatch(loaded.bytes.data(), loaded.bytes.size(), loaded.info, error)) return false;
    out = std::move(loaded);
    return true;
}

std::vector<std::uint32_t> ordersToTry(const PatchInfo& info, std::optional<std::uint32_t> preferred)
{
    std::vector<std::uint32_t> orders;
    auto add = [&](std::uint32_t order) {
        if (std::find(orders.begin(), orders.end(), order) == orders.end()) orders.push_back(order);
    };
    if (preferred) add(*preferred);
    // APS says which order its records are for; the others are tried after it.
    if (info.format == Format::Aps && info.apsN64) add(info.apsOrder);
    for (const std::uint32_t order : AllOrders) add(order);
    return orders;
}

bool tellsOrder(const PatchInfo& info)
{
    switch (info.format) {
    case Format::Bps: return info.sourceCrc32.has_value();
    case Format::Aps: return info.apsN64;
    case Format::Vcdiff: return info.windowChecksums;
    case Format::Ips: return false;
    }
    return false;
}

std::optional<std::uint32_t> fittingOrder(const LoadedPatch& patch, const std::uint8_t* image, std::size_t size,
                                          std::uint32_t imageOrder)
{
    const PatchInfo& info = patch.info;
    if (info.format == Format::Bps) {
        if (!info.sourceCrc32 || info.sourceSize != size) return std::nullopt;
        for (const std::uint32_t order : ordersToTry(info, std::nullopt))
            if (crcInOrder(image, size, imageOrder, order) == *info.sourceCrc32) return order;
    } else if (info.format == Format::Aps && info.apsN64 && size >= RomHeaderSize) {
        for (const std::uint32_t order : ordersToTry(info, std::nullopt)) {
            std::uint8_t header[RomHeaderSize];
            std::memcpy(header, image, RomHeaderSize);
            std::uint32_t held = imageOrder;
            reorderInPlace(header, RomHeaderSize, held, order);
            if (detail::apsIdentityMatches(info, header, RomHeaderSize)) return order;
        }
    }
    return std::nullopt;
}

std::string entryName(const catalog::Match& match)
{
    if (!match.entry) return {};
    return match.entry->game.empty() ? match.entry->romName : match.entry->game;
}

catalog::Match expectedSource(const PatchInfo& info, const catalog::CatalogSet& catalogs)
{
    if (info.format == Format::Bps && info.sourceCrc32 && info.sourceSize)
        return catalogs.named(*info.sourceCrc32, *info.sourceSize);
    if (info.format == Format::Aps && info.apsN64) {
        // The stored CRC pair lies in the APS patch's own order.
        std::uint8_t crc[8];
        std::memcpy(crc, info.apsHeaderCrc.data(), 8);
        std::uint32_t held = info.apsOrder;
        reorderInPlace(crc, 8, held, BigEndian);
        auto word = [&](int at) {
            return std::uint32_t(crc[at]) << 24 | std::uint32_t(crc[at + 1]) << 16 | std::uint32_t(crc[at + 2]) << 8 |
                   crc[at + 3];
        };
        return catalogs.candidate(word(0), word(4));
    }
    return {};
}

catalog::Match expectedTarget(const PatchInfo& info, const catalog::CatalogSet& catalogs)
{
    if (info.format == Format::Bps && info.targetCrc32 && info.targetSize)
        return catalogs.named(*info.targetCrc32, *info.targetSize);
    return {};
}

std::string defaultOutputPath(const std::string& patchPath, const RomEntry& image, std::uint32_t outputOrder,
                              bool renameExtension, const Settings& settings)
{
    const std::string& beside = image.inArchive ? image.archivePath : image.path;
    const std::string prefix = folderPrefix(beside);
    const std::string_view imageName = romFileName(image);
    std::string ext(fileExtension(imageName));
    std::string stem(imageName.substr(0, imageName.size() - ext.size()));
    std::string name = ext; // only its extension matters here
    if (renameExtension) renameEntryExtension(name, commandFor(outputOrder), settings);
    if (name != ext) ext = name.substr(name.rfind('.'));
    std::string patchName(platform::files::fileNameOf(patchPath));
    std::string patchStem = patchName.substr(0, patchName.size() - fileExtension(patchName).size());
    if (patchStem.empty()) patchStem = stem + " (patched)";
    std::string path = prefix + patchStem + ext;
    if (!image.inArchive && (path == image.path || sameFile(path, image.path))) path = prefix + stem + " (patched)" + ext;
    return path;
}

ApplyOutcome applyPatchToImage(const LoadedPatch& patch, const RomEntry& image, const ApplyRequest& request,
                               EngineContext& context, const catalog::CatalogSet* catalogs)
{
    ApplyOutcome outcome;
    const PatchInfo& info = patch.info;
    const bool named = catalogs && !catalogs->empty();
    if (named) outcome.expected = expectedSource(info, *catalogs);
    outcome.outputOrder = request.outputOrder.value_or(image.byteOrder);
    outcome.outputPath = request.output.empty() ? defaultOutputPath(patch.path, image, outcome.outputOrder,
                                                                    request.renameExtension, context.settings)
                                                : request.output;
    const std::string& imageFile = image.inArchive ? image.archivePath : image.path;
    if (!request.write) {
        // Nothing is written: no output to check.
    } else if (sameFile(outcome.outputPath, imageFile) || outcome.outputPath == imageFile) {
        outcome.error = "the result would replace the image itself; name another output";
        return outcome;
    } else if (!request.force && exists(outcome.outputPath)) {
        outcome.error = outcome.outputPath + " exists already; nothing was written";
        return outcome;
    }

    RomProgress& progress = context.progress;
    progress.resetBar(4);
    progress.setStatus("Loading...");
    RomImage source = loadListedRom(image, context);
    if (!source) {
        outcome.error = "the image could not be read";
        return outcome;
    }
    progress.advanceBar(1);
    const std::size_t size = image.fileSize;
    std::uint32_t held = image.byteOrder;
    const std::uint64_t resultSize = info.resultSize(size);
    if (resultSize == 0 || resultSize > MaxTargetSize) {
        outcome.error = "the patch makes a result of " + std::to_string(resultSize) + " bytes, which is no N64 image";
        return outcome;
    }
    outcome.resultSize = resultSize;

    auto mismatch = [&] {
        if (named) {
            if (const auto hashes = hashImage(source.get(), size, held))
                outcome.image = catalogs->match(catalogTerms(*hashes, size));
        }
        outcome.error = "This patch is for " + expectedWords(info, outcome.expected) + "; this image is " +
                        imageWords(outcome.image, image);
        return outcome;
    };

    progress.setStatus("Patching...");
    const std::vector<std::uint32_t> orders = ordersToTry(info, request.patchOrder);
    const std::uint8_t* patchBytes = patch.bytes.data();
    const std::size_t patchSize = patch.bytes.size();
    // Where the patch allows, the result is made in the image's own buffer.
    const bool inPlace = canApplyInPlace(info, size);
    RomImage made = inPlace ? nullptr : allocateRomImage(std::uint32_t(resultSize));
    if (!inPlace && !made) {
        outcome.error = "Out of Memory!";
        return outcome;
    }
    std::uint8_t* target = inPlace ? source.get() : made.get();
    // A sequential BPS on an image of its source's size is applied in place to
    // the first order at once, keeping what it overwrites: its source CRC-32 is
    // then worked out from the result beside the write, and only a wrong one
    // costs a second go (the image given back, the order found by CRC-32).
    const bool bpsChecked = info.format == Format::Bps && info.sourceCrc32 && info.sourceSize == size;
    std::vector<std::uint8_t> undo;
    bool undoable = false;
    ApplyResult applied;
    if (info.format == Format::Vcdiff && info.windowChecksums) {
        // Only the result's checksums tell: apply to each order until they agree.
        for (const std::uint32_t order : orders) {
            if (progress.stopRequested()) {
                outcome.error = "Stopped: nothing was written.";
                return outcome;
            }
            reorderInPlace(source.get(), size, held, order);
            applied = applyPatch(info, patchBytes, patchSize, source.get(), size, target, std::size_t(resultSize));
            if (applied.status != ApplyStatus::TargetMismatch && applied.status != ApplyStatus::SourceMismatch) break;
        }
        if (applied.status == ApplyStatus::TargetMismatch) {
            reorderInPlace(source.get(), size, held, image.byteOrder);
            return mismatch();
        }
    } else if (inPlace && bpsChecked) {
        reorderInPlace(source.get(), size, held, orders.front());
        applied = applyInPlaceUndoable(info, patchBytes, patchSize, source.get(), size, undo);
        undoable = applied.ok();
    } else if (bpsChecked) {
        // The first order is tried while its CRC-32 is worked out beside the
        // apply (both only read the source); the others, if need be, are told
        // by their CRC-32 alone before the one that fits is applied.
        reorderInPlace(source.get(), size, held, orders.front());
        std::uint32_t crc = 0;
        Beside sourceCrc([&] { crc = detail::crc32Of(source.get(), size); });
        applied = applyPatch(info, patchBytes, patchSize, source.get(), size, target, std::size_t(resultSize), true,
                             false);
        sourceCrc.join();
        if (crc != *info.sourceCrc32) {
            const auto order = fittingOrder(patch, source.get(), size, held);
            if (!order) {
                reorderInPlace(source.get(), size, held, image.byteOrder);
                return mismatch();
            }
            reorderInPlace(source.get(), size, held, *order);
            applied = applyPatch(info, patchBytes, patchSize, source.get(), size, target, std::size_t(resultSize),
                                 true, false);
        }
    } else {
        std::optional<std::uint32_t> order;
        if (tellsOrder(info)) {
            order = fittingOrder(patch, source.get(), size, held);
            if (!order && !(request.force && info.format == Format::Aps)) return mismatch();
            if (!order) {
                order = orders.front();
                outcome.notes.push_back("the image is not the one the patch was made for; applied anyway (--force)");
            }
        } else {
            order = orders.front();
        }
        reorderInPlace(source.get(), size, held, *order);
        // Every source check is made by now (fittingOrder, or forced).
        applied = inPlace ? applyInPlace(info, patchBytes, patchSize, source.get(), size, false)
                          : applyPatch(info, patchBytes, patchSize, source.get(), size, target,
                                       std::size_t(resultSize), true, false);
    }
    if (!applied.ok()) {
        outcome.error = applied.message;
        return outcome;
    }
    if (!inPlace) source.reset(); // the source's memory goes before the result is written
    progress.advanceBar(1);

    // The result's own checksum (and an in-place BPS's source CRC-32) is
    // checked before the result is converted or fixed; when it stays as it
    // is, beside the write (which is mostly waiting for the disk), and the file
    // is linked into place only once both hold.
    enum class Finish { Done, WrongSource, Failed };
    auto finish = [&]() -> Finish {
        const bool unchanged = outcome.outputOrder == held && !request.fixChecksums;
        bool sourceRight = true;
        ApplyResult resultCheck;
        Beside checker(
            [&] {
                if (undoable)
                    sourceRight = sourceCrcAfter(info, patchBytes, patchSize, target, size, undo) == *info.sourceCrc32;
                if (sourceRight) resultCheck = checkResult(info, target, std::size_t(resultSize));
            },
            unchanged);
        if (!unchanged && !sourceRight) return Finish::WrongSource;
        if (!unchanged && !resultCheck.ok()) {
            outcome.error = resultCheck.message;
            return Finish::Failed;
        }
        std::uint32_t resultOrder = held;
        reorderInPlace(target, std::size_t(resultSize), resultOrder, outcome.outputOrder);
        if (request.fixChecksums) outcome.fix = fixImageChecksums(target, std::size_t(resultSize), resultOrder);
        if (progress.stopRequested()) {
            checker.join();
            outcome.error = "Stopped: nothing was written.";
            return Finish::Failed;
        }
        // The result's catalog name is hashed while it is written, too.
        progress.setStatus("Saving...");
        auto checked = [&] {
            checker.join();
            return sourceRight && resultCheck.ok();
        };
        std::string error;
        bool written = false;
        {
            // The result's bytes are final by now; the hash is dropped if a check fails.
            Beside hasher([&] {
                if (named) outcome.resultHashes = hashImage(target, std::size_t(resultSize), resultOrder);
            });
            written = request.write ? writeNewFile(outcome.outputPath, target, std::size_t(resultSize), request.force,
                                                   checked, error)
                                    : checked();
        }
        checker.join(); // when nothing was written, the check may not have been asked for
        if (!sourceRight) {
            outcome.resultHashes.reset();
            return Finish::WrongSource; // nothing was linked
        }
        if (!written) {
            outcome.error = resultCheck.ok() ? error : resultCheck.message;
            return Finish::Failed;
        }
        return Finish::Done;
    };
    Finish finished = finish();
    if (finished == Finish::WrongSource) {
        // Not this order: the image as it was, then the order its CRC-32 names.
        undoInPlace(info, patchBytes, patchSize, source.get(), undo);
        undoable = false;
        const auto order = fittingOrder(patch, source.get(), size, held);
        if (!order) {
            reorderInPlace(source.get(), size, held, image.byteOrder);
            return mismatch();
        }
        reorderInPlace(source.get(), size, held, *order);
        applied = applyInPlace(info, patchBytes, patchSize, source.get(), size, false);
        if (!applied.ok()) {
            outcome.error = applied.message;
            return outcome;
        }
        finished = finish();
    }
    if (finished != Finish::Done) return outcome;
    outcome.appliedOrder = held;
    if (held != image.byteOrder)
        outcome.notes.push_back("this image is " + orderWord(image.byteOrder) + "; the patch was applied to its " +
                                orderWord(held) + " form");
    else if (!tellsOrder(info) && !request.patchOrder && held != BigEndian)
        outcome.notes.push_back("the patch does not say which byte order it was made for; applied to the image as it is");
    progress.advanceBar(2);
    if (named && outcome.resultHashes)
        outcome.result = catalogs->match(catalogTerms(*outcome.resultHashes, resultSize));
    outcome.ok = true;
    return outcome;
}

MakeOutcome makePatchFile(MakeFormat format, const RomEntry& original, const RomEntry& modified,
                          const std::string& output, bool force, EngineContext& context)
{
    MakeOutcome outcome;
    if (!force && exists(output)) {
        outcome.error = output + " exists already; nothing was written";
        return outcome;
    }
    context.progress.setStatus("Loading...");
    RomImage a = loadListedRom(original, context);
    if (!a) {
        outcome.error = "the original could not be read";
        return outcome;
    }
    RomImage b = loadListedRom(modified, context);
    if (!b) {
        outcome.error = "the modified image could not be read";
        return outcome;
    }
    for (const RomEntry* entry : {&original, &modified})
        if (entry->byteOrder != BigEndian)
            outcome.notes.push_back(std::string(romFileName(*entry)) + " is " + orderWord(entry->byteOrder) +
                                    "; the patch is made from its big-endian form");
    std::uint32_t heldA = original.byteOrder, heldB = modified.byteOrder;
    reorderInPlace(a.get(), original.fileSize, heldA, BigEndian);
    reorderInPlace(b.get(), modified.fileSize, heldB, BigEndian);
    context.progress.setStatus("Comparing...");
    std::string bytes;
    if (!makePatch(format, a.get(), original.fileSize, b.get(), modified.fileSize, bytes, outcome.error))
        return outcome;
    context.progress.setStatus("Saving...");
    if (!writeNewFile(output, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), force,
                      [] { return true; }, outcome.error))
        return outcome;
    outcome.patchSize = bytes.size();
    outcome.ok = true;
    return outcome;
}

} // namespace kestrin::patches
