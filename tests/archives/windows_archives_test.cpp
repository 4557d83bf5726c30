// What only Windows asks of the archives: any Unicode name (of the archive
// file and inside it) through zip, unzip and 7z, paths past MAX_PATH, names
// Windows cannot hold refused at unzip, and an archive another program holds
// open refused at a rewrite with nothing changed.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include "common/platform/files.h"
#include "common/platform/win32/wide_text.h"
#include "kestrin/archives/archives.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "tests/archives/fixtures.h"

namespace {

using namespace archtest;
using kestrin::RomEntry;
namespace files = platform::files;

// Read and written through the file seam, which takes "\\?\" paths: the C
// runtime's streams stop at MAX_PATH.
Bytes readWhole(const std::string& path)
{
    // If the open fails, `fd` is false, the buffer is empty and a failure is recorded. A failed
    // read also records a failure but still returns a buffer of the full size.
    files::FileStatus st;
    const files::Fd fd = files::openRegular(path, &st);
    Bytes out(fd ? st.size : 0);
    if (!fd || !files::readAllAt(fd.get(), 0, out.data(), out.size())) ADD_FAILURE() << "cannot read " << path;
    return out;
}

bool writeWhole(const std::string& path, const Bytes& data)
{
    // Each step runs only if the previous one succeeded. The data appears under `path` only after
    // the temporary file is written and finished, and is then linked in through linkNoReplace.
    files::TempFile temp;
    return temp.create(path, 0666) && files::writeAll(temp.fd(), data.data(), data.size()) == files::IoResult::Ok
        && temp.finish() && temp.linkNoReplace(path);
}

bool makeFolder(const std::string& path)
{
    // If the path cannot be converted, the function returns false without calling
    // CreateDirectoryW. CreateDirectoryW returns nonzero only on success, and it makes only the
    // last folder, not any missing parents.
    const auto wide = platform::win32::toWidePath(path);
    return wide && ::CreateDirectoryW(wide->c_str(), nullptr) != 0;
}

// The names in a folder, as UTF-8, through FindFirstFileW (any length of path).
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> out;
    const auto wide = platform::win32::toWidePath(folder);
    WIN32_FIND_DATAW item{};
    // The trailing "\*" pattern matches every entry. A missing folder or a failed conversion gives
    // an empty list.
    HANDLE find = wide ? ::FindFirstFileW((*wide + L"\\*").c_str(), &item) : INVALID_HANDLE_VALUE;
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        const std::string name = platform::win32::fromWide(item.cFileName);
        // The "." and ".." entries that FindFirstFileW reports are skipped, so only real names are
        // compared.
        if (name != "." && name != "..") out.push_back(name);
    } while (::FindNextFileW(find, &item));
    ::FindClose(find);
    // Sorting makes comparisons against sorted expected lists independent of enumeration order.
    std::sort(out.begin(), out.end());
    return out;
}

// A 7z archive of our own writer (LZMA2) or of libarchive's (the others),
// one entry per name.
bool write7z(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& entries,
             kestrin::sevenzip::Method method)
{
    files::TempFile temp;
    if (!temp.create(path, 0666)) return false;
    kestrin::sevenzip::Writer writer;
    // Once `ok` turns false, short-circuiting skips the remaining beginFile and write calls. Every
    // entry gets mode 0644 and the even time 1600000000.
    bool ok = writer.create(temp.fd(), 1, method);
    for (const auto& [name, data] : entries)
        ok = ok && writer.beginFile(name, data.size(), 0644, 1600000000) && writer.write(data.data(), data.size());
    // writer.close() is evaluated first, so the writer is closed even after a failed entry. The
    // archive is linked into place only if every step succeeded.
    return writer.close() && ok && temp.finish() && temp.linkNoReplace(path);
}

std::vector<std::string> rowNames(const std::string& archive)
{
    std::vector<std::string> names;
    for (const RomEntry& row : listArchive(archive)) names.push_back(row.path);
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the first row whose path matches exactly. If none does, it records a non-fatal failure
// and returns a default entry.
RomEntry rowNamed(const std::string& archive, const std::string& name)
{
    for (const RomEntry& row : listArchive(archive))
        if (row.path == name) return row;
    ADD_FAILURE() << "no row " << name << " in " << archive;
    return {};
}

// Builds a row for a plain file without listing it. The size is cut to 32 bits, and the byte-order
// code is taken from the image's first bytes.
RomEntry plainRow(const std::string& path, const Bytes& image)
{
    RomEntry entry;
    entry.path = path;
    entry.fileSize = std::uint32_t(image.size());
    entry.byteOrder = kestrin::byteOrderCode(image.data());
    return entry;
}

// Zip, list and unzip again in `folder`: the image comes back byte for byte
// under its own name, and the archive is named after it.
void zipAndUnzip(const std::string& folder, const std::string& imageName)
{
    // The base is the name up to its last dot, so "Long-Path-Game.v64" gives "Long-Path-Game.zip".
    // A name without a dot keeps its whole text, because substr with npos takes everything.
    const std::string base = imageName.substr(0, imageName.rfind('.'));
    const Bytes image = makeImage(2 * MiB, romgen::Order::Byteswapped, 3);
    const std::string imagePath = folder + "/" + imageName;
    const std::string archive = folder + "/" + base + ".zip";
    ASSERT_TRUE(writeWhole(imagePath, image));
    Context zipCtx;
    ASSERT_TRUE(kestrin::zipRom(plainRow(imagePath, image), zipCtx.engine));
    EXPECT_TRUE(zipCtx.notices.notices.empty());
    std::vector<std::string> both{base + ".zip", imageName};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(namesIn(folder), both);
    EXPECT_EQ(rowNames(archive), std::vector<std::string>{imageName});

    // Removing the image makes unzipRom recreate it from the archive.
    ASSERT_TRUE(files::removeFile(imagePath));
    Context ctx;
    ASSERT_TRUE(kestrin::unzipRom(rowNamed(archive, imageName), ctx.engine));
    // The streamed message is evaluated only when the expectation fails, so front() is called only
    // when there is at least one notice.
    EXPECT_TRUE(ctx.notices.notices.empty()) << ctx.notices.texts().front();
    EXPECT_EQ(readWhole(imagePath), image);
    EXPECT_EQ(namesIn(folder), both);
    EXPECT_TRUE(files::removeFile(imagePath) && files::removeFile(archive));
}

// 7z by both writers: listed, converted in place (the other entry keeps its
// name through the rewrite) and unpacked under the names as they are.
void sevenZipRoundTrip(const std::string& folder, const std::string& archiveName)
{
    const std::string image = "Ωmega-ü-ゲーム.v64", other = "Ärger-日本.z64";
    const Bytes first = makeImage(MiB, romgen::Order::Byteswapped, 4);
    const Bytes second = makeImage(MiB, romgen::Order::BigEndian, 5);
    // Both methods are tried in turn, each on a freshly written archive at the same path.
    for (const auto method : {kestrin::sevenzip::Method::Lzma2, kestrin::sevenzip::Method::Deflate}) {
        SCOPED_TRACE(kestrin::sevenzip::methodOptionName(method));
        const std::string archive = folder + "/" + archiveName;
        ASSERT_TRUE(write7z(archive, {{image, first}, {other, second}}, method));
        std::vector<std::string> rows{image, other};
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rowNames(archive), rows);

        // Backups and extension renaming are off, so the rewrite leaves no extra file beside the
        // archive. The ZipArchivedRomIo handles the in-archive rewrite and must stay alive through
        // the reorderRom call.
        Context convert;
        convert.settings.CreateBackups = false;
        convert.settings.RenameExts = false;
        kestrin::ZipArchivedRomIo io(convert.engine);
        convert.engine.archives = &io;
        RomEntry row = rowNamed(archive, image);
        ASSERT_TRUE(kestrin::reorderRom(row, kestrin::ToBigEndian, convert.engine));
        EXPECT_TRUE(convert.notices.notices.empty()) << convert.notices.texts().front();
        // After the rewrite, both entries keep their names and the archive keeps its compression
        // method.
        EXPECT_EQ(rowNames(archive), rows);
        EXPECT_EQ(kestrin::sevenzip::methodOf(archive), method);

        for (const std::string& name : {image, other}) {
            Context ctx;
            ASSERT_TRUE(kestrin::unzipRom(rowNamed(archive, name), ctx.engine)) << name;
            EXPECT_TRUE(ctx.notices.notices.empty()) << ctx.notices.texts().front();
        }
        // The untouched entry comes back as written. The converted one comes back as the
        // big-endian form of the same seed-4 image.
        EXPECT_EQ(readWhole(folder + "/" + other), second);
        EXPECT_EQ(readWhole(folder + "/" + image), makeImage(MiB, romgen::Order::BigEndian, 4));
        std::vector<std::string> all{archiveName, image, other};
        std::sort(all.begin(), all.end());
        EXPECT_EQ(namesIn(folder), all);
        // Removing all three files lets the next method write its archive at the same path and
        // check the folder from empty.
        for (const std::string& name : {archiveName, image, other}) ASSERT_TRUE(files::removeFile(folder + "/" + name));
    }
}

// Runs both round trips inside a folder whose own name is non-ASCII.
TEST(WindowsArchives, NonAsciiNamesOfArchivesAndEntriesThroughZipUnzipAnd7z)
{
    Scratch dir;
    const std::string folder = dir.file("Sammlung-äöü-日本語");
    ASSERT_TRUE(makeFolder(folder));
    zipAndUnzip(folder, "ゲーム Ünïcødé-🎮.v64");
    sevenZipRoundTrip(folder, "Архив-ß.7z");
}

TEST(WindowsArchives, PathsPastMaxPathWork)
{
    Scratch dir;
    std::string folder = files::pathText(dir.path());
    // Adds nested folders one level at a time, because CreateDirectoryW makes no parents, until
    // the UTF-8 path text reaches 300 bytes.
    for (int i = 0; folder.size() < 300; ++i) {
        folder += "/Ordner-" + std::to_string(i) + "-äöü-abcdefghijklmnopqrstuvwxyz0123456789";
        ASSERT_TRUE(makeFolder(folder)) << folder.size();
    }
    // Length is measured in UTF-16 units, the unit MAX_PATH (260) counts. Each "äöü" takes 6 UTF-8
    // bytes but only 3 wide units, so the wide form is shorter than the UTF-8 text and needs this
    // separate check.
    ASSERT_GT(platform::win32::toWide(folder)->size(), std::size_t(MAX_PATH));
    zipAndUnzip(folder, "Long-Path-Game.v64");
    sevenZipRoundTrip(folder, "Long-Path.7z");
}

// Each name gets its own reason. For "sub/What?.n64" the reason quotes only "What?.n64", so the
// folder part is dropped before checking. The blank in "a " produces the doubled space in its
// message.
TEST(WindowsArchives, UnzipRefusesNamesWindowsCannotHoldAndCreatesNothing)
{
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"CON.z64", "The name CON.z64 is the name of a Windows device (CON)."},
        {"nul.v64", "The name nul.v64 is the name of a Windows device (NUL)."},
        {"a.", "The name a. ends in a dot or a blank, which Windows drops."},
        {"a ", "The name a  ends in a dot or a blank, which Windows drops."},
        {"a:b.z64", "The name a:b.z64 holds ':', which Windows forbids in names."},
        {"sub/What?.n64", "The name What?.n64 holds '?', which Windows forbids in names."},
    };
    Scratch dir;
    const Bytes image = makeImage(MiB, romgen::Order::BigEndian, 6);
    std::vector<PyEntry> zipEntries;
    std::vector<std::pair<std::string, Bytes>> sevenZipEntries;
    for (const auto& c : cases) {
        zipEntries.push_back({c.name, "", image});
        sevenZipEntries.push_back({c.name, image});
    }
    // The zip and the 7z archive each hold all six names with the same image.
    ASSERT_TRUE(layOutZip(dir.file("Names.zip"), zipEntries));
    ASSERT_TRUE(write7z(dir.file("Names.7z"), sevenZipEntries, kestrin::sevenzip::Method::Lzma2));
    for (const std::string archive : {"Names.zip", "Names.7z"}) {
        const auto rows = listArchive(dir.file(archive));
        // Listing returns all six rows, so the names are refused only when unpacked, not when
        // listed.
        ASSERT_EQ(rows.size(), std::size(cases)) << archive;
        for (const auto& c : cases) {
            SCOPED_TRACE(archive + ": " + c.name);
            Context ctx;
            EXPECT_FALSE(kestrin::unzipRom(rowNamed(dir.file(archive), c.name), ctx.engine));
            EXPECT_EQ(ctx.notices.texts(), std::vector<std::string>{std::string("Error Extracting ROM: Unzip\n") + c.why});
        }
    }
    // Only the two archives remain: no refused name produced a file.
    EXPECT_EQ(namesIn(files::pathText(dir.path())), (std::vector<std::string>{"Names.7z", "Names.zip"}));
}

// For a zip and a 7z archive, each with a second entry, a held handle must make both an in-archive
// rename and a conversion fail. Once the handle is closed, the same conversion must succeed.
TEST(WindowsArchives, ARewriteOfAnArchiveAnotherProgramHoldsOpenIsRefusedAndChangesNothing)
{
    for (const std::string name : {"Roms.zip", "Roms.7z"}) {
        SCOPED_TRACE(name);
        Scratch dir;
        const std::string archive = dir.file(name);
        const Bytes image = makeImage(MiB, romgen::Order::Byteswapped, 7);
        if (name == "Roms.zip") ASSERT_TRUE(layOutZip(archive, {{"Game.v64", "", image}, {"readme.txt", "", Bytes(9, 'r')}}));
        else ASSERT_TRUE(write7z(archive, {{"Game.v64", image}, {"readme.txt", Bytes(9, 'r')}}, kestrin::sevenzip::Method::Lzma2));
        const Bytes original = readWhole(archive);
        RomEntry row = rowNamed(archive, "Game.v64");

        // A viewer's handle: it reads, and lets others read and write, but not delete or rename.
        const HANDLE held = ::CreateFileW(platform::win32::toWidePath(archive)->c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        // Each attempt uses a copy of `row`, so the listed row reaches the final conversion
        // unchanged.
        for (const bool rename : {false, true}) {
            SCOPED_TRACE(rename ? "rename in archive" : "convert in archive");
            Context ctx;
            ctx.settings.CreateBackups = true;
            kestrin::ZipArchivedRomIo io(ctx.engine);
            ctx.engine.archives = &io;
            RomEntry target = row;
            const bool done = rename ? kestrin::renameArchivedRom(target, "New.v64", ctx.engine)
                                     : kestrin::reorderRom(target, kestrin::ToBigEndian, ctx.engine);
            EXPECT_FALSE(done);
            // The message ends with the archive's file name and the sharing-violation reason.
            EXPECT_EQ(ctx.notices.texts(),
                      std::vector<std::string>{"Error Writing ROM: Unzip\n" + name
                                               + ": The file is open in another program (a sharing violation)."});
            EXPECT_EQ(readWhole(archive), original);
            EXPECT_EQ(namesIn(files::pathText(dir.path())), std::vector<std::string>{name});
        }
        ::CloseHandle(held);

        // Let go, the same conversion goes through.
        Context ctx;
        // With the handle closed and backups off, the conversion rewrites the archive, so its
        // bytes now differ from the original.
        ctx.settings.CreateBackups = false;
        kestrin::ZipArchivedRomIo io(ctx.engine);
        ctx.engine.archives = &io;
        EXPECT_TRUE(kestrin::reorderRom(row, kestrin::ToBigEndian, ctx.engine));
        EXPECT_TRUE(ctx.notices.notices.empty());
        EXPECT_NE(readWhole(archive), original);
    }
}

} // namespace
