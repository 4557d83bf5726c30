#pragma once
// Entry names of a ZIP archive exactly as its central directory stores them.
// The ZIP library hands names out as C strings and turns a NUL inside a name
// into a blank, so a name like "a.z64\0hidden" reads as "a.z64 hidden" and a
// rewrite would store it so: another name than the archive holds. Before an
// archive is rewritten, its stored names are read here, bytes and lengths
// untouched, to refuse such names whole.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::zip_raw_names {

// Every central directory entry's name from the archive open at `fd` (read
// with pread, the file offset is not moved); nothing when the directory
// cannot be found or read whole (the caller then refuses to rewrite).
std::optional<std::vector<std::string>> read(int fd, std::uint64_t fileSize);

// True when every byte of the name is printable or beyond ASCII: no control
// character, no NUL anywhere within its stored length, no DEL.
bool isPlainName(const std::string& name);

} // namespace kestrin::zip_raw_names
