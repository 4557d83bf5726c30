// The 7z header read by hand and our own unpacking of LZMA2 blocks, on any
// bytes. Properties: reading never fails hard; every file's data lies inside
// its block; a block planned into pieces unpacks to exactly its size or says
// it failed; nothing read takes more than the limits allow.
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "kestrin/archives/lzma2_pieces.h"
#include "kestrin/archives/sevenzip_header.h"

using namespace kestrin::sevenzip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = fuzzsupport::scratchDir() + "/a.7z";
    FUZZ_CHECK(fuzzsupport::writeFile(path, data, size));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    if (const auto layout = readLayout(fd)) {
        for (const FileData& file : layout->files) {
            if (!file.hasData) continue;
            FUZZ_CHECK(file.folder < layout->folders.size());
            const FolderData& folder = layout->folders[file.folder];
            FUZZ_CHECK(file.offset <= folder.unpackSize && file.size <= folder.unpackSize - file.offset);
        }
        for (const FolderData& folder : layout->folders) {
            if (!folder.lzma2Dictionary) continue;
            // Small enough to unpack here whatever the block claims.
            const auto pieces = planLzma2Pieces(fd, folder.packOffset, folder.packSize, folder.unpackSize, 1u << 20);
            if (!pieces) continue;
            std::uint64_t total = 0;
            for (const Lzma2Piece& piece : *pieces) {
                FUZZ_CHECK(piece.unpackSize > 0 && piece.unpackSize <= (1u << 20));
                FUZZ_CHECK(piece.packOffset + piece.packSize <= size);
                total += piece.unpackSize;
            }
            FUZZ_CHECK(total == folder.unpackSize);
            Lzma2Pieces block(fd, *pieces, *folder.lzma2Dictionary);
            std::vector<std::uint8_t> chunk(64 * 1024);
            std::uint64_t got = 0;
            for (;;) {
                const std::int64_t n = block.read(chunk.data(), chunk.size());
                if (n <= 0) {
                    FUZZ_CHECK(n < 0 || got == total);
                    break;
                }
                got += std::uint64_t(n);
                FUZZ_CHECK(got <= total);
            }
        }
    }
    ::close(fd);
    return 0;
}
