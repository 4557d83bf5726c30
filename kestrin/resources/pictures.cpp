/*
 * Draws every built-in picture in code with QPainter, so no image files are needed. Each small
 * picture is a function that paints in a 16 by 16 design space. buildStrip puts a list of these
 * functions side by side in a strip filled with the key colour. It uses paintPicture, which
 * renders each picture at the requested scale and flattens its transparency onto that strip. The
 * flags share helpers built around flagArea and are drawn without antialiasing. drawCartridge is
 * shared by the About picture and the program icon at every size, and loadPicture chooses what to
 * build by id.
 */
#include "kestrin/resources/pictures.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include "kestrin/resources/commands.h"

namespace kestrin::res {
namespace {

using Draw = std::function<void(QPainter&)>;

// Dark edge colour used by the magnifier's lens ring; the folder colours below are shared by the
// open folder and the archive pictures.
const QColor outline(0x30, 0x30, 0x30);
const QColor folderBack(0xD9, 0xA5, 0x20);
const QColor folderFront(0xF8, 0xD8, 0x60);
const QColor folderEdge(0x7A, 0x5A, 0x10);

// Pictures are drawn smooth on a transparent canvas and then flattened onto
// the key colour: faint edge pixels become background, the rest are blended
// with a light grey so no key-coloured fringe survives next to a shape.
void paintPicture(QImage& strip, int slot, const Draw& draw, bool smooth, int scale)
{
    // One picture's side in device pixels; for example, scale 2 gives a 32 by 32 canvas that the
    // drawing still addresses as 16 by 16 units.
    const int side = PictureSize * scale;
    QImage canvas(side, side, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    {
        // The painter lives in its own block so it ends, and all drawing is finished, before the
        // pixels are read back below.
        QPainter p(&canvas);
        p.setRenderHint(QPainter::Antialiasing, smooth);
        // Scaling the painter lets every draw function use the same 16-unit coordinates at any
        // scale.
        p.scale(scale, scale);
        draw(p);
    }
    // Pictures sit side by side in the strip; at scale 2, slot 3 starts at x = 3 * 32 = 96.
    const int left = slot * side;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Format_ARGB32 is not premultiplied, so the red, green and blue read here are the
            // plain colour and the alpha can be applied once in mix.
            const QRgb c = canvas.pixel(x, y);
            const int a = qAlpha(c);
            // Pixels below alpha 80 leave the key colour untouched, so faint antialiasing fringes
            // disappear into the background.
            if (a < 80) continue;
            // Straight blend toward 0xEC by alpha; for a = 128 and v = 0 this gives (0 + 236 *
            // 127) / 255 = 117, while a = 255 leaves v unchanged.
            auto mix = [a](int v) { return (v * a + 0xEC * (255 - a)) / 255; };
            strip.setPixel(left + x, y, qRgb(mix(qRed(c)), mix(qGreen(c)), mix(qBlue(c))));
        }
    }
}

QImage emptyStrip(int pictures, int scale)
{
    // RGB888 has no alpha channel, so transparency exists only as the key colour filled in below.
    QImage strip(pictures * PictureSize * scale, PictureSize * scale, QImage::Format_RGB888);
    strip.fill(QColor::fromRgb(KeyColour));
    return strip;
}

void fillShape(QPainter& p, const QPolygonF& shape, const QColor& fill, const QColor& edge,
               qreal width = 1.0)
{
    // Round joins and caps keep the polygon corners soft at the small sizes these pictures are
    // drawn at.
    p.setPen(QPen(edge, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPolygon(shape);
}

void drawOpenFolder(QPainter& p)
{
    fillShape(p, QPolygonF({{1.5, 2.5}, {6.5, 2.5}, {7.5, 4.5}, {13.5, 4.5}, {13.5, 13.5}, {1.5, 13.5}}),
              folderBack, folderEdge);
    fillShape(p, QPolygonF({{4.5, 7.5}, {15.5, 7.5}, {13.5, 13.5}, {1.5, 13.5}}), folderFront, folderEdge);
}

void drawRefresh(QPainter& p)
{
    const QColor green(0x23, 0x8B, 0x30);
    p.setPen(QPen(green, 2.0, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    // A three-quarter turn that leaves the upper right open for the head.
    p.drawArc(QRectF(3, 3, 10, 10), 90 * 16, 270 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(green);
    // The triangle head sits across the arc's open end, with its tip at the top.
    p.drawPolygon(QPolygonF({{9.5, 8.5}, {16.0, 8.5}, {12.75, 4.0}}));
}

QPolygonF rightArrow(qreal left, qreal right, qreal centre, qreal half, qreal shaftHalf)
{
    // The arrow head is 1.2 times its half-height long; for right 14.5 and half 5, the neck is at
    // 14.5 - 6 = 8.5.
    const qreal neck = right - half * 1.2;
    // Seven points: the shaft's upper edge, the head's upper corner, the tip, the head's lower
    // corner, and the shaft's lower edge back to the tail.
    return QPolygonF({{left, centre - shaftHalf}, {neck, centre - shaftHalf}, {neck, centre - half},
                      {right, centre}, {neck, centre + half}, {neck, centre + shaftHalf},
                      {left, centre + shaftHalf}});
}

QPolygonF mirrored(const QPolygonF& shape)
{
    QPolygonF out;
    // Reflects across x = 8, the middle of the 16-unit design space, so a right-pointing arrow
    // points left in the same place.
    for (const QPointF& pt : shape) out << QPointF(16.0 - pt.x(), pt.y());
    return out;
}

QPolygonF transposed(const QPolygonF& shape)
{
    QPolygonF out;
    // Swapping x and y reflects across the diagonal, so a right-pointing arrow at height c becomes
    // a down-pointing arrow at x = c.
    for (const QPointF& pt : shape) out << QPointF(pt.y(), pt.x());
    return out;
}

void drawBigEndian(QPainter& p)
{
    fillShape(p, rightArrow(1.5, 14.5, 8.0, 5.0, 2.0), QColor(0x3A, 0x78, 0xDC), QColor(0x1A, 0x3D, 0x80));
}

void drawLittleEndian(QPainter& p)
{
    fillShape(p, mirrored(rightArrow(1.5, 14.5, 8.0, 5.0, 2.0)), QColor(0xDC, 0x40, 0x3A),
              QColor(0x80, 0x1A, 0x1A));
}

void drawByteswapped(QPainter& p)
{
    const QColor fill(0x3C, 0xB0, 0x48);
    const QColor edge(0x1A, 0x5E, 0x22);
    // An upper arrow pointing right and a lower arrow pointing left, each about half the height of
    // the single arrows.
    fillShape(p, rightArrow(1.5, 14.5, 4.5, 3.5, 1.3), fill, edge);
    fillShape(p, mirrored(rightArrow(1.5, 14.5, 11.5, 3.5, 1.3)), fill, edge);
}

void drawWordswapped(QPainter& p)
{
    const QColor fill(0xF0, 0x96, 0x28);
    const QColor edge(0x85, 0x4A, 0x0A);
    // Up on the left, down on the right.
    fillShape(p, transposed(mirrored(rightArrow(1.5, 14.5, 4.5, 3.5, 1.3))), fill, edge);
    fillShape(p, transposed(rightArrow(1.5, 14.5, 11.5, 3.5, 1.3)), fill, edge);
}

void drawArchive(QPainter& p)
{
    fillShape(p, QPolygonF({{1.5, 3.5}, {6.0, 3.5}, {7.5, 5.0}, {14.5, 5.0}, {14.5, 14.5}, {1.5, 14.5}}),
              folderFront, folderEdge);
    // The zipper down the middle and its clamp.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QColor(0x50, 0x50, 0x50));
    // Antialiasing is off so each zipper tooth is one whole pixel, alternating between x = 7 on
    // odd rows and x = 8 on even rows.
    for (int y = 6; y <= 13; ++y) p.drawPoint(y % 2 ? 7 : 8, y);
    p.setPen(QColor(0x40, 0x40, 0x40));
    p.setBrush(QColor(0xB8, 0xB8, 0xC0));
    // The antialiasing switch above still holds when this clamp is drawn; drawZip and drawUnzip
    // contain it with save and restore.
    p.drawRect(QRect(5, 9, 5, 3));
}

// The 7z kind of archive: a blue block with a white seven, so the two kinds
// of archive tell apart at a glance in the list.
void drawSevenZip(QPainter& p)
{
    fillShape(p, QPolygonF({{1.5, 2.5}, {14.5, 2.5}, {14.5, 14.5}, {1.5, 14.5}}), QColor(0x3A, 0x78, 0xDC),
              QColor(0x1A, 0x3D, 0x80));
    p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({{4.5, 5.5}, {11.5, 5.5}, {7.0, 12.5}}));
}

void drawZip(QPainter& p)
{
    // The shrunken archive is drawn inside save and restore so its transform and antialiasing
    // change do not reach the arrow drawn next.
    p.save();
    p.translate(-1, 1);
    p.scale(0.95, 0.9);
    drawArchive(p);
    p.restore();
    // Transposed, this is a down-pointing arrow at x = 12.5, running from y = 0 to its tip at y =
    // 7.
    fillShape(p, transposed(rightArrow(0.0, 7.0, 12.5, 3.2, 1.2)), QColor(0x3C, 0xB0, 0x48),
              QColor(0x1A, 0x5E, 0x22));
}

void drawUnzip(QPainter& p)
{
    p.save();
    p.translate(-1, 1);
    p.scale(0.95, 0.9);
    drawArchive(p);
    p.restore();
    QPolygonF up;
    // Maps (x, y) to (y, 7.5 - x), so the tip at x = 7 lands at y = 0.5 and the arrow points up at
    // x = 12.5.
    for (const QPointF& pt : rightArrow(0.0, 7.0, 12.5, 3.2, 1.2)) up << QPointF(pt.y(), 7.5 - pt.x());
    fillShape(p, up, QColor(0x3A, 0x78, 0xDC), QColor(0x1A, 0x3D, 0x80));
}

void drawMagnifier(QPainter& p)
{
    p.setPen(QPen(QColor(0x6B, 0x3E, 0x1A), 3.0, Qt::SolidLine, Qt::RoundCap));
    // The handle is drawn first so the lens ring covers its inner end.
    p.drawLine(QPointF(10.5, 10.5), QPointF(14.0, 14.0));
    p.setPen(QPen(outline, 1.5));
    p.setBrush(QColor(0xC4, 0xE8, 0xFA));
    p.drawEllipse(QPointF(6.5, 6.5), 4.8, 4.8);
    p.setPen(QPen(Qt::white, 1.0));
    // A short white highlight on the lens, 100 to 160 degrees in Qt's sixteenths.
    p.drawArc(QRectF(3.5, 3.5, 6, 6), 100 * 16, 60 * 16);
}

// Flags fill x 1..14, y 3..12 inside a dark frame.
const QRect flagArea(1, 3, 14, 10);

void flagFrame(QPainter& p)
{
    p.setPen(QColor(0x50, 0x50, 0x50));
    p.setBrush(Qt::NoBrush);
    // A one-pixel pen stroke of QRect(0, 2, 15, 11) covers x 0..15 and y 2..13, exactly
    // surrounding flagArea; each flag calls this last so the frame lies over its bands.
    p.drawRect(QRect(0, 2, 15, 11));
}

void bandsAcross(QPainter& p, std::initializer_list<std::pair<int, QColor>> bands)
{
    // Bands are stacked from the top of flagArea by height; the callers' heights sum to 10, which
    // is flagArea's height.
    int y = flagArea.top();
    for (const auto& [height, colour] : bands) {
        p.fillRect(QRect(flagArea.left(), y, flagArea.width(), height), colour);
        y += height;
    }
}

void bandsDown(QPainter& p, std::initializer_list<std::pair<int, QColor>> bands)
{
    // Bands are placed left to right by width; the callers' widths sum to 14, which is flagArea's
    // width.
    int x = flagArea.left();
    for (const auto& [width, colour] : bands) {
        p.fillRect(QRect(x, flagArea.top(), width, flagArea.height()), colour);
        x += width;
    }
}

void stripes(QPainter& p, const QRect& area)
{
    // One-pixel rows alternate, starting with the coloured row at the top of the area and then a
    // white one.
    for (int y = area.top(); y <= area.bottom(); ++y)
        p.fillRect(QRect(area.left(), y, area.width(), 1),
                   (y - area.top()) % 2 ? QColor(Qt::white) : QColor(0xB2, 0x22, 0x34));
}

void disc(QPainter& p, QPointF centre, qreal radius, const QColor& colour)
{
    p.save();
    // Antialiasing is forced on even in the unsmoothed flags so the disc's edge is round;
    // paintPicture's alpha threshold then flattens the fringe.
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(centre, radius, radius);
    p.restore();
}

void dots(QPainter& p, const QColor& colour, std::initializer_list<QPoint> points)
{
    // The pen set here stays in place after the call; flagFrame sets its own pen before drawing.
    p.setPen(colour);
    for (const QPoint& pt : points) p.drawPoint(pt);
}

void drawNtsc(QPainter& p)
{
    stripes(p, QRect(1, 3, 7, 10));
    p.fillRect(QRect(1, 3, 4, 5), QColor(0x3C, 0x3B, 0x6E));
    dots(p, Qt::white, {{2, 4}, {4, 4}, {3, 6}});
    p.fillRect(QRect(8, 3, 7, 10), Qt::white);
    disc(p, QPointF(11.5, 8.0), 2.3, QColor(0xBC, 0x00, 0x2D));
    flagFrame(p);
}

void drawGermany(QPainter& p)
{
    bandsAcross(p, {{3, QColor(0x10, 0x10, 0x10)}, {4, QColor(0xDD, 0x00, 0x00)}, {3, QColor(0xFF, 0xCE, 0x00)}});
    flagFrame(p);
}

void drawUsa(QPainter& p)
{
    stripes(p, flagArea);
    p.fillRect(QRect(1, 3, 7, 5), QColor(0x3C, 0x3B, 0x6E));
    dots(p, Qt::white, {{2, 4}, {4, 4}, {6, 4}, {3, 5}, {5, 5}, {2, 6}, {4, 6}, {6, 6}});
    flagFrame(p);
}

void drawFrance(QPainter& p)
{
    bandsDown(p, {{5, QColor(0x00, 0x55, 0xA4)}, {4, Qt::white}, {5, QColor(0xEF, 0x41, 0x35)}});
    flagFrame(p);
}

void drawItaly(QPainter& p)
{
    bandsDown(p, {{5, QColor(0x00, 0x92, 0x46)}, {4, Qt::white}, {5, QColor(0xCE, 0x2B, 0x37)}});
    flagFrame(p);
}

void drawJapan(QPainter& p)
{
    p.fillRect(flagArea, Qt::white);
    disc(p, QPointF(8.0, 8.0), 3.0, QColor(0xBC, 0x00, 0x2D));
    flagFrame(p);
}

void drawEurope(QPainter& p)
{
    p.fillRect(flagArea, QColor(0x00, 0x33, 0x99));
    dots(p, QColor(0xFF, 0xCC, 0x00),
         {{8, 4}, {10, 5}, {11, 7}, {11, 9}, {10, 11}, {8, 12}, {6, 11}, {5, 9}, {5, 7}, {6, 5}});
    flagFrame(p);
}

void drawSpain(QPainter& p)
{
    bandsAcross(p, {{3, QColor(0xAA, 0x15, 0x1B)}, {4, QColor(0xF1, 0xBF, 0x00)}, {3, QColor(0xAA, 0x15, 0x1B)}});
    // A small square of the outer colour inside the middle band, left of centre.
    p.fillRect(QRect(4, 7, 2, 2), QColor(0xAA, 0x15, 0x1B));
    flagFrame(p);
}

void drawAustralia(QPainter& p)
{
    p.fillRect(flagArea, QColor(0x01, 0x21, 0x69));
    // A small union in the corner and a few stars.
    p.setPen(Qt::white);
    // Non-antialiased one-pixel diagonals from corner to corner of the 7 by 5 canton; the red
    // cross is filled over them next.
    p.drawLine(1, 3, 7, 7);
    p.drawLine(1, 7, 7, 3);
    p.fillRect(QRect(1, 5, 7, 1), QColor(0xC8, 0x10, 0x2E));
    p.fillRect(QRect(4, 3, 1, 5), QColor(0xC8, 0x10, 0x2E));
    dots(p, Qt::white, {{4, 10}, {11, 4}, {13, 7}, {10, 8}, {11, 11}});
    flagFrame(p);
}

QImage buildStrip(std::initializer_list<std::pair<Draw, bool>> pictures, int scale)
{
    // With 9 pictures at scale 2, the strip is 288 by 32 device pixels, or 144 by 16 in logical
    // pixels once the ratio below is set.
    QImage strip = emptyStrip(static_cast<int>(pictures.size()), scale);
    int slot = 0;
    for (const auto& [draw, smooth] : pictures) {
        // An empty function leaves its slot in the key colour, and the slot still advances, so
        // later pictures keep their positions.
        if (draw) paintPicture(strip, slot, draw, smooth, scale);
        ++slot;
    }
    // The device pixel ratio makes the strip report its logical size, 16 pixels per picture,
    // whatever the scale.
    strip.setDevicePixelRatio(scale);
    return strip;
}

// The cartridge of the program icon, in a 64 x 64 design space.
void drawCartridge(QPainter& p)
{
    QPainterPath body;
    body.moveTo(10, 6);
    body.lineTo(54, 6);
    // The top corners are rounded with quadratic curves, and the lower corners are cut at 45
    // degrees toward the narrower bottom.
    body.quadTo(58, 6, 58, 10);
    body.lineTo(58, 44);
    body.lineTo(52, 50);
    body.lineTo(52, 58);
    body.lineTo(12, 58);
    body.lineTo(12, 50);
    body.lineTo(6, 44);
    body.lineTo(6, 10);
    body.quadTo(6, 6, 10, 6);
    QLinearGradient shell(0, 6, 0, 58);
    shell.setColorAt(0, QColor(0x8A, 0x93, 0xA0));
    shell.setColorAt(1, QColor(0x4E, 0x56, 0x62));
    p.setPen(QPen(QColor(0x22, 0x26, 0x2C), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(shell);
    p.drawPath(body);

    // Grip ridges along the top.
    p.setPen(QPen(QColor(0x3A, 0x40, 0x48), 2));
    // Seven ridges, at x = 14, 20, 26, 32, 38, 44 and 50.
    for (int x = 14; x <= 50; x += 6) p.drawLine(x, 10, x, 14);

    // The label, with the two arrows of a byte-order change.
    QRectF label(13, 18, 38, 26);
    QLinearGradient paper(label.topLeft(), label.bottomRight());
    paper.setColorAt(0, QColor(0x2B, 0x6C, 0xD8));
    paper.setColorAt(1, QColor(0x1E, 0xA0, 0xA8));
    p.setPen(QPen(QColor(0x14, 0x2A, 0x50), 1.5));
    p.setBrush(paper);
    p.drawRoundedRect(label, 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // A white right-pointing arrow above a yellow left-pointing one, both inside the label.
    p.drawPolygon(QPolygonF({{18, 26}, {36, 26}, {36, 22}, {45, 28.5}, {36, 35}, {36, 31}, {18, 31}}));
    p.setBrush(QColor(0xFF, 0xD8, 0x50));
    p.drawPolygon(QPolygonF({{46, 35}, {28, 35}, {28, 32}, {19, 37.5}, {28, 43}, {28, 40}, {46, 40}}));

    // Contacts at the bottom edge.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xD8, 0xB0, 0x40));
    // Seven contacts, at x = 16, 21, up to 46, each 3 by 5 units.
    for (int x = 16; x <= 46; x += 5) p.drawRect(QRectF(x, 52, 3, 5));
}

QImage aboutPicture(int scale)
{
    QImage image(174 * scale, 138 * scale, QImage::Format_RGB888);
    // With the ratio set before painting, the painter works in the 174 by 138 logical size at
    // every scale.
    image.setDevicePixelRatio(scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient sky(0, 0, 0, 138);
    sky.setColorAt(0, QColor(0x1C, 0x34, 0x6A));
    sky.setColorAt(1, QColor(0x22, 0x80, 0xA6));
    p.fillRect(QRect(0, 0, 174, 138), sky);
    p.save();
    // Scaled by 72 / 64, the cartridge is 72 units wide, and (174 - 72) / 2 = 51 centres it; its
    // bottom lands near y = 8 + 58 * 1.125 = 73.25, above the title.
    p.translate(51, 8);
    p.scale(72.0 / 64.0, 72.0 / 64.0);
    drawCartridge(p);
    p.restore();
    QFont title = p.font();
    title.setPixelSize(24);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 84, 174, 30), Qt::AlignCenter, QStringLiteral("Kestrin"));
    QFont small = p.font();
    small.setPixelSize(11);
    small.setBold(false);
    p.setFont(small);
    p.setPen(QColor(0xD8, 0xE8, 0xF4));
    p.drawText(QRect(0, 112, 174, 18), Qt::AlignCenter, QStringLiteral("ROM byte orders and archives"));
    return image;
}

} // namespace

QImage loadPicture(int id, int scale)
{
    // Out-of-range scales are pulled into 1..8; for example, 0 becomes 1 and 12 becomes 8.
    scale = std::clamp(scale, 1, 8);
    switch (id) {
    case BmpToolbar:
        return buildStrip({{drawOpenFolder, true}, {drawRefresh, true}, {drawBigEndian, true},
                           {drawByteswapped, true}, {drawLittleEndian, true}, {drawWordswapped, true},
                           {drawZip, true}, {drawUnzip, true}, {drawMagnifier, true}},
                          scale);
    case BmpFlags:
        // Flags are drawn without antialiasing so their one-pixel bands, stripes and dots stay
        // crisp; only disc smooths its own edge.
        return buildStrip({{drawNtsc, false}, {drawGermany, false}, {drawUsa, false},
                           {drawFrance, false}, {drawItaly, false}, {drawJapan, false},
                           {drawEurope, false}, {drawSpain, false}, {drawAustralia, false}},
                          scale);
    case BmpByteOrders:
        return buildStrip({{drawBigEndian, true}, {drawByteswapped, true}, {drawLittleEndian, true},
                           {drawWordswapped, true}},
                          scale);
    case BmpArchive:
        return buildStrip({{drawArchive, true}, {drawSevenZip, true}}, scale);
    case BmpAbout:
        return aboutPicture(scale);
    default:
        // Any other id gives a null image.
        return {};
    }
}

QImage programIconImage(int size)
{
    // Unlike the strips, the icon keeps real transparency instead of the key colour.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 64-unit design space onto the requested size; 16 pixels gives a factor of 0.25.
    p.scale(size / 64.0, size / 64.0);
    drawCartridge(p);
    return image;
}

QIcon programIcon()
{
    QIcon icon;
    // One pixmap per size, so QIcon can pick the nearest rendered size instead of rescaling a
    // single image.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(programIconImage(size)));
    return icon;
}

} // namespace kestrin::res
