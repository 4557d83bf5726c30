/*
 * Maps string ids to fixed ASCII texts through a table kept in id order and searched by binary
 * search. A compile-time check rejects an out-of-order table, so a new entry must be inserted at
 * its id's position. Ids with no entry, such as 39, which the enum skips, return an empty view.
 */
#include "kestrin/resources/strings.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrin::res {
namespace {

// The declared size must match the number of entries: extra entries do not compile, and missing
// ones would be zero-filled with id 0 at the end, which the sort check below rejects.
constexpr std::array<std::pair<int, std::string_view>, 45> table{{
    {StrAppName, "Kestrin"},
    {StrTipOpen, "Open Rom Directory"},
    {StrTipRefresh, "Refresh Rom List"},
    {StrColFileName, "File Name"},
    {StrColByteOrder, "Byte Order"},
    {StrColExt, "Ext"},
    {StrColRegion, "Region"},
    {StrColSize, "Size"},
    {StrRegionUsa, "USA"},
    {StrRegionNtsc, "NTSC"},
    {StrRegionGermany, "Germany"},
    {StrRegionJapan, "Japan"},
    {StrRegionEurope, "Europe"},
    {StrRegionAustralia, "Australia"},
    {StrOrderBigEndian, "Big Endian (z64)"},
    {StrOrderLittleEndian, "Little Endian"},
    {StrOrderByteswapped, "Byteswapped (v64)"},
    {StrTipProperties, "Rom Properties"},
    {StrTipByteswapped, "Byteswapped (v64)"},
    {StrTipBigEndian, "Big Endian (z64)"},
    {StrTipLittleEndian, "Little Endian"},
    {StrRegistryKey, "Software\\Hollin\\Kestrin"},
    {StrValueExtByteswapped, "ExtByteswapped"},
    {StrValueExtBigEndian, "ExtBigEndian"},
    {StrValueExtLittleEndian, "ExtLittleEndian"},
    {StrValueExtBackup, "ExtBackup"},
    {StrValueRomsDir, "RomsDir"},
    {StrValueCreateBackups, "CreateBackups"},
    {StrValueRenameExts, "RenameExts"},
    {StrRegionBeta, "Beta"},
    {StrRegionFrance, "France"},
    {StrRegionItaly, "Italy"},
    {StrRegionSpain, "Spain"},
    {StrRegionPal, "PAL"},
    {StrRegionZero, "0"},
    {StrValueViewBackups, "ViewBackups"},
    {StrValueViewSubdirectories, "ViewSubdirectories"},
    {StrOrderWordswapped, "Wordswapped"},
    {StrValueExtWordswapped, "ExtWordswapped"},
    {StrTipZip, "Zip Rom"},
    {StrTipUnzip, "Unzip Rom"},
    {StrColZipFileName, "Zip File Name"},
    {StrColGame, "Game"},
    {StrColStatus, "Status"},
    {StrColSaveType, "Save Type"},
}};

// Only the ids are compared, so the build fails on any entry out of id order, keeping the binary
// search in loadString valid.
static_assert(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

} // namespace

std::string_view loadString(int id)
{
    // lower_bound finds the first entry whose id is not below the key; for 39 that is the entry
    // for 40, and for 47 it is the end.
    auto it = std::lower_bound(table.begin(), table.end(), id,
                               [](const auto& entry, int key) { return entry.first < key; });
    // An exact id match is required; 0, 39 and anything above 46 all return an empty view.
    if (it == table.end() || it->first != id) return {};
    return it->second;
}

} // namespace kestrin::res
