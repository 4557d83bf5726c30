// The settings store on Windows: the registry key of the current user. Values
// written by Windows' own reg.exe read back exactly (non-ASCII included), ours
// have the registry types and read back whole, and the read rules (capacities,
// order, a missing value, a missing key) hold as in the text store.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <windows.h>

#include "common/platform/win32/wide_text.h"
#include "kestrin/settings/settings.h"

namespace {

using namespace kestrin;

class RegistryStore : public ::testing::Test {
public: // the table of read-rule cases below changes values through these
    // A key of this test run's own, never the user's settings.
    std::wstring key = L"Software\\Hollin\\KestrinTest-" + std::to_wstring(::GetCurrentProcessId());

    void SetUp() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }

    // reg.exe, as a user or an installer would write a value.
    void regAdd(const std::wstring& name, const wchar_t* type, const std::wstring& data)
    {
        const std::wstring command = L"reg add \"HKCU\\" + key + L"\" /v " + name + L" /t " + type + L" /d \"" + data
            + L"\" /f >NUL 2>NUL";
        ASSERT_EQ(::_wsystem(command.c_str()), 0) << platform::win32::fromWide(command);
    }
    void setValue(const wchar_t* name, DWORD type, const void* data, std::size_t size)
    {
        HKEY k = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(::RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), DWORD(size)), ERROR_SUCCESS);
        ::RegCloseKey(k);
    }
    void setText(const wchar_t* name, const std::wstring& text) // with its terminating zero, as reg.exe writes it
    {
        setValue(name, REG_SZ, text.c_str(), (text.size() + 1) * 2);
    }
    void setDword(const wchar_t* name, DWORD value) { setValue(name, REG_DWORD, &value, 4); }
    // Type and size of a stored value; type 0 when it is missing.
    std::pair<DWORD, DWORD> stored(const wchar_t* name)
    {
        DWORD type = 0, size = 0;
        ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size);
        return {type, size};
    }
    // Every value of the record, valid, in the stored order.
    void storeAllValid()
    {
        setText(L"RomsDir", L"C:\\roms");
        for (const wchar_t* flag : {L"ViewSubdirectories", L"CreateBackups", L"ViewBackups", L"RenameExts"})
            setDword(flag, 1);
        for (const wchar_t* ext : {L"ExtByteswapped", L"ExtBigEndian", L"ExtLittleEndian", L"ExtWordswapped", L"ExtBackup"})
            setText(ext, L"e");
    }
};

TEST_F(RegistryStore, NoKeyIsAFirstStartWithTheDefaults)
{
    Settings settings;
    settings.RomsDir = "changed";
    EXPECT_TRUE(readSettingsFromRegistry(settings, key));
    EXPECT_EQ(settings.RomsDir, "changed"); // nothing read, nothing touched
}

TEST_F(RegistryStore, ValuesWrittenWithRegReadBackExactly)
{
    const struct {
        const wchar_t *name, *type, *data;
    } values[] = {
        {L"RomsDir", L"REG_SZ", L"C:\\R\u00f6m \u30ed\u30e0"},
        {L"ViewSubdirectories", L"REG_DWORD", L"1"},
        {L"CreateBackups", L"REG_DWORD", L"0"},
        {L"ViewBackups", L"REG_DWORD", L"1"},
        {L"RenameExts", L"REG_DWORD", L"0"},
        {L"ExtByteswapped", L"REG_SZ", L"byt"},
        {L"ExtBigEndian", L"REG_SZ", L"big"},
        {L"ExtLittleEndian", L"REG_SZ", L"lit"},
        {L"ExtWordswapped", L"REG_SZ", L"wsw"},
        {L"ExtBackup", L"REG_SZ", L"old"},
        {L"HiddenColumns", L"REG_DWORD", L"5"},
        {L"DatFiles", L"REG_MULTI_SZ", L"C:\\a.dat\\0C:\\\u00e9.dat"}, // reg.exe's \0 between the texts
    };
    for (const auto& v : values) regAdd(v.name, v.type, v.data);

    Settings settings;
    ASSERT_TRUE(readSettingsFromRegistry(settings, key));
    EXPECT_EQ(settings.RomsDir, "C:\\R\xc3\xb6m \xe3\x83\xad\xe3\x83\xa0");
    EXPECT_TRUE(settings.ViewSubdirectories);
    EXPECT_FALSE(settings.CreateBackups);
    EXPECT_TRUE(settings.ViewBackups);
    EXPECT_FALSE(settings.RenameExts);
    EXPECT_EQ(settings.ExtByteswapped, "byt");
    EXPECT_EQ(settings.ExtBigEndian, "big");
    EXPECT_EQ(settings.ExtLittleEndian, "lit");
    EXPECT_EQ(settings.ExtWordswapped, "wsw");
    EXPECT_EQ(settings.ExtBackup, "old");
    EXPECT_EQ(settings.HiddenColumns, 5u);
    EXPECT_EQ(settings.DatFiles, (std::vector<std::string>{"C:\\a.dat", "C:\\\xc3\xa9.dat"}));
}

TEST_F(RegistryStore, WrittenValuesHaveTheRegistryTypesAndReadBackWhole)
{
    Settings written;
    written.RomsDir = "C:\\R\xc3\xb6m";
    written.ViewBackups = true;
    written.ExtBackup = "old";
    written.HiddenColumns = 0x80000001u;
    written.DatFiles = {"C:\\a.dat", "C:\\\xe3\x83\xad.dat"};
    ASSERT_TRUE(writeSettingsToRegistry(written, key));

    // The whole 261-byte field: "C:\Röm" is 7 bytes of UTF-8 but 6 UTF-16 units,
    // then 254 zeros.
    EXPECT_EQ(stored(L"RomsDir"), std::make_pair(DWORD(REG_SZ), DWORD((6 + 254) * 2)));
    EXPECT_EQ(stored(L"ExtBackup"), std::make_pair(DWORD(REG_SZ), DWORD(16 * 2)));
    EXPECT_EQ(stored(L"ViewBackups"), std::make_pair(DWORD(REG_DWORD), DWORD(4)));
    EXPECT_EQ(stored(L"HiddenColumns"), std::make_pair(DWORD(REG_DWORD), DWORD(4)));
    EXPECT_EQ(stored(L"DatFiles").first, DWORD(REG_MULTI_SZ));

    Settings read;
    ASSERT_TRUE(readSettingsFromRegistry(read, key));
    EXPECT_EQ(read, written);
}

TEST_F(RegistryStore, AValueThatCannotBeSpeltInUtf16IsNotWritten)
{
    Settings settings;
    settings.RomsDir = "C:\\\xff";
    EXPECT_FALSE(writeSettingsToRegistry(settings, key));
}

// Messages name the key with its root, as regedit shows it; a failed write
// says the key and the errno code of the registry's refusal.
TEST_F(RegistryStore, AFailedWriteNamesTheKey)
{
    EXPECT_EQ(settingsStoreName(key), "HKEY_CURRENT_USER\\" + platform::win32::fromWide(key));
    EXPECT_EQ(settingsStoreName(), "HKEY_CURRENT_USER\\Software\\Hollin\\Kestrin");
    // A key name the registry refuses: one part longer than its 255 characters.
    const std::wstring bad = key + L"\\" + std::wstring(300, L'k');
    errno = 0;
    const bool written = writeSettingsToRegistry(Settings{}, bad);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, bad.c_str());
    if (written) GTEST_SKIP() << "this registry takes an empty key name";
    const SettingsNotWritten why = whySettingsNotWritten(errno, bad);
    EXPECT_EQ(why.what, "HKEY_CURRENT_USER\\" + platform::win32::fromWide(bad));
    EXPECT_NE(why.error, 0);
    EXPECT_EQ(whySettingsNotWritten(0, key).error, EIO);
}

TEST_F(RegistryStore, ReadRulesHoldAsInTheTextStore)
{
    struct Case {
        const char* what;
        std::function<void(RegistryStore&)> change;
        bool readOk;
        std::function<void(const Settings&)> check;
    };
    const Case cases[] = {
        {"all valid", [](RegistryStore&) {}, true,
         [](const Settings& s) { EXPECT_EQ(s.RomsDir, "C:\\roms"); EXPECT_EQ(s.ExtBackup, "e"); }},
        {"RomsDir of 260 characters fits", [](RegistryStore& t) { t.setText(L"RomsDir", std::wstring(260, L'a')); },
         true, [](const Settings& s) { EXPECT_EQ(s.RomsDir, std::string(260, 'a')); }},
        {"RomsDir of 261 characters is past its capacity",
         [](RegistryStore& t) { t.setText(L"RomsDir", std::wstring(261, L'a')); }, false,
         [](const Settings& s) { EXPECT_EQ(s.RomsDir, ""); }},
        {"the capacity is counted in UTF-8 bytes: 130 two-byte characters and a zero fit",
         [](RegistryStore& t) { t.setText(L"RomsDir", std::wstring(130, L'\u00e9')); }, true,
         [](const Settings& s) { EXPECT_EQ(s.RomsDir.size(), 260u); }},
        {"...and 131 do not", [](RegistryStore& t) { t.setText(L"RomsDir", std::wstring(131, L'\u00e9')); }, false,
         [](const Settings& s) { EXPECT_EQ(s.RomsDir, ""); }},
        {"a flag of 5 bytes fails and keeps what was read before it",
         [](RegistryStore& t) { t.setText(L"CreateBackups", L"true"); }, false,
         [](const Settings& s) {
             EXPECT_EQ(s.RomsDir, "C:\\roms");
             EXPECT_TRUE(s.ViewSubdirectories);
             EXPECT_TRUE(s.CreateBackups); // the default, not the stored 1
             EXPECT_FALSE(s.ViewBackups);  // never read
         }},
        {"an extension of 16 characters is past its capacity",
         [](RegistryStore& t) { t.setText(L"ExtBackup", std::wstring(16, L'x')); }, false,
         [](const Settings& s) { EXPECT_EQ(s.ExtBackup, "bak"); EXPECT_EQ(s.ExtWordswapped, "e"); }},
        {"a missing value of the ten fails the read",
         [](RegistryStore& t) {
             HKEY k = nullptr;
             ::RegOpenKeyExW(HKEY_CURRENT_USER, t.key.c_str(), 0, KEY_SET_VALUE, &k);
             ::RegDeleteValueW(k, L"ViewBackups");
             ::RegCloseKey(k);
         },
         false, [](const Settings& s) { EXPECT_TRUE(s.ViewSubdirectories); EXPECT_TRUE(s.RenameExts); }},
        {"a later value of the wrong size fails the read",
         [](RegistryStore& t) { t.setText(L"HiddenColumns", L"x"); }, false,
         [](const Settings& s) { EXPECT_EQ(s.HiddenColumns, 0u); EXPECT_EQ(s.ExtBackup, "e"); }},
        {"names match whatever their case", [](RegistryStore& t) {
             HKEY k = nullptr;
             ::RegOpenKeyExW(HKEY_CURRENT_USER, t.key.c_str(), 0, KEY_SET_VALUE, &k);
             ::RegDeleteValueW(k, L"ExtBackup");
             ::RegCloseKey(k);
             t.setText(L"EXTBACKUP", L"up");
         },
         true, [](const Settings& s) { EXPECT_EQ(s.ExtBackup, "up"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        storeAllValid();
        c.change(*this);
        Settings settings;
        settings.CreateBackups = true;
        EXPECT_EQ(readSettingsFromRegistry(settings, key), c.readOk);
        c.check(settings);
    }
}

} // namespace
