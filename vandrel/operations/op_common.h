#pragma once
// Helpers shared by the operation source files (not part of the seam).
#include "vandrel/link/cart_link.h"
#include "vandrel/operations/operations.h"

namespace vandrel::detail {

// Routes the link's own log lines to the window for this operation.
inline void attachLog(Programmer& p)
{
    p.link.setLog([&w = p.window](std::string_view line) { w.addLogLine(line); });
}

// The log line that says why the last transfer failed.
const char* transferError(TransferResult r);

inline void logTransferError(Programmer& p)
{
    p.window.addLogLine(transferError(p.link.lastResult()));
}

inline void logTime(Programmer& p)
{
    p.window.addLogLine("Time: " + p.clock.timeOfDay());
}

// NormaliseRomByteOrder for part of an image: the order comes from head, the
// image's first four bytes (copied before the groups are rewritten).
void normaliseGroups(std::uint8_t* image, std::size_t length, const std::uint8_t* head);

class ImageReader;
// The start that Write and Verify share: ask for the file, log it, open the link,
// log the time, check the image. Nothing when all is ready; otherwise how the
// operation ends and whether its log closes with an empty line.
struct EarlyEnd {
    Outcome outcome;
    bool emptyLine;
};
std::optional<EarlyEnd> openImageFile(Programmer& p, ImageReader& image, bool rom);
// Reads size bytes back from the cart's memory and compares them with image;
// logs "Verify is done." or where it differs.
Outcome compareWithCart(Programmer& p, ImageReader& image, const StorageInfo& info, std::int64_t size);

} // namespace vandrel::detail
