// The emulator harness on Windows: CreateProcessW with its output on a pipe,
// the "ready" line read with a time limit, and a stop through the emulator's
// stop event (it has no console to share a Ctrl+C with).
#include "tools/cartemu/emulator_process.h"
#include "tools/cartemu/pipe_server.h"

#include "common/platform/files.h"
#include "common/platform/win32/command_line.h"
#include "common/platform/win32/wide_text.h"

#include <chrono>
#include <filesystem>
#include <random>

#include <windows.h>

namespace cartemu {

PrivateRuntimeDir::PrivateRuntimeDir()
{
    std::random_device seed;
    // Random names are tried up to 100 times, and create_directory returns false when the folder
    // already exists. XDG_RUNTIME_DIR is not changed here.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const auto folder = std::filesystem::temp_directory_path() / ("cartemu-run-" + std::to_string(seed()));
        std::error_code error;
        if (std::filesystem::create_directory(folder, error))
            path_ = platform::files::pathText(folder);
    }
}

PrivateRuntimeDir::~PrivateRuntimeDir()
{
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(std::filesystem::path(platform::win32::toWide(path_).value_or(L"")), ignored);
}

namespace {

std::string windowsError(const char* what)
{
    // This reads GetLastError, so it must be called right after the failing call.
    return std::string(what) + " failed (Windows error " + std::to_string(::GetLastError()) + ")";
}

using Clock = std::chrono::steady_clock;

} // namespace

bool EmulatorProcess::start(int timeoutMs)
{
    if (process_)
        return true;
    const std::vector<std::string> args = arguments();
    // Both conversions come back empty for text that is not UTF-8.
    const auto line = platform::win32::commandLine(args);
    const auto program = platform::win32::toWide(args[0]);
    if (!line || !program) {
        error_ = "the emulator's arguments are not UTF-8";
        return false;
    }
    // The pipe is created inheritable; then the read end is made non-inheritable, so the child
    // inherits only the write end.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherited, 1 << 16)) {
        error_ = windowsError("CreatePipe");
        return false;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writeEnd;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    std::wstring mutableLine = *line;
    // The command line is copied because CreateProcessW takes a writable buffer.
    const BOOL started = ::CreateProcessW(program->c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &startup, &info);
    // The error is read before CloseHandle, which could overwrite it.
    const DWORD startError = ::GetLastError();
    ::CloseHandle(writeEnd);
    // The parent's write end is already closed, so once the child exits the pipe breaks and
    // PeekNamedPipe fails; that is how the loop below notices an early exit.
    if (!started) {
        ::CloseHandle(readEnd);
        error_ = "cannot start " + args[0] + ": Windows error " + std::to_string(startError);
        return false;
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    output_ = readEnd;
    // pid_ is set so that running() works and the stop event's name can be derived from it.
    pid_ = pid_t(info.dwProcessId);

    // Wait for "ready <path>\n": printed once its pipes are served.
    std::string text;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.find('\n') == std::string::npos) {
        // An anonymous pipe has no timed read. The loop peeks, sleeps 5 ms when nothing is waiting
        // and checks the deadline, and it reads only bytes already waiting, so ReadFile does not
        // block.
        DWORD waiting = 0;
        if (!::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr)) {
            error_ = "the emulator ended before it was ready";
            stop();
            return false;
        }
        if (waiting == 0) {
            if (Clock::now() >= deadline) {
                error_ = "the emulator did not get ready in time";
                stop();
                return false;
            }
            ::Sleep(5);
            continue;
        }
        char buf[512];
        DWORD n = 0;
        if (!::ReadFile(readEnd, buf, std::min<DWORD>(waiting, sizeof buf), &n, nullptr) || n == 0) {
            error_ = "the emulator ended before it was ready";
            stop();
            return false;
        }
        text.append(buf, n);
    }
    text.resize(text.find('\n'));
    // A line ends in "\r\n" here, so the trailing '\r' is removed.
    if (!text.empty() && text.back() == '\r')
        text.pop_back(); // its stdout is a text stream
    if (text.rfind("ready ", 0) != 0) {
        error_ = "unexpected output from the emulator: " + text;
        stop();
        return false;
    }
    devicePath_ = text.substr(6);
    return true;
}

bool EmulatorProcess::waitForExit(int timeoutMs, int* status)
{
    if (!process_) {
        if (status)
            *status = exitStatus_;
        return true;
    }
    // A negative timeout becomes 0, which makes this a single check.
    if (::WaitForSingleObject(process_, DWORD(std::max(timeoutMs, 0))) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    // The status is -1 when the exit code cannot be read.
    exitStatus_ = ::GetExitCodeProcess(process_, &code) ? int(code) : -1;
    ::CloseHandle(process_);
    ::CloseHandle(output_);
    // With both handles cleared, later calls see no process and return exitStatus_.
    process_ = output_ = nullptr;
    pid_ = -1;
    if (status)
        *status = exitStatus_;
    return true;
}

std::vector<int> EmulatorProcess::stopRequests()
{
    // There is a single request, 0, which stands for the stop event; requestStop ignores its
    // argument.
    return {0};
}

bool EmulatorProcess::requestStop(int)
{
    if (!process_)
        return false;
    // The event name is built from this process's id, so only this emulator is reached.
    const auto name = platform::win32::toWide(stopEventName(static_cast<unsigned long>(pid_)));
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name->c_str());
    if (!event)
        return false;
    const bool set = ::SetEvent(event) != 0;
    ::CloseHandle(event);
    return set;
}

bool EmulatorProcess::servesPipes() const
{
    // Only PIPE01 is probed, waiting at most 1 ms.
    const auto name = platform::win32::toWide(devicePath_ + "\\PIPE01");
    // There, or there and busy with a host: either way served.
    return name && (::WaitNamedPipeW(name->c_str(), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT);
}

int EmulatorProcess::stop()
{
    if (!process_)
        return exitStatus_;
    requestStop(0);
    int status = -1;
    if (!waitForExit(10000, &status)) {
        ::TerminateProcess(process_, 137);
        waitForExit(10000, &status);
    }
    return status;
}

} // namespace cartemu
