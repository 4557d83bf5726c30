/*
 * Verify checks the cart against an image file. openImageFile asks for a file, opens the link and
 * has the image check the file, and it returns an EarlyEnd when any of these steps stops the
 * operation. compareWithCart reads the cart block by block from address 0 and compares each block
 * with the image's block at the same offset. It counts the blocks that differ and keeps the
 * address of the first differing byte. Verify chooses the size to compare and goes through finish
 * on every path.
 */
#include "vandrel/operations/image_reader.h"
#include "vandrel/operations/op_common.h"

#include <algorithm>
#include <cstring>

namespace vandrel {

using namespace detail;

Outcome detail::compareWithCart(Programmer& p, ImageReader& image, const StorageInfo& info, std::int64_t size)
{
    ProgrammerWindow& w = p.window;
    CartLink& link = p.link;
    w.setProgress(0);
    w.setBarColor(0x008000);
    w.addLogLine("Verifying...");
    if (!link.SetCartAddress(0)) {
        logTransferError(p);
        return Outcome::Failed;
    }
    std::int64_t n = 0;
    std::int64_t firstDifference = -1;
    long differingBlocks = 0;
    // n grows by BlockSize, so a size that is a multiple of BlockSize ends the loop with n equal
    // to size; only a cancel leaves n short.
    while (n < size && !p.CancelRequested) {
        w.setProgress(ProgressPercent(n, size));
        w.setStatusText(std::to_string(n) + " bytes");
        w.setTransferred(n, size);
        w.handlePendingEvents();
        const std::uint8_t* expected = image.block(static_cast<std::size_t>(n));
        if (!expected) {
            w.addLogLine("Error: file can not be read");
            w.setStatusText("");
            return Outcome::Failed;
        }
        if (!link.ReadCartBlock(info.readOpcode, link.DataBlock.data())) {
            logTransferError(p);
            w.setStatusText("");
            return Outcome::Failed;
        }
        const std::uint8_t* got = link.DataBlock.data();
        if (std::memcmp(got, expected, BlockSize) != 0) {
            // The post-increment means only the first differing block computes an address.
            // Example: a block at n = 4096 whose bytes first differ at index 5 gives 4101.
            if (differingBlocks++ == 0)
                firstDifference = n + (std::mismatch(got, got + BlockSize, expected).first - got);
        }
        n += BlockSize;
        w.stepAnimation();
    }
    w.setStatusText("");
    w.setProgress(100);
    const bool cancelled = n < size;
    if (differingBlocks > 0) {
        // Cancelled: the count covers only what was compared, and says so.
        w.addLogLine("Error: verify found " + std::to_string(differingBlocks) + " differing blocks"
                     + (cancelled ? " in the first " + std::to_string(n) + " bytes" : std::string())
                     + ", the first at address " + std::to_string(firstDifference));
        // Differences found before a cancel are logged, but the result is still Cancelled, not
        // Failed.
        if (!cancelled)
            return Outcome::Failed;
    }
    if (cancelled) {
        w.addLogLine("Verifying is cancelled.");
        return Outcome::Cancelled;
    }
    w.addLogLine("Verify is done.");
    return Outcome::Done;
}

std::optional<EarlyEnd> detail::openImageFile(Programmer& p, ImageReader& image, bool rom)
{
    ProgrammerWindow& w = p.window;
    const auto fileName = w.askOpenFile();
    if (!fileName)
        return EarlyEnd{Outcome::Cancelled, false};
    w.addLogLine("Open file: " + *fileName);
    if (!p.link.OpenCartLink())
        return EarlyEnd{Outcome::NotFound, false};
    logTime(p);
    // Refused before anything is erased or sent.
    if (const std::string refusal = image.open(*fileName, rom); !refusal.empty()) {
        w.addLogLine(refusal);
        return EarlyEnd{Outcome::Failed, true};
    }
    return std::nullopt;
}

Outcome Verify(Programmer& p)
{
    ProgrammerWindow& w = p.window;
    w.setBusyControls();
    p.CancelRequested = false;
    attachLog(p);
    // Every exit from Verify passes through here, so the controls always return to idle.
    auto finish = [&](bool emptyLine, Outcome outcome) {
        if (emptyLine)
            w.addLogLine("");
        w.setIdleControls();
        return outcome;
    };

    const StorageInfo& info = storageInfo(w.storageType());
    // This compares addresses, not values: both calls return entries of the same static table.
    const bool rom = &info == &storageInfo(ROM);
    ImageReader image;
    if (const auto end = openImageFile(p, image, rom))
        return finish(end->emptyLine, end->outcome);
    // The range Write sends: a ROM's whole blocks, or the memory's fixed size.
    const std::int64_t size = rom ? static_cast<std::int64_t>((image.length() + BlockSize - 1) / BlockSize * BlockSize)
                                  : info.size;
    // For a ROM, size is the image length rounded up to whole blocks, so the last partial block is
    // compared in full.
    const Outcome outcome = compareWithCart(p, image, info, size);
    logTime(p);
    return finish(true, outcome);
}

} // namespace vandrel
