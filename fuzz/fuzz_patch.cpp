// ROM patches from any bytes, applied to a small image. Whatever the input:
// reading either refuses it or states a result within the bound; applying
// writes only inside a buffer of exactly that size (ASan sees any byte past
// it) and never reads past the patch or the source; where the patch may be
// applied in place, doing so gives the same result, and an undoable BPS gives
// back the image and its source CRC-32 exactly. The input's first 256
// bytes, laid over the image, also go through make and back for one input in
// eight (making is the slow part): BPS and IPS (the image is far below its 16
// MiB limit) must each rebuild the modified image exactly.
#include <algorithm>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "fuzz/fuzz_support.h"
#include "fuzz/patch_source.h"
#include "kestrin/patches/patch.h"

using namespace kestrin::patches;

namespace {

const std::vector<std::uint8_t>& image()
{
    static const std::vector<std::uint8_t> bytes = fuzzpatch::source();
    return bytes;
}

void applyInput(const std::uint8_t* data, std::size_t size)
{
    PatchInfo info;
    std::string error;
    const Limits limits{fuzzpatch::MaxResult};
    if (!readPatch(data, size, info, error, limits)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(info.patchSize == size);
    const std::uint64_t resultSize = info.resultSize(image().size());
    FUZZ_CHECK(resultSize <= limits.maxTarget);
    // Exactly the result's size, on the heap: a write past it is a finding.
    std::vector<std::uint8_t> target(static_cast<std::size_t>(resultSize));
    const ApplyResult checked = applyPatch(info, data, size, image().data(), image().size(), target.data(),
                                           target.size());
    FUZZ_CHECK(checked.ok() || !checked.message.empty());
    // Forced past the source checks too, as --force applies an APS patch.
    const ApplyResult forced = applyPatch(info, data, size, image().data(), image().size(), target.data(),
                                          target.size(), true);
    FUZZ_CHECK(forced.ok() || !forced.message.empty());
    // In place, where allowed: the same result as into a buffer of its own;
    // an undoable BPS gives back the image and its source CRC-32 exactly.
    if (!canApplyInPlace(info, image().size())) return;
    std::vector<std::uint8_t> inPlace = image();
    const ApplyResult here = applyInPlace(info, data, size, inPlace.data(), inPlace.size(), false);
    const ApplyResult apart = applyPatch(info, data, size, image().data(), image().size(), target.data(), target.size(),
                                         true, false);
    FUZZ_CHECK(here.ok() == apart.ok());
    if (here.ok()) FUZZ_CHECK(std::equal(target.begin(), target.end(), inPlace.begin()));
    if (info.format != Format::Bps || info.sourceSize != image().size()) return;
    std::vector<std::uint8_t> undoable = image(), undo;
    if (!applyInPlaceUndoable(info, data, size, undoable.data(), undoable.size(), undo).ok()) return;
    FUZZ_CHECK(undo.size() <= size);
    FUZZ_CHECK(sourceCrcAfter(info, data, size, undoable.data(), undoable.size(), undo) ==
               std::uint32_t(crc32(0, image().data(), uInt(image().size()))));
    undoInPlace(info, data, size, undoable.data(), undo);
    FUZZ_CHECK(undoable == image());
}

void roundTrip(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> modified = image();
    // The input's bytes at a spread of offsets, and its length changes the size.
    const std::size_t n = std::min<std::size_t>(size, 256);
    for (std::size_t i = 0; i < n; ++i) modified[(i * 257 + (n ? data[0] : 0) * 13) % modified.size()] = data[i];
    if (n > 0 && (data[0] & 1)) modified.resize(modified.size() - data[n - 1]);
    else if (n > 0) modified.resize(modified.size() + data[n - 1], data[0]);
    for (const MakeFormat format : {MakeFormat::Bps, MakeFormat::Ips}) {
        std::string patch, error;
        FUZZ_CHECK(makePatch(format, image().data(), image().size(), modified.data(), modified.size(), patch, error));
        PatchInfo info;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(patch.data());
        FUZZ_CHECK(readPatch(bytes, patch.size(), info, error));
        std::vector<std::uint8_t> target(std::size_t(info.resultSize(image().size())));
        FUZZ_CHECK(applyPatch(info, bytes, patch.size(), image().data(), image().size(), target.data(), target.size())
                       .ok());
        FUZZ_CHECK(target == modified);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    applyInput(data, size);
    if (size > 0 && data[0] % 8 == 0) roundTrip(data, size);
    return 0;
}
