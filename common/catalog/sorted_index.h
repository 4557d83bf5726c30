#pragma once
// A sorted vector of (key, entry): built with one sort, compact, and quick to
// throw away, where hash maps of 50,000 strings cost more than the XML parse.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace catalog::detail {

// Hashes are random, so their first eight bytes make a good sort key; a hit
// is then checked against the whole hash.
inline std::uint64_t prefixOf(const std::uint8_t* bytes)
{
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i) key = key << 8 | bytes[i];
    return key;
}

inline std::uint64_t pairKey(std::uint32_t crc1, std::uint32_t crc2) { return std::uint64_t(crc1) << 32 | crc2; }

struct SortedIndex {
    std::vector<std::pair<std::uint64_t, std::size_t>> items;
    void add(std::uint64_t key, std::size_t entry) { items.emplace_back(key, entry); }
    void finish() { std::sort(items.begin(), items.end()); } // entries of one key stay in file order
    template <typename Accept> std::optional<std::size_t> find(std::uint64_t key, Accept accept) const
    {
        auto it = std::lower_bound(items.begin(), items.end(), std::pair<std::uint64_t, std::size_t>(key, 0));
        for (; it != items.end() && it->first == key; ++it)
            if (accept(it->second)) return it->second;
        return std::nullopt;
    }
    // Calls `each` with every entry of the key, in file order.
    template <typename Each> void forEach(std::uint64_t key, Each each) const
    {
        auto it = std::lower_bound(items.begin(), items.end(), std::pair<std::uint64_t, std::size_t>(key, 0));
        for (; it != items.end() && it->first == key; ++it) each(it->second);
    }
};

} // namespace catalog::detail
