/*
 * Reaches the cart over USB through libusb. UsbBackend lists the devices that match the cart's
 * vendor and product ids and names each with a path built from its bus and port numbers. openPipe
 * takes such a path plus a read or write suffix. Both pipes of one cart share a UsbDevice holding
 * the open handle and the claimed interface, which the backend remembers only weakly, so the
 * interface is released when the last pipe goes. UsbPipe runs bulk transfers on one endpoint
 * within a single deadline and clears a halted endpoint once.
 */
#include "vandrel/link/cart_link.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>


namespace vandrel {
namespace {

constexpr std::uint16_t CartVendor = 0x0A3C;
constexpr std::uint16_t CartProduct = 0x0002;
constexpr int CartInterface = 0;

// "usb#vid_0a3c&pid_0002#<bus>-<port>.<port>...#{guid}"
std::string pathOf(libusb_device* dev)
{
    std::uint8_t ports[8];
    // On a libusb error the count is negative and the loop adds no ports. For bus 1, ports 3 then
    // 2, the path reads usb#vid_0a3c&pid_0002#1-3.2# followed by the GUID.
    int count = libusb_get_port_numbers(dev, ports, sizeof ports);
    char head[32];
    std::snprintf(head, sizeof head, "usb#vid_%04x&pid_%04x#", CartVendor, CartProduct);
    std::string path = head;
    path += std::to_string(libusb_get_bus_number(dev));
    for (int i = 0; i < count; ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(ports[i]);
    }
    path += '#';
    path += DeviceInterfaceGuid;
    return path;
}

// One claimed cart; both of its pipes share it.
struct UsbDevice {
    libusb_device_handle* handle = nullptr;
    // Zero means no bulk endpoint of that direction was found, and openPipe then refuses that
    // pipe.
    unsigned char inEndpoint = 0;  // PIPE00
    unsigned char outEndpoint = 0; // PIPE01
    // Runs when the last pipe holding this device is destroyed; handle is null when open or claim
    // failed.
    ~UsbDevice()
    {
        if (handle) {
            libusb_release_interface(handle, CartInterface);
            libusb_close(handle);
        }
    }
};

// transferred is the total over all tries. A time-out after 512 of 2048 bytes gives Short, a
// time-out after none gives TimedOut, and a success with fewer than n bytes is also Short.
TransferResult resultOf(int rc, int transferred, std::size_t n)
{
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        return TransferResult::Unplugged;
    if (rc == LIBUSB_ERROR_TIMEOUT)
        return transferred > 0 ? TransferResult::Short : TransferResult::TimedOut;
    if (rc != 0)
        return TransferResult::Failed;
    return static_cast<std::size_t>(transferred) == n ? TransferResult::Ok : TransferResult::Short;
}

class UsbPipe final : public CartPipe {
public:
    UsbPipe(std::shared_ptr<UsbDevice> dev, unsigned char endpoint)
        : dev_(std::move(dev)), endpoint_(endpoint)
    {
    }
    TransferResult write(const std::uint8_t* data, std::size_t n, int timeoutMs) override
    {
        return transfer(const_cast<unsigned char*>(data), n, timeoutMs);
    }
    TransferResult read(std::uint8_t* data, std::size_t n, int timeoutMs) override
    {
        return transfer(data, n, timeoutMs);
    }

private:
    // A halted endpoint is cleared once and the rest of the transfer tried again,
    // within the same time-out; a second halt ends it.
    TransferResult transfer(unsigned char* data, std::size_t n, int timeoutMs)
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t done = 0;
        bool cleared = false;
        for (;;) {
            // Measured again on each try, so a retry after a clear only gets what remains of the
            // original time-out.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) // libusb takes 0 for "no time-out"
                return done ? TransferResult::Short : TransferResult::TimedOut;
            int transferred = 0;
            const int rc = libusb_bulk_transfer(dev_->handle, endpoint_, data + done, static_cast<int>(n - done),
                                                &transferred, static_cast<unsigned>(left));
            // libusb reports bytes moved even on a failed call, so they are counted first, and a
            // retry continues from there.
            done += static_cast<std::size_t>(std::max(transferred, 0));
            if (rc != LIBUSB_ERROR_PIPE)
                return resultOf(rc, static_cast<int>(done), n);
            if (cleared)
                return TransferResult::Stalled;
            cleared = true;
            const int clear = libusb_clear_halt(dev_->handle, endpoint_);
            if (clear == LIBUSB_ERROR_NO_DEVICE)
                return TransferResult::Unplugged;
            if (clear != 0)
                return TransferResult::Stalled;
        }
    }

    std::shared_ptr<UsbDevice> dev_;
    unsigned char endpoint_;
};

class UsbBackend final : public CartBackend {
public:
    UsbBackend()
    {
        // No USB here (a sandbox that keeps libusb from watching for devices, say):
        // the backend finds nothing, and says why when no cart is found.
        if (const int rc = libusb_init(&ctx_); rc != 0) {
            // With ctx_ null, listing finds nothing and openPipe returns null.
            ctx_ = nullptr;
            unavailable_ = std::string("Reason: USB cannot be used here, as libusb did not start (")
                + libusb_strerror(rc)
                + "); a sandbox or container may keep USB devices and their events from this program.";
        }
    }
    ~UsbBackend() override
    {
        open_.clear();
        if (ctx_)
            libusb_exit(ctx_);
    }

    void listDevicePaths(std::vector<std::string>& out) override
    {
        if (!ctx_)
            return;
        libusb_device** list = nullptr;
        // A failed listing gives a negative count, so the loop is skipped; list is freed only if
        // libusb set it.
        ssize_t count = libusb_get_device_list(ctx_, &list);
        // libusb keeps no fixed order; bus and port numbers give one that stays
        // the same while nothing is replugged.
        std::vector<std::pair<std::vector<int>, std::string>> found;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != CartVendor
                || d.idProduct != CartProduct)
                continue;
            std::vector<int> where{libusb_get_bus_number(list[i])};
            std::uint8_t ports[8];
            const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
            where.insert(where.end(), ports, ports + std::max(depth, 0));
            found.emplace_back(std::move(where), pathOf(list[i]));
        }
        if (list)
            libusb_free_device_list(list, 1);
        // Keys compare number by number: bus 1 port 2, {1,2}, sorts before bus 1 port 10, {1,10},
        // although the text 1-10 would sort before 1-2.
        std::sort(found.begin(), found.end());
        for (auto& f : found)
            out.push_back(std::move(f.second));
    }

    bool ownsPath(std::string_view devicePath) const override
    {
        return devicePath.substr(0, 4) == "usb#";
    }

    OpenFailure lastOpenFailure() const override { return failure_; }
    std::string unavailableReason() const override { return unavailable_; }

    std::unique_ptr<CartPipe> openPipe(std::string_view pipeName) override
    {
        // Reset first so lastOpenFailure describes this call only. A missing context, a name
        // without a backslash or a missing endpoint return null with None.
        failure_ = OpenFailure::None;
        const auto slash = pipeName.rfind('\\');
        if (!ctx_ || slash == std::string_view::npos)
            return nullptr;
        // The part before the last backslash is a listed path; the rest, backslash included, is
        // matched against ReadPipeSuffix and WritePipeSuffix.
        const std::string path(pipeName.substr(0, slash));
        const std::string_view suffix = pipeName.substr(slash);
        auto dev = device(path);
        if (!dev)
            return nullptr;
        if (suffix == ReadPipeSuffix && dev->inEndpoint)
            return std::make_unique<UsbPipe>(dev, dev->inEndpoint);
        if (suffix == WritePipeSuffix && dev->outEndpoint)
            return std::make_unique<UsbPipe>(dev, dev->outEndpoint);
        return nullptr;
    }

private:
    std::shared_ptr<UsbDevice> device(const std::string& path)
    {
        // A device still held by the other pipe of this cart is reused, so its interface is not
        // opened and claimed twice. operator[] adds an empty entry for a new path.
        if (auto live = open_[path].lock())
            return live;
        libusb_device** list = nullptr;
        ssize_t count = libusb_get_device_list(ctx_, &list);
        std::shared_ptr<UsbDevice> found;
        for (ssize_t i = 0; i < count && !found; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != CartVendor
                || d.idProduct != CartProduct || pathOf(list[i]) != path)
                continue;
            auto dev = std::make_shared<UsbDevice>();
            // A failed open or claim ends the search and records why, for example
            // LIBUSB_ERROR_ACCESS as NoPermission, which the POSIX system part answers with the
            // udev advice.
            if (int rc = libusb_open(list[i], &dev->handle); rc != 0) {
                dev->handle = nullptr;
                failure_ = failureOf(rc);
                break;
            }
            // Lets libusb detach a kernel driver bound to the interface so the claim below can
            // succeed.
            libusb_set_auto_detach_kernel_driver(dev->handle, 1);
            if (int rc = libusb_claim_interface(dev->handle, CartInterface); rc != 0) {
                libusb_close(dev->handle);
                dev->handle = nullptr;
                failure_ = failureOf(rc);
                break;
            }
            findEndpoints(list[i], *dev);
            found = dev;
        }
        if (list)
            libusb_free_device_list(list, 1);
        // It was listed a moment ago, or no path of ours would have been asked for.
        if (!found && failure_ == OpenFailure::None)
            failure_ = OpenFailure::Vanished;
        // Stored even when null, which only leaves an expired entry.
        open_[path] = found;
        return found;
    }

    // The first bulk IN endpoint is PIPE00, the first bulk OUT endpoint PIPE01.
    static void findEndpoints(libusb_device* dev, UsbDevice& out)
    {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(dev, &config) != 0 || !config)
            return;
        // Only altsetting 0 of CartInterface is searched. Non-bulk endpoints are skipped, and for
        // each direction the first bulk endpoint wins.
        if (config->bNumInterfaces > CartInterface) {
            const libusb_interface& iface = config->interface[CartInterface];
            if (iface.num_altsetting > 0) {
                const libusb_interface_descriptor& alt = iface.altsetting[0];
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                    if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                        continue;
                    if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
                        if (!out.inEndpoint)
                            out.inEndpoint = ep.bEndpointAddress;
                    } else if (!out.outEndpoint) {
                        out.outEndpoint = ep.bEndpointAddress;
                    }
                }
            }
        }
        libusb_free_config_descriptor(config);
    }

    static OpenFailure failureOf(int rc)
    {
        switch (rc) {
        case LIBUSB_ERROR_ACCESS: return OpenFailure::NoPermission;
        case LIBUSB_ERROR_BUSY: return OpenFailure::Busy;
        case LIBUSB_ERROR_NO_DEVICE: return OpenFailure::Vanished;
        // Any other libusb code counts as Refused.
        default: return OpenFailure::Refused;
        }
    }

    libusb_context* ctx_ = nullptr;
    std::string unavailable_;
    OpenFailure failure_ = OpenFailure::None;
    // Weak references: the map never keeps a cart open by itself.
    std::map<std::string, std::weak_ptr<UsbDevice>> open_;
};

} // namespace

std::unique_ptr<CartBackend> makeUsbBackend()
{
    return std::make_unique<UsbBackend>();
}

} // namespace vandrel
