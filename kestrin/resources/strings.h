#pragma once
// The string table: every fixed text of the program that has a number of its
// own. Texts are ASCII; ids keep their numbers so that settings value names,
// captions and tips are looked up exactly as the rest of the program expects.
#include <string_view>

namespace kestrin::res {

enum StringId : int {
    StrAppName = 1,             // "Kestrin"
    StrTipOpen = 2,
    StrTipRefresh = 3,
    StrColFileName = 4,
    StrColByteOrder = 5,
    StrColExt = 6,
    StrColRegion = 7,
    StrColSize = 8,
    StrRegionUsa = 9,
    StrRegionNtsc = 10,
    StrRegionGermany = 11,
    StrRegionJapan = 12,
    StrRegionEurope = 13,
    StrRegionAustralia = 14,
    StrOrderBigEndian = 15,
    StrOrderLittleEndian = 16,
    StrOrderByteswapped = 17,
    StrTipProperties = 18,
    StrTipByteswapped = 19,
    StrTipBigEndian = 20,
    StrTipLittleEndian = 21,
    StrRegistryKey = 22,
    StrValueExtByteswapped = 23,
    StrValueExtBigEndian = 24,
    StrValueExtLittleEndian = 25,
    StrValueExtBackup = 26,
    StrValueRomsDir = 27,
    StrValueCreateBackups = 28,
    StrValueRenameExts = 29,
    StrRegionBeta = 30,
    StrRegionFrance = 31,
    StrRegionItaly = 32,
    StrRegionSpain = 33,
    StrRegionPal = 34,
    StrRegionZero = 35,
    StrValueViewBackups = 36,
    StrValueViewSubdirectories = 37,
    StrOrderWordswapped = 38,
    StrValueExtWordswapped = 40,
    StrTipZip = 41,
    StrTipUnzip = 42,
    StrColZipFileName = 43,
    StrColGame = 44,
    StrColStatus = 45,
    StrColSaveType = 46,
};

// The text of a string table entry; empty for a number that has none.
std::string_view loadString(int id);

} // namespace kestrin::res
