/*
 * Draws the busy animation as pixmaps: a cartridge inside a ring of lamps. lampLevel sets each
 * lamp's brightness from how far it lies behind the frame's lit lamp. draw paints one frame at a
 * given device pixel ratio, and the public functions wrap it. FrameView only paints whatever
 * pixmap it was last given.
 */
#include "vandrel/window/animation.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <numbers>

namespace vandrel {
namespace {

constexpr int LampCount = AnimationFrameCount;

// How bright lamp `lamp` is in frame `frame` (-1: all dark), 0..1.
double lampLevel(int lamp, int frame)
{
    if (frame < 0)
        return 0.0;
    // Adding LampCount keeps the value non-negative. Example: frame 1, lamp 14 gives (1-14+15)%15
    // = 2, a brightness of 0.25.
    const int behind = (frame - lamp + LampCount) % LampCount;
    switch (behind) {
    case 0: return 1.0;
    case 1: return 0.55;
    case 2: return 0.25;
    default: return 0.0;
    }
}

QPixmap draw(int frame, qreal ratio)
{
    // side is in device pixels (ratio 2 gives 140). The pixel ratio makes the pixmap 70 logical
    // pixels, so all later coordinates are logical.
    const int side = qRound(AnimationSide * ratio);
    QPixmap pixmap(side, side);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(QColor(0xF0, 0xF0, 0xF0));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    // Ring of lamps around the centre.
    const QPointF centre(AnimationSide / 2.0, AnimationSide / 2.0);
    const double radius = 29.0;
    for (int lamp = 0; lamp < LampCount; ++lamp) {
        // Starting at -pi/2 puts lamp 0 at the top. Because y grows downward, the lamps then run
        // clockwise.
        const double angle = -std::numbers::pi / 2 + 2 * std::numbers::pi * lamp / LampCount;
        const QPointF at(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
        const double level = lampLevel(lamp, frame);
        const QColor dark(0x70, 0x70, 0x78);
        const QColor lit(0x20, 0xD0, 0x40);
        // The colour is a linear blend from dark to lit by level: 0 gives dark, 1 gives lit.
        const QColor colour = QColor::fromRgbF(
            float(dark.redF() + (lit.redF() - dark.redF()) * level),
            float(dark.greenF() + (lit.greenF() - dark.greenF()) * level),
            float(dark.blueF() + (lit.blueF() - dark.blueF()) * level));
        p.setPen(QPen(QColor(0x40, 0x40, 0x40), 0.8));
        p.setBrush(colour);
        p.drawEllipse(at, 3.6, 3.6);
    }

    // Cartridge: grey shell with a notched top, a label and contact teeth.
    QPainterPath shell;
    shell.moveTo(21, 20);
    shell.lineTo(29, 20);
    shell.lineTo(31, 17);
    shell.lineTo(39, 17);
    shell.lineTo(41, 20);
    shell.lineTo(49, 20);
    shell.lineTo(49, 50);
    shell.lineTo(21, 50);
    shell.closeSubpath();
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.2));
    p.setBrush(QColor(0x8A, 0x8A, 0x90));
    p.drawPath(shell);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1E, 0x3C, 0x8C));
    p.drawRect(QRectF(25, 24, 20, 14));
    p.setBrush(QColor(0xF2, 0xC0, 0x30));
    for (int tooth = 0; tooth < 6; ++tooth)
        p.drawRect(QRectF(24 + tooth * 4, 44, 2.4, 5));
    return pixmap;
}

} // namespace

// For a negative index the remainder is negative, which draws every lamp dark.
QPixmap drawAnimationFrame(int index, qreal ratio) { return draw(index % AnimationFrameCount, ratio); }
QPixmap drawStartPicture(qreal ratio) { return draw(-1, ratio); }

std::vector<QPixmap> drawAnimationFrames(qreal ratio)
{
    std::vector<QPixmap> frames;
    frames.reserve(AnimationFrameCount);
    for (int i = 0; i < AnimationFrameCount; ++i)
        frames.push_back(drawAnimationFrame(i, ratio));
    return frames;
}

FrameView::FrameView(QWidget* parent) : QWidget(parent)
{
    // Qt skips clearing the background, because the opaque pixmap covers the whole 70 x 70 widget.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void FrameView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.drawPixmap(0, 0, picture_);
}

} // namespace vandrel
