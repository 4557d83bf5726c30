#include "kestrin/settings/settings.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kestrin/engine/notices.h"
#include "kestrin/settings/stored_values.h"

// The record's rules, whatever the store: the values' order, names, types and
// exact stored bytes; on reading the capacities, the order in which a failure
// stops, and a missing store meaning "first start".

namespace kestrin {
namespace settings_store {

std::string lowerAscii(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

} // namespace settings_store

namespace {

using namespace settings_store;

// Reads a value into a fixed field the way the registry does: the data lands
// at the start of the field (bytes past it keep their content); data longer
// than the field fails.
template <std::size_t N>
bool readInto(const ReadValues& values, const char* name, std::array<std::uint8_t, N>& field)
{
    const auto it = values.find(lowerAscii(name));
    if (it == values.end() || it->second.size() > N) return false;
    std::copy(it->second.begin(), it->second.end(), field.begin());
    return true;
}

template <std::size_t N>
std::array<std::uint8_t, N> textField(const std::string& s)
{
    std::array<std::uint8_t, N> f{};
    std::copy_n(s.begin(), std::min(s.size(), N), f.begin());
    return f;
}

// The text up to the terminating zero; a field that fills its capacity with no
// zero is not a text.
template <std::size_t N>
bool fieldText(const std::array<std::uint8_t, N>& f, std::string& out)
{
    const auto zero = std::find(f.begin(), f.end(), 0);
    if (zero == f.end()) return false;
    out.assign(f.begin(), zero);
    return true;
}

bool readText(const ReadValues& values, const char* name, std::string& setting,
              std::size_t capacity)
{
    if (capacity == RomsDirCapacity) {
        auto field = textField<RomsDirCapacity>(setting);
        return readInto(values, name, field) && fieldText(field, setting);
    }
    auto field = textField<ExtensionCapacity>(setting);
    return readInto(values, name, field) && fieldText(field, setting);
}

// A value added after the first ten: missing means an older store (the default
// stands); present but not a dword is a failed read.
bool readOptionalDword(const ReadValues& values, const char* name, std::uint32_t& setting)
{
    const auto it = values.find(lowerAscii(name));
    if (it == values.end()) return true;
    if (it->second.size() != 4) return false;
    const Bytes& b = it->second;
    setting = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    return true;
}

// A list of zero-terminated texts closed by an empty one, as a multi-string
// value holds it. Anything else, or a list or path past its capacity, is a
// failed read and leaves the setting as it was.
bool readOptionalList(const ReadValues& values, const char* name,
                      std::vector<std::string>& setting)
{
    const auto it = values.find(lowerAscii(name));
    if (it == values.end()) return true;
    const Bytes& b = it->second;
    if (b.size() >= DatFilesCapacity || b.empty() || b.back() != 0) return false;
    // Without its closing zero the list is texts, each ended by a zero; an
    // empty list is written as two zeros and may be read as one.
    const std::size_t body = b.size() - 1;
    std::vector<std::string> list;
    if (!(body == 0 || (body == 1 && b[0] == 0))) {
        if (b[body - 1] != 0) return false;
        std::string current;
        for (std::size_t i = 0; i < body; ++i) {
            if (b[i] != 0) {
                current.push_back(char(b[i]));
                if (current.size() >= DatFilePathCapacity) return false;
                continue;
            }
            if (current.empty()) return false;
            list.push_back(std::move(current));
            current.clear();
        }
    }
    setting = std::move(list);
    return true;
}

bool readFlag(const ReadValues& values, const char* name, bool& setting)
{
    std::array<std::uint8_t, 4> field{std::uint8_t(setting ? 1 : 0), 0, 0, 0};
    if (!readInto(values, name, field)) return false;
    setting = (field[0] | field[1] | field[2] | field[3]) != 0;
    return true;
}

Bytes dwordBytes(std::uint32_t value)
{
    return {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}

template <std::size_t N>
Bytes fieldBytes(const std::string& text)
{
    const auto field = textField<N>(text);
    return Bytes(field.begin(), field.end());
}

// Zero-terminated texts closed by an empty one; an empty list as two zeros.
Bytes multiStringBytes(const std::vector<std::string>& list)
{
    Bytes bytes;
    for (const std::string& text : list) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    bytes.push_back(0);
    if (bytes.size() == 1) bytes.push_back(0);
    return bytes;
}

bool listFits(const std::vector<std::string>& list)
{
    std::size_t total = 2;
    for (const std::string& text : list) {
        if (text.empty() || text.size() >= DatFilePathCapacity || text.find('\0') != std::string::npos) return false;
        total += text.size() + 1;
    }
    return total < DatFilesCapacity;
}

} // namespace

bool isExtensionByte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    switch (u) {
    case '!': case '$': case '%': case '&': case '*': case '+': case '-':
    case '.': case '=': case '?': case '@': case '^': case '_': case '~':
        return true;
    default:
        return false;
    }
}

std::filesystem::path defaultSettingsPath() { return defaultStoreLocation(); }

std::string settingsStoreName(const std::filesystem::path& file) { return storeName(file); }

SettingsNotWritten whySettingsNotWritten(int savedErrno, const std::filesystem::path& file)
{
    NotStored why = whyNotStored(file, savedErrno);
    return {std::move(why.what), why.error};
}

bool initSettings(Settings& settings, Notices& notices, const std::filesystem::path& file)
{
    settings = Settings{};
    if (readSettingsFromRegistry(settings, file)) return true;
    showError(notices, "Reading From Registry.");
    return false;
}

bool readSettingsFromRegistry(Settings& settings, const std::filesystem::path& file)
{
    ReadValues values;
    switch (loadValues(file, values)) {
    case LoadResult::NoStore: return true;
    case LoadResult::Damaged: return false;
    case LoadResult::Loaded: break;
    }
    // In the stored order; a failure keeps what was read before it.
    return readText(values, "RomsDir", settings.RomsDir, RomsDirCapacity) &&
           readFlag(values, "ViewSubdirectories", settings.ViewSubdirectories) &&
           readFlag(values, "CreateBackups", settings.CreateBackups) &&
           readFlag(values, "ViewBackups", settings.ViewBackups) &&
           readFlag(values, "RenameExts", settings.RenameExts) &&
           readText(values, "ExtByteswapped", settings.ExtByteswapped, ExtensionCapacity) &&
           readText(values, "ExtBigEndian", settings.ExtBigEndian, ExtensionCapacity) &&
           readText(values, "ExtLittleEndian", settings.ExtLittleEndian, ExtensionCapacity) &&
           readText(values, "ExtWordswapped", settings.ExtWordswapped, ExtensionCapacity) &&
           readText(values, "ExtBackup", settings.ExtBackup, ExtensionCapacity) &&
           readOptionalDword(values, "HiddenColumns", settings.HiddenColumns) &&
           readOptionalList(values, "DatFiles", settings.DatFiles);
}

bool writeSettingsToRegistry(const Settings& settings, const std::filesystem::path& file)
{
    // A value that would not fit its stored size could not be read back.
    const std::string* exts[] = {&settings.ExtByteswapped, &settings.ExtBigEndian, &settings.ExtLittleEndian,
                                 &settings.ExtWordswapped, &settings.ExtBackup};
    if (settings.RomsDir.size() >= RomsDirCapacity) return false;
    for (const auto* e : exts)
        if (e->size() >= ExtensionCapacity) return false;
    if (!listFits(settings.DatFiles)) return false;

    std::vector<StoredValue> values;
    values.push_back({"RomsDir", ValueType::Sz, fieldBytes<RomsDirCapacity>(settings.RomsDir)});
    values.push_back({"ViewSubdirectories", ValueType::Dword, dwordBytes(settings.ViewSubdirectories)});
    values.push_back({"CreateBackups", ValueType::Dword, dwordBytes(settings.CreateBackups)});
    values.push_back({"ViewBackups", ValueType::Dword, dwordBytes(settings.ViewBackups)});
    values.push_back({"RenameExts", ValueType::Dword, dwordBytes(settings.RenameExts)});
    const char* names[] = {"ExtByteswapped", "ExtBigEndian", "ExtLittleEndian", "ExtWordswapped", "ExtBackup"};
    for (std::size_t i = 0; i < 5; ++i)
        values.push_back({names[i], ValueType::Sz, fieldBytes<ExtensionCapacity>(*exts[i])});
    values.push_back({"HiddenColumns", ValueType::Dword, dwordBytes(settings.HiddenColumns)});
    values.push_back({"DatFiles", ValueType::MultiSz, multiStringBytes(settings.DatFiles)});
    return storeValues(file, values);
}

} // namespace kestrin
