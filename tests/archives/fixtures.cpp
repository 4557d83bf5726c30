#include "tests/archives/fixtures.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kestrin/archives/archives.h"

namespace archtest {

Scratch::Scratch()
{
    std::string pattern = (fs::temp_directory_path() / "kestrin-archives-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Scratch::~Scratch()
{
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::vector<std::string> Scratch::names() const
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes makeImage(std::uint32_t size, romgen::Order order, std::uint32_t seed)
{
    romgen::RomSpec shape;
    shape.size = size;
    shape.order = order;
    shape.seed = seed;
    return romgen::makeRom(shape);
}

int run(const std::string& command)
{
    int status = std::system(("( " + command + " ) >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTool(const std::string& name) { return run("command -v " + name) == 0; }

std::string capture(const std::string& command)
{
    std::string out;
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
        if (source.empty() && !(e.name.size() && e.name.back() == '/')) {
            source = (folder / (".pydata" + std::to_string(n++))).string();
            writeFile(source, e.data);
        }
        const char* method = e.stored ? "zipfile.ZIP_STORED" : "zipfile.ZIP_DEFLATED";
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
    bool ok = run(python + " " + scriptPath) == 0;
    fs::remove(scriptPath);
    for (int i = 0; i < n; ++i) fs::remove(folder / (".pydata" + std::to_string(i)));
    return ok;
}

namespace {

std::uint32_t get32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16
        | std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t get16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

} // namespace

namespace {

// Offsets of every central header named `entryName` and of its local header.
std::vector<std::pair<std::size_t, std::size_t>> headersOf(const Bytes& zip, const std::string& entryName)
{
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        if (get32(zip, at) != 0x02014b50) continue;
        std::size_t nameLength = get16(zip, at + 28);
        if (at + 46 + nameLength > zip.size()) break;
        std::string name(zip.begin() + long(at + 46), zip.begin() + long(at + 46 + nameLength));
        if (name != entryName) continue;
        std::size_t local = get32(zip, at + 42);
        if (local + 30 > zip.size() || get32(zip, local) != 0x04034b50) return {};
        found.emplace_back(at, local);
    }
    return found;
}

} // namespace

bool patchEntry(const std::string& archive, const std::string& entryName, const ZipFields& fields, bool localOnly)
{
    Bytes zip = readFile(archive);
    const auto headers = headersOf(zip, entryName);
    for (const auto& [central, local] : headers) {
        if (fields.crc) {
            if (!localOnly) put32(zip, central + 16, *fields.crc);
            put32(zip, local + 14, *fields.crc);
        }
        if (fields.size) {
            if (!localOnly) put32(zip, central + 24, *fields.size);
            put32(zip, local + 22, *fields.size);
        }
        if (fields.compressedSize) {
            if (!localOnly) put32(zip, central + 20, *fields.compressedSize);
            put32(zip, local + 18, *fields.compressedSize);
        }
    }
    if (!headers.empty()) writeFile(archive, zip);
    return !headers.empty();
}

std::optional<EntryFlags> entryFlags(const std::string& archive, const std::string& entryName)
{
    const Bytes zip = readFile(archive);
    const auto headers = headersOf(zip, entryName);
    if (headers.size() != 1) return std::nullopt;
    return EntryFlags{std::uint16_t(get16(zip, headers[0].second + 6)), std::uint16_t(get16(zip, headers[0].first + 8))};
}

bool inChild(const std::function<bool()>& work, bool unprivileged)
{
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes)
{
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    oldSoft_ = old.rlim_cur;
    oldHard_ = old.rlim_max;
    struct rlimit limit = old;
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

std::int64_t mtimeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? std::int64_t(st.st_mtime) : -1;
}

void setMtime(const std::string& path, std::int64_t seconds)
{
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

unsigned modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

std::vector<kestrin::RomEntry> listArchive(const std::string& archive)
{
    std::vector<kestrin::RomEntry> rows;
    std::size_t cursor = 0;
    for (int guard = 0; guard < 10000; ++guard) {
        kestrin::RomEntry entry;
        entry.path = archive;
        if (!kestrin::probeArchivedRom(entry, cursor)) break;
        rows.push_back(entry);
    }
    return rows;
}

} // namespace archtest
