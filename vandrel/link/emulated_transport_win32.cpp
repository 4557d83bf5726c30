#include "vandrel/link/emulated_transport.h"
#include "vandrel/link/cart_link.h"
#include "vandrel/link/overlapped_pipe_win32.h"

#include <algorithm>

#include <windows.h>

#include "common/platform/win32/wide_text.h"

// On Windows the cart emulator serves its two pipes as named pipes,
// \\.\pipe\quorrel\<device path>\PIPE00 and ...\PIPE01: the same names the
// driver's pipes have under the device path, one client at a time.

namespace vandrel {

std::string emulatedCartRoot() { return "\\\\.\\pipe\\quorrel"; }

namespace {

class EmulatedBackend final : public CartBackend {
public:
    void listDevicePaths(std::vector<std::string>& out) override
    {
        // The pipe file system lists every pipe of the machine by its name.
        const std::wstring prefix = L"quorrel\\";
        const std::wstring suffix = L"\\PIPE01";
        std::vector<std::string> names;
        WIN32_FIND_DATAW item{};
        HANDLE find = ::FindFirstFileW(L"\\\\.\\pipe\\*", &item);
        if (find == INVALID_HANDLE_VALUE) {
            // Where the pipes cannot be listed (Wine), the emulator's default
            // name is asked for by itself: there, or there and busy, it counts.
            const std::string path = emulatedCartRoot() + "\\" + std::string(DefaultEmulatedDeviceName);
            const auto pipe = platform::win32::toWide(path + std::string(WritePipeSuffix));
            if (pipe && (::WaitNamedPipeW(pipe->c_str(), 0) || ::GetLastError() != ERROR_FILE_NOT_FOUND))
                out.push_back(path);
            return;
        }
        do {
            const std::wstring name = item.cFileName;
            if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0
                && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(platform::win32::fromWide(
                    name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())));
        } while (::FindNextFileW(find, &item));
        ::FindClose(find);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const auto& name : names) out.push_back(emulatedCartRoot() + "\\" + name);
    }

    bool ownsPath(std::string_view devicePath) const override
    {
        const std::string root = emulatedCartRoot() + "\\";
        return devicePath.size() > root.size() && devicePath.substr(0, root.size()) == root;
    }

    std::unique_ptr<CartPipe> openPipe(std::string_view pipeName) override
    {
        failure_ = OpenFailure::None;
        const auto slash = pipeName.rfind('\\');
        if (slash == std::string_view::npos) return nullptr;
        const std::string_view pipe = pipeName.substr(slash + 1);
        const bool reading = pipe == EmulatedReadFifo;
        if (!reading && pipe != EmulatedWriteFifo) return nullptr;
        const auto wide = platform::win32::toWide(pipeName);
        if (!wide) return nullptr;
        const auto open = [&] {
            return ::CreateFileW(wide->c_str(), reading ? GENERIC_READ : GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
        };
        HANDLE h = open();
        // Busy may only mean that the emulator has not yet taken up its pipe
        // again after the last host (this one, a moment ago) let it go: the
        // pipe's own wait tells that apart from a host that holds it.
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY) {
            if (::WaitNamedPipeW(wide->c_str(), 2000))
                h = open();
            else
                ::SetLastError(ERROR_PIPE_BUSY); // still held: that is the answer, not the wait's time-out
        }
        if (h == INVALID_HANDLE_VALUE) {
            // Not there: no emulator serves it. Busy: its one instance has a host already.
            const DWORD error = ::GetLastError();
            if (error == ERROR_PIPE_BUSY) failure_ = OpenFailure::Busy;
            else if (error == ERROR_ACCESS_DENIED) failure_ = OpenFailure::NoPermission;
            else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) failure_ = OpenFailure::Refused;
            return nullptr;
        }
        return makeOverlappedPipe(h, reading);
    }

    OpenFailure lastOpenFailure() const override { return failure_; }

private:
    OpenFailure failure_ = OpenFailure::None;
};

} // namespace

std::unique_ptr<CartBackend> makeEmulatedBackend()
{
    return std::make_unique<EmulatedBackend>();
}

} // namespace vandrel
