#pragma once
// A hash record whose every byte comes from one number, so records of
// different numbers differ in every field.
#include <cstdint>

#include "kestrin/cache/cache.h"

namespace cachetest {

inline kestrin::cache::HashRecord recordOf(std::uint32_t n)
{
    kestrin::cache::HashRecord r;
    r.crc32 = n;
    r.md5.fill(std::uint8_t(n));
    r.sha1.fill(std::uint8_t(n + 1));
    return r;
}

} // namespace cachetest
