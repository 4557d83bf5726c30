// patch info, apply and make: the patch module's job over images named on the
// command line (plain, or inside ZIP and 7z archives), with the catalogs
// naming what a patch was made for.
#include "kestrin/cli/patch_command.h"

#include <cstdio>

#include "common/catalog/catalog.h"
#include "common/cli/exit_codes.h"
#include "common/cli/usage.h"
#include "kestrin/archives/archives.h"
#include "kestrin/cli/catalog_commands.h"
#include "kestrin/cli/images.h"
#include "kestrin/cli/output.h"
#include "kestrin/patches/patch_job.h"

namespace kestrin::cmdline {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Json = nlohmann::ordered_json;
namespace p = kestrin::patches;

// Maps the three option names to byte orders; any other name, wordswapped included, gives nullopt.
std::optional<std::uint32_t> orderFromName(const std::string& name)
{
    if (name == "z64") return BigEndian;
    if (name == "v64") return Byteswapped;
    if (name == "n64") return LittleEndian;
    return std::nullopt;
}

// The names --to and --patch-order take; "wordswapped" has no option of its own.
std::string orderOption(std::uint32_t order)
{
    // Wordswapped is listed so it can be printed, though no option accepts it; orders outside
    // these four print as unknown.
    switch (order) {
    case BigEndian: return "z64";
    case Byteswapped: return "v64";
    case LittleEndian: return "n64";
    case Wordswapped: return "wordswapped";
    default: return "unknown";
    }
}

std::string hex32(std::uint32_t value)
{
    // Eight hex digits and the terminator: 255 prints as 000000FF.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Absent values become JSON null, so the key is present in every object either way.
Json optionalNumber(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(); }
Json optionalHex(const std::optional<std::uint32_t>& value) { return value ? Json(hex32(*value)) : Json(); }

// A catalog's name and status for an entry, or none.
std::string catalogWords(const catalog::Match& match)
{
    // An unknown match gives empty text, so the field still appears, blank.
    if (!match.known()) return "";
    // Builds NAME (STATUS, candidate by header CRC, CATALOG), with the middle part only when the
    // match came from the header CRC pair rather than a hash.
    std::string text = p::entryName(match) + " (" + std::string(catalog::statusName(match.status));
    if (match.by == catalog::MatchedBy::HeaderCrc) text += ", candidate by header CRC";
    return text + ", " + match.catalogName + ")";
}

Json catalogJson(const catalog::Match& match)
{
    // known() is checked first because the fields below read through match.entry.
    if (!match.known()) return Json();
    Json item;
    item["game"] = match.entry->game;
    item["romName"] = match.entry->romName;
    item["status"] = std::string(catalog::statusName(match.status));
    item["candidateByHeader"] = match.by == catalog::MatchedBy::HeaderCrc;
    item["catalog"] = match.catalogName;
    return item;
}

std::string fixWords(FixResult fix)
{
    switch (fix) {
    case FixResult::Fixed: return "Fixed";
    case FixResult::AlreadyRight: return "Already Right";
    case FixResult::UnknownChip: return "Not Fixed: unknown boot chip";
    case FixResult::Failed: return "Failed";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

// The one image PATH names: the file itself, or the one image of an archive
// (or the one --entry picks). Nothing, with the exit code, when there is none
// or more than one.
std::optional<RomEntry> oneImage(Session& session, const std::string& path, const std::vector<std::string>& entries,
                                 int& exitCode)
{
    // Only tally.notFound is read here; the rest of the tally is dropped.
    Tally tally;
    std::vector<RomEntry> rows;
    findImages(session, path, entries, rows, tally);
    // A named entry that was not found counts as nothing found, even if other images turned up.
    if (rows.empty() || tally.notFound) {
        exitCode = ::cli::NothingFound;
        return std::nullopt;
    }
    // More than one image is a usage error, since patch commands take one image; --entry narrows
    // it down.
    if (rows.size() > 1) {
        session.complain(path + ": holds " + std::to_string(rows.size()) + " images; pick one with --entry");
        exitCode = ::cli::Usage;
        return std::nullopt;
    }
    // Returns a copy of the single row, so rows may go out of scope.
    return rows.front();
}

// What the patch says of itself, as info prints it.
Fields patchFields(const p::LoadedPatch& patch, const catalog::CatalogSet& catalogs)
{
    const p::PatchInfo& info = patch.info;
    Fields fields;
    fields.emplace_back("Patch", patch.path);
    fields.emplace_back("Format", std::string(p::formatName(info.format)));
    fields.emplace_back("Patch Size", std::to_string(info.patchSize));
    // The count's caption follows each format's own term: Actions for BPS, Windows for VCDIFF,
    // Records for the rest.
    const char* records = info.format == p::Format::Bps ? "Actions"
                          : info.format == p::Format::Vcdiff ? "Windows"
                                                             : "Records";
    fields.emplace_back(records, std::to_string(info.records));
    // The value is empty when the patch doesn't state its source size.
    fields.emplace_back("Source Size", info.sourceSize ? std::to_string(*info.sourceSize) : "");
    std::string resultSize;
    // Takes the patch's stated target size first, then a truncation size marked (cut to), else a
    // phrase with the end of its last write: a truncateTo of 8388608 gives 8388608 (cut to).
    if (info.targetSize) resultSize = std::to_string(*info.targetSize);
    else if (info.truncateTo) resultSize = std::to_string(*info.truncateTo) + " (cut to)";
    else resultSize = "the image's, or " + std::to_string(info.writesEnd) + " if larger";
    fields.emplace_back("Result Size", resultSize);
    if (info.format == p::Format::Bps) {
        // Only BPS carries source, result and patch CRC-32s; a missing one is left blank.
        fields.emplace_back("Source CRC-32", info.sourceCrc32 ? hex32(*info.sourceCrc32) : "");
        fields.emplace_back("Result CRC-32", info.targetCrc32 ? hex32(*info.targetCrc32) : "");
        fields.emplace_back("Patch CRC-32", hex32(info.patchCrc32));
        fields.emplace_back("Metadata", info.metadata);
    } else if (info.format == p::Format::Aps) {
        fields.emplace_back("Description", info.metadata);
        // The N64 fields are printed only for APS patches flagged as N64 ones.
        if (info.apsN64) {
            fields.emplace_back("Made For", byteOrderName(info.apsOrder));
            // The first three bytes of the cart ID, taken as text; printFields escapes them on
            // output.
            fields.emplace_back("Cart ID", std::string(reinterpret_cast<const char*>(info.apsCartId.data()), 3));
            fields.emplace_back("Header CRC", hexDigits(info.apsHeaderCrc.data(), 8));
        }
    } else if (info.format == p::Format::Vcdiff) {
        fields.emplace_back("Files", info.metadata);
        fields.emplace_back("Secondary Compression", info.secondary.empty() ? "None" : info.secondary);
        fields.emplace_back("Window Checksums", info.windowChecksums ? "Adler-32" : "None");
    }
    // Both lines name what the loaded catalogs hold for the patch's source and result; an unknown
    // one is blank.
    fields.emplace_back("Made For Image", catalogWords(p::expectedSource(info, catalogs)));
    fields.emplace_back("Makes Image", catalogWords(p::expectedTarget(info, catalogs)));
    return fields;
}

Json patchJson(const p::LoadedPatch& patch, const catalog::CatalogSet& catalogs)
{
    const p::PatchInfo& info = patch.info;
    Json item;
    item["patch"] = patch.path;
    addNameBytes(item, "patch", patch.path);
    item["format"] = std::string(p::formatName(info.format));
    item["patchSize"] = info.patchSize;
    item["records"] = info.records;
    item["sourceSize"] = optionalNumber(info.sourceSize);
    // Same choice as the text, but when neither size is known the value is null; writesEnd follows
    // as its own key.
    item["resultSize"] = optionalNumber(info.targetSize ? info.targetSize
                                        : info.truncateTo ? std::optional<std::uint64_t>(*info.truncateTo)
                                                          : std::nullopt);
    item["writesEnd"] = info.writesEnd;
    item["sourceCrc32"] = optionalHex(info.sourceCrc32);
    item["resultCrc32"] = optionalHex(info.targetCrc32);
    // Null for formats other than BPS, just as the text prints it only for BPS.
    item["patchCrc32"] = info.format == p::Format::Bps ? Json(hex32(info.patchCrc32)) : Json();
    item["metadata"] = info.metadata;
    addNameBytes(item, "metadata", info.metadata);
    item["secondaryCompression"] = info.secondary.empty() ? Json() : Json(info.secondary);
    item["windowChecksums"] = info.format == p::Format::Vcdiff ? Json(info.windowChecksums) : Json();
    // As in the text, the N64 keys appear only for APS patches flagged as N64; madeFor uses the
    // option name, not the long order name.
    if (info.format == p::Format::Aps && info.apsN64) {
        item["madeFor"] = orderOption(info.apsOrder);
        const std::string id(reinterpret_cast<const char*>(info.apsCartId.data()), 3);
        item["cartId"] = id;
        // cartId is raw bytes, so its exact bytes are added when they aren't UTF-8.
        addNameBytes(item, "cartId", id);
        item["headerCrc"] = hexDigits(info.apsHeaderCrc.data(), 8);
    }
    item["source"] = catalogJson(p::expectedSource(info, catalogs));
    item["result"] = catalogJson(p::expectedTarget(info, catalogs));
    return item;
}

// Engine state for one check, apply or make: a copy of the settings, a context over them and the
// session's notices and progress, and the archive reader. Members are built in declaration order,
// each from the one before, and context.archives then points back at archives. A copy of a Run
// would still point at the first one's archives, so a Run stays where it was made.
struct Run {
    Session& session;
    Settings settings;
    EngineContext context;
    ZipArchivedRomIo archives;
    explicit Run(Session& s)
        : session(s), settings(s.settings), context{settings, s.notices, s.progress, nullptr}, archives(context)
    {
        context.archives = &archives;
    }
};

// The catalogs of the run and the patch; the exit code when either fails.
std::optional<int> loadPatchAndCatalogs(Session& session, const std::string& path, const std::vector<std::string>& dats,
                                        bool storedDats, p::LoadedPatch& patch, catalog::CatalogSet& catalogs)
{
    // A stored DAT that cannot be read is told and left out, as the window does.
    Tally tally;
    // Catalogs load before the patch, so a bad --dat gives Usage before the patch file is read.
    if (!loadCatalogs(session, dats, storedDats, catalogs, tally)) return ::cli::Usage;
    std::string error;
    // A patch that can't be read or parsed is a failure, told with the loader's message.
    if (!p::loadPatchFile(path, patch, error)) {
        session.complain(path + ": " + error);
        return ::cli::Failed;
    }
    // nullopt tells the caller that both loaded and it may go on.
    return std::nullopt;
}

int runPatchInfo(Session& session, const PatchInfoOptions& options)
{
    catalog::CatalogSet catalogs;
    p::LoadedPatch patch;
    // Both forms are built; options.json picks which one is printed.
    if (const auto failed = loadPatchAndCatalogs(session, options.patch, options.dats, options.storedDats, patch, catalogs)) return *failed;
    Fields fields = patchFields(patch, catalogs);
    Json item = patchJson(patch, catalogs);
    int code = ::cli::Done;
    // Without IMAGE, only the patch's own fields are printed.
    if (options.image) {
        // Stays Done unless oneImage fails, which sets the code to return.
        int missing = ::cli::Done;
        const auto image = oneImage(session, *options.image, options.entries, missing);
        if (!image) return missing;
        Run run(session);
        // Interrupt handling is set up before the work; a stop value of 1 afterwards turns the
        // code into Interrupted.
        session.catchInterrupt();
        session.notices.setItem(itemName(*image));
        p::ApplyRequest request;
        // Checks the fit only: the engine runs with writing off, so no file is made.
        request.write = false;
        session.progress.startBatch("Checking", image->fileSize);
        session.progress.beginItem(itemName(*image), image->fileSize);
        const p::ApplyOutcome outcome = p::applyPatchToImage(patch, *image, request, run.context, &catalogs);
        session.progress.endItem();
        std::string fits;
        // Three answers: No with the engine's reason; Cannot tell when the format holds no source
        // checksum to show the order, though the patch did apply; otherwise Yes with the order it
        // applied to.
        if (!outcome.ok)
            fits = "No: " + outcome.error;
        else if (!p::tellsOrder(patch.info))
            fits = "Cannot tell: " + std::string(p::formatName(patch.info.format)) +
                   " carries no checksum of its source (it applies to the " + byteOrderName(*outcome.appliedOrder) +
                   " form)";
        else
            fits = "Yes, in its " + byteOrderName(*outcome.appliedOrder) + " form";
        fields.emplace_back("Image", itemName(*image));
        fields.emplace_back("Fits", fits);
        fields.emplace_back("Result", catalogWords(outcome.result));
        Json fit;
        fit["image"] = itemName(*image);
        // Three-valued like the text: true, null for cannot tell, false when the patch doesn't
        // fit.
        fit["fits"] = outcome.ok && p::tellsOrder(patch.info) ? Json(true) : outcome.ok ? Json() : Json(false);
        fit["appliedTo"] = outcome.appliedOrder ? Json(orderOption(*outcome.appliedOrder)) : Json();
        fit["why"] = outcome.ok ? Json() : Json(outcome.error);
        fit["imageCatalog"] = catalogJson(outcome.image);
        fit["result"] = catalogJson(outcome.result);
        item["imageCheck"] = std::move(fit);
        if (!outcome.ok) code = ::cli::Failed;
        // Interrupted wins over Failed, as it is checked last.
        if (session.stop.load() == 1) code = ::cli::Interrupted;
    }
    if (options.json) printJson(item);
    else printFields(fields);
    return code;
}

int runPatchApply(Session& session, const PatchApplyOptions& options)
{
    p::ApplyRequest request;
    // Empty options leave the orders to the engine; --to and --patch-order were checked at parse
    // time, so orderFromName finds them.
    if (!options.to.empty()) request.outputOrder = orderFromName(options.to);
    if (!options.patchOrder.empty()) request.patchOrder = orderFromName(options.patchOrder);
    request.output = options.output;
    request.force = options.force;
    request.fixChecksums = options.fixChecksums;
    // Without --rename or --no-rename, the stored RenameExts setting decides.
    request.renameExtension = options.rename.value_or(session.settings.RenameExts);

    catalog::CatalogSet catalogs;
    p::LoadedPatch patch;
    // Patch and catalogs load before the image is looked up, so a bad patch is told even when
    // IMAGE is wrong too.
    if (const auto failed = loadPatchAndCatalogs(session, options.patch, options.dats, options.storedDats, patch, catalogs)) return *failed;
    int missing = ::cli::Done;
    const auto image = oneImage(session, options.image, options.entries, missing);
    if (!image) return missing;
    Run run(session);
    session.catchInterrupt();
    const std::string name = itemName(*image);
    session.notices.setItem(name);
    session.progress.startBatch("Patching", image->fileSize);
    session.progress.beginItem(name, image->fileSize);
    // Passing the catalogs lets the outcome name the image, the expected source and the result.
    const p::ApplyOutcome outcome = p::applyPatchToImage(patch, *image, request, run.context, &catalogs);
    session.progress.endItem();
    // Each engine note is said with the image name in front, before any result is printed.
    for (const std::string& note : outcome.notes) session.say(name + ": " + note);
    if (!outcome.ok) session.complain(name + ": " + outcome.error);

    // JSON is printed whether or not the apply worked; the text fields are printed only on
    // success, since a failure was already told above.
    if (options.json) {
        Json item;
        item["ok"] = outcome.ok;
        item["error"] = outcome.ok ? Json() : Json(outcome.error);
        item["patch"] = patch.path;
        addNameBytes(item, "patch", patch.path);
        item["format"] = std::string(p::formatName(patch.info.format));
        item["image"] = name;
        addNameBytes(item, "image", name);
        // output, size and the output's Bytes key appear only for a successful apply.
        item["output"] = outcome.ok ? Json(outcome.outputPath) : Json();
        if (outcome.ok) addNameBytes(item, "output", outcome.outputPath);
        item["appliedTo"] = outcome.appliedOrder ? Json(orderOption(*outcome.appliedOrder)) : Json();
        item["outputOrder"] = orderOption(outcome.outputOrder);
        item["size"] = outcome.ok ? Json(outcome.resultSize) : Json();
        item["fixChecksums"] = outcome.fix ? Json(fixWords(*outcome.fix)) : Json();
        item["notes"] = outcome.notes;
        item["madeFor"] = catalogJson(outcome.expected);
        item["imageCatalog"] = catalogJson(outcome.image);
        item["result"] = catalogJson(outcome.result);
        printJson(item);
    } else if (outcome.ok) {
        Fields fields;
        fields.emplace_back("Output", outcome.outputPath);
        fields.emplace_back("Format", std::string(p::formatName(patch.info.format)));
        fields.emplace_back("Applied To", byteOrderName(*outcome.appliedOrder));
        fields.emplace_back("Byte Order", byteOrderName(outcome.outputOrder));
        fields.emplace_back("Size", std::to_string(outcome.resultSize));
        if (outcome.fix) fields.emplace_back("Checksums", fixWords(*outcome.fix));
        fields.emplace_back("Catalog", catalogWords(outcome.result));
        printFields(fields);
    }
    // An interrupt gives Interrupted even when the apply reports ok.
    if (session.stop.load() == 1) return ::cli::Interrupted;
    return outcome.ok ? ::cli::Done : ::cli::Failed;
}

int runPatchMake(Session& session, const PatchMakeOptions& options)
{
    // Any format but ips makes BPS; parsing admits only bps and ips.
    const p::MakeFormat format = options.format == "ips" ? p::MakeFormat::Ips : p::MakeFormat::Bps;
    int missing = ::cli::Done;
    // No entries are passed, so an archive holding more than one image is refused with Usage.
    const auto original = oneImage(session, options.original, {}, missing);
    if (!original) return missing;
    // missing is still Done here, so a failure below sets its own code.
    const auto modified = oneImage(session, options.modified, {}, missing);
    if (!modified) return missing;
    Run run(session);
    session.catchInterrupt();
    session.notices.setItem(itemName(*original));
    // The sum is taken in 64 bits: two 64 MiB images make a batch of 134217728 bytes.
    session.progress.startBatch("Comparing", std::uint64_t(original->fileSize) + modified->fileSize);
    // The one progress item is named after the modified image and sized by it alone.
    session.progress.beginItem(itemName(*modified), modified->fileSize);
    const p::MakeOutcome outcome = p::makePatchFile(format, *original, *modified, options.output, options.force,
                                                    run.context);
    session.progress.endItem();
    for (const std::string& note : outcome.notes) session.say(note);
    // Failures are told against the output name, the file being made.
    if (!outcome.ok) session.complain(options.output + ": " + outcome.error);
    if (options.json) {
        Json item;
        item["ok"] = outcome.ok;
        item["error"] = outcome.ok ? Json() : Json(outcome.error);
        item["patch"] = options.output;
        addNameBytes(item, "patch", options.output);
        item["format"] = format == p::MakeFormat::Ips ? "IPS" : "BPS";
        item["patchSize"] = outcome.ok ? Json(outcome.patchSize) : Json();
        item["notes"] = outcome.notes;
        printJson(item);
    } else if (outcome.ok) {
        printFields({{"Patch", options.output},
                     {"Format", format == p::MakeFormat::Ips ? "IPS" : "BPS"},
                     {"Patch Size", std::to_string(outcome.patchSize)}});
    }
    return outcome.ok ? ::cli::Done : ::cli::Failed;
}

} // namespace

// Registers patch and its info, apply and make subcommands, keeping each pointer for run. The
// option fields and the rename lambdas refer to this object, so it must outlive parsing and the
// run.
void PatchCommands::add(CLI::App& app, const std::string& footer)
{
    patchCommand = app.add_subcommand("patch", "ROM patches (IPS, BPS, VCDIFF from xdelta3, APS): inspect, apply, make");
    patchCommand->footer(footer);
    // patch on its own is a parse error; one of the three must follow.
    patchCommand->require_subcommand(1);

    infoCommand = patchCommand->add_subcommand("info", "what a patch is for: format, sizes, checksums, catalog names; "
                                                       "with IMAGE, whether it fits that image");
    infoCommand->footer(footer);
    infoCommand->add_option("PATCH", info.patch, "the patch file (its format is told by its content)")->required();
    // IMAGE is optional for info; when it is given, the fit check runs.
    infoCommand->add_option("IMAGE", info.image, "an image file or an archive holding one");
    ::cli::oneValueEach(infoCommand->add_option("--entry", info.entries, "the image of the archive to check"));
    addCatalogOptions(*infoCommand, info.dats, info.storedDats);
    infoCommand->add_flag("--json", info.json, "one JSON object");

    applyCommand = patchCommand->add_subcommand("apply", "apply a patch to an image, in the byte order the patch was "
                                                         "made for, writing the result as a new file");
    applyCommand->footer(footer);
    applyCommand->add_option("PATCH", apply.patch, "the patch file (IPS, BPS, VCDIFF or APS)")->required();
    applyCommand->add_option("IMAGE", apply.image, "the image file, or an archive (ZIP or 7z) holding it")->required();
    ::cli::oneValueEach(applyCommand->add_option("--entry", apply.entries, "the image of the archive to patch"));
    applyCommand->add_option("-o,--output", apply.output,
                             "the new file (default: the patch's name with the image's extension, beside the image "
                             "or its archive)");
    applyCommand->add_option("--to", apply.to, "the result's byte order: z64, v64 or n64 (default: the image's own)")
        ->check(CLI::IsMember({"z64", "v64", "n64"}));
    applyCommand->add_option("--patch-order", apply.patchOrder,
                             "the byte order an IPS patch was made for: z64, v64 or n64 (default: z64); patches "
                             "with source checksums find it themselves")
        ->check(CLI::IsMember({"z64", "v64", "n64"}));
    // --rename and --no-rename set apply.rename. Giving neither leaves it empty so the stored
    // RenameExts applies; giving both is a parse error.
    auto* renameOn = applyCommand->add_flag_callback("--rename", [this] { apply.rename = true; },
                                                     "give the output its byte order's extension (default: RenameExts)");
    auto* renameOff = applyCommand->add_flag_callback("--no-rename", [this] { apply.rename = false; }, "the opposite");
    renameOn->excludes(renameOff);
    applyCommand->add_flag("--fix-checksums", apply.fixChecksums,
                           "write the header CRCs the boot chip expects into the result");
    applyCommand->add_flag("--force", apply.force,
                           "replace an existing output file; apply an APS patch to an image that is not its own");
    addCatalogOptions(*applyCommand, apply.dats, apply.storedDats);
    applyCommand->add_flag("--json", apply.json, "one JSON object");

    makeCommand = patchCommand->add_subcommand("make", "make a patch from an original image and a modified one "
                                                       "(both in their big-endian form)");
    makeCommand->footer(footer);
    makeCommand->add_option("--format", make.format, "bps (with its checksums) or ips (changes within 16 MiB)")
        ->required()
        ->check(CLI::IsMember({"bps", "ips"}));
    makeCommand->add_option("ORIGINAL", make.original, "the original image (or an archive holding it)")->required();
    makeCommand->add_option("MODIFIED", make.modified, "the modified image (or an archive holding it)")->required();
    makeCommand->add_option("-o,--output", make.output, "the patch file to write")->required();
    makeCommand->add_flag("--force", make.force, "replace an existing patch file");
    makeCommand->add_flag("--json", make.json, "one JSON object");
}

// Returns the chosen subcommand's exit code, or nullopt when none of the three was picked; the
// pointer checks cover a call to run before add.
std::optional<int> PatchCommands::run(Session& session)
{
    if (infoCommand && *infoCommand) return runPatchInfo(session, info);
    if (applyCommand && *applyCommand) return runPatchApply(session, apply);
    if (makeCommand && *makeCommand) return runPatchMake(session, make);
    return std::nullopt;
}

} // namespace kestrin::cmdline
