#pragma once
// Reading many images of one archive in a single pass. An archive whose data
// is a stream (7z; a solid block is one stream for all its files) costs a
// decompression from its start for every image found by seeking, so work on
// several images of one archive asks for all of them at once and handles
// each as the stream reaches it. No Qt: the window's jobs, the command line
// and the catalog's verification all go through this.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kestrin/engine/rom.h"

namespace kestrin {

// The data of one wanted image while the pass is at it.
class ImageStream {
public:
    virtual ~ImageStream() = default;
    // Up to `length` bytes; 0 at the image's end; -1 on damage, a read error
    // or a stop.
    virtual std::int64_t read(void* buffer, std::size_t length) = 0;
    // Once everything was read: true when the entry ends there and its own
    // CRC-32 matched.
    virtual bool verifiedEnd() = 0;
};

// What the pass found for a wanted image.
enum class ImageFound {
    Found,       // the stream is given
    Gone,        // the archive or the entry is no longer there (a vanished row: silent)
    SizeChanged, // the entry is there with another size than listed
    Unreadable,  // encrypted, or the archive cannot be read as far as the entry
};

// Called once for each wanted image (by its index in the wanted list) unless
// the pass was stopped first; `stream` is null unless found is Found, and
// valid only during the call. What the handler leaves unread is read out
// (and checked) by the pass.
using ImageHandler = std::function<void(std::size_t wanted, ImageFound found, ImageStream* stream)>;

enum class PassResult { Done, Stopped };

// Per-row hooks of a batch over the selected rows: begin before an image is
// worked on, end with its outcome. Rows of one archive handled in one pass may
// all begin before the first one ends.
struct BatchHooks {
    std::function<void(RomEntry& row)> begin;
    std::function<void(RomEntry& row, bool ok)> end;
};

// The selected rows by archive, in the order each archive first appears; a
// plain file is a group of its own. Indexes into `rows`.
std::vector<std::vector<std::size_t>> groupRowsByArchive(const std::vector<RomEntry>& rows);

} // namespace kestrin
