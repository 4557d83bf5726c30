#pragma once
// The Properties fields of one image as (label, text) pairs, in the order the
// dialog shows them. The dialog and the command line both print this list, so a
// new field added here shows up in both.
#include <string>
#include <vector>

#include "kestrin/engine/rom.h"

namespace kestrin {

struct RomField {
    std::string label; // as the dialog's label, without the colon: "Rom Name"
    std::string text;  // bytes; header names are Shift-JIS or Latin-1
};

std::vector<RomField> romProperties(const RomEntry& entry);

} // namespace kestrin
