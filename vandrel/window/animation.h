#pragma once
// The busy animation: fifteen 70 x 70 frames and a start picture, drawn once at
// start with QPainter, and the view (Image1) that shows one of them.
#include <QPixmap>
#include <QWidget>
#include <vector>

namespace vandrel {

inline constexpr int AnimationFrameCount = 15;
inline constexpr int AnimationSide = 70;

// A cartridge with a ring of fifteen lamps; frame i lights lamp i brightest and
// lets the two before it fade, so the sequence reads as one turning light.
// Drawn at `ratio` device pixels per pixel, so they stay sharp on a scaled screen.
QPixmap drawAnimationFrame(int index, qreal ratio = 1.0);
// The same cartridge with every lamp dark.
QPixmap drawStartPicture(qreal ratio = 1.0);
std::vector<QPixmap> drawAnimationFrames(qreal ratio = 1.0);

// Image1. Setting a picture does not schedule a paint: the window decides when
// to repaint, so a frame per block costs no paint per block.
class FrameView : public QWidget {
public:
    explicit FrameView(QWidget* parent = nullptr);
    void setPicture(const QPixmap& picture) { picture_ = picture; }
    const QPixmap& picture() const { return picture_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap picture_;
};

} // namespace vandrel
