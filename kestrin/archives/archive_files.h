#pragma once
// Names of zip and unzip (parts of paths and of entry names) and the few file
// checks they need beyond the engine's file helpers.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::archive_files {

// Text after the last '/' of a file path.
std::string_view fileNameOf(std::string_view path);
// Entry names may use either separator; the part after the last '/' or '\'.
std::string_view entryFileNameOf(std::string_view entryName);
// An entry file-name part that must never become a file: empty, "." or "..".
bool isUnsafeFileName(std::string_view name);
// An entry that may be an image: whole MiB, at least one, below 4 GiB (the
// listed size is 32 bits, so a larger entry could never be found again).
bool isImageSize(std::uint64_t size);
// <folder>/<base>.zip where the extension is the text after the last dot of the
// file-name part ("Mario.Kart.v64" -> "Mario.Kart.zip", "Game" -> "Game.zip").
std::string archivePathFor(std::string_view romPath);

// Joins folder and name with one '/'.
std::string joinPath(std::string_view folder, std::string_view name);

// fsync of a finished file by path (the library that wrote it does not).
bool syncFile(const std::string& path);

// A message refusing to replace another file, its reason on a second line.
std::string refusedToReplace(std::string_view message, std::string_view fileName);

// True when both paths are regular files of equal size and content.
bool sameFileContent(const std::string& a, const std::string& b);

} // namespace kestrin::archive_files
