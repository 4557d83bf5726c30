#include "vandrel/operations/op_common.h"

#include "common/platform/files.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace vandrel {

using namespace detail;

namespace {

namespace files = platform::files;

// Large stdio buffer: 2048-byte writes straight to the kernel would cost a system
// call per block.
constexpr std::size_t DumpBufferSize = 1 << 20;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A dump that stopped part way is no image of the cart, and under its proposed
// name it would pass for one: it goes, and the log says so. Only the regular
// file this dump wrote is removed (through a link, the file it leads to), never
// a device, nor a file that has taken its name since.
void removeIncompleteDump(ProgrammerWindow& w, const std::string& fileName,
                          const std::optional<files::FileStatus>& created, std::int64_t done, std::int64_t size)
{
    if (!created || !created->regular)
        return;
    bool removed = false;
    if (std::string real; files::resolveLinks(fileName, real)) {
        const auto now = files::statusOfName(real);
        removed = now && !now->link && now->identity == created->identity && files::removeFile(real);
    }
    w.addLogLine("Error: the dump is incomplete (" + std::to_string(done) + " of " + std::to_string(size)
                 + " bytes read); " + w.failedDumpFate(fileName, removed));
}

} // namespace

Outcome Read(Programmer& p)
{
    Outcome outcome = Outcome::NotFound;
    ProgrammerWindow& w = p.window;
    CartLink& link = p.link;
    w.setBusyControls();
    p.CancelRequested = false;
    attachLog(p);
    w.setProgress(0);
    w.setBarColor(0x008000);

    if (link.OpenCartLink()) {
        outcome = Outcome::Failed;
        if (!link.SetCartAddress(0) || !link.ReadCartBlock(ReadRom, link.DataBlock.data())) {
            logTransferError(p);
        } else {
            const StorageInfo& info = storageInfo(w.storageType());
            std::string proposed;
            if (link.DataBlock[32] == 0xFF && link.DataBlock[33] == 0xFF) {
                w.setRomName("Empty");
                proposed = "Empty";
            } else {
                w.setRomName(RomNameFromHeader(link.DataBlock.data()));
                // The name came from the cart: it must not lead out of the chosen folder.
                proposed = SafeFileName(w.romName());
            }
            proposed += info.extension;

            if (auto fileName = w.askSaveFile(proposed); !fileName) {
                w.addLogLine("You should save file.");
            } else {
                w.addLogLine("Reading...");
                files::Fd fd = files::openForWriting(*fileName);
                const auto created = fd ? files::statusOf(fd.get()) : std::nullopt;
                std::unique_ptr<std::FILE, FileCloser> file(created ? ::fdopen(fd.get(), "wb") : nullptr);
                if (file)
                    fd.release(); // the stream closes it now
                if (!file || !files::statusOfPath(*fileName)) {
                    w.addLogLine("Error: file is not exists");
                } else {
                    std::unique_ptr<char[]> buffer(new char[DumpBufferSize]);
                    std::setvbuf(file.get(), buffer.get(), _IOFBF, DumpBufferSize);
                    w.addLogLine("Save file: " + *fileName);
                    logTime(p);
                    bool failed = !link.SetCartAddress(0);
                    if (failed)
                        logTransferError(p);
                    std::int64_t n = 0;
                    while (!failed && n < info.size && !p.CancelRequested) {
                        w.setProgress(ProgressPercent(n, info.size));
                        w.setStatusText(std::to_string(n) + " bytes");
                        w.setTransferred(n, info.size);
                        w.handlePendingEvents();
                        if (!link.ReadCartBlock(info.readOpcode, link.DataBlock.data())) {
                            logTransferError(p);
                            failed = true;
                            break;
                        }
                        if (std::fwrite(link.DataBlock.data(), 1, BlockSize, file.get()) != BlockSize) {
                            w.addLogLine("Error: file write failed");
                            failed = true;
                            break;
                        }
                        n += BlockSize;
                        w.stepAnimation();
                    }
                    // A full disk may only show when the buffer goes out.
                    const bool closed = std::fclose(file.release()) == 0;
                    if (!closed && !failed) {
                        w.addLogLine("Error: file write failed");
                        failed = true;
                    }
                    w.setStatusText("");
                    if (!failed) {
                        w.addLogLine("Read size " + std::to_string(n) + " is done.");
                        // Cancelled: the file keeps the whole blocks read so far, and the log
                        // tells why it is short.
                        outcome = n < info.size ? Outcome::Cancelled : Outcome::Done;
                        if (outcome == Outcome::Cancelled)
                            w.addLogLine("Reading is cancelled.");
                        logTime(p);
                    } else {
                        removeIncompleteDump(w, *fileName, created, n, info.size);
                    }
                }
                file.reset();
                w.setProgress(100);
            }
        }
    }
    w.addLogLine("");
    w.setIdleControls();
    return outcome;
}

} // namespace vandrel
