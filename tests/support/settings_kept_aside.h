#pragma once
// Windows only: the user's settings key (HKEY_CURRENT_USER\Software\Hollin\Kestrin,
// which kestrin-cli always uses) moved aside while it lives and put back after,
// so a test starts from no stored settings and never changes the user's. The
// registry has no per-process store, so tests that use it run one at a time
// (ctest's RESOURCE_LOCK kestrin-settings-store).
#include <windows.h>

namespace testsupport {

class SettingsKeptAside {
public:
    static constexpr const wchar_t* Key = L"Software\\Hollin\\Kestrin";
    static constexpr const wchar_t* Aside = L"Software\\Hollin\\Kestrin-kept-by-tests";

    SettingsKeptAside()
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, Aside);
        HKEY store = nullptr, kept = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, Key, 0, KEY_READ, &store) == ERROR_SUCCESS) {
            kept_ = ::RegCreateKeyExW(HKEY_CURRENT_USER, Aside, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &kept, nullptr)
                    == ERROR_SUCCESS
                && ::RegCopyTreeW(store, nullptr, kept) == ERROR_SUCCESS;
            if (kept) ::RegCloseKey(kept);
            ::RegCloseKey(store);
        }
        ::RegDeleteTreeW(HKEY_CURRENT_USER, Key);
    }
    SettingsKeptAside(const SettingsKeptAside&) = delete;
    SettingsKeptAside& operator=(const SettingsKeptAside&) = delete;
    ~SettingsKeptAside()
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, Key);
        if (!kept_) return;
        HKEY kept = nullptr, store = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, Aside, 0, KEY_READ, &kept) == ERROR_SUCCESS
            && ::RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &store, nullptr)
                   == ERROR_SUCCESS)
            ::RegCopyTreeW(kept, nullptr, store);
        if (store) ::RegCloseKey(store);
        if (kept) ::RegCloseKey(kept);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, Aside);
    }
    // Whether the user had settings (now aside, back when this ends).
    bool keptUserSettings() const { return kept_; }

private:
    bool kept_ = false;
};

} // namespace testsupport
