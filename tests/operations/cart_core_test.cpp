// The emulated cart's side of the protocol: addressing, erase timing, and faults.
#include "tools/cartemu/cart_core.h"

#include <gtest/gtest.h>

#include <chrono>

using cartemu::CartCore;
using Time = std::chrono::steady_clock::time_point;

namespace {

// Builds the opcode followed by payload bytes, with value little-endian in the first four of them.
// For example, command(0xBA, 2048) gives BA 00 08 00 00 followed by 60 zeros; a payload of 0 gives
// the opcode alone.
std::vector<std::uint8_t> command(std::uint8_t opcode, std::uint32_t value = 0, std::size_t payload = 64)
{
    std::vector<std::uint8_t> c{opcode};
    c.resize(1 + payload, 0);
    for (int i = 0; i < 4 && payload; ++i)
        c[1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return c;
}

std::vector<std::uint8_t> send(CartCore& cart, const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> out;
    // One byte at a time: the cart must not depend on how the host's writes arrive.
    for (std::uint8_t b : bytes)
        cart.receive(&b, 1, out);
    return out;
}

} // namespace

TEST(CartCore, AddressesAdvanceAndEraseTakesItsTime)
{
    Time now{};
    CartCore cart(1u << 20);
    // The clock only moves when the test advances now, so an erase ends exactly when the test says
    // it does.
    cart.setTimeSource([&] { return now; });
    cart.setEraseDuration(std::chrono::milliseconds(500));
    cart.rom()[0] = 0x00;
    cart.rom()[2048] = 0x11;
    cart.rom()[4096] = 0x22;

    // The address is set to 2048. Each 0x2A read returns 2048 bytes and moves the address by 2048:
    // 2048, then 4096, then 6144.
    send(cart, command(0xBA, 2048));
    auto a = send(cart, command(0x2A, 0, 0));
    auto b = send(cart, command(0x2A, 0, 0));
    ASSERT_EQ(a.size(), 2048u);
    EXPECT_EQ(a[0], 0x11);
    EXPECT_EQ(b[0], 0x22);
    EXPECT_EQ(cart.address(), 6144u);

    // Past the chip's end the cart reads as erased.
    send(cart, command(0xBA, 1u << 20));
    EXPECT_EQ(send(cart, command(0x2A, 0, 0)), std::vector<std::uint8_t>(2048, 0xFF));

    // The erase length travels in the erase packet; reads still answer meanwhile.
    send(cart, command(0x2E, 4096));
    send(cart, command(0xBA, 0));
    // Before the erase time has passed, the old 0x00 is still read rather than 0xFF.
    EXPECT_EQ(send(cart, command(0x2A, 0, 0))[0], 0x00);
    EXPECT_TRUE(cart.erasing());
    now += std::chrono::milliseconds(500);
    send(cart, command(0xBA, 2048));
    EXPECT_EQ(send(cart, command(0x2A, 0, 0))[0], 0xFF);
    EXPECT_EQ(send(cart, command(0x2A, 0, 0))[0], 0x22); // beyond the 4096 erased bytes
    EXPECT_FALSE(cart.erasing());

    // Writes land in the memory the opcode names.
    std::vector<std::uint8_t> w = command(0x35, 0, 2048);
    w[1] = 0x77;
    send(cart, command(0xBA, 0));
    send(cart, w);
    EXPECT_EQ(cart.sram()[0], 0x77);
}

TEST(CartCore, FaultsShowAfterTheirBlockCount)
{
    struct Case {
        const char* what;
        cartemu::Faults faults;
        std::size_t thirdAnswer;
        bool unplugged;
    };
    // Each fault waits for two full blocks. On the third answer a stall returns nothing, a short
    // answer returns 1024 bytes, and an unplug returns nothing and marks the cart unplugged.
    const Case cases[] = {
        {"none", {}, 2048, false},
        {"stall after 2", {.stallAfter = 2}, 0, false},
        {"short after 2", {.shortAfter = 2}, 1024, false},
        {"unplug after 2", {.unplugAfter = 2}, 0, true},
    };
    for (const auto& c : cases) {
        CartCore cart(1u << 20);
        cart.setFaults(c.faults);
        EXPECT_EQ(send(cart, command(0x3A, 0, 0)).size(), 2048u) << c.what;
        EXPECT_EQ(send(cart, command(0x3A, 0, 0)).size(), 2048u) << c.what;
        EXPECT_EQ(send(cart, command(0x3A, 0, 0)).size(), c.thirdAnswer) << c.what;
        EXPECT_EQ(cart.unplugged(), c.unplugged) << c.what;
    }
    CartCore honest(1u << 20), liar(1u << 20);
    liar.setFaults({.wrongLoopback = true});
    // 0xDA sends a 64-byte packet and 0xCA reads it back; only the honest cart returns it
    // unchanged.
    auto probe = command(0xDA, 0x01020304);
    for (CartCore* cart : {&honest, &liar}) {
        send(*cart, probe);
        const auto back = send(*cart, command(0xCA, 0, 0));
        EXPECT_EQ(back == std::vector<std::uint8_t>(probe.begin() + 1, probe.end()), cart == &honest);
    }
    CartCore endless(1u << 20);
    // With endlessErase set, the erase never finishes, so the old data stays readable and erasing
    // stays true.
    endless.setFaults({.endlessErase = true});
    endless.rom()[0] = 0;
    send(endless, command(0x2E, 4096));
    send(endless, command(0xBA, 0));
    EXPECT_EQ(send(endless, command(0x2A, 0, 0))[0], 0x00);
    EXPECT_TRUE(endless.erasing());
}
