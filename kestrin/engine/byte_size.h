#pragma once
// The short byte-size form of the list and the properties dialog: three
// significant digits, units bytes, KB, MB, GB on powers of 1024 ("8.00 MB").
#include <cstdint>
#include <string>

namespace kestrin {

std::string formatByteSize(std::uint64_t bytes);

} // namespace kestrin
