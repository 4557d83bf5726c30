/*
 * Converts dialog units to pixels from one font's metrics. x is in quarters of the average letter
 * width and y in eighths of the line height, each rounded to the nearest pixel.
 */
#include "kestrin/jobs/dialog_units.h"

#include <cmath>

#include <QFontMetricsF>

namespace kestrin {

DialogUnits::DialogUnits(const QFont& font)
{
    QFontMetricsF metrics(font);
    // The average over the letters, the measure the dialog layouts are given in.
    baseX_ = metrics.horizontalAdvance(
                 QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0;
    baseY_ = metrics.height();
    // These fallbacks apply only when the font reports no size.
    if (baseX_ <= 0) baseX_ = 6;
    if (baseY_ <= 0) baseY_ = 13;
}

// With a base of 6, 130 units give 130 × 6 / 4 = 195 pixels.
int DialogUnits::x(int units) const { return static_cast<int>(std::lround(units * baseX_ / 4.0)); }
int DialogUnits::y(int units) const { return static_cast<int>(std::lround(units * baseY_ / 8.0)); }

QRect DialogUnits::rect(int left, int top, int width, int height) const
{
    return QRect(x(left), y(top), x(width), y(height));
}

} // namespace kestrin
