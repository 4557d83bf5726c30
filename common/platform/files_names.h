#pragma once
// The temporary-name pattern both twins of the file module make and recognise:
// ".kestrin-tmp.<name>.XXXXXX".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::files {

inline constexpr std::string_view TemporaryPrefix = ".kestrin-tmp.";
inline constexpr std::size_t TemporarySuffix = 6; // the XXXXXX of mkostemp

// Fresh letters for the pattern's last TemporarySuffix characters, from a
// seed the caller keeps between tries (mkostemp's letters, where there is none).
inline void fillTemporarySuffix(std::string& pattern, std::uint64_t& seed)
{
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (std::size_t i = pattern.size() - TemporarySuffix; i < pattern.size(); ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        pattern[i] = Letters[(seed >> 33) % (sizeof Letters - 1)];
    }
}

// The version of a numbered backup of `base` ("7" of "<base>.~7~", as
// `cp --backup=numbered` writes it); empty for any other name.
std::string_view backupVersion(std::string_view entry, std::string_view base);
// Decimal digits plus one, however many there are.
std::string nextVersion(std::string digits);

} // namespace platform::files
