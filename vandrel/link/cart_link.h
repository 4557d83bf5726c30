#pragma once
// The programmer's only way to the cart: find it, open its two bulk pipes, and move
// one command byte followed by a 64-byte packet or a 2048-byte block.
//
// The pipes are reached through a CartBackend. The default link asks libusb first and
// then the emulated carts (FIFOs, see emulated_transport.h), on Windows the cart
// driver's pipes before both; tests inject their own backend to record every byte written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

inline constexpr std::size_t BlockSize = 2048;
inline constexpr std::size_t PacketSize = 64;

// The cart's command set. High nibble: memory (2 ROM, 3 SRAM, 4 FLASHRAM);
// low nibble: action (A read, 5 write, E erase).
enum CartOpcode : std::uint8_t {
    ReadRom = 0x2A,
    ReadSram = 0x3A,
    ReadFlashRam = 0x4A,
    WriteRom = 0x25,
    WriteSram = 0x35,
    WriteFlashRam = 0x45,
    EraseRom = 0x2E,
    EraseSram = 0x3E,
    EraseFlashRam = 0x4E,
    SetAddress = 0xBA,
    LoopbackWrite = 0xDA,
    LoopbackRead = 0xCA,
};

inline constexpr std::string_view CartMatchText = "vid_0a3c&pid_0002"; // case-sensitive
inline constexpr std::string_view FallbackDevicePath =
    "\\\\?\\usb#vid_0000&pid_0010#1.0.0#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
inline constexpr std::string_view ReadPipeSuffix = "\\PIPE00";  // cart to host
inline constexpr std::string_view WritePipeSuffix = "\\PIPE01"; // host to cart
inline constexpr std::string_view DeviceInterfaceGuid = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
inline constexpr int DefaultTransferTimeoutMs = 5000;

enum class TransferResult {
    Ok,
    Failed,    // the system refused the transfer
    TimedOut,  // nothing came (or nothing could be sent) within the time-out
    Short,     // part of the bytes moved, then the time-out struck
    Unplugged, // the cart went away; no further waiting makes sense
    Stalled,   // the endpoint halted, and again after it was cleared
};

// Why a backend could not open a cart that it lists: the system stood in the way.
enum class OpenFailure {
    None,
    NoPermission, // the device node may not be opened by this user (EACCES)
    Busy,         // another program holds the cart's interface (EBUSY)
    Vanished,     // the cart went away while it was being opened (ENODEV)
    Refused,      // any other refusal of the system
    NoDriver,     // Windows: the cart has no driver this program can reach it through
};

// The line OpenCartLink adds under "Quorrel is not found!"; empty for None.
std::string_view openFailureReason(OpenFailure why);
// The system's own part of it, a twin per system: how to let a user open the
// cart (the udev rule on Linux; the driver on Windows). Empty where the
// system has nothing to say to that failure.
std::string_view systemOpenAdvice(OpenFailure why);

// Which of the transports reaches a cart on Windows, by the driver (service)
// Windows has bound to it: the cart's own driver offers its pipes as files;
// WinUSB (or a libusb driver) is reached through libusb; with no driver at
// all there is no way to it.
enum class CartTransport { DriverPipes, Libusb, None };
CartTransport transportForDriver(std::string_view service);

// One opened pipe. Both calls move exactly n bytes or say why not.
class CartPipe {
public:
    virtual ~CartPipe() = default;
    virtual TransferResult write(const std::uint8_t* data, std::size_t n, int timeoutMs) = 0;
    virtual TransferResult read(std::uint8_t* data, std::size_t n, int timeoutMs) = 0;
};

// A source of cart device interfaces: lists their paths and opens their pipes.
class CartBackend {
public:
    virtual ~CartBackend() = default;
    // Appends the paths of present interfaces, in this backend's enumeration order.
    virtual void listDevicePaths(std::vector<std::string>& out) = 0;
    // True when devicePath names an interface of this backend.
    virtual bool ownsPath(std::string_view devicePath) const = 0;
    // pipeName is the device path followed by ReadPipeSuffix or WritePipeSuffix.
    // Returns null when the pipe cannot be opened.
    virtual std::unique_ptr<CartPipe> openPipe(std::string_view pipeName) = 0;
    // Why the last openPipe that returned null failed, where the system said so.
    virtual OpenFailure lastOpenFailure() const { return OpenFailure::None; }
    // Why this backend can find no cart at all on this system (its library did
    // not start): a "Reason: ..." line, or empty when it works.
    virtual std::string unavailableReason() const { return {}; }
};

std::unique_ptr<CartBackend> makeUsbBackend();      // libusb
std::unique_ptr<CartBackend> makeEmulatedBackend(); // FIFOs of the cart emulator
// Windows: the cart driver's two pipes as files, the cart found with SetupAPI.
std::unique_ptr<CartBackend> makeDriverPipeBackend();
// The backends a default link asks, in order, a twin per system: libusb, then
// the emulated carts; on Windows the cart driver's pipes first.
std::vector<std::unique_ptr<CartBackend>> makeSystemBackends();

using CartLog = std::function<void(std::string_view line)>;

class CartLink {
public:
    // The real backends: libusb first, then the emulated carts.
    CartLink();
    explicit CartLink(std::vector<std::unique_ptr<CartBackend>> backends);
    ~CartLink();
    CartLink(const CartLink&) = delete;
    CartLink& operator=(const CartLink&) = delete;

    // Where OpenCartLink reports "Quorrel is not found!" and, on the line under it,
    // why when the cart is there but the system stands in the way, or when a
    // backend could not start at all.
    void setLog(CartLog log) { log_ = std::move(log); }
    void setTransferTimeout(int milliseconds) { timeoutMs_ = milliseconds; }

    // Every present interface, in enumeration order (USB first, then emulated).
    std::vector<std::string> listDevicePaths();
    // The backends that can find nothing here, each as its "Reason: ..." line.
    std::vector<std::string> unavailableReasons() const;
    // Pins the link to one interface: FindCartDevice then takes that path only
    // when it is present. Empty: the first matching interface, as by default.
    void selectDevicePath(std::string devicePath) { selected_ = std::move(devicePath); }

    bool FindCartDevice();
    bool OpenCartLink();

    // Each returns true only when the command byte and the whole payload moved.
    // After a failed transfer the link stays broken (every later transfer fails at
    // once) until the next OpenCartLink: the cart's command stream is out of step.
    bool WriteCartBlock(std::uint8_t opcode, const std::uint8_t* block);
    bool ReadCartBlock(std::uint8_t opcode, std::uint8_t* block);
    bool WriteCartPacket(std::uint8_t opcode, const std::uint8_t* packet);
    bool ReadCartPacket(std::uint8_t opcode, std::uint8_t* packet);
    bool SetCartAddress(std::uint32_t value);

    TransferResult lastResult() const { return lastResult_; }
    // Why the last OpenCartLink failed, where a backend could tell.
    OpenFailure lastOpenFailure() const { return openFailure_; }
    const std::string& devicePath() const { return devicePath_; }
    bool readPipeOpen() const { return readPipe_ != nullptr; }
    bool writePipeOpen() const { return writePipe_ != nullptr; }

    // The four fixed buffers the operations fill and read directly.
    std::uint8_t CommandByte = 0;
    std::array<std::uint8_t, PacketSize> OutPacket{};
    std::array<std::uint8_t, PacketSize> InPacket{};
    std::array<std::uint8_t, BlockSize> DataBlock{};

private:
    bool sendCommand(std::uint8_t opcode);
    bool finish(TransferResult r);
    CartBackend* backendFor(std::string_view devicePath) const;

    std::vector<std::unique_ptr<CartBackend>> backends_;
    std::unique_ptr<CartPipe> readPipe_;
    std::unique_ptr<CartPipe> writePipe_;
    std::string devicePath_; // last matched interface
    std::string selected_;   // the interface asked for, if any
    std::string pipeName_;   // the pipe being opened
    std::vector<std::string> paths_; // reused by FindCartDevice
    CartLog log_;
    int timeoutMs_ = DefaultTransferTimeoutMs;
    TransferResult lastResult_ = TransferResult::Ok;
    OpenFailure openFailure_ = OpenFailure::None;
    bool broken_ = false;
};

} // namespace vandrel
