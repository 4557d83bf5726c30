#include "kestrin/settings/stored_values.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <windows.h>

#include "common/platform/win32/wide_text.h"

// On Windows the store is the registry itself: the key is a path under
// HKEY_CURRENT_USER ("Software\Hollin\Kestrin" by default; tests use a key of
// their own). Calls are the W ones; a string value's UTF-16 is UTF-8 on our
// side, and its capacity is counted in those bytes, as the A calls count theirs.

namespace kestrin::settings_store {
namespace {

class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key()
    {
        if (key_) ::RegCloseKey(key_);
    }
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// errno for a failed registry call, so the caller's message can say why.
bool failed(LONG status)
{
    errno = status == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
}

bool isStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The data as the reader sees it: a string type's UTF-16 (an odd last byte
// cannot be part of it and is dropped) as UTF-8, zeros and padding included;
// any other type as its bytes.
Bytes readerBytes(DWORD type, const BYTE* data, DWORD size)
{
    if (!isStringType(type)) return Bytes(data, data + size);
    std::wstring wide(size / 2, L'\0');
    if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * 2);
    const std::string text = platform::win32::fromWide(wide);
    return Bytes(text.begin(), text.end());
}

} // namespace

std::filesystem::path defaultStoreLocation() { return std::filesystem::path(L"Software\\Hollin\\Kestrin"); }

LoadResult loadValues(const std::filesystem::path& where, ReadValues& values)
{
    Key key;
    // A key that cannot be opened is a first start: the defaults stand.
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, where.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS)
        return LoadResult::NoStore;
    DWORD count = 0, longestName = 0, longestData = 0;
    if (::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                           &longestData, nullptr, nullptr)
        != ERROR_SUCCESS)
        return LoadResult::Damaged;
    std::wstring name(longestName + 1, L'\0');
    Bytes data(longestData + 2);
    for (DWORD i = 0; i < count; ++i) {
        DWORD nameLength = DWORD(name.size());
        DWORD size = DWORD(data.size());
        DWORD type = 0;
        const LONG status = ::RegEnumValueW(key.get(), i, name.data(), &nameLength, nullptr, &type, data.data(), &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        // A value that grew since the key was measured (ERROR_MORE_DATA) fails the read like any error.
        if (status != ERROR_SUCCESS) return LoadResult::Damaged;
        const std::string utf8Name = platform::win32::fromWide(std::wstring_view(name.data(), nameLength));
        values[lowerAscii(utf8Name)] = readerBytes(type, data.data(), size);
    }
    return LoadResult::Loaded;
}

bool storeValues(const std::filesystem::path& where, const std::vector<StoredValue>& values)
{
    Key key;
    if (const LONG status = ::RegCreateKeyExW(HKEY_CURRENT_USER, where.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                              KEY_WRITE, nullptr, key.out(), nullptr);
        status != ERROR_SUCCESS)
        return failed(status);
    for (const StoredValue& value : values) {
        const auto name = platform::win32::toWide(value.name);
        if (!name) return false;
        LONG status = ERROR_SUCCESS;
        if (value.type == ValueType::Dword) {
            status = ::RegSetValueExW(key.get(), name->c_str(), 0, REG_DWORD, value.data.data(), DWORD(value.data.size()));
        } else {
            // The whole field, padding zeros included, so it reads back as the same bytes.
            const auto wide = platform::win32::toWide(
                std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
            if (!wide) { // not UTF-8: no UTF-16 spelling of it exists
                errno = EILSEQ;
                return false;
            }
            status = ::RegSetValueExW(key.get(), name->c_str(), 0, DWORD(value.type),
                                      reinterpret_cast<const BYTE*>(wide->data()), DWORD(wide->size() * 2));
        }
        if (status != ERROR_SUCCESS) return failed(status);
    }
    return true;
}

std::string storeName(const std::filesystem::path& where)
{
    return "HKEY_CURRENT_USER\\" + platform::win32::fromWide(where.native());
}

NotStored whyNotStored(const std::filesystem::path& where, int savedErrno)
{
    return {storeName(where), savedErrno != 0 ? savedErrno : EIO};
}

} // namespace kestrin::settings_store
