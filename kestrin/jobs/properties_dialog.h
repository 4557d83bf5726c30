#pragma once
// The "Rom Properties" dialog: the file facts and header fields of the marked
// row, as a snapshot taken when it opens.
#include <map>
#include <string>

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
} // namespace properties_ids

// The text of every value field, by control id, as bytes (the name and the
// character fields are shown through headerText()).
std::map<int, std::string> formatRomProperties(const RomEntry& entry);

// Header text is Shift-JIS; bytes that are not fall back to Latin-1.
QString headerText(const std::string& bytes);

// Fills a built properties dialog from the marked row; on failure closes it and
// says why. Returns whether the dialog stays.
bool fillRomProperties(QDialog& dialog, JobHost& host);

} // namespace kestrin
