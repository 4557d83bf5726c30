#pragma once
// Why a readable archive gave no image: the listing passes over what it cannot
// use in silence (as the window's list does), but a user who named the archive
// wants to know which reason applies.
#include <string>

namespace kestrin {

// For a ZIP or 7z file that gave no row: "not a ZIP archive, or damaged or cut
// short", "its images are encrypted (no password is ever asked for)", "its
// data is damaged", "no entry has an image's size (a whole number of MiB)" or
// "no entry starts like an N64 image". Empty for a file that is no archive.
std::string whyNoImageInArchive(const std::string& path);

} // namespace kestrin
