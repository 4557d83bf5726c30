// kestrin-cli.exe as a Windows user runs it: names in any script through
// list, convert, zip and unzip (ZIP and 7z), a path past MAX_PATH, a file
// another program holds open, a Windows device name inside an archive, the
// settings in the registry, Ctrl+C, and UTF-8 output in a redirected file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include <nlohmann/json.hpp>

#include "common/platform/files.h"
#include "common/platform/win32/wide_text.h"
#include "kestrin/archives/sevenzip_writer.h"
#include "tests/support/run_process.h"
#include "tests/support/settings_kept_aside.h"
#include "tools/romgen/romgen.h"

namespace {

namespace fs = std::filesystem;
using platform::files::joinedPath;
using platform::files::pathOfText;
using platform::files::pathText;

constexpr std::uint32_t MiB = 1u << 20;
// The store the window and the command line share.
constexpr const wchar_t* StoreKey = testsupport::SettingsKeptAside::Key;

std::string bytesOf(const std::string& path)
{
    std::ifstream in(pathOfText(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program as a Windows path ("Z:\\..." under Wine), as cmd.exe takes it.
std::string program() { return pathText(fs::absolute(pathOfText(KESTRIN_CLI))); }

class WindowsCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        folder = pathText(fs::temp_directory_path() / ("kestrin-cli-win-" + std::to_string(random())));
        fs::create_directories(pathOfText(folder));
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(pathOfText(folder), ignored);
    }

    testsupport::ProcessResult cli(std::vector<std::string> args, const testsupport::RunOptions& options = {})
    {
        args.insert(args.begin(), program());
        return testsupport::runProcess(args, folder, options);
    }
    // An image of `size` bytes in `order`, seeded so that each is its own.
    std::string image(const std::string& path, romgen::Order order, std::uint32_t seed = 1, std::uint32_t size = MiB)
    {
        romgen::RomSpec spec;
        spec.size = size;
        spec.order = order;
        spec.seed = seed;
        EXPECT_TRUE(romgen::writeRom(path, spec)) << path;
        return path;
    }
    // A 7z archive of these entries, written by our own container writer.
    void sevenZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
    {
        platform::files::TempFile file;
        ASSERT_TRUE(file.create(path, 0644));
        {
            kestrin::sevenzip::ContainerWriter writer(file.fd(), 1);
            for (const auto& [name, data] : entries) {
                kestrin::sevenzip::NewEntry entry;
                entry.name = name;
                entry.size = data.size();
                ASSERT_TRUE(writer.begin(entry));
                ASSERT_TRUE(writer.write(data.data(), data.size()));
            }
            ASSERT_TRUE(writer.close());
        }
        ASSERT_TRUE(file.finish() && file.linkNoReplace(path));
    }
    std::string imageBytes(romgen::Order order, std::uint32_t seed)
    {
        romgen::RomSpec spec;
        spec.size = MiB;
        spec.order = order;
        spec.seed = seed;
        const auto rom = romgen::makeRom(spec);
        return std::string(rom.begin(), rom.end());
    }

    testsupport::SettingsKeptAside settingsAside; // the user's settings, kept aside for the test
    std::string folder;
};

// Latin with diacritics, CJK, Cyrillic and a character beyond the BMP (a
// surrogate pair in UTF-16): every one must reach Windows and come back whole.
const std::vector<std::string> Names = {"Caf\xC3\xA9 B\xC3\xA4r", "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0",
                                        "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0", "Star \xF0\x9F\x8C\x9F"};

TEST_F(WindowsCli, NamesInAnyScriptThroughListConvertZipAndUnzip)
{
    const std::string roms = joinedPath(folder, "R\xC3\xB6ms \xE6\x97\xA5\xE6\x9C\xAC");
    fs::create_directories(pathOfText(roms));
    for (std::size_t i = 0; i < Names.size(); ++i)
        image(joinedPath(roms, Names[i] + ".v64"), romgen::Order::Byteswapped, std::uint32_t(i + 1));

    const auto listed = cli({"list", roms, "--json"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const auto rows = nlohmann::json::parse(listed.out);
    ASSERT_EQ(rows.size(), Names.size());
    std::vector<std::string> shown;
    for (const auto& row : rows) {
        shown.push_back(row["fileName"].get<std::string>());
        EXPECT_EQ(row["path"].get<std::string>(), joinedPath(roms, row["fileName"].get<std::string>()));
        EXPECT_FALSE(row.contains("pathBytes")) << "a name from UTF-16 is always UTF-8";
    }
    std::vector<std::string> expected;
    for (const auto& name : Names) expected.push_back(name + ".v64");
    std::sort(shown.begin(), shown.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);

    for (std::size_t i = 0; i < Names.size(); ++i) {
        SCOPED_TRACE(Names[i]);
        const std::string v64 = joinedPath(roms, Names[i] + ".v64"), z64 = joinedPath(roms, Names[i] + ".z64");
        const auto converted = cli({"convert", "--to", "z64", "--rename", "--backup", v64});
        ASSERT_EQ(converted.code, 0) << converted.err;
        EXPECT_EQ(bytesOf(z64), imageBytes(romgen::Order::BigEndian, std::uint32_t(i + 1)));
        EXPECT_EQ(bytesOf(v64 + ".bak"), imageBytes(romgen::Order::Byteswapped, std::uint32_t(i + 1)));

        const auto zipped = cli({"zip", z64});
        ASSERT_EQ(zipped.code, 0) << zipped.err;
        const std::string zip = joinedPath(roms, Names[i] + ".zip");
        EXPECT_NE(zipped.out.find(zip), std::string::npos) << zipped.out;
        ASSERT_TRUE(platform::files::removeFile(z64));
        const auto unzipped = cli({"unzip", zip});
        ASSERT_EQ(unzipped.code, 0) << unzipped.err;
        EXPECT_EQ(bytesOf(z64), imageBytes(romgen::Order::BigEndian, std::uint32_t(i + 1)));
    }
}

TEST_F(WindowsCli, NamesInAnyScriptInsideASevenZipArchive)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t i = 0; i < Names.size(); ++i)
        entries.push_back({"dir/" + Names[i] + ".v64", imageBytes(romgen::Order::Byteswapped, std::uint32_t(i + 1))});
    const std::string archive = joinedPath(folder, "\xE6\x97\xA5\xE6\x9C\xAC Pack.7z");
    sevenZip(archive, entries);

    const auto listed = cli({"list", folder, "--json"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const auto rows = nlohmann::json::parse(listed.out);
    ASSERT_EQ(rows.size(), Names.size());
    for (const auto& row : rows) {
        EXPECT_EQ(row["path"].get<std::string>(), archive);
        EXPECT_EQ(row["zipFileName"].get<std::string>(), "\xE6\x97\xA5\xE6\x9C\xAC Pack.7z");
    }
    // Converted inside the archive, then unpacked beside it.
    const auto converted =
        cli({"convert", "--to", "z64", "--rename", "--no-backup", archive, "--entry", entries[1].first});
    ASSERT_EQ(converted.code, 0) << converted.err << listed.out;
    const auto unzipped = cli({"unzip", archive});
    ASSERT_EQ(unzipped.code, 0) << unzipped.err;
    for (std::size_t i = 0; i < Names.size(); ++i) {
        SCOPED_TRACE(Names[i]);
        const bool wasConverted = i == 1;
        const std::string name = Names[i] + (wasConverted ? ".z64" : ".v64");
        EXPECT_EQ(bytesOf(joinedPath(folder, name)),
                  imageBytes(wasConverted ? romgen::Order::BigEndian : romgen::Order::Byteswapped, std::uint32_t(i + 1)));
    }
}

TEST_F(WindowsCli, APathPastMaxPathIsListedConvertedZippedAndUnzipped)
{
    std::string deep = folder;
    while (deep.size() < 300) deep = joinedPath(deep, "a folder with a rather long name");
    fs::create_directories(pathOfText(deep));
    const std::string v64 = image(joinedPath(deep, "Deep Game.v64"), romgen::Order::Byteswapped);
    ASSERT_GT(v64.size(), std::size_t(MAX_PATH));

    const auto listed = cli({"list", deep, "--json"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(nlohmann::json::parse(listed.out).size(), 1u);
    const auto converted = cli({"convert", "--to", "z64", "--rename", "--no-backup", v64});
    ASSERT_EQ(converted.code, 0) << converted.err;
    const std::string z64 = joinedPath(deep, "Deep Game.z64");
    EXPECT_EQ(bytesOf(z64), imageBytes(romgen::Order::BigEndian, 1));
    ASSERT_EQ(cli({"zip", z64}).code, 0);
    ASSERT_TRUE(platform::files::removeFile(z64));
    const auto unzipped = cli({"unzip", joinedPath(deep, "Deep Game.zip")});
    ASSERT_EQ(unzipped.code, 0) << unzipped.err;
    EXPECT_EQ(bytesOf(z64), imageBytes(romgen::Order::BigEndian, 1));
}

TEST_F(WindowsCli, AnImageAnotherProgramHoldsOpenIsNotConverted)
{
    const std::string v64 = image(joinedPath(folder, "Held.v64"), romgen::Order::Byteswapped);
    const std::string before = bytesOf(v64);
    const struct {
        DWORD share; // what the other program lets others do
        const char* backup;
        int code;
    } cases[] = {
        {FILE_SHARE_READ, "--backup", 1},   // an emulator reading it: read, but never written
        {FILE_SHARE_READ, "--no-backup", 1},
        {0, "--backup", 3},                 // a disk tool holding it whole: not even read, so no image there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.backup) + (c.share ? " shared for reading" : " shared with nobody"));
        HANDLE held = ::CreateFileW(platform::win32::toWidePath(v64)->c_str(), GENERIC_READ, c.share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const auto converted = cli({"convert", "--to", "z64", "--rename", c.backup, v64});
        ::CloseHandle(held);
        EXPECT_EQ(converted.code, c.code) << converted.err;
        EXPECT_NE(converted.err.find("Held.v64"), std::string::npos) << converted.err;
        // The reason, in the engine's words or the seam's ("Another program has
        // Held.v64 open", "another program has the file open").
        std::string lower = converted.err;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        EXPECT_NE(lower.find("another program has"), std::string::npos) << converted.err;
        // Nothing changed: the image as it was, no new name, no backup, nothing left over.
        EXPECT_EQ(bytesOf(v64), before);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(pathOfText(folder))) left.push_back(pathText(entry.path().filename()));
        EXPECT_EQ(left, std::vector<std::string>{"Held.v64"});
    }
}

TEST_F(WindowsCli, AWindowsDeviceNameInAnArchiveIsNotUnpacked)
{
    const std::string archive = joinedPath(folder, "Devices.7z");
    sevenZip(archive, {{"NUL.z64", imageBytes(romgen::Order::BigEndian, 1)},
                       {"com1.v64", imageBytes(romgen::Order::Byteswapped, 2)},
                       {"Fine.z64", imageBytes(romgen::Order::BigEndian, 3)}});
    const auto unzipped = cli({"unzip", archive});
    EXPECT_EQ(unzipped.code, 1) << unzipped.err;
    EXPECT_NE(unzipped.err.find("The name NUL.z64 is the name of a Windows device (NUL)."), std::string::npos)
        << unzipped.err;
    EXPECT_NE(unzipped.err.find("com1.v64"), std::string::npos) << unzipped.err;
    EXPECT_EQ(bytesOf(joinedPath(folder, "Fine.z64")), imageBytes(romgen::Order::BigEndian, 3));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(pathOfText(folder))) left.push_back(pathText(entry.path().filename()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Devices.7z", "Fine.z64"}));
}

// reg.exe as a user or an installer would write a value.
int regAdd(const std::wstring& name, const wchar_t* type, const std::wstring& data)
{
    const std::wstring command = L"reg add \"HKCU\\" + std::wstring(StoreKey) + L"\" /v " + name + L" /t " + type
        + L" /d \"" + data + L"\" /f >NUL 2>NUL";
    return ::_wsystem(command.c_str());
}

std::wstring storedText(const wchar_t* name, DWORD* type = nullptr)
{
    wchar_t data[512] = {};
    DWORD size = sizeof data;
    if (::RegGetValueW(HKEY_CURRENT_USER, StoreKey, name, RRF_RT_ANY | RRF_NOEXPAND, type, data, &size) != ERROR_SUCCESS)
        return L"<none>";
    return std::wstring(data);
}

TEST_F(WindowsCli, SettingsShowAndSetWorkOnTheRegistry)
{
    const std::string roms = joinedPath(folder, "R\xC3\xB6ms");
    fs::create_directories(pathOfText(roms));
    // A first store, every value in it; then values written by reg.exe over
    // it are what settings show prints.
    ASSERT_EQ(cli({"settings", "set", "ExtWordswapped", "w64"}).code, 0);
    ASSERT_EQ(regAdd(L"RomsDir", L"REG_SZ", *platform::win32::toWide(roms)), 0);
    ASSERT_EQ(regAdd(L"ExtBackup", L"REG_SZ", L"old"), 0);
    ASSERT_EQ(regAdd(L"CreateBackups", L"REG_DWORD", L"0"), 0);
    const auto shown = cli({"settings", "show", "--json"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    const auto values = nlohmann::json::parse(shown.out);
    EXPECT_EQ(values["RomsDir"].get<std::string>(), roms);
    EXPECT_EQ(values["ExtBackup"].get<std::string>(), "old");
    EXPECT_EQ(values["CreateBackups"].get<bool>(), false);
    EXPECT_EQ(values["ExtByteswapped"].get<std::string>(), "v64"); // not stored: the default

    // settings set writes the registry, in its types: text as REG_SZ, switches as REG_DWORD.
    ASSERT_EQ(cli({"settings", "set", "ExtBigEndian", "Z64"}).code, 0);
    ASSERT_EQ(cli({"settings", "set", "ViewSubdirectories", "on"}).code, 0);
    const std::string other = joinedPath(folder, "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0");
    fs::create_directories(pathOfText(other));
    ASSERT_EQ(cli({"settings", "set", "RomsDir", other}).code, 0);
    DWORD type = 0;
    EXPECT_EQ(storedText(L"ExtBigEndian", &type), L"Z64");
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(storedText(L"RomsDir"), *platform::win32::toWide(other));
    DWORD flag = 0, size = sizeof flag;
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, StoreKey, L"ViewSubdirectories", RRF_RT_REG_DWORD, nullptr, &flag, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(flag, 1u);
    // What was there before stays.
    EXPECT_EQ(storedText(L"ExtBackup"), L"old");

    // A value too long for its field is a failed read: show says so, set
    // leaves the store as it is.
    ASSERT_EQ(regAdd(L"ExtLittleEndian", L"REG_SZ", L"an-extension-far-too-long"), 0);
    const auto damaged = cli({"settings", "show"});
    EXPECT_EQ(damaged.code, 1);
    EXPECT_NE(damaged.err.find("Reading From Registry."), std::string::npos) << damaged.err;
    const auto refused = cli({"settings", "set", "ExtBackup", "new"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("HKEY_CURRENT_USER\\Software\\Hollin\\Kestrin left unchanged"), std::string::npos)
        << refused.err;
    EXPECT_EQ(storedText(L"ExtBackup"), L"old");
}

TEST_F(WindowsCli, CtrlCStopsABatchBetweenImagesAndEveryFileIsWholeOldOrWholeNew)
{
    constexpr int Count = 12;
    // A name that is not there comes first: its message on stderr says the
    // handler is in place and the batch about to start, the cue for Ctrl+C.
    std::vector<std::string> args{"convert", "--to", "z64", "--no-backup", "--no-rename", joinedPath(folder, "none.v64")};
    for (int i = 0; i < Count; ++i)
        args.push_back(image(joinedPath(folder, "Game" + std::to_string(i) + ".v64"), romgen::Order::Byteswapped,
                             std::uint32_t(i + 1), 8 * MiB));
    testsupport::RunOptions options;
    options.interruptWhen = [](const std::string& err) { return err.find("none.v64") != std::string::npos; };
    const auto stopped = cli(args, options);
    if (!stopped.notInterrupted.empty()) GTEST_SKIP() << stopped.notInterrupted;
    EXPECT_EQ(stopped.code, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("interrupted:"), std::string::npos) << stopped.err;
    int converted = 0;
    for (int i = 0; i < Count; ++i) {
        SCOPED_TRACE(i);
        romgen::RomSpec spec;
        spec.size = 8 * MiB;
        spec.seed = std::uint32_t(i + 1);
        spec.order = romgen::Order::BigEndian;
        const auto z64 = romgen::makeRom(spec);
        spec.order = romgen::Order::Byteswapped;
        const auto v64 = romgen::makeRom(spec);
        const std::string bytes = bytesOf(joinedPath(folder, "Game" + std::to_string(i) + ".v64"));
        const bool isNew = bytes == std::string(z64.begin(), z64.end());
        EXPECT_TRUE(isNew || bytes == std::string(v64.begin(), v64.end())) << "neither whole old nor whole new";
        converted += isNew;
    }
    EXPECT_LT(converted, Count);
    // The stdout lines name exactly the images converted.
    EXPECT_EQ(std::count(stopped.out.begin(), stopped.out.end(), '\n'), converted);
}

TEST_F(WindowsCli, OutputRedirectedToAFileIsUtf8WithPlainLineEnds)
{
    image(joinedPath(folder, Names[1] + ".z64"), romgen::Order::BigEndian);
    const std::string out = joinedPath(folder, "out.txt");
    // As a user types it at cmd.exe's prompt: stdout into a file.
    const std::wstring command = L"\"\"" + *platform::win32::toWide(program()) + L"\" --quiet list \""
        + *platform::win32::toWide(folder) + L"\" > \"" + *platform::win32::toWide(out) + L"\"\"";
    ASSERT_EQ(::_wsystem(command.c_str()), 0);
    const std::string text = bytesOf(out);
    EXPECT_NE(text.find(Names[1] + ".z64"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << "a line ends in \\n alone, as on Linux";
    EXPECT_EQ(text.substr(0, 9), "File Name");
}

} // namespace
