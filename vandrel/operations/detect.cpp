/*
 * Identifies the cart and its game. Detect sends a random packet through the loopback opcodes,
 * compares the echo, then reads the ROM block at address 0 to name the game. Only when the echo
 * matched does it look up the header's two CRC words in the emulator catalog and log the save
 * type. The shared transfer error texts, the system clock and Cancel live here as well.
 */
#include "vandrel/operations/op_common.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "common/catalog/catalog.h"

namespace vandrel {

namespace detail {

const char* transferError(TransferResult r)
{
    switch (r) {
    case TransferResult::TimedOut: return "Error: Quorrel does not answer";
    case TransferResult::Short: return "Error: short transfer";
    case TransferResult::Unplugged: return "Error: Quorrel is unplugged";
    case TransferResult::Stalled: return "Error: Quorrel stalls (the endpoint stayed halted after a clear)";
    case TransferResult::Failed:
    case TransferResult::Ok: break;
    }
    return "Error: transfer failed";
}

} // namespace detail

using namespace detail;

namespace {

// The emulator catalog, read once per file (a Detect is repeated often).
std::optional<catalog::CatalogEntry> catalogEntryFor(std::uint32_t crc1, std::uint32_t crc2)
{
    // The statics keep the loaded catalog between calls under one mutex, and it is reloaded only
    // when findEmulatorCatalog names a different file. A load error is ignored, leaving a set that
    // finds no entry.
    static std::mutex guard;
    static std::string loadedFrom;
    static catalog::CatalogSet set;
    std::lock_guard lock(guard);
    const auto file = catalog::findEmulatorCatalog();
    if (!file) return std::nullopt;
    if (file->string() != loadedFrom) {
        set = catalog::CatalogSet();
        loadedFrom = file->string();
        catalog::CatalogError error;
        set.addEmulatorCatalog(error); // unreadable: no save type is told
    }
    return set.emulatorEntryFor(crc1, crc2);
}

// A big-endian header word from the first block, which holds the ROM in the
// cart's byteswapped order.
std::uint32_t headerWord(const std::uint8_t* block, std::size_t offset)
{
    // Bytes are pairwise swapped: 11 22 33 44 at offset becomes 0x22114433.
    return std::uint32_t(block[offset + 1]) << 24 | std::uint32_t(block[offset]) << 16
        | std::uint32_t(block[offset + 3]) << 8 | block[offset + 2];
}

std::string saveTypeOf(const catalog::CatalogEntry& entry)
{
    switch (entry.saveType) {
    case catalog::SaveType::Sram:
    case catalog::SaveType::FlashRam:
    case catalog::SaveType::Eeprom4K:
    case catalog::SaveType::Eeprom16K: return std::string(catalog::saveTypeName(entry.saveType));
    case catalog::SaveType::None:
    case catalog::SaveType::NotStated: break;
    }
    // In the other two cases a game saving to a Controller Pak says so; otherwise None gives
    // "None" and NotStated an empty text, which logs nothing.
    if (entry.controllerPak.value_or(false)) return "Controller Pak";
    return entry.saveType == catalog::SaveType::None ? "None" : "";
}

} // namespace

std::string SaveTypeLogLine(const std::string& saveType)
{
    if (saveType.empty()) return {};
    // Other types, such as "EEPROM 4K", get the cart's limit appended.
    if (saveType == "SRAM" || saveType == "Flash RAM" || saveType == "None") return "Save type: " + saveType;
    // The cart holds SRAM and FLASHRAM only.
    return "Save type: " + saveType + ", which this cart does not hold";
}

void SystemClock::Sleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string SystemClock::timeOfDay()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // "HH:MM:SS" is 8 characters, which fits the 16-byte buffer.
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

void Cancel(Programmer& p)
{
    // Only sets the atomic flag. Erase, for one, checks it after handling window events between
    // its waits.
    p.CancelRequested = true;
}

Outcome Detect(Programmer& p)
{
    p.window.setBusyControls();
    p.CancelRequested = false;
    p.DetectedSaveType.clear();
    attachLog(p);
    CartLink& link = p.link;
    Outcome outcome = Outcome::NotFound;

    if (!link.OpenCartLink()) {
        p.window.setRomName("Undefined");
    } else {
        // Seeded once per process. Random bytes keep bytes left from an earlier exchange from
        // passing the comparison unless they happen to match.
        static std::mt19937 random{std::random_device{}()};
        for (auto& b : link.OutPacket)
            b = static_cast<std::uint8_t>(random() % 255);
        if (!link.WriteCartPacket(LoopbackWrite, link.OutPacket.data())
            || !link.ReadCartPacket(LoopbackRead, link.InPacket.data())) {
            logTransferError(p);
            p.window.setRomName("Undefined");
        } else {
            // On a mismatch the ROM block is still read and the name set, but the outcome stays
            // NotFound.
            const bool present = link.InPacket == link.OutPacket;
            p.window.addLogLine(present ? "Quorrel is detected!" : "Device is not present!");
            // A failed block read is Failed whatever the loopback showed, while failed loopback
            // transfers above leave NotFound.
            if (!link.SetCartAddress(0) || !link.ReadCartBlock(ReadRom, link.DataBlock.data())) {
                logTransferError(p);
                p.window.setRomName("Undefined");
                outcome = Outcome::Failed;
            } else {
                // 0xFF in the first two bytes of the name field is taken as an empty cart.
                if (link.DataBlock[32] == 0xFF && link.DataBlock[33] == 0xFF)
                    p.window.setRomName("Empty");
                else
                    p.window.setRomName(RomNameFromHeader(link.DataBlock.data()));
                if (present) {
                    const auto entry = catalogEntryFor(headerWord(link.DataBlock.data(), 0x10),
                                                       headerWord(link.DataBlock.data(), 0x14));
                    if (entry) p.DetectedSaveType = saveTypeOf(*entry);
                    if (const std::string line = SaveTypeLogLine(p.DetectedSaveType); !line.empty())
                        p.window.addLogLine(line);
                }
                outcome = present ? Outcome::Done : Outcome::NotFound;
            }
        }
    }
    p.window.addLogLine("");
    p.window.setIdleControls();
    return outcome;
}

} // namespace vandrel
