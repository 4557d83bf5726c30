// Our own 7z writer, on entries described by any bytes (kinds, names, modes,
// data, piece sizes, threads, levels). Property: what it writes always reads
// back, through the header reader by hand and through libarchive, as exactly
// those entries: names (a byte that is no UTF-8 as U+EF00 + byte), kinds,
// modes, sizes, CRCs and data, cut into the pieces it packed.
#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "fuzz/fuzz_support.h"
#include "kestrin/archives/lzma2_pieces.h"
#include "kestrin/archives/sevenzip_archive.h"
#include "kestrin/archives/sevenzip_header.h"
#include "kestrin/archives/sevenzip_writer.h"

using namespace kestrin::sevenzip;

namespace {

// Reads the fuzz input front to back; once it is used up every byte read is 0, so a cut input
// still yields whole entries whose remaining fields are zero.
struct Input {
    const std::uint8_t* at;
    const std::uint8_t* end;
    bool empty() const { return at >= end; }
    std::uint8_t byte() { return at < end ? *at++ : 0; }
};

// One entry to write, together with the exact bytes it should read back as: a file's contents, a
// link's target, or nothing for a folder.
struct Planned {
    NewEntry entry;
    std::vector<std::uint8_t> data;
};

// The name as the reader gives it back: UTF-8 kept, any other byte as the
// UTF-8 of U+EF00 + byte, folders ending in '/'.
std::string listedName(const std::string& name, bool folder)
{
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = s[i];
        // Sequence length from the lead byte: below 0x80 is one byte, 110xxxxx two, 1110xxxx three
        // and 11110xxx four; anything else (a stray continuation byte, or 0xF8 and up) is 0, which
        // is never valid.
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        std::uint32_t cp = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        bool valid = length != 0 && i + length <= name.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The smallest code point each length may carry, so overlong forms fail: 0xC0 0x80 decodes
        // to 0, which is below least[2] = 0x80, so both bytes are escaped one by one.
        static constexpr std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && cp >= least[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (valid) {
            out.append(name, i, length);
            i += length;
        } else {
            // Only the bad byte is escaped, and scanning resumes at the next byte; 0xFF gives
            // U+EFFF, written as 0xEE 0xBF 0xBF.
            const std::uint32_t u = 0xEF00 + c;
            out += char(0xE0 | (u >> 12));
            out += char(0x80 | ((u >> 6) & 0x3F));
            out += char(0x80 | (u & 0x3F));
            ++i;
        }
    }
    return folder ? out + "/" : out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, data + size};
    const std::uint8_t setup = in.byte();
    // One setup byte picks every writer setting: 0x2B gives piece 4096 << 3 = 32768, threads 1 +
    // 10 % 3 = 2 and level 2.
    const std::size_t piece = std::size_t(4096) << (setup & 3);
    const unsigned threads = 1 + (setup >> 2) % 3;
    const int level = (setup >> 4) % 10;
    std::vector<Planned> planned;
    // At most 64 entries, so one input stays cheap however long it is.
    while (!in.empty() && planned.size() < 64) {
        Planned p;
        const std::uint8_t kind = in.byte();
        p.entry.kind = kind % 3 == 0 ? NewEntry::Kind::File : kind % 3 == 1 ? NewEntry::Kind::Directory
                                                                            : NewEntry::Kind::Link;
        const std::size_t nameLength = 1 + in.byte() % 24;
        for (std::size_t i = 0; i < nameLength; ++i) {
            const std::uint8_t c = in.byte();
            // No separators or NULs: one name, one entry.
            p.entry.name += char(c == 0 || c == '/' || c == '\\' ? 'n' : c);
        }
        // The mode comes from two bytes, kept to the low twelve bits (permissions, setuid, setgid,
        // sticky); the check below expects exactly this value back.
        p.entry.mode = (std::uint32_t(in.byte()) << 8 | in.byte()) & 07777;
        const std::size_t length = std::size_t(in.byte()) << 8 | in.byte();
        if (p.entry.kind == NewEntry::Kind::Link) {
            // A link's target is 1 to 40 letters counting up from 'a', never taken from the input.
            for (std::size_t i = 0; i < length % 40 + 1; ++i) p.data.push_back(std::uint8_t('a' + i % 26));
        } else if (p.entry.kind == NewEntry::Kind::File) {
            if (kind & 0x80) {
                // Generated: long enough to cross pieces.
                for (std::size_t i = 0; i < length * 4; ++i) p.data.push_back(std::uint8_t(i * 7 + (i >> 9)));
            } else {
                // Taken from the input: fewer than 512 bytes, and fewer still if the input ends
                // first.
                for (std::size_t i = 0; i < length % 512 && !in.empty(); ++i) p.data.push_back(in.byte());
            }
        }
        p.entry.size = p.data.size();
        planned.push_back(std::move(p));
    }

    const std::string path = fuzzsupport::scratchDir() + "/w.7z";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    {
        // Scoped so the writer is gone before the file is read back.
        ContainerWriter writer(fd, level, threads, piece);
        for (const Planned& p : planned) {
            FUZZ_CHECK(writer.begin(p.entry));
            // In two writes, so a write may end anywhere.
            const std::size_t half = p.data.size() / 2;
            FUZZ_CHECK(writer.write(p.data.data(), half));
            FUZZ_CHECK(writer.write(p.data.data() + half, p.data.size() - half));
        }
        FUZZ_CHECK(writer.close());
    }

    if (!planned.empty()) {
        const auto layout = readLayout(fd);
        // Every entry, folders and links included, has its own FileData, in the order written.
        FUZZ_CHECK(layout && layout->files.size() == planned.size());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < planned.size(); ++i) {
            const FileData& file = layout->files[i];
            const auto& bytes = planned[i].data;
            FUZZ_CHECK(file.hasData == !bytes.empty());
            if (bytes.empty()) continue;
            // All data lies in one folder, with files back to back: sizes 3 then 5 give offsets 0
            // and 3.
            FUZZ_CHECK(file.size == bytes.size() && file.offset == total && file.folder == 0);
            FUZZ_CHECK(file.crc == std::uint32_t(::crc32(0, bytes.data(), uInt(bytes.size()))));
            total += bytes.size();
        }
        // A folder exists only when some entry has data.
        FUZZ_CHECK(layout->folders.size() == (total ? 1u : 0u));
        if (total) {
            const FolderData& folder = layout->folders[0];
            FUZZ_CHECK(folder.unpackSize == total && folder.lzma2Dictionary);
            const auto pieces = planLzma2Pieces(fd, folder.packOffset, folder.packSize, total, 1u << 20);
            // The piece count is total / piece rounded up: 10000 bytes in 4096-byte pieces make 3.
            FUZZ_CHECK(pieces && pieces->size() == (total + piece - 1) / piece);
        }
    }
    ::close(fd);

    Reader reader;
    FUZZ_CHECK(reader.open(path, true));
    EntryInfo info;
    std::vector<std::uint8_t> back;
    for (const Planned& p : planned) {
        // Entries come back in the order they were written.
        FUZZ_CHECK(reader.next(info) == Reader::Next::Entry);
        const bool folder = p.entry.kind == NewEntry::Kind::Directory;
        FUZZ_CHECK(info.name == listedName(p.entry.name, folder));
        FUZZ_CHECK(info.regular == (p.entry.kind == NewEntry::Kind::File));
        FUZZ_CHECK(info.mode == p.entry.mode);
        if (p.entry.kind != NewEntry::Kind::File) continue;
        // One byte larger than the data, so a read that returned more than the entry holds would
        // show.
        back.assign(p.data.size() + 1, 0);
        FUZZ_CHECK(info.size == p.data.size());
        FUZZ_CHECK(reader.read(back.data(), back.size()) == std::int64_t(p.data.size()));
        FUZZ_CHECK(std::equal(p.data.begin(), p.data.end(), back.begin()));
        FUZZ_CHECK(reader.readsToVerifiedEnd());
    }
    // Nothing follows the written entries.
    FUZZ_CHECK(reader.next(info) == Reader::Next::End);
    return 0;
}
