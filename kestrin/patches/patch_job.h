#pragma once
// Applying a patch file to a listed image (plain or inside an archive) and
// writing the result as a new file; making a patch from two images. The
// patch is applied to the image in the byte order it was made for, whatever
// order the file is in, and the result is written in the order asked for.
// No Qt: kestrin-cli and the window's job both call this.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/catalog/catalog.h"
#include "kestrin/engine/integrity.h"
#include "kestrin/engine/reorder.h"
#include "kestrin/patches/patch.h"

namespace kestrin::patches {

// A patch file is never larger than the largest result plus this much: it
// bounds what reading one costs.
inline constexpr std::uint64_t MaxPatchFileSize = MaxTargetSize + (16u << 20);

struct LoadedPatch {
    std::string path;
    std::vector<std::uint8_t> bytes;
    PatchInfo info;
};
// Reads and checks a patch file; false with `error` in words for the user.
bool loadPatchFile(const std::string& path, LoadedPatch& out, std::string& error);

// The orders tried for a patch, in turn: `preferred` first when given, then
// APS's own stated order, then big-endian, then the others.
std::vector<std::uint32_t> ordersToTry(const PatchInfo& info, std::optional<std::uint32_t> preferred);
// True when the patch carries what tells one order from another (BPS's source
// CRC-32, APS's cart identity, VCDIFF's window checksums); IPS does not.
bool tellsOrder(const PatchInfo& info);

struct ApplyRequest {
    std::optional<std::uint32_t> patchOrder;  // the order the patch was made for, when it cannot tell
    std::optional<std::uint32_t> outputOrder; // default: the image's own
    std::string output;                       // empty: defaultOutputPath
    bool force = false;        // replace an existing output; apply an APS patch to another image
    bool fixChecksums = false; // write the header CRCs the boot chip expects into the result
    bool renameExtension = false; // give the output the extension of its order (RenameExts)
    bool write = true; // false: apply in memory only, to learn whether and how the patch fits
};

struct ApplyOutcome {
    bool ok = false;
    std::string error;              // why nothing was written, in words for the user
    std::vector<std::string> notes; // said beside success (byteswapped source, forced apply)
    std::optional<std::uint32_t> appliedOrder; // the order the patch was applied to
    std::uint32_t outputOrder = 0;
    std::string outputPath;
    std::uint64_t resultSize = 0;
    std::optional<FixResult> fix;
    catalog::Match expected; // what the catalogs call the source the patch states
    catalog::Match image;    // what they call this image (when it had to be hashed)
    catalog::Match result;   // what they call the result
    std::optional<ContentHashes> resultHashes; // the result's, when catalogs were given
};

// "<folder of the image or its archive>/<patch's stem><ext>": the patch's
// name says what the result is; ext is the image's own, or the extension of
// outputOrder when renameExtension is on. "<image stem> (patched)<ext>" when
// that would be the image's own path.
std::string defaultOutputPath(const std::string& patchPath, const RomEntry& image, std::uint32_t outputOrder,
                              bool renameExtension, const Settings& settings);

// Loads the image through context (context.archives for an archived one),
// applies, converts, fixes, writes the new file (never over an existing one
// unless request.force). catalogs may be null.
ApplyOutcome applyPatchToImage(const LoadedPatch& patch, const RomEntry& image, const ApplyRequest& request,
                               EngineContext& context, const catalog::CatalogSet* catalogs);

struct MakeOutcome {
    bool ok = false;
    std::string error;
    std::vector<std::string> notes;
    std::uint64_t patchSize = 0;
};
// A patch from `original` to `modified`, both taken in their big-endian form
// (what almost every N64 patch is made against), written as a new file.
MakeOutcome makePatchFile(MakeFormat format, const RomEntry& original, const RomEntry& modified,
                          const std::string& output, bool force, EngineContext& context);

// Which order of an image loaded in `imageOrder` the patch fits, by what the
// patch can tell without applying (BPS, APS); none when no order fits or the
// patch cannot tell this way (IPS, VCDIFF: use applyPatchToImage).
std::optional<std::uint32_t> fittingOrder(const LoadedPatch& patch, const std::uint8_t* image, std::size_t size,
                                          std::uint32_t imageOrder);

// The name of a catalog entry for messages: its game, else its rom name.
std::string entryName(const catalog::Match& match);
// What the catalogs call the source a patch states (BPS: CRC-32 and size; APS: the header CRC pair).
catalog::Match expectedSource(const PatchInfo& info, const catalog::CatalogSet& catalogs);
// What they call the result a patch states (BPS only).
catalog::Match expectedTarget(const PatchInfo& info, const catalog::CatalogSet& catalogs);

} // namespace kestrin::patches
