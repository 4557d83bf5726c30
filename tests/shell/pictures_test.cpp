// Our pictures and the key-colour replacement that blends them into the window.
#include <QImage>
#include <gtest/gtest.h>

#include "kestrin/resources/commands.h"
#include "kestrin/resources/pictures.h"
#include "kestrin/resources/strings.h"
#include "kestrin/shell/rom_list.h"

namespace kestrin {
namespace {

// Counts pixels exactly equal to the key colour across the column band from left to left+width,
// over the full height; a 16-wide slot of a 16-high strip holds at most 256.
int keyPixels(const QImage& image, int left, int width)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = left; x < left + width; ++x) n += image.pixel(x, y) == res::KeyColour;
    return n;
}

TEST(Pictures, StripsHaveTheirSizesAndKeyedBackgrounds)
{
    struct Case {
        int id;
        QSize size;
        int blankSlot; // a slot that must be nothing but background, or -1
    };
    const Case cases[] = {
        {res::BmpToolbar, {144, 16}, -1},
        {res::BmpFlags, {144, 16}, -1},
        {res::BmpByteOrders, {64, 16}, -1},
        {res::BmpArchive, {32, 16}, -1},
    };
    for (const Case& c : cases) {
        const QImage strip = res::loadPicture(c.id);
        ASSERT_EQ(strip.size(), c.size) << c.id;
        // Depth 24 leaves no alpha channel, so only the key colour can mark a slot's background.
        EXPECT_EQ(strip.depth(), 24) << c.id;
        // Strips are rows of 16 × 16 pictures: 144 wide gives 9 slots, 64 gives 4 and 32 gives 2.
        for (int slot = 0; slot < c.size.width() / 16; ++slot) {
            const int keyed = keyPixels(strip, slot * 16, 16);
            if (slot == c.blankSlot) {
                // 256 is all 16 × 16 pixels, so the slot is background only.
                EXPECT_EQ(keyed, 256) << c.id << " slot " << slot;
            } else {
                // Fewer than 200 keyed pixels out of 256 leaves at least 57 drawn ones.
                EXPECT_GT(keyed, 0) << c.id << " slot " << slot;    // has a background
                EXPECT_LT(keyed, 200) << c.id << " slot " << slot;  // and a picture on it
            }
        }
    }
    EXPECT_EQ(res::loadPicture(res::BmpAbout).size(), QSize(174, 138));
    EXPECT_TRUE(res::loadPicture(999).isNull());
    EXPECT_FALSE(res::programIconImage(32).isNull());
}

// Sharp at 200 %: the pictures are drawn at twice the pixels, not enlarged.
int unevenBlocks(const QImage& image)
{
    // Counts aligned 2 × 2 blocks whose four pixels are not all equal; a picture enlarged by pixel
    // doubling gives 0. An odd last row or column is skipped.
    int n = 0;
    for (int y = 0; y + 1 < image.height(); y += 2)
        for (int x = 0; x + 1 < image.width(); x += 2) {
            const QRgb c = image.pixel(x, y);
            n += image.pixel(x + 1, y) != c || image.pixel(x, y + 1) != c || image.pixel(x + 1, y + 1) != c;
        }
    return n;
}

TEST(Pictures, DrawnAtTwiceThePixelsForAScaledScreen)
{
    struct Case {
        int id;
        QSize logical;
    };
    const Case cases[] = {{res::BmpToolbar, {144, 16}}, {res::BmpByteOrders, {64, 16}},
                          {res::BmpArchive, {32, 16}},  {res::BmpAbout, {174, 138}}};
    for (const Case& c : cases) {
        const QImage sharp = res::loadPicture(c.id, 2);
        // Scale 2 doubles the pixels, for example 174 × 138 becomes 348 × 276, while the
        // device-independent size stays the logical one that layouts use.
        EXPECT_EQ(sharp.size(), c.logical * 2) << c.id;
        EXPECT_EQ(sharp.devicePixelRatio(), 2.0) << c.id;
        EXPECT_EQ(sharp.deviceIndependentSize(), QSizeF(c.logical)) << c.id;
        EXPECT_GT(unevenBlocks(sharp), 10) << c.id << " is an enlarged 1x picture";
    }
    // Each icon carries a 1x and a 2x picture and hands out the 2x one on a 2x screen.
    bool keyed = false;
    // keyed is set through the reference; the 9 icons are one per slot of the 144-wide strip.
    const std::vector<QIcon> icons = stripIcons(res::BmpToolbar, 2.0, keyed);
    EXPECT_TRUE(keyed);
    ASSERT_EQ(icons.size(), 9u);
    for (const QIcon& icon : icons) {
        EXPECT_EQ(icon.availableSizes().size(), 2);
        // Asking for 16 × 16 at ratio 2 must return the 32 × 32 picture, not a doubled 16 × 16
        // one.
        const QPixmap at2x = icon.pixmap(QSize(16, 16), 2.0);
        EXPECT_EQ(at2x.size(), QSize(32, 32));
        EXPECT_GT(unevenBlocks(at2x.toImage()), 0);
    }
}

TEST(ReplaceColors, OnlyKeyPixelsChange)
{
    QImage image(3, 2, QImage::Format_RGB888);
    image.setPixel(0, 0, res::KeyColour);
    image.setPixel(1, 0, qRgb(128, 0, 129)); // one step off the key
    image.setPixel(2, 0, qRgb(0, 0, 0));
    image.setPixel(0, 1, res::KeyColour);
    // Every off-key pixel here differs from the key by one step in one channel, so only exact
    // matches may change.
    image.setPixel(1, 1, qRgb(127, 0, 128));
    image.setPixel(2, 1, qRgb(128, 1, 128));

    // QImage copies share their data until written, so each call gets its own copy and image stays
    // as set.
    QImage opaque = image;
    ASSERT_TRUE(replaceColors(opaque, QColor(10, 20, 30)));
    EXPECT_EQ(opaque.pixel(0, 0), qRgb(10, 20, 30));
    EXPECT_EQ(opaque.pixel(0, 1), qRgb(10, 20, 30));
    EXPECT_EQ(opaque.pixel(1, 0), qRgb(128, 0, 129));
    EXPECT_EQ(opaque.pixel(2, 0), qRgb(0, 0, 0));
    EXPECT_EQ(opaque.pixel(1, 1), qRgb(127, 0, 128));
    EXPECT_EQ(opaque.pixel(2, 1), qRgb(128, 1, 128));

    QImage clear = image;
    // Transparent must give the key pixels alpha 0 even though the format has no alpha, while the
    // other pixels keep their opaque values.
    ASSERT_TRUE(replaceColors(clear, Qt::transparent));
    EXPECT_EQ(qAlpha(clear.pixel(0, 0)), 0);
    EXPECT_EQ(clear.pixel(1, 0), qRgb(128, 0, 129));

    QImage none;
    EXPECT_FALSE(replaceColors(none, Qt::white));
}

TEST(StringTable, NumberedTextsAndTips)
{
    EXPECT_EQ(res::loadString(1), "Kestrin");
    EXPECT_EQ(res::loadString(22), "Software\\Hollin\\Kestrin");
    EXPECT_EQ(res::loadString(43), "Zip File Name");
    EXPECT_EQ(res::loadString(39), "");
    EXPECT_EQ(res::toolbarTip(res::CmdBigEndian), "Big Endian (z64)");
    EXPECT_EQ(res::toolbarTip(res::CmdSettings), "Nothing");
}

} // namespace
} // namespace kestrin
