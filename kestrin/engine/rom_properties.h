#pragma once
// The Properties fields of one image as (label, text) pairs, in the order the
// dialog shows them. The dialog and the command line both print this list, so a
// new field added here shows up in both.
#include <string>
#include <vector>

#include "kestrin/engine/integrity.h"
#include "kestrin/engine/rom.h"

namespace kestrin {

struct RomField {
    std::string label; // as the dialog's label, without the colon: "Rom Name"
    std::string text;  // bytes; header names are Shift-JIS or Latin-1
};

std::vector<RomField> romProperties(const RomEntry& entry);

// The Integrity group's fields, labelled as in the dialog's group ("Boot Chip",
// "CRC1", "CRC2", "CRC-32", "MD5", "SHA-1"). An unknown chip gives "Not Checked",
// never a verdict; a check that did not finish gives no fields.
std::vector<RomField> integrityFields(const RomIntegrity& integrity);

} // namespace kestrin
