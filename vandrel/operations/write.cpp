#include "vandrel/operations/image_reader.h"
#include "vandrel/operations/op_common.h"

namespace vandrel {

using namespace detail;

Outcome Write(Programmer& p)
{
    ProgrammerWindow& w = p.window;
    CartLink& link = p.link;
    w.setBusyControls();
    p.CancelRequested = false;
    p.ImageSize = 0;
    attachLog(p);
    // Taken now: the option may change while the blocks go out.
    const bool verify = w.verifyAfterWrite();

    // Everything but the open dialog and a link that did not open ends here with
    // an empty line.
    auto finish = [&](bool emptyLine, Outcome outcome) {
        if (emptyLine)
            w.addLogLine("");
        w.setIdleControls();
        p.ImageSize = FullRomSize;
        return outcome;
    };

    const StorageInfo& info = storageInfo(w.storageType());
    const bool rom = &info == &storageInfo(ROM);
    ImageReader image;
    if (const auto end = openImageFile(p, image, rom))
        return finish(end->emptyLine, end->outcome);
    p.ImageSize = static_cast<std::int32_t>(image.length());

    if (w.autoErase()) {
        const Outcome erased = Erase(p, true);
        if (erased == Outcome::Failed || erased == Outcome::NotFound)
            return finish(false, erased); // the erase has said why
    }

    w.setProgress(0);
    w.setBarColor(0x0000FF);
    w.addLogLine("Writing...");
    if (!link.SetCartAddress(0)) {
        logTransferError(p);
        return finish(true, Outcome::Failed);
    }
    // A ROM is sent as whole blocks of its own length; SRAM and FLASHRAM always
    // fill their memory, with 0xFF past a short file.
    p.ImageSize = rom ? static_cast<std::int32_t>(image.length()) : info.size;

    std::int64_t n = 0;
    while (n < p.ImageSize && !p.CancelRequested) {
        w.setProgress(ProgressPercent(n, p.ImageSize));
        w.setStatusText(std::to_string(n) + " bytes");
        w.setTransferred(n, p.ImageSize);
        w.handlePendingEvents();
        const std::uint8_t* block = image.block(static_cast<std::size_t>(n));
        if (!block) {
            w.addLogLine("Error: file can not be read");
            w.setStatusText("");
            return finish(true, Outcome::Failed);
        }
        if (!link.WriteCartBlock(info.writeOpcode, block)) {
            logTransferError(p);
            w.setStatusText("");
            return finish(true, Outcome::Failed);
        }
        n += BlockSize;
        w.stepAnimation();
    }
    w.addLogLine("Write size " + std::to_string(n) + " is done.");
    // A cancelled Write has nothing whole to compare.
    Outcome outcome = n < p.ImageSize ? Outcome::Cancelled : Outcome::Done;
    if (outcome == Outcome::Cancelled)
        w.addLogLine("Writing is cancelled.");
    // SRAM and FLASHRAM take their fixed size: the rest of a longer file is
    // left out, which the user should know.
    if (!rom && image.length() > static_cast<std::size_t>(info.size)) {
        w.addLogLine("The file is " + std::to_string(image.length()) + " bytes; "
                     + (&info == &storageInfo(SRAM) ? "SRAM" : "FLASHRAM") + " holds " + std::to_string(info.size)
                     + ", so its last " + std::to_string(image.length() - static_cast<std::size_t>(info.size))
                     + " bytes are not written.");
    }
    w.setStatusText("");
    w.setProgress(100);
    logTime(p);
    if (verify && outcome == Outcome::Done)
        outcome = compareWithCart(p, image, info, n);
    return finish(true, outcome);
}

} // namespace vandrel
