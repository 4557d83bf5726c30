#pragma once
// Our own pictures: the toolbar strip, the list strips (flags, byte-order
// arrows, archive), the program icon and the About picture. Strips are 24-bit,
// 16 pixels per picture, with the background in the key colour so that the
// window can put its own background colour in its place.
#include <QIcon>
#include <QImage>

namespace kestrin::res {

inline constexpr QRgb KeyColour = 0xFF800080; // red 128, green 0, blue 128
inline constexpr int PictureSize = 16;

// A strip (BmpToolbar, BmpFlags, BmpByteOrders, BmpArchive) or the About
// picture (BmpAbout); a null image for any other id. Drawn with `scale`
// device pixels per pixel (its device pixel ratio), so a scaled screen gets
// sharp pictures rather than enlarged ones.
QImage loadPicture(int id, int scale = 1);

// The program's icon at one size (square, with transparency), and the icon
// with the usual sizes.
QImage programIconImage(int size);
QIcon programIcon();

} // namespace kestrin::res
