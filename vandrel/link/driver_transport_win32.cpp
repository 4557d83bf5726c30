// The link's system part on Windows. The cart's own driver registers it as a
// USB device interface and offers its two bulk pipes as files under the
// interface's path (<path>\PIPE00 and <path>\PIPE01): found with SetupAPI,
// opened with CreateFileW. A cart bound to WinUSB is left to libusb; a cart
// with no driver is listed all the same, so that opening it says what to install.
#include "vandrel/link/cart_link.h"
#include "vandrel/link/overlapped_pipe_win32.h"

#include "common/platform/win32/wide_text.h"

#include <map>
#include <string>

#include <windows.h>
#include <initguid.h>
#include <setupapi.h>

namespace vandrel {
namespace {

// GUID_DEVINTERFACE_USB_DEVICE: every USB device's interface, whatever its driver.
constexpr GUID UsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// The driver (service) Windows bound to the device; empty when it has none.
std::string serviceOf(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    wchar_t service[256] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, &type, reinterpret_cast<BYTE*>(service),
                                             sizeof service - sizeof(wchar_t), nullptr)
        || type != REG_SZ)
        return {};
    return platform::win32::fromWide(service);
}

class DriverPipeBackend final : public CartBackend {
public:
    void listDevicePaths(std::vector<std::string>& out) override
    {
        transports_.clear();
        HDEVINFO set = ::SetupDiGetClassDevsW(&UsbDeviceInterface, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return; // no set: no cart here
        SP_DEVICE_INTERFACE_DATA item{};
        item.cbSize = sizeof item;
        for (DWORD index = 0; ::SetupDiEnumDeviceInterfaces(set, nullptr, &UsbDeviceInterface, index, &item); ++index) {
            DWORD size = 0;
            ::SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &size, nullptr);
            if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
                continue;
            std::vector<unsigned char> buffer(size);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof device;
            if (!::SetupDiGetDeviceInterfaceDetailW(set, &item, detail, size, nullptr, &device))
                continue;
            const std::string path = platform::win32::fromWide(detail->DevicePath);
            if (path.find(CartMatchText) == std::string::npos)
                continue;
            const CartTransport transport = transportForDriver(serviceOf(set, device));
            if (transport == CartTransport::Libusb)
                continue; // WinUSB: libusb lists and opens it
            transports_[path] = transport;
            out.push_back(path);
        }
        ::SetupDiDestroyDeviceInfoList(set);
    }

    bool ownsPath(std::string_view devicePath) const override
    {
        // A device interface's path: "\\?\usb#...", as SetupAPI gives it.
        return devicePath.substr(0, 8) == "\\\\?\\usb#";
    }

    std::unique_ptr<CartPipe> openPipe(std::string_view pipeName) override
    {
        failure_ = OpenFailure::None;
        const std::string_view device = pipeName.substr(0, pipeName.rfind('\\'));
        if (const auto found = transports_.find(std::string(device));
            found != transports_.end() && found->second == CartTransport::None) {
            failure_ = OpenFailure::NoDriver;
            return nullptr;
        }
        const auto wide = platform::win32::toWide(pipeName);
        if (!wide)
            return nullptr;
        HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            failure_ = failureOf(::GetLastError(), transports_.count(std::string(device)) != 0);
            return nullptr;
        }
        return makeOverlappedPipe(h, false);
    }

    OpenFailure lastOpenFailure() const override { return failure_; }

private:
    // Why a pipe of a listed cart would not open; a path nobody listed (the
    // fallback) is simply no cart.
    static OpenFailure failureOf(DWORD error, bool listed)
    {
        switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return OpenFailure::Busy;
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST: return listed ? OpenFailure::Vanished : OpenFailure::None;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            // The device is there but offers no such file: a driver without the pipes.
            return listed ? OpenFailure::NoDriver : OpenFailure::None;
        default: return listed ? OpenFailure::Refused : OpenFailure::None;
        }
    }

    std::map<std::string, CartTransport> transports_;
    OpenFailure failure_ = OpenFailure::None;
};

} // namespace

std::vector<std::unique_ptr<CartBackend>> makeSystemBackends()
{
    std::vector<std::unique_ptr<CartBackend>> backends;
    backends.push_back(makeDriverPipeBackend());
    backends.push_back(makeUsbBackend());
    backends.push_back(makeEmulatedBackend());
    return backends;
}

std::unique_ptr<CartBackend> makeDriverPipeBackend()
{
    return std::make_unique<DriverPipeBackend>();
}

std::string_view systemOpenAdvice(OpenFailure why)
{
    switch (why) {
    case OpenFailure::NoDriver:
        return "Reason: the cart is plugged in, but Windows has given it no driver that this program can reach it "
               "through. Install the cart's own driver, which offers its two pipes (PIPE00 and PIPE01); or give it "
               "the WinUSB driver that comes with Windows: in Device Manager open the cart (USB\\VID_0A3C&PID_0002), "
               "choose Update driver, Browse my computer for drivers, Let me pick from a list, Universal Serial Bus "
               "devices, WinUsb Device. Then plug the cart in again; see \"The real cart on Windows\" in the README.";
    case OpenFailure::NoPermission:
        return "Reason: the cart is plugged in, but Windows did not let this program open it. Give it the cart's "
               "own driver or the WinUSB driver, as \"The real cart on Windows\" in the README says, and plug it in "
               "again.";
    default: return {};
    }
}

} // namespace vandrel
