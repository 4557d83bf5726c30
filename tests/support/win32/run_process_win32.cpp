// The Win32 twin of the process runner: CreateProcessW with a quoted UTF-16
// command line, both output pipes drained by one loop (PeekNamedPipe, so
// neither pipe can fill up while the other is waited on), the program in a job
// of its own so a run cut short takes its children with it.
#include "tests/support/run_process.h"

#include "common/platform/win32/command_line.h"
#include "common/platform/win32/wide_text.h"

#include <algorithm>
#include <atomic>

#include <windows.h>

namespace testsupport {
namespace {

std::wstring_view nameOf(std::wstring_view entry)
{
    // "=C:=C:\dir" entries: the name starts after the leading '='.
    return entry.substr(0, entry.find(L'=', 1));
}

bool sameName(std::wstring_view a, std::wstring_view b)
{
    return ::CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with the changes made, as CreateProcessW takes a
// UTF-16 block: sorted by name without regard to case, each entry closed by a
// zero, and one more zero at the end.
std::optional<std::wstring> environmentBlock(const std::vector<EnvironmentChange>& changes)
{
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += entries.back().size() + 1)
            entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    for (const EnvironmentChange& change : changes) {
        const auto name = platform::win32::toWide(change.name);
        const auto value = change.value ? platform::win32::toWide(*change.value) : std::optional<std::wstring>(L"");
        if (!name || !value || name->empty() || name->find(L'=') != std::wstring::npos)
            return std::nullopt;
        std::erase_if(entries, [&](const std::wstring& e) { return sameName(nameOf(e), *name); });
        if (change.value)
            entries.push_back(*name + L"=" + *value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const auto x = nameOf(a), y = nameOf(b);
        return ::CompareStringOrdinal(x.data(), int(x.size()), y.data(), int(y.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& e : entries) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    if (entries.empty())
        block += L'\0';
    return block;
}

std::string lastError(const char* call)
{
    return std::string(call) + " failed (Windows error " + std::to_string(::GetLastError()) + ")";
}

ProcessResult failed(int code, std::string why)
{
    ProcessResult r;
    r.code = code;
    r.err = "runProcess: " + why + "\n";
    return r;
}

// Handles closed when the run ends, however it ends.
struct Handles {
    std::vector<HANDLE> list;
    HANDLE add(HANDLE h)
    {
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            list.push_back(h);
        return h;
    }
    void close(HANDLE h)
    {
        if (const auto at = std::find(list.begin(), list.end(), h); at != list.end()) {
            ::CloseHandle(h);
            list.erase(at);
        }
    }
    ~Handles()
    {
        for (HANDLE h : list)
            ::CloseHandle(h);
    }
};

constexpr int CutShort = 128 + 9; // as a program killed on POSIX

bool haveConsole()
{
    DWORD one = 0;
    return ::GetConsoleProcessList(&one, 1) > 0;
}

// Ctrl+C sent to a console reaches every process attached to it, this one too
// while it is attached to send it: those it is owed are let pass.
std::atomic<int> gOwnCtrlC{0};
BOOL WINAPI swallowOwnCtrlC(DWORD event)
{
    if (event != CTRL_C_EVENT)
        return FALSE;
    for (int n = gOwnCtrlC.load(); n > 0;)
        if (gOwnCtrlC.compare_exchange_weak(n, n - 1))
            return TRUE;
    return FALSE;
}

// Ctrl+C to a program that has a console of its own: attach to it for the
// moment of sending. Only when this process shows no console of its own (Wine
// still gives it a hidden one, which must be let go to attach to another).
bool sendCtrlCThroughItsConsole(DWORD pid, std::string& why)
{
    static const bool installed = ::SetConsoleCtrlHandler(swallowOwnCtrlC, TRUE) != 0;
    ::FreeConsole();
    if (!installed || !::AttachConsole(pid)) {
        why = lastError("AttachConsole");
        return false;
    }
    gOwnCtrlC.fetch_add(1);
    const bool sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    if (!sent) {
        why = lastError("GenerateConsoleCtrlEvent");
        gOwnCtrlC.fetch_sub(1);
    }
    ::FreeConsole();
    return sent;
}

} // namespace

void execOrExit(const std::vector<std::string>&)
{
    ::ExitProcess(127); // no fork on Windows, so no forked child to become a program
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd, const RunOptions& options)
{
    if (options.inChild)
        return failed(-1, "a step in the child before the program starts needs fork, which Windows has not; "
                          "give the environment as RunOptions::environment");
    if (argv.empty())
        return failed(-1, "no program to run");
    const auto line = platform::win32::commandLine(argv);
    const auto program = platform::win32::toWide(argv[0]);
    if (!line || !program)
        return failed(-1, "an argument is not UTF-8");
    const auto folder = platform::win32::toWide(cwd);
    if (!folder)
        return failed(-1, "the folder is not UTF-8");
    const auto environment = environmentBlock(options.environment);
    if (!environment)
        return failed(-1, "an environment change is not a name and a value in UTF-8");

    Handles handles;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!::CreatePipe(&outRead, &outWrite, &inherited, 1 << 16))
        return failed(-1, lastError("CreatePipe"));
    handles.add(outRead);
    handles.add(outWrite);
    if (!::CreatePipe(&errRead, &errWrite, &inherited, 1 << 16))
        return failed(-1, lastError("CreatePipe"));
    handles.add(errRead);
    handles.add(errWrite);
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    // The program reads no terminal: its input is the null device.
    HANDLE input = handles.add(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                             OPEN_EXISTING, 0, nullptr));
    if (input == INVALID_HANDLE_VALUE)
        return failed(-1, lastError("CreateFileW(NUL)"));

    // Only these three handles go to the program, so a run on another thread
    // never holds this run's pipes open.
    HANDLE passed[3] = {input, outWrite, errWrite};
    SIZE_T attributeSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeStore(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize))
        return failed(-1, lastError("InitializeProcThreadAttributeList"));
    const bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed,
                                                    sizeof passed, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = outWrite;
    startup.StartupInfo.hStdError = errWrite;
    startup.lpAttributeList = listed ? attributes : nullptr;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    // A program to be interrupted: in a console, it gets a process group of its
    // own there, the only way to send an event to it alone (which makes it
    // ignore Ctrl+C: it is sent Ctrl+Break, which the console seam takes the same
    // way). Without a console (a CI runner, Wine), it gets a console of its own,
    // hidden, to send a real Ctrl+C through. Its pipes stay its output either way.
    const bool ownConsole = options.interruptWhen && !haveConsole();
    if (ownConsole) {
        flags |= CREATE_NEW_CONSOLE;
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
    } else if (options.interruptWhen) {
        flags |= CREATE_NEW_PROCESS_GROUP;
    }
    PROCESS_INFORMATION info{};
    std::wstring mutableLine = *line;
    std::wstring mutableEnvironment = *environment;
    const BOOL started = ::CreateProcessW(program->c_str(), mutableLine.data(), nullptr, nullptr, TRUE, flags,
                                          mutableEnvironment.data(), folder->c_str(), &startup.StartupInfo, &info);
    const DWORD startError = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!started) {
        ::SetLastError(startError);
        return failed(127, lastError("CreateProcessW"));
    }
    HANDLE process = handles.add(info.hProcess);
    handles.add(info.hThread);
    HANDLE job = handles.add(::CreateJobObjectW(nullptr, nullptr));
    const bool inJob = job != nullptr && ::AssignProcessToJobObject(job, process);
    ::ResumeThread(info.hThread);
    handles.close(info.hThread);
    // The program holds its own ends now; ours would keep the pipes from ever closing.
    handles.close(outWrite);
    handles.close(errWrite);
    handles.close(input);

    ProcessResult r;
    bool interrupted = !options.interruptWhen;
    HANDLE pipes[2] = {outRead, errRead};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        bool got = false;
        for (int i = 0; i < 2; ++i) {
            if (pipes[i] == nullptr)
                continue;
            DWORD waiting = 0;
            if (!::PeekNamedPipe(pipes[i], nullptr, 0, nullptr, &waiting, nullptr)) {
                handles.close(pipes[i]); // every writer gone and nothing left in it
                pipes[i] = nullptr;
                --open;
                continue;
            }
            while (waiting > 0) {
                char buf[4096];
                DWORD n = 0;
                if (!::ReadFile(pipes[i], buf, std::min<DWORD>(waiting, sizeof buf), &n, nullptr) || n == 0)
                    break;
                (i == 0 ? r.out : r.err).append(buf, n);
                waiting -= n;
                got = true;
            }
        }
        if (!interrupted && options.interruptWhen(r.err)) {
            interrupted = true;
            std::string why;
            const bool sent = ownConsole ? sendCtrlCThroughItsConsole(info.dwProcessId, why)
                                         : ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, info.dwProcessId) != 0;
            if (!sent) {
                r.notInterrupted = (why.empty() ? lastError("GenerateConsoleCtrlEvent") : why) +
                                   ": Ctrl+C could not be sent to the program";
                break; // the test has nothing to look at but the reason: no need to wait for the program
            }
        }
        if (!got && open > 0 && ::WaitForSingleObject(process, 10) != WAIT_TIMEOUT)
            ::Sleep(10); // ended, but a child of its own still holds a pipe
    }
    if (open > 0) {
        if (!inJob || !::TerminateJobObject(job, CutShort))
            ::TerminateProcess(process, CutShort);
    }
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    r.code = ::GetExitCodeProcess(process, &code) ? int(code) : -1;
    return r;
}

} // namespace testsupport
