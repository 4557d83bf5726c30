// Where a copy buffer sits: 1 KiB past a 4 KiB boundary, however it is made,
// and all of it usable.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/platform/memory.h"

namespace {

using platform::memory::CopyBuffer;

std::size_t placement(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % CopyBuffer::Alignment; }

// Fills the whole block and reads its ends back: a buffer shorter than asked
// shows here (and under the sanitizers).
void expectWholeBlock(std::uint8_t* p, std::size_t size)
{
    std::memset(p, 0xA5, size);
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[size - 1], 0xA5);
}

TEST(CopyBuffer, StartsOneKibPastAPageWhateverItsSize)
{
    // Small sizes come from the heap's arenas, large ones from their own pages.
    for (const std::size_t size : {std::size_t(1), std::size_t(3000), std::size_t(4096), std::size_t(1) << 20,
                                   (std::size_t(2) << 20) + 7, std::size_t(64) << 20}) {
        SCOPED_TRACE(size);
        const CopyBuffer buffer(size);
        ASSERT_NE(buffer.get(), nullptr);
        EXPECT_EQ(placement(buffer.get()), CopyBuffer::Offset);
        expectWholeBlock(buffer.get(), size);

        CopyBuffer::Owned owned = CopyBuffer::allocate(size);
        ASSERT_NE(owned, nullptr);
        EXPECT_EQ(placement(owned.get()), CopyBuffer::Offset);
        expectWholeBlock(owned.get(), size);
    }
}

TEST(CopyBuffer, OwnedMemoryMovesAndFreesOnce)
{
    CopyBuffer::Owned a = CopyBuffer::allocate(1u << 20);
    std::uint8_t* const at = a.get();
    CopyBuffer::Owned b = std::move(a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b.get(), at);
    b.reset(); // the sanitizer build sees a wrong free here
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(CopyBuffer().get(), nullptr);
}

} // namespace
