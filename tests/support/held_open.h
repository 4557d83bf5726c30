#pragma once
// Windows only: a file held open by another program that shares nothing with
// anyone (as an emulator or a disk tool may hold an image), for the cases where
// a write or a replace must be refused with that reason and change nothing.
// A handle of this process stands in for the other program's: Windows checks
// sharing handle by handle, whoever holds them.
#include <string>

#include <windows.h>

#include "common/platform/win32/wide_text.h"

namespace testsupport {

class HeldOpen {
public:
    // `path` in UTF-8, any length; `share` what the holder lets others do
    // meanwhile (FILE_SHARE_READ: a program that only reads, as an emulator).
    explicit HeldOpen(const std::string& path, DWORD share = 0)
    {
        if (const auto wide = platform::win32::toWidePath(path))
            handle_ = ::CreateFileW(wide->c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen() { release(); }
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
    void release()
    {
        if (held()) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

} // namespace testsupport
