// The fixture pieces that run programs, children and limits: the POSIX twin
// (fixtures_win32.cpp is the other).
#include "tests/archives/fixtures.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace archtest {

int run(const std::string& command)
{
    // The subshell lets compound commands be silenced as a whole. A shell killed by a signal
    // yields -1 rather than an exit code.
    int status = std::system(("( " + command + " ) >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTool(const std::string& name) { return run("command -v " + name) == 0; }

std::string capture(const std::string& command)
{
    std::string out;
    // Only standard output is collected; stderr is discarded, and a popen failure gives an empty
    // string.
    if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

namespace {

// A python string literal for any bytes-as-text path or name.
std::string pyString(const std::string& text)
{
    // Escapes only backslash and double quote, which is enough for a double-quoted Python literal
    // of the paths and names used here.
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '\\' || ch == '"') out += '\\';
        out += ch;
    }
    return out + "\"";
}

} // namespace

bool pythonZip(const std::string& archive, const std::vector<PyEntry>& entries, bool zip64)
{
    // The system interpreter starts fastest; version managers put slow shims first.
    static const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (!haveTool(python)) return false;
    // Inline data goes through files so the script stays plain.
    fs::path folder = fs::path(archive).parent_path();
    std::ostringstream script;
    script << "import zipfile\n"
           << "z = zipfile.ZipFile(" << pyString(archive) << ", 'w')\n";
    int n = 0;
    for (const auto& e : entries) {
        std::string source = e.source;
        // Each inline data entry goes to a numbered hidden file beside the archive; folder entries
        // need none. n counts them so all can be removed afterwards.
        if (source.empty() && !(e.name.size() && e.name.back() == '/')) {
            source = (folder / (".pydata" + std::to_string(n++))).string();
            writeFile(source, e.data);
        }
        const char* method = e.stored ? "zipfile.ZIP_STORED" : "zipfile.ZIP_DEFLATED";
        // The fixed timestamp matches the Time and Date that layOutZip writes, so both writers
        // produce the same headers.
        script << "i = zipfile.ZipInfo(" << pyString(e.name) << ", (2020, 1, 2, 3, 4, 6))\n"
               << "i.compress_type = " << method << "\n"
               << "i.external_attr = 0o10" << std::oct << e.mode << std::dec << " << 16\n";
        if (e.name.size() && e.name.back() == '/')
            script << "z.writestr(i, b'')\n";
        else
            script << "with z.open(i, 'w', force_zip64=" << (zip64 ? "True" : "False") << ") as o:\n"
                   << "    o.write(open(" << pyString(source) << ", 'rb').read())\n";
    }
    script << "z.close()\n";
    std::string scriptPath = (folder / ".make.py").string();
    std::ofstream(scriptPath) << script.str();
    // The script and data files are deleted whether or not python succeeded.
    bool ok = run(python + " " + scriptPath) == 0;
    fs::remove(scriptPath);
    for (int i = 0; i < n; ++i) fs::remove(folder / (".pydata" + std::to_string(i)));
    return ok;
}

bool inChild(const std::function<bool()>& work, bool unprivileged)
{
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The group is dropped before the user, because a process that is no longer root cannot
        // change its group. A failed drop exits with 2, which counts as failure.
        if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    // A wait cut short by a signal is retried, so the child's status is always collected.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool capAddressSpace(std::uint64_t extra)
{
    long pages = 0;
    // The first field of statm is the total program size in pages.
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t cap = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + rlim_t(extra);
    // The soft and hard limits are both set; a process without privilege cannot raise the hard
    // limit again, so the cap lasts for the rest of the process.
    const struct rlimit limit = {cap, cap};
    // An unreadable statm leaves pages at 0 and reports failure instead of setting a cap of just
    // `extra`.
    return pages != 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
}

std::optional<std::string> whyNoAddressSpaceCap() { return std::nullopt; }
std::optional<std::string> whyNoFileSizeLimit() { return std::nullopt; }
bool shellToolsHere() { return true; }
std::optional<std::string> whyNoPermissionBits() { return std::nullopt; }
// The child drops root first (inChild), so the mode binds it.
std::optional<std::string> whyReadOnlyDoesNotBind(const std::string&) { return std::nullopt; }

FileSizeLimit::FileSizeLimit(std::uint64_t bytes)
{
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    oldSoft_ = old.rlim_cur;
    oldHard_ = old.rlim_max;
    struct rlimit limit = old;
    // Only the soft limit changes; the hard limit stays, so the destructor can restore the old
    // soft value.
    limit.rlim_cur = rlim_t(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    struct rlimit old;
    old.rlim_cur = rlim_t(oldSoft_);
    old.rlim_max = rlim_t(oldHard_);
    ::setrlimit(RLIMIT_FSIZE, &old);
}

void setMtime(const std::string& path, std::int64_t seconds)
{
    // The access and modification times are both set to the given second.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void useCacheFolder(const fs::path& folder) { ::setenv("XDG_CACHE_HOME", folder.c_str(), 1); }

bool setReadOnly(const std::string& path, bool readOnly) { return ::chmod(path.c_str(), readOnly ? 0444 : 0666) == 0; }

bool openToEveryone(const fs::path& folder) { return ::chmod(folder.c_str(), 0777) == 0; }

} // namespace archtest
