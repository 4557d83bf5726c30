#pragma once
// Detect, Read, Write, Erase and Cancel: everything a user does to the cart.
// They run on the window's thread and report only through ProgrammerWindow.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

class CartLink;

// What the operations need of the window.
class ProgrammerWindow {
public:
    virtual ~ProgrammerWindow() = default;
    virtual void addLogLine(std::string_view line) = 0; // may be empty
    virtual void setRomName(std::string_view name) = 0; // keeps text up to a zero
    virtual std::string romName() const = 0;
    virtual void setProgress(int percent) = 0;             // 0..100
    virtual void setBarColor(std::uint32_t colour) = 0;    // 0x00BBGGRR
    virtual void setStatusText(std::string_view text) = 0; // panel 0
    virtual void stepAnimation() = 0;
    virtual void setBusyControls() = 0;
    virtual void setIdleControls() = 0;
    virtual void handlePendingEvents() = 0;
    virtual std::optional<std::string> askSaveFile(std::string_view proposedName) = 0;
    virtual std::optional<std::string> askOpenFile() = 0;
    virtual bool autoErase() const = 0;   // CheckBox1
    virtual bool eraseOnSize() const = 0; // CheckBox2
    virtual int storageType() const = 0;  // RadioGroup1 index
    // Bytes moved so far of the running transfer, beside the status text (for
    // front ends that show their own progress; the window has its bar).
    virtual void setTransferred(std::int64_t /*done*/, std::int64_t /*total*/) {}
    // Whether a Write reads back what it sent and compares (off unless asked).
    virtual bool verifyAfterWrite() const { return false; }
    // The end of Read's line for a failed dump: what became of fileName, the
    // file askSaveFile answered. A front end that dumps into a file of its own
    // first (the command line's temporary file) says instead what became of
    // the file the user named.
    virtual std::string failedDumpFate(const std::string& fileName, bool removed) const
    {
        return fileName + (removed ? " is removed" : " could not be removed");
    }
};

// Pauses and the time of day, so tests of timed erases run instantly.
class Clock {
public:
    virtual ~Clock() = default;
    virtual void Sleep(unsigned milliseconds) = 0;
    virtual std::string timeOfDay() = 0; // "HH:mm:ss"
};

class SystemClock : public Clock {
public:
    void Sleep(unsigned milliseconds) override;
    std::string timeOfDay() override;
};

enum StorageType : int { ROM = 0, SRAM = 1, FLASHRAM = 2 };

inline constexpr std::int32_t FullRomSize = 0x4000000;

// Program-wide state of the programmer.
struct Programmer {
    CartLink& link;
    ProgrammerWindow& window;
    Clock& clock;
    std::atomic<bool> CancelRequested{false};
    std::int32_t ImageSize = FullRomSize;
    // What the emulator catalog says the detected game saves to ("SRAM",
    // "Flash RAM", "EEPROM 4K", "EEPROM 16K", "Controller Pak", "None"); empty
    // when the cart's header CRC pair is not listed or no catalog is installed.
    std::string DetectedSaveType{};
};

// What each StorageType means to Read, Write and Erase.
struct StorageInfo {
    std::int32_t size;          // bytes read by Read; bytes sent by an SRAM/FLASHRAM Write
    const char* extension;      // proposed by Read
    std::uint8_t readOpcode;
    std::uint8_t writeOpcode;
    std::uint8_t eraseOpcode;
    unsigned eraseSeconds;      // timed wait (ROM: unless "Erase on Size")
};
// An index outside the table counts as ROM.
const StorageInfo& storageInfo(int storageType);

inline constexpr std::uint32_t EraseBytesPerSecond = 279620;
// Rounds of the erased-state poll (about one second each) before giving up.
inline constexpr int MaxErasePolls = 120;

// The game name in a first ROM block (bytes 32..63, pairwise swapped), trimmed and
// cut at its first zero.
std::string RomNameFromHeader(const std::uint8_t* block);
// Brings an image into the cart's byteswapped order, group by group. The buffer
// must hold length rounded up to a multiple of 4.
void NormaliseRomByteOrder(std::uint8_t* image, std::size_t length);
// True when the first four bytes are 80 37 12 40 in one of the four orders.
bool HasRomMagic(const std::uint8_t* image, std::size_t length);
// A file name made from text that came from the cart: no path separators or
// control characters, trimmed, never a leading dot; "Undefined" when nothing is left.
std::string SafeFileName(std::string_view name);
// done / (size / 100), but never a division by zero and never above 100.
int ProgressPercent(std::int64_t done, std::int64_t size);

// How an operation ended, for front ends that report it (the log says the rest).
enum class Outcome {
    Done,
    Cancelled,
    Failed,
    NotFound, // no cart: the link did not open, or the loopback test failed
};

Outcome Detect(Programmer& p);
// The log line for a game's save type, from the catalog's words; empty when
// it states none.
std::string SaveTypeLogLine(const std::string& saveType);
Outcome Read(Programmer& p);
// Reads the written range back afterwards when the window asks for it.
Outcome Write(Programmer& p);
Outcome Erase(Programmer& p, bool partOfWrite);
// Compares the selected memory with a file, brought into the cart's order as
// Write would send it: the first differing address and the differing blocks.
Outcome Verify(Programmer& p);
void Cancel(Programmer& p);

} // namespace vandrel
