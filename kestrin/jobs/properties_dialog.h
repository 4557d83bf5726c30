#pragma once
// The "Rom Properties" dialog: the file facts and header fields of the marked
// row, as a snapshot taken when it opens.
#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "common/catalog/catalog.h"
#include "kestrin/engine/integrity.h"
#include "kestrin/engine/rom.h"

class QDialog;
class QString;
class QWidget;

namespace kestrin {

class JobHost;

namespace properties_ids {
inline constexpr int Dialog = 110;
inline constexpr int Ok = 1;
inline constexpr int FileName = 1015;
inline constexpr int FileSize = 1016;
inline constexpr int RomName = 1017;
inline constexpr int RomId = 1018;
inline constexpr int Release = 1019;
inline constexpr int Region = 1020;
inline constexpr int Manufacturer = 1021;
inline constexpr int ClockRate = 1022;
inline constexpr int ProgramCounter = 1023;
inline constexpr int Crc1 = 1024;
inline constexpr int Crc2 = 1025;
// The Integrity group, filled by a worker once the image has been read.
inline constexpr int BootChipName = 1040;
inline constexpr int Crc1Check = 1041;
inline constexpr int Crc2Check = 1042;
inline constexpr int Crc32 = 1043;
inline constexpr int Md5 = 1044;
inline constexpr int Sha1 = 1045;
// The Catalog group: the header's candidate at once, the hash's match once read.
inline constexpr int Game = 1050;
inline constexpr int DumpStatus = 1051;
inline constexpr int SaveType = 1052;
inline constexpr int Players = 1053;
inline constexpr int Accessories = 1054;
inline constexpr int CatalogName = 1055;
} // namespace properties_ids

// What the Integrity group shows while the image is read.
inline constexpr const char* IntegrityPending = "Checking...";

// The text of every value field, by control id, as bytes (the name and the
// character fields are shown through headerText()).
std::map<int, std::string> formatRomProperties(const RomEntry& entry);

// The Integrity group's texts by control id. When the image could not be read,
// `failure` (the loader's own words) stands in the first field, the rest blank.
std::map<int, std::string> formatRomIntegrity(const RomIntegrity& integrity, const std::string& failure);

// The Catalog group's texts by control id (blank where the catalog says nothing).
std::map<int, std::string> formatRomCatalog(const catalog::Match& match);

// Header text is Shift-JIS; bytes that are not fall back to Latin-1.
QString headerText(const std::string& bytes);

// What a dialog's worker runs on the image: checkRomIntegrity unless a test
// sets another (to hold the worker where it wants it). Empty restores it.
using IntegrityCheck =
    std::function<RomIntegrity(const RomEntry& entry, EngineContext& context, const std::atomic<int>* stop)>;
void setIntegrityCheck(IntegrityCheck check);

// Fills a built properties dialog from the marked row; on failure closes it and
// says why. Returns whether the dialog stays; `shown` receives the row.
bool fillRomProperties(QDialog& dialog, JobHost& host, RomEntry* shown = nullptr);

} // namespace kestrin
