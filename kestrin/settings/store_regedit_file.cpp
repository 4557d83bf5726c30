#include "kestrin/settings/stored_values.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/user_folders.h"
#include "common/platform/files.h"

// The store is a text file in the regedit export format, so the ten values keep
// their names, types and exact stored bytes, and the read keeps the registry's
// rules: the order, the capacities, and a missing key meaning "first start".

namespace kestrin::settings_store {
namespace {

constexpr const char* FileHeader = "Windows Registry Editor Version 5.00";
constexpr const char* KeyName = "HKEY_CURRENT_USER\\Software\\Hollin\\Kestrin";
constexpr std::size_t MaxFileSize = 1u << 20; // far above any file we write

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "aa,bb,cc" (blanks allowed) into bytes.
bool parseHexList(const std::string& text, Bytes& out)
{
    out.clear();
    std::size_t i = 0;
    const std::string t = trim(text);
    if (t.empty()) return true;
    while (i < t.size()) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        const int hi = i < t.size() ? hexDigit(t[i]) : -1;
        const int lo = i + 1 < t.size() ? hexDigit(t[i + 1]) : -1;
        if (hi < 0 || lo < 0) return false;
        out.push_back(std::uint8_t(hi * 16 + lo));
        i += 2;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        if (i == t.size()) break;
        if (t[i] != ',') return false;
        ++i;
        if (i == t.size()) return false;
    }
    return true;
}

// One value's data as the registry would hand it over: its bytes, type ignored
// (the reader does not check types). nullopt when the text is not a value.
std::optional<Bytes> parseData(const std::string& data, bool& deleted)
{
    deleted = false;
    Bytes bytes;
    if (data == "-") {
        deleted = true;
        return bytes;
    }
    if (data.size() >= 2 && data.front() == '"' && data.back() == '"') {
        for (std::size_t i = 1; i + 1 < data.size(); ++i) {
            char c = data[i];
            if (c == '\\' && i + 2 < data.size()) c = data[++i];
            bytes.push_back(std::uint8_t(c));
        }
        bytes.push_back(0);
        return bytes;
    }
    if (data.rfind("dword:", 0) == 0) {
        const std::string digits = data.substr(6);
        if (digits.size() != 8) return std::nullopt;
        std::uint32_t v = 0;
        for (char c : digits) {
            const int d = hexDigit(c);
            if (d < 0) return std::nullopt;
            v = v << 4 | std::uint32_t(d);
        }
        for (int k = 0; k < 4; ++k) bytes.push_back(std::uint8_t(v >> (8 * k)));
        return bytes;
    }
    std::size_t colon = std::string::npos;
    if (data.rfind("hex:", 0) == 0) colon = 3;
    else if (data.rfind("hex(", 0) == 0) {
        const auto close = data.find("):");
        if (close == std::string::npos || close <= 4) return std::nullopt;
        for (std::size_t i = 4; i < close; ++i)
            if (hexDigit(data[i]) < 0) return std::nullopt;
        colon = close + 1;
    }
    if (colon == std::string::npos || !parseHexList(data.substr(colon + 1), bytes)) return std::nullopt;
    return bytes;
}

enum class ParseResult { Ok, NoKey, Damaged };

// Values of our key by lower-case name. Damaged: not a regedit export, or a
// line inside our key that is not a value.
ParseResult parseStore(const std::string& text, std::map<std::string, Bytes>& values)
{
    // Join continuation lines (a trailing backslash) as regedit writes long hex data.
    std::vector<std::string> lines;
    std::string current;
    std::size_t pos = 0;
    bool continued = false;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        const bool ended = nl != std::string::npos;
        if (!ended) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!ended) {
            // The file stops inside this line: it was cut off while written or
            // copied. A value whose bytes may be incomplete is never taken (its
            // read then fails, keeping what was read before it), unless its own
            // syntax shows it whole: a closed quote or eight dword digits.
            std::string last = continued ? current + trim(line) : line;
            const auto eq = last.find("\"=");
            const std::string data = eq == std::string::npos ? std::string() : trim(last.substr(eq + 2));
            const bool whole = !continued
                && ((data.size() >= 2 && data.front() == '"' && data.back() == '"')
                    || (data.rfind("dword:", 0) == 0 && data.size() == 14));
            if (whole || trim(last).empty() || trim(last)[0] != '"') lines.push_back(last);
            current.clear();
            continued = false;
            break;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string part = continued ? trim(line) : line;
        continued = !part.empty() && part.back() == '\\';
        if (continued) part.pop_back();
        current += part;
        if (!continued) {
            lines.push_back(current);
            current.clear();
        }
    }
    // A continued value at the very end lost its following lines: not taken either.

    std::size_t first = 0;
    while (first < lines.size() && trim(lines[first]).empty()) ++first;
    if (first == lines.size() || trim(lines[first]) != FileHeader) return ParseResult::Damaged;

    bool inKey = false, sawKey = false;
    for (std::size_t i = first + 1; i < lines.size(); ++i) {
        const std::string line = trim(lines[i]);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return ParseResult::Damaged;
            inKey = lowerAscii(line.substr(1, line.size() - 2)) == lowerAscii(KeyName);
            sawKey = sawKey || inKey;
            continue;
        }
        if (!inKey) continue;
        if (line[0] != '"') {
            if (line[0] == '@') continue; // the key's default value: not ours
            return ParseResult::Damaged;
        }
        std::string name;
        std::size_t k = 1;
        for (; k < line.size() && line[k] != '"'; ++k) {
            if (line[k] == '\\' && k + 1 < line.size()) ++k;
            name += line[k];
        }
        if (k >= line.size() || k + 1 >= line.size() || line[k + 1] != '=') return ParseResult::Damaged;
        bool deleted = false;
        const auto data = parseData(trim(line.substr(k + 2)), deleted);
        if (!data) return ParseResult::Damaged;
        if (deleted) values.erase(lowerAscii(name));
        else values[lowerAscii(name)] = *data;
    }
    return sawKey ? ParseResult::Ok : ParseResult::NoKey;
}

void appendHexValue(std::string& out, const char* name, unsigned type, const std::uint8_t* data, std::size_t size)
{
    // Wrapped like regedit output: about 80 columns, continuation lines indented.
    std::string line = std::string("\"") + name + "\"=hex(" + std::to_string(type) + "):";
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        line += byte;
        if (i + 1 < size) {
            line += ',';
            if (line.size() >= 76) {
                out += line + "\\\r\n";
                line = "  ";
            }
        }
    }
    out += line + "\r\n";
}

void appendDword(std::string& out, const char* name, std::uint32_t value)
{
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", unsigned(value));
    out += std::string("\"") + name + "\"=dword:" + digits + "\r\n";
}

bool readWholeFile(const std::filesystem::path& file, std::string& text, bool& missing)
{
    missing = false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        missing = errno == ENOENT || errno == ENOTDIR;
        return false;
    }
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) <= MaxFileSize;
    if (ok) {
        text.resize(std::size_t(st.st_size));
        std::size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += std::size_t(n);
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

std::filesystem::path defaultStoreLocation()
{
    return platform::userConfigFolder() / "Hollin" / "Kestrin.reg";
}

LoadResult loadValues(const std::filesystem::path& file, ReadValues& values)
{
    // What a crash left beside the store while writing it goes when the store is opened.
    if (file.has_parent_path()) platform::files::sweepTemporaryFiles(file.parent_path().string());
    std::string text;
    bool missing = false;
    if (!readWholeFile(file, text, missing)) return missing ? LoadResult::NoStore : LoadResult::Damaged;
    // regedit itself saves UTF-16 with a byte-order mark; our values are ASCII,
    // so such a file reads the same once narrowed.
    if (text.size() >= 2 && text[0] == '\xFF' && text[1] == '\xFE') {
        std::string narrow;
        for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
            if (text[i + 1] != '\0') return LoadResult::Damaged;
            narrow += text[i];
        }
        text = std::move(narrow);
    } else if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    switch (parseStore(text, values)) {
    case ParseResult::NoKey: return LoadResult::NoStore;
    case ParseResult::Damaged: return LoadResult::Damaged;
    case ParseResult::Ok: break;
    }
    return LoadResult::Loaded;
}

bool storeValues(const std::filesystem::path& file, const std::vector<StoredValue>& values)
{
    std::string out = std::string(FileHeader) + "\r\n\r\n[" + KeyName + "]\r\n";
    for (const StoredValue& value : values) {
        if (value.type == ValueType::Dword && value.data.size() == 4) {
            const auto& b = value.data;
            appendDword(out, value.name,
                        std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24);
        } else {
            appendHexValue(out, value.name, unsigned(value.type), value.data.data(), value.data.size());
        }
    }
    out += "\r\n";

    std::error_code ec;
    const auto folder = file.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec) return false;

    // Temporary file beside the store, synced, then renamed over it: a failed
    // write leaves the previous settings whole.
    platform::files::TempFile temp;
    return temp.create(file.string(), 0600)
        && platform::files::writeAll(temp.fd(), reinterpret_cast<const std::uint8_t*>(out.data()), out.size())
               == platform::files::IoResult::Ok
        && temp.finish() && temp.replace(file.string());
}

std::string storeName(const std::filesystem::path& where) { return platform::files::pathText(where); }

NotStored whyNotStored(const std::filesystem::path& where, int savedErrno)
{
    // The write's own errno may come from any step; the folder, looked at
    // again, says more plainly what stands in the way.
    const std::filesystem::path folder = where.parent_path();
    const std::string folderText = platform::files::pathText(folder);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return {folderText, error.value()};
    if (!platform::files::mayCreateIn(folderText)) return {folderText, errno};
    return {storeName(where), savedErrno != 0 ? savedErrno : EIO};
}

} // namespace kestrin::settings_store
