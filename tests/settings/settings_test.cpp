// The settings store: defaults, round trip, the read rules (order, capacities,
// missing key, missing value), damaged files and the atomic write.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrin/engine/notices.h"
#include "kestrin/settings/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin;

// The first line of a regedit export, with CRLF line ends; the reader refuses a file whose first
// line differs, so an empty file or a REGEDIT4 one is a failed read.
const char* const Header = "Windows Registry Editor Version 5.00\r\n\r\n";
// The section that holds the program's values; a file with a valid header but without this key
// reads as a first start, not as damage.
const char* const Key = "[HKEY_CURRENT_USER\\Software\\Hollin\\Kestrin]\r\n";

// Builds a line such as "ExtBackup"=hex(1):6f,6c,64,00,... with the text padded with zeros to
// exactly size bytes, the fixed field the reader expects; hexValue("ExtBackup", "old", 16) gives
// the three letters and thirteen zeros.
std::string hexValue(const std::string& name, const std::string& text, std::size_t size)
{
    std::string bytes = text;
    // resize also cuts a text longer than size, so a text of exactly size bytes has no terminating
    // zero, a case the read rules test below.
    bytes.resize(size, '\0');
    std::ostringstream out;
    out << '"' << name << "\"=hex(1):";
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps bytes of 0x80 and above as two hex digits; a plain char would be
        // sign-extended into a wider number that the 4-byte buffer would cut.
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
        // Commas go between the bytes only, none after the last.
        out << buf << (i + 1 < bytes.size() ? "," : "");
    }
    out << "\r\n";
    return out.str();
}

// Only a single digit is appended after seven zeros, so this builds a valid dword line only for v
// from 0 to 9; dwordValue("CreateBackups", 0) gives "CreateBackups"=dword:00000000.
std::string dwordValue(const std::string& name, int v) { return '"' + name + "\"=dword:0000000" + char('0' + v) + "\r\n"; }

// Each test gets a fresh temporary folder. The store lives one folder down, in Hollin, so tests
// can see whether the writer creates that folder and can make it unwritable.
class SettingsStore : public ::testing::Test {
protected:
    fs::path dir;
    fs::path file;
    // Collects what initSettings reports; a silent read leaves it empty, and a failed one adds the
    // single text "Reading From Registry.".
    RecordingNotices notices;

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kestrin-settings-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why a mutable string's buffer is passed;
        // a null result stops the test before dir is used.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        file = dir / "Hollin" / "Kestrin.reg";
    }
    void TearDown() override
    {
        std::error_code ec;
        // Tests make Hollin read-only, and remove_all could not delete the file inside it, so
        // owner rights are restored first; the error_code overloads keep teardown from throwing
        // when a folder is missing.
        fs::permissions(dir / "Hollin", fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    void store(const std::string& text)
    {
        // The Hollin folder may not exist yet; binary mode writes CRLF and zero bytes exactly as
        // given.
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string stored() const
    {
        std::ifstream in(file, std::ios::binary);
        // The whole file as bytes, or an empty string if it cannot be opened.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Every value of a non-default record, in the stored order.
    std::vector<std::string> customValues() const
    {
        // The order matters: index i here is field i in the read-rule tests below. RomsDir is
        // padded to its 261 bytes and each extension to its 16, the sizes the reader accepts.
        return {hexValue("RomsDir", "/roms/N64 games", 261), dwordValue("ViewSubdirectories", 1),
                dwordValue("CreateBackups", 0),              dwordValue("ViewBackups", 1),
                dwordValue("RenameExts", 0),                 hexValue("ExtByteswapped", "V64", 16),
                hexValue("ExtBigEndian", "Z64", 16),         hexValue("ExtLittleEndian", "N64", 16),
                hexValue("ExtWordswapped", "w64", 16),       hexValue("ExtBackup", "old", 16)};
    }
};

// The same record that customValues spells out as file text, field by field and in the same order.
Settings customRecord()
{
    Settings s;
    s.RomsDir = "/roms/N64 games";
    s.ViewSubdirectories = true;
    s.CreateBackups = false;
    s.ViewBackups = true;
    s.RenameExts = false;
    s.ExtByteswapped = "V64";
    s.ExtBigEndian = "Z64";
    s.ExtLittleEndian = "N64";
    s.ExtWordswapped = "w64";
    s.ExtBackup = "old";
    return s;
}

TEST_F(SettingsStore, FirstStartGivesDefaultsSilentlyAndCloseStoresAllTen)
{
    Settings s = customRecord();
    // The file does not exist yet: initSettings overwrites every custom field with its default and
    // reports nothing.
    initSettings(s, notices, file);
    EXPECT_TRUE(notices.notices.empty());
    EXPECT_EQ(s.RomsDir, "");
    EXPECT_EQ(s.ExtBigEndian, "z64");
    EXPECT_EQ(s.ExtBackup, "bak");
    EXPECT_TRUE(s.CreateBackups);
    EXPECT_EQ(s.CompressionLevel, -1);

    // store() was never called, so this write must create the Hollin folder itself.
    ASSERT_TRUE(writeSettingsToRegistry(s, file));
    const std::string text = stored();
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
    EXPECT_NE(text.find(Key), std::string::npos);
    // The folder is stored as its whole 261 bytes, all zero here.
    std::string zeros = "\"RomsDir\"=hex(1):00";
    for (int i = 1; i < 261; ++i) zeros += ",00";
    std::string joined;
    for (std::size_t p = 0; p < text.size(); ++p) {
        // The writer may wrap long hex lines with a backslash, CRLF and two spaces. Skipping those
        // five characters (p += 4 plus the loop's ++p) joins the field back into one line that can
        // be searched.
        if (text.compare(p, 5, "\\\r\n  ") == 0) p += 4;
        else joined += text[p];
    }
    EXPECT_NE(joined.find(zeros + "\r\n"), std::string::npos);
    for (const char* name : {"RomsDir", "ViewSubdirectories", "CreateBackups", "ViewBackups", "RenameExts",
                             "ExtByteswapped", "ExtBigEndian", "ExtLittleEndian", "ExtWordswapped", "ExtBackup"})
        EXPECT_NE(text.find(std::string("\"") + name + "\"="), std::string::npos) << name;
    EXPECT_NE(text.find("\"CreateBackups\"=dword:00000001\r\n"), std::string::npos);
    // Every byte below 0x80: the writer emits only ASCII, with anything else as hex.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
}

TEST_F(SettingsStore, RoundTripKeepsEveryValueAndBytes)
{
    Settings s = customRecord();
    // Non-ASCII bytes, quotes and backslashes must come back unchanged through the hex form.
    s.RomsDir = "/roms/\xe3\x83\x86 spaced \"quoted\"\\x";
    ASSERT_TRUE(writeSettingsToRegistry(s, file));
    for (unsigned char c : stored()) EXPECT_LT(c, 0x80);
    Settings back;
    initSettings(back, notices, file);
    EXPECT_TRUE(notices.notices.empty());
    back.CompressionLevel = s.CompressionLevel;
    EXPECT_EQ(back.RomsDir, s.RomsDir);
    EXPECT_TRUE(back.ViewSubdirectories && !back.CreateBackups && back.ViewBackups && !back.RenameExts);
    EXPECT_EQ(back.ExtByteswapped, "V64");
    EXPECT_EQ(back.ExtWordswapped, "w64");
    EXPECT_EQ(back.ExtBackup, "old");
}

TEST_F(SettingsStore, ReadStopsAtTheFirstBadValue)
{
    struct Case {
        const char* what;
        // Which entry of customValues the case replaces; an empty replacement drops the line.
        std::size_t broken; // index of the value replaced
        std::string replacement;
        // In every case this equals broken: the reader takes the values before the bad one and
        // none after it.
        std::size_t readBefore; // values taken from the store
    };
    // A 262-byte RomsDir and a 17-byte extension are past their capacities. The 261 'a' case fills
    // the field with no room for a zero. The 5-byte flag is not the 4 bytes of a dword, and "=-"
    // marks a deleted value, which counts as missing.
    const Case cases[] = {
        {"missing ExtWordswapped", 8, "", 8},
        {"262-byte RomsDir", 0, hexValue("RomsDir", "/x", 262), 0},
        {"RomsDir with no terminating zero", 0, hexValue("RomsDir", std::string(261, 'a'), 261), 0},
        {"17-byte extension", 5, hexValue("ExtByteswapped", "v64", 17), 5},
        {"5-byte flag", 2, hexValue("CreateBackups", "", 5), 2},
        {"deleted value", 9, "\"ExtBackup\"=-\r\n", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto values = customValues();
        values[c.broken] = c.replacement;
        std::string text = std::string(Header) + Key;
        for (const auto& v : values) text += v;
        store(text);
        notices.notices.clear();
        Settings s;
        initSettings(s, notices, file);
        EXPECT_EQ(notices.texts(), std::vector<std::string>{"Reading From Registry."});
        const Settings custom = customRecord();
        const Settings defaults;
        // Fields before the broken index must hold the custom value, the rest their defaults; for
        // broken 5, RomsDir to RenameExts are custom and ExtByteswapped onward are defaults.
        auto pick = [&](std::size_t index) -> const Settings& { return index < c.readBefore ? custom : defaults; };
        EXPECT_EQ(s.RomsDir, pick(0).RomsDir);
        EXPECT_EQ(s.ViewSubdirectories, pick(1).ViewSubdirectories);
        EXPECT_EQ(s.CreateBackups, pick(2).CreateBackups);
        EXPECT_EQ(s.ViewBackups, pick(3).ViewBackups);
        EXPECT_EQ(s.RenameExts, pick(4).RenameExts);
        EXPECT_EQ(s.ExtByteswapped, pick(5).ExtByteswapped);
        EXPECT_EQ(s.ExtBigEndian, pick(6).ExtBigEndian);
        EXPECT_EQ(s.ExtLittleEndian, pick(7).ExtLittleEndian);
        EXPECT_EQ(s.ExtWordswapped, pick(8).ExtWordswapped);
        EXPECT_EQ(s.ExtBackup, pick(9).ExtBackup);
    }
}

TEST_F(SettingsStore, AnyTypeAndFormIsAccepted)
{
    // The type is not checked: a flag as hex bytes, an extension as a plain string,
    // names in another case, comments and other keys around it.
    auto values = customValues();
    // Lower-case name and raw little-endian bytes 01,00,00,00, which read as the flag value 1.
    values[1] = "\"viewsubdirectories\"=hex:01,00,00,00\r\n";
    values[9] = "\"ExtBackup\"=\"sav\"\r\n";
    // This RomsDir sits under another key and must be ignored; RomsDir still comes from our key.
    std::string text = std::string(Header) + "; written by hand\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n" +
                       "\"RomsDir\"=dword:00000001\r\n" + Key;
    for (const auto& v : values) text += v;
    // Also as regedit saves it: UTF-16 little-endian with a byte-order mark.
    std::string wide = "\xFF\xFE";
    // A zero after each byte is UTF-16 little-endian only because the text is all ASCII.
    for (char c : text) wide += std::string{c, '\0'};
    for (const std::string& form : {text, wide}) {
        store(form);
        Settings s;
        EXPECT_TRUE(readSettingsFromRegistry(s, file));
        EXPECT_TRUE(s.ViewSubdirectories);
        EXPECT_EQ(s.ExtBackup, "sav");
        EXPECT_EQ(s.RomsDir, "/roms/N64 games");
    }
}

TEST_F(SettingsStore, NoKeyMeansDefaultsButDamageIsAFailedRead)
{
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    };
    // Cut inside a hex byte, so the file ends mid-value.
    std::string truncated = std::string(Header) + Key + "\"RomsDir\"=hex(1):2f,72,6";
    std::string noise(4096, '\0');
    // A fixed pattern of all byte values, with no valid header.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 131) & 0xFF);
    const Case cases[] = {
        {"header only", Header, true},
        {"another key only", std::string(Header) + "[HKEY_CURRENT_USER\\Software\\Other]\r\n\"A\"=dword:00000001\r\n",
         true},
        {"empty file", "", false},
        {"wrong first line", std::string("REGEDIT4\r\n\r\n") + Key, false},
        {"truncated hex", truncated, false},
        {"binary noise", noise, false},
        {"bad dword", std::string(Header) + Key + "\"RenameExts\"=dword:1\r\n", false},
        {"unterminated key", std::string(Header) + "[HKEY_CURRENT_USER\\Software\\Hollin\\Kestrin\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store(c.text);
        Settings s = customRecord();
        EXPECT_EQ(readSettingsFromRegistry(s, file), c.ok);
        // Nothing is taken from a damaged file. The "bad dword" file lacks RomsDir, the first
        // value, so the read fails before any field changes.
        EXPECT_EQ(s.RomsDir, customRecord().RomsDir); // nothing taken from a damaged file
    }
}

TEST_F(SettingsStore, UnreadableStoreIsAFailedRead)
{
    // A folder at the file's path: the file exists but cannot be read as one.
    fs::create_directories(file); // a folder where the file should be
    Settings s;
    EXPECT_FALSE(readSettingsFromRegistry(s, file));
    fs::remove(file);
    // Root ignores permission bits, so the chmod below would not make the file unreadable.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    store(std::string(Header) + Key);
    ::chmod(file.c_str(), 0);
    EXPECT_FALSE(readSettingsFromRegistry(s, file));
}

TEST_F(SettingsStore, WriteIsAtomicAndRefusesWhatCannotBeReadBack)
{
    ASSERT_TRUE(writeSettingsToRegistry(customRecord(), file));
    const std::string before = stored();

    Settings tooLong = customRecord();
    tooLong.RomsDir = std::string(261, 'r');
    // Both are refused: 261 bytes leave RomsDir no room for its terminating zero, as 16 bytes do
    // for an extension.
    EXPECT_FALSE(writeSettingsToRegistry(tooLong, file));
    Settings longExt = customRecord();
    longExt.ExtBackup = std::string(16, 'e');
    EXPECT_FALSE(writeSettingsToRegistry(longExt, file));
    // Refused writes leave the previous file byte for byte.
    EXPECT_EQ(stored(), before);

    Settings fits = customRecord();
    fits.RomsDir = std::string(260, 'r');
    fits.ExtBackup = std::string(15, 'e');
    // 260 and 15 are the longest that still leave room for the zero.
    ASSERT_TRUE(writeSettingsToRegistry(fits, file));
    Settings back;
    EXPECT_TRUE(readSettingsFromRegistry(back, file));
    EXPECT_EQ(back.RomsDir, fits.RomsDir);
    EXPECT_EQ(back.ExtBackup, fits.ExtBackup);

    // A folder we cannot write to: the old store stays and no temporary file is left.
    if (::geteuid() != 0) {
        const std::string kept = stored();
        // Read and search rights only, so nothing can be created or renamed in the folder.
        fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(writeSettingsToRegistry(customRecord(), file));
        fs::permissions(file.parent_path(), fs::perms::owner_all);
        EXPECT_EQ(stored(), kept);
    }
    // The folder holds only Kestrin.reg afterwards: no temporary file is left.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// After a failed write the store says what stood in the way: the folder that
// cannot be made or written, else the file itself, with the errno code.
TEST_F(SettingsStore, AFailedWriteSaysWhatStoodInTheWay)
{
    EXPECT_EQ(settingsStoreName(file), file.string());
    // A plain file where the folder should be: the folder cannot be made.
    const fs::path blocked = dir / "blocked" / "Kestrin.reg";
    // A plain file named blocked stands where the folder must be created.
    std::ofstream(dir / "blocked") << "x";
    EXPECT_FALSE(writeSettingsToRegistry(customRecord(), blocked));
    // errno is read at once after the failed write; the reason points at the folder, not the file.
    const SettingsNotWritten notMade = whySettingsNotWritten(errno, blocked);
    EXPECT_EQ(notMade.what, (dir / "blocked").string());
    // Which of the two codes appears depends on how the folder creation fails, so either is
    // accepted.
    EXPECT_TRUE(notMade.error == ENOTDIR || notMade.error == EEXIST) << notMade.error;
    // The folder is there, the file's own error stands (none given: EIO).
    ASSERT_TRUE(writeSettingsToRegistry(customRecord(), file));
    EXPECT_EQ(whySettingsNotWritten(ENOSPC, file).what, file.string());
    EXPECT_EQ(whySettingsNotWritten(ENOSPC, file).error, ENOSPC);
    // An errno of zero becomes EIO, so a reason never carries error 0.
    EXPECT_EQ(whySettingsNotWritten(0, file).error, EIO);
    // A folder we cannot write in (root writes in any folder).
    if (::geteuid() != 0) {
        fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(writeSettingsToRegistry(customRecord(), file));
        const SettingsNotWritten locked = whySettingsNotWritten(errno, file);
        fs::permissions(file.parent_path(), fs::perms::owner_all);
        // Permission denied in the folder is reported against the folder, not the file.
        EXPECT_EQ(locked.what, file.parent_path().string());
        EXPECT_EQ(locked.error, EACCES);
    }
}

// The set-up script seeds a first store for new users; the program must read it.
TEST_F(SettingsStore, SeededStoreReadsBackWithDefaults)
{
    // A space and a two-byte UTF-8 letter in the folder must survive the script and the reader.
    const std::string romsDir = dir.string() + "/My Roms \xc3\xa9";
    auto seed = [&](const std::string& roms) {
        // N64_SOURCE_DIR comes from the build; the script takes the store path and the folder of
        // ROMs, each in single quotes.
        const std::string command = std::string("bash '") + N64_SOURCE_DIR + "/tools/seed-settings.sh' '" +
                                    file.string() + "' '" + roms + "'";
        return std::system(command.c_str());
    };
    ASSERT_EQ(seed(romsDir), 0);
    Settings s = customRecord();
    s.RomsDir.clear();
    initSettings(s, notices, file);
    EXPECT_TRUE(notices.notices.empty());
    const Settings defaults;
    EXPECT_EQ(s.RomsDir, romsDir);
    EXPECT_EQ(s.ViewSubdirectories, defaults.ViewSubdirectories);
    EXPECT_EQ(s.CreateBackups, defaults.CreateBackups);
    EXPECT_EQ(s.RenameExts, defaults.RenameExts);
    EXPECT_EQ(s.ExtByteswapped, "v64");
    EXPECT_EQ(s.ExtWordswapped, "");
    EXPECT_EQ(s.ExtBackup, "bak");
    // An existing store is left alone.
    const std::string before = stored();
    // Seeding again with another folder must not touch an existing store.
    ASSERT_EQ(seed("/elsewhere"), 0);
    EXPECT_EQ(stored(), before);
}

// A store cut off at any byte (a crash while copying it, a full disk) never
// yields a cut value: each setting is either what was written or its default,
// and the values read before the cut stay, in the stored order.
TEST_F(SettingsStore, CutStoreNeverYieldsACutValue)
{
    const Settings written = customRecord();
    ASSERT_TRUE(writeSettingsToRegistry(written, file));
    const std::string whole = stored();
    const Settings defaults;
    // Every prefix of the written file, from empty to one byte short.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        store(whole.substr(0, cut));
        Settings s;
        const bool ok = readSettingsFromRegistry(s, file);
        // Each field: 1 = the written value, 0 = the default, -1 = anything else.
        auto pick = [](const auto& got, const auto& want, const auto& fallback) {
            return got == want ? 1 : (got == fallback ? 0 : -1);
        };
        const int fields[] = {pick(s.RomsDir, written.RomsDir, defaults.RomsDir),
                              pick(s.ViewSubdirectories, written.ViewSubdirectories, defaults.ViewSubdirectories),
                              pick(s.CreateBackups, written.CreateBackups, defaults.CreateBackups),
                              pick(s.ViewBackups, written.ViewBackups, defaults.ViewBackups),
                              pick(s.RenameExts, written.RenameExts, defaults.RenameExts),
                              pick(s.ExtByteswapped, written.ExtByteswapped, defaults.ExtByteswapped),
                              pick(s.ExtBigEndian, written.ExtBigEndian, defaults.ExtBigEndian),
                              pick(s.ExtLittleEndian, written.ExtLittleEndian, defaults.ExtLittleEndian),
                              pick(s.ExtWordswapped, written.ExtWordswapped, defaults.ExtWordswapped),
                              pick(s.ExtBackup, written.ExtBackup, defaults.ExtBackup)};
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            ASSERT_NE(fields[i], -1) << "field " << i << " cut at byte " << cut << ": " << s.RomsDir;
            if (i > 0) {
                // Scores never rise along the fields, so {1,1,0,0,...} passes and {1,0,1,...}
                // fails: no value is taken after a failed one.
                ASSERT_LE(fields[i], fields[i - 1]) << "field " << i << " read after a failed one, cut " << cut;
            }
        }
        // A success is either the whole store or, before our key is reached, the first start.
        if (ok) {
            // A cut store may succeed only as the whole file (ExtBackup read) or before our key
            // starts (RomsDir still default).
            EXPECT_TRUE(fields[9] == 1 || fields[0] == 0) << "a cut store read as whole at byte " << cut;
        }
    }
}

// The values stored after the first ten: the hidden columns and the DAT file
// list. Older stores lack them (defaults, no message); a damaged one is a
// failed read that keeps its default; paths are bytes and come back whole.
TEST_F(SettingsStore, ColumnsAndDatFilesRoundTripAndOlderStoresKeepDefaults)
{
    Settings s = customRecord();
    // Written as dword:000001c0, with eight lower-case digits.
    s.HiddenColumns = 0x1C0;
    // The 300-byte path is longer than RomsDir's 261 bytes; list paths have their own limit,
    // DatFilePathCapacity.
    s.DatFiles = {"/dats/No-Intro \xe3\x83\x86.dat", "/dats/a\"b\\c.xml", std::string(300, 'x')};
    ASSERT_TRUE(writeSettingsToRegistry(s, file));
    for (unsigned char c : stored()) EXPECT_LT(c, 0x80);
    EXPECT_NE(stored().find("\"HiddenColumns\"=dword:000001c0\r\n"), std::string::npos);
    // hex(7) is the form regedit uses for a list of texts.
    EXPECT_NE(stored().find("\"DatFiles\"=hex(7):"), std::string::npos);
    Settings back;
    initSettings(back, notices, file);
    EXPECT_TRUE(notices.notices.empty());
    EXPECT_EQ(back.HiddenColumns, 0x1C0u);
    EXPECT_EQ(back.DatFiles, s.DatFiles);

    s.DatFiles.clear();
    ASSERT_TRUE(writeSettingsToRegistry(s, file));
    Settings emptied;
    emptied.DatFiles = {"/was/here.dat"};
    // The list written as empty replaces the non-empty one that was in the record.
    ASSERT_TRUE(readSettingsFromRegistry(emptied, file));
    EXPECT_TRUE(emptied.DatFiles.empty());

    // A store of the first version: the ten values and nothing else.
    std::string older = std::string(Header) + Key;
    for (const std::string& v : customValues()) older += v;
    store(older);
    Settings first;
    initSettings(first, notices, file);
    EXPECT_TRUE(notices.notices.empty());
    // Values missing after the first ten are no failed read: their defaults stay, with no notice.
    EXPECT_EQ(first.HiddenColumns, 0u);
    EXPECT_TRUE(first.DatFiles.empty());
    EXPECT_EQ(first.ExtBackup, "old");
}

TEST_F(SettingsStore, DamagedListOrColumnsAreAFailedReadAndWriterRefusesWhatCannotReturn)
{
    struct Case {
        const char* what;
        std::string value;
    };
    const Case cases[] = {
        {"list without its closing zero", "\"DatFiles\"=hex(7):61,00,62\r\n"},
        {"list with an empty path inside", "\"DatFiles\"=hex(7):61,00,00,62,00,00\r\n"},
        {"list as a plain text", "\"DatFiles\"=\"/dats/a.dat\"\r\n"},
        {"columns of two bytes", "\"HiddenColumns\"=hex:01,00\r\n"},
    };
    for (const Case& c : cases) {
        std::string text = std::string(Header) + Key;
        for (const std::string& v : customValues()) text += v;
        store(text + c.value);
        Settings s;
        s.DatFiles = {"/kept.dat"};
        EXPECT_FALSE(readSettingsFromRegistry(s, file)) << c.what;
        // The ten values before the damaged one stay read.
        EXPECT_EQ(s.ExtBackup, "old") << c.what << ": the ten before it stay read";
        // A failed read leaves the list as it was.
        EXPECT_EQ(s.DatFiles, std::vector<std::string>{"/kept.dat"}) << c.what;
    }

    Settings s;
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{""}, {std::string("a\0b", 3)}, {std::string(DatFilePathCapacity, 'p')},
          std::vector<std::string>(40, std::string(2000, 'q'))}) {
        s.DatFiles = bad;
        EXPECT_FALSE(writeSettingsToRegistry(s, file)) << bad.size();
    }
}

TEST(SettingsPath, FollowsTheUserConfigFolder)
{
    // Copies are kept because the pointers getenv returns may not survive a later setenv.
    const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string keepXdg = savedXdg ? savedXdg : "";
    const std::string keepHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_CONFIG_HOME", "/cfg/here", 1);
    // An absolute XDG_CONFIG_HOME is used as is, with Hollin/Kestrin.reg appended.
    EXPECT_EQ(defaultSettingsPath(), fs::path("/cfg/here/Hollin/Kestrin.reg"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1); // not absolute: ignored, as the convention says
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(defaultSettingsPath(), fs::path("/home/someone/.config/Hollin/Kestrin.reg"));
    ::unsetenv("XDG_CONFIG_HOME");
    // Unset, it falls back to HOME/.config as well.
    EXPECT_EQ(defaultSettingsPath(), fs::path("/home/someone/.config/Hollin/Kestrin.reg"));
    // XDG_CONFIG_HOME is set again only if it was set before; otherwise the unsetenv above leaves
    // it unset.
    if (savedXdg) ::setenv("XDG_CONFIG_HOME", keepXdg.c_str(), 1);
    ::setenv("HOME", keepHome.c_str(), 1);
}

} // namespace
