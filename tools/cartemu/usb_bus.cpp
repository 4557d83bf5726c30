#include "tools/cartemu/usb_bus.h"

#ifdef CARTEMU_WITH_UMOCKDEV

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/capability.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace cartemu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t InEndpoint = 0x81;  // PIPE00, cart to host
constexpr std::uint8_t OutEndpoint = 0x01; // PIPE01, host to cart
constexpr std::size_t PacketBytes = 512;   // high-speed bulk

// What the cart reports on the bus, as a device of its kind does: vendor-specific
// interface 0 with one bulk endpoint each way, bus powered.
constexpr std::uint8_t CartDescriptors[] = {
    // device: USB 2.00, class per interface, EP0 64 bytes, 0a3c:0002, release 1.00,
    // strings 1 (manufacturer) and 2 (product), one configuration
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x3C, 0x0A, 0x02, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
    // configuration 1: 32 bytes in all, one interface, bus powered, 100 mA
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    // interface 0, setting 0, two endpoints, vendor-specific
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,
    // bulk IN 0x81 and bulk OUT 0x01, 512 bytes
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,
    0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,
};

// The bus's root hub, so the carts sit on ports below a hub as they do on a PC.
constexpr std::uint8_t RootHubDescriptors[] = {
    0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6B, 0x1D, 0x02, 0x00, 0x15, 0x06, 0x03, 0x02, 0x01, 0x01,
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0C,
};

std::string hex(const std::uint8_t* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

struct Packet {
    std::vector<std::uint8_t> bytes;
    Clock::time_point ready;
};

// One URB the host submitted and has not reaped yet. The urb's memory is umockdev's
// local copy of the client's; it is written back when the URB is reaped.
struct Urb {
    UMockdevIoctlClient* client = nullptr;
    UMockdevIoctlData* data = nullptr; // our reference
    std::uint8_t* buffer = nullptr;    // local copy of urb->buffer
    int length = 0;
    int filled = 0;
    int status = 0;
    usbdevfs_urb* view() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
    // The client is held too: umockdev drops its own once the program goes away.
    void release()
    {
        umockdev_ioctl_data_unref(data);
        g_object_unref(client);
    }
};

} // namespace

// One cart on the bus: its usbfs side, run on umockdev's worker thread.
class UsbCart {
public:
    UsbCart(CartCore& core, const UsbFaults& f, int port)
        : core_(core), faults_(f), port_(port), haltsLeft_(f.haltTimes)
    {
    }
    ~UsbCart()
    {
        for (auto* list : {&waiting_, &done_})
            for (auto& u : *list)
                u.release();
        if (claimedBy_)
            g_object_unref(claimedBy_);
        if (handler_)
            g_object_unref(handler_);
    }

    // No more calls from umockdev's worker thread: done before the bus goes,
    // since a host leaving at that moment still makes the handler call us.
    void detach()
    {
        if (handler_)
            g_signal_handlers_disconnect_by_data(handler_, this);
    }

    int port() const { return port_; }
    int devnum() const { return port_ + 1; } // the root hub is device 1
    std::string node() const
    {
        char name[64];
        std::snprintf(name, sizeof name, "/dev/bus/usb/001/%03d", devnum());
        return name;
    }
    std::string syspath() const
    {
        return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port_);
    }
    const UsbFaults& faults() const { return faults_; }
    std::atomic<bool> removeRequested{false};
    std::atomic<bool> removed{false};

    UMockdevIoctlBase* handler()
    {
        if (!handler_) {
            handler_ = umockdev_ioctl_base_new();
            g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
            g_signal_connect(handler_, "client-connected", G_CALLBACK(onConnected), this);
        }
        return handler_;
    }

private:
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        return static_cast<UsbCart*>(self)->ioctl(client);
    }
    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self)
    {
        static_cast<UsbCart*>(self)->forgetVanishedClients();
    }

    static void complete(UMockdevIoctlClient* client, long result, int error)
    {
        umockdev_ioctl_client_complete(client, result, error);
    }

    // A host that went away leaves its URBs and a half-sent command behind; the next
    // one starts afresh, as the FIFO emulator does.
    void forgetVanishedClients()
    {
        bool any = false;
        for (auto* list : {&waiting_, &done_}) {
            for (auto it = list->begin(); it != list->end();) {
                if (umockdev_ioctl_client_get_connected(it->client)) {
                    ++it;
                    continue;
                }
                it->release();
                it = list->erase(it);
                any = true;
            }
        }
        if (claimedBy_ && !umockdev_ioctl_client_get_connected(claimedBy_))
            setClaimedBy(nullptr);
        if (any || !claimedBy_)
            core_.reset();
    }

    bool ioctl(UMockdevIoctlClient* client)
    {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (gone_) {
            // Pending URBs may still be reaped after a disconnect, then nothing works.
            if ((request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) && reap(client, arg))
                return TRUE;
            complete(client, -1, ENODEV);
            return TRUE;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
            if (!d)
                return FALSE;
            const std::uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION
                | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(d->data, &caps, sizeof caps);
            umockdev_ioctl_data_unref(d);
            complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
            return claim(client, arg, request == USBDEVFS_DISCONNECT_CLAIM);
        case USBDEVFS_RELEASEINTERFACE:
            if (claimedBy_ == client)
                setClaimedBy(nullptr);
            complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            // No kernel driver is bound to the cart's interface.
            complete(client, -1, ENODATA);
            return TRUE;
        case USBDEVFS_CLEAR_HALT: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            if (!d)
                return FALSE;
            unsigned int ep = 0;
            std::memcpy(&ep, d->data, sizeof ep);
            umockdev_ioctl_data_unref(d);
            if (ep == InEndpoint)
                halted_ = false;
            complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_RESET:
            halted_ = false;
            packets_.clear();
            core_.reset();
            complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_SUBMITURB:
            return submit(client, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            // libusb polls; a blocking reap would stall umockdev's worker.
            if (!reap(client, arg))
                complete(client, -1, EAGAIN);
            return TRUE;
        case USBDEVFS_DISCARDURB:
            discard(client, arg);
            return TRUE;
        default:
            complete(client, -1, ENOTTY);
            return TRUE;
        }
    }

    bool claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool withDisconnect)
    {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(
            arg, 0, withDisconnect ? sizeof(usbdevfs_disconnect_claim) : sizeof(unsigned int), nullptr);
        if (!d)
            return FALSE;
        unsigned int iface = 0;
        std::memcpy(&iface, d->data, sizeof iface);
        umockdev_ioctl_data_unref(d);
        if (iface != 0) {
            complete(client, -1, EINVAL);
        } else if (faults_.goneOnClaim) {
            disconnect();
            complete(client, -1, ENODEV);
        } else if (faults_.claimedElsewhere || (claimedBy_ && claimedBy_ != client)) {
            complete(client, -1, EBUSY);
        } else {
            setClaimedBy(client);
            complete(client, 0, 0);
        }
        return TRUE;
    }

    void setClaimedBy(UMockdevIoctlClient* client)
    {
        if (client)
            g_object_ref(client);
        if (claimedBy_)
            g_object_unref(claimedBy_);
        claimedBy_ = client;
    }

    bool submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!data)
            return FALSE;
        Urb u;
        u.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        u.data = data;
        usbdevfs_urb* urb = u.view();
        u.length = urb->buffer_length;
        if (u.length > 0) {
            UMockdevIoctlData* buf =
                umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), std::size_t(u.length), nullptr);
            if (!buf) {
                u.release();
                return FALSE;
            }
            u.buffer = buf->data; // kept alive by its parent
            umockdev_ioctl_data_unref(buf);
        }
        urb->actual_length = 0;
        urb->status = 0;

        if (u.length < 0 || (urb->type != USBDEVFS_URB_TYPE_CONTROL && urb->type != USBDEVFS_URB_TYPE_BULK)) {
            u.release();
            complete(client, -1, EINVAL);
            return TRUE;
        }
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            control(u);
            done_.push_back(u);
        } else if (urb->endpoint == OutEndpoint) {
            received_.clear();
            core_.receive(u.buffer, std::size_t(u.length), received_);
            u.filled = u.length;
            if (core_.unplugged()) {
                u.status = -ESHUTDOWN;
                done_.push_back(u);
                disconnect();
            } else {
                queueAnswer();
                done_.push_back(u);
            }
        } else if (urb->endpoint == InEndpoint) {
            waiting_.push_back(u);
        } else {
            u.release();
            complete(client, -1, ENOENT); // no such endpoint
            return TRUE;
        }
        fill();
        complete(client, 0, 0);
        return TRUE;
    }

    // The cart's answer leaves in packets of 512 bytes, the last one short; an
    // answer of whole packets ends with none (the host asks for exact lengths).
    void queueAnswer()
    {
        const auto ready = Clock::now() + std::chrono::milliseconds(faults_.lateMs);
        for (std::size_t at = 0; at < received_.size(); at += PacketBytes) {
            const std::size_t n = std::min(PacketBytes, received_.size() - at);
            packets_.push_back({{received_.begin() + std::ptrdiff_t(at), received_.begin() + std::ptrdiff_t(at + n)},
                                ready});
        }
    }

    // Moves ready packets into the oldest waiting IN URB, as a host controller
    // does: it completes when full or on a short packet.
    void fill()
    {
        const auto now = Clock::now();
        while (!waiting_.empty()) {
            Urb& u = waiting_.front();
            if (halted_) {
                u.status = -EPIPE;
            } else {
                if (packets_.empty() || packets_.front().ready > now)
                    return;
                if (faults_.haltAfter >= 0 && long(core_.blocks()) > faults_.haltAfter && haltsLeft_ > 0) {
                    --haltsLeft_;
                    halted_ = true;
                    continue;
                }
                bool finished = false;
                while (!finished && !packets_.empty() && packets_.front().ready <= now) {
                    Packet& p = packets_.front();
                    const int room = u.length - u.filled;
                    const int n = std::min(room, int(p.bytes.size()));
                    std::memcpy(u.buffer + u.filled, p.bytes.data(), std::size_t(n));
                    u.filled += n;
                    if (int(p.bytes.size()) > room) {
                        u.status = -EOVERFLOW; // babble: the rest of that packet is lost
                        finished = true;
                    } else {
                        finished = p.bytes.size() < PacketBytes || u.filled == u.length;
                    }
                    packets_.pop_front();
                }
                if (!finished)
                    return;
            }
            done_.push_back(u);
            waiting_.pop_front();
        }
    }

    bool reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        fill();
        auto it = std::find_if(done_.begin(), done_.end(), [&](const Urb& u) { return u.client == client; });
        if (it == done_.end())
            return false;
        Urb u = *it;
        done_.erase(it);
        usbdevfs_urb* urb = u.view();
        urb->actual_length = u.filled;
        urb->status = u.status;
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        if (!slot) {
            u.release();
            return false;
        }
        umockdev_ioctl_data_set_ptr(slot, 0, u.data);
        umockdev_ioctl_data_unref(slot);
        u.release();
        complete(client, 0, 0);
        return true;
    }

    // A cancelled transfer (libusb's time-out) comes back with -ENOENT and what had
    // arrived so far.
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        unsigned long addr = 0;
        std::memcpy(&addr, arg->data, sizeof addr);
        auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const Urb& u) { return u.client == client && u.data->client_addr == addr; });
        if (it == waiting_.end()) {
            complete(client, -1, EINVAL); // already done: the host reaps it as it is
            return;
        }
        it->status = -ENOENT;
        done_.push_back(*it);
        waiting_.erase(it);
        complete(client, 0, 0);
    }

    // Standard requests on endpoint 0; the cart defines no others.
    void control(Urb& u)
    {
        if (u.length < 8) {
            u.status = -EPIPE;
            return;
        }
        const std::uint8_t* setup = u.buffer;
        const int request = setup[1];
        const int value = setup[2] | setup[3] << 8;
        const int wanted = std::min(setup[6] | setup[7] << 8, u.length - 8);
        const bool in = setup[0] & 0x80;
        std::vector<std::uint8_t> reply;
        if (in && request == 6 && (value >> 8) == 1) { // GET_DESCRIPTOR device
            reply.assign(CartDescriptors, CartDescriptors + 18);
        } else if (in && request == 6 && (value >> 8) == 2) { // configuration
            reply.assign(CartDescriptors + 18, CartDescriptors + sizeof CartDescriptors);
        } else if (in && request == 8) { // GET_CONFIGURATION
            reply = {1};
        } else if (in && request == 0) { // GET_STATUS
            reply = {0, 0};
        } else if (!in && (request == 9 || request == 11 || request == 1 || request == 3)) {
            // SET_CONFIGURATION, SET_INTERFACE, CLEAR/SET_FEATURE: nothing to answer
        } else {
            u.status = -EPIPE;
            return;
        }
        const int n = std::min(wanted, int(reply.size()));
        std::memcpy(u.buffer + 8, reply.data(), std::size_t(n));
        u.filled = n; // the setup packet does not count
    }

    void disconnect()
    {
        gone_ = true;
        for (auto& u : waiting_) {
            u.status = -ESHUTDOWN;
            done_.push_back(u);
        }
        waiting_.clear();
        packets_.clear();
        removeRequested = true;
        // A real unplug takes the device off the bus before the host sees its
        // transfers fail, so a program started after the failure finds no cart.
        // The main loop removes it within a few milliseconds; wait for that,
        // bounded, so a stalled loop cannot hang the handler.
        for (int i = 0; i < 2000 && !removed.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    CartCore& core_;
    UsbFaults faults_;
    int port_;
    int haltsLeft_;
    bool halted_ = false;
    bool gone_ = false;
    UMockdevIoctlBase* handler_ = nullptr;
    UMockdevIoctlClient* claimedBy_ = nullptr;
    std::deque<Urb> waiting_; // IN URBs waiting for the cart's answer
    std::deque<Urb> done_;    // completed, not reaped yet
    std::deque<Packet> packets_;
    std::vector<std::uint8_t> received_;
};

struct UsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<UsbCart>> carts;
    ~Impl()
    {
        // The carts go last: a call already under way on the worker thread
        // still finds them whole.
        for (auto& c : carts)
            c->detach();
        if (testbed)
            g_object_unref(testbed);
        carts.clear();
    }
    void removeUnplugged()
    {
        for (auto& c : carts) {
            if (!c->removeRequested.exchange(false))
                continue;
            const std::string sys = c->syspath();
            umockdev_testbed_uevent(testbed, sys.c_str(), "remove");
            umockdev_testbed_remove_device(testbed, sys.c_str());
            c->removed = true;
        }
    }
};

namespace {
volatile std::sig_atomic_t forwardSignal = 0;
volatile std::sig_atomic_t stopAsked = 0;
void onSignal(int sig) { forwardSignal = sig; }
void onStop(int) { stopAsked = 1; }

// The signals that reach the program through cartemu alone: from the terminal
// (Ctrl+C, Ctrl+\, a hang-up), from kill, or sent to cartemu's process group.
constexpr int ForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// As root, the permission bits of a device node stop nobody; the program loses the
// right to override them, so a node it may not open refuses it as for any user.
void dropFileOverride()
{
    if (::geteuid() != 0)
        return;
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
}
} // namespace

bool usbBusAvailable()
{
    return true;
}

static std::string preloadWith(const char* old)
{
    std::string preload = "libumockdev-preload.so.0";
    if (old && *old)
        preload += std::string(":") + old;
    return preload;
}

void runUnderPreload(char** argv)
{
    const char* preloaded = std::getenv("LD_PRELOAD");
    if (preloaded && std::strstr(preloaded, "libumockdev-preload"))
        return;
    ::setenv("LD_PRELOAD", preloadWith(std::getenv("LD_PRELOAD")).c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "cartemu: cannot run under umockdev's preload: %s\n", std::strerror(errno));
}

UsbBus::UsbBus() : impl_(std::make_unique<Impl>()) {}
UsbBus::~UsbBus() = default;

void UsbBus::addCart(CartCore& core, const UsbFaults& faults)
{
    impl_->carts.push_back(std::make_unique<UsbCart>(core, faults, int(impl_->carts.size()) + 1));
}

bool UsbBus::start()
{
    impl_->testbed = umockdev_testbed_new();
    if (!impl_->testbed) {
        error_ = "cannot create the USB test bed";
        return false;
    }
    GError* err = nullptr;
    const std::string hub = "P: /devices/pci0000:00/0000:00:14.0/usb1\n"
                            "N: bus/usb/001/001\n"
                            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                            "E: BUSNUM=001\nE: DEVNUM=001\nE: DEVNAME=/dev/bus/usb/001/001\n"
                            "E: PRODUCT=1d6b/2/615\n"
                            "A: busnum=1\\n\nA: devnum=1\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
                            "A: idVendor=1d6b\\n\nA: idProduct=0002\\n\nA: maxchild=4\\n\n"
                            "H: descriptors="
        + hex(RootHubDescriptors, sizeof RootHubDescriptors) + "\n";
    if (!umockdev_testbed_add_from_string(impl_->testbed, hub.c_str(), &err)) {
        error_ = std::string("cannot add the root hub: ") + (err ? err->message : "");
        g_clear_error(&err);
        return false;
    }
    gchar* rootDir = umockdev_testbed_get_root_dir(impl_->testbed);
    const std::string root = rootDir;
    g_free(rootDir);
    for (auto& cart : impl_->carts) {
        const std::string node = cart->node();
        // The handler first, so the node answers as soon as it appears.
        if (!umockdev_testbed_attach_ioctl(impl_->testbed, node.c_str(), cart->handler(), &err)) {
            error_ = "cannot serve " + node + ": " + (err ? err->message : "");
            g_clear_error(&err);
            return false;
        }
        char num[16];
        std::snprintf(num, sizeof num, "%03d", cart->devnum());
        const std::string port = std::to_string(cart->port());
        const std::string dev = "P: /devices/pci0000:00/0000:00:14.0/usb1/1-" + port + "\n"
            "N: bus/usb/001/" + num + "\n"
            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
            "E: BUSNUM=001\nE: DEVNUM=" + num + "\nE: DEVNAME=/dev/bus/usb/001/" + num + "\n"
            "E: PRODUCT=a3c/2/100\n"
            "A: busnum=1\\n\nA: devnum=" + std::to_string(cart->devnum()) + "\\n\nA: speed=480\\n\n"
            "A: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\nA: bNumInterfaces= 1\\n\n"
            "A: bMaxPacketSize0=64\\n\nA: idVendor=0a3c\\n\nA: idProduct=0002\\n\nA: bcdDevice=0100\\n\n"
            "A: manufacturer=Hollin\\n\nA: product=Quorrel\\n\n"
            "H: descriptors=" + hex(CartDescriptors, sizeof CartDescriptors) + "\n";
        if (!umockdev_testbed_add_from_string(impl_->testbed, dev.c_str(), &err)) {
            error_ = std::string("cannot add a cart: ") + (err ? err->message : "");
            g_clear_error(&err);
            return false;
        }
        if (cart->faults().denyOpen)
            ::chmod((root + node).c_str(), 0);
        else
            ::chmod((root + node).c_str(), 0666);
    }
    return true;
}

int UsbBus::run(const std::vector<std::string>& args)
{
    if (args.empty() || !impl_->testbed) {
        error_ = "nothing to run";
        return -1;
    }
    gchar* rootDir = umockdev_testbed_get_root_dir(impl_->testbed);
    // Already under the preload (runUnderPreload), so LD_PRELOAD holds it.
    const char* preloaded = std::getenv("LD_PRELOAD");
    const std::string preload = preloaded && std::strstr(preloaded, "libumockdev-preload")
        ? std::string(preloaded) : preloadWith(preloaded);
    bool denyOpen = false;
    for (auto& c : impl_->carts)
        denyOpen = denyOpen || c->faults().denyOpen;

    // The program runs in a process group of its own, so a signal meant for the
    // whole group (Ctrl+C in a terminal) reaches it once, forwarded by us, and
    // not a second time directly: its second Ctrl+C means "end at once", and
    // cartemu must keep serving until the program has said its last lines.
    constexpr std::size_t Forwarded = std::size(ForwardedSignals);
    struct sigaction sa {}, stop{}, old[Forwarded]{}, oldStop{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < Forwarded; ++i)
        ::sigaction(ForwardedSignals[i], &sa, &old[i]);
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &oldStop);
    auto restoreSignals = [&] {
        for (std::size_t i = 0; i < Forwarded; ++i)
            ::sigaction(ForwardedSignals[i], &old[i], nullptr);
        ::sigaction(SIGTSTP, &oldStop, nullptr);
    };

    const pid_t pid = ::fork();
    if (pid == 0) {
        restoreSignals();
        ::setpgid(0, 0);
        // Outside the terminal's foreground group: writing to the terminal must
        // not stop it under `stty tostop` (an ignored SIGTTOU lets the write through).
        std::signal(SIGTTOU, SIG_IGN);
        ::setenv("UMOCKDEV_DIR", rootDir, 1);
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        if (denyOpen)
            dropFileOverride();
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "cartemu: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    g_free(rootDir);
    if (pid < 0) {
        error_ = std::string("cannot start the program: ") + std::strerror(errno);
        return -1;
    }
    ::setpgid(pid, pid); // also here: a signal may come before the child has run
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        if (const int sig = forwardSignal) {
            forwardSignal = 0;
            ::kill(-pid, sig);
        }
        if (stopAsked) {
            // Ctrl+Z: the program stops with us, and goes on when we are continued.
            stopAsked = 0;
            ::kill(-pid, SIGSTOP);
            ::raise(SIGSTOP);
            ::kill(-pid, SIGCONT);
        }
        impl_->removeUnplugged();
        ::poll(nullptr, 0, 5);
    }
    restoreSignals();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace cartemu

#else // no umockdev: the bus is not there

namespace cartemu {

struct UsbBus::Impl {};

bool usbBusAvailable()
{
    return false;
}
void runUnderPreload(char**) {}
UsbBus::UsbBus() = default;
UsbBus::~UsbBus() = default;
void UsbBus::addCart(CartCore&, const UsbFaults&) {}
bool UsbBus::start()
{
    error_ = "built without umockdev (libumockdev-dev): no simulated USB bus";
    return false;
}
int UsbBus::run(const std::vector<std::string>&)
{
    return -1;
}

} // namespace cartemu

#endif
