#pragma once

#include <QColor>
#include <QImage>
#include <QString>

namespace kelvara::MenuBarIcon {

// The plain icon's size in points; the badged one is `badgeExtraWidth` wider.
inline constexpr int width = 18;
inline constexpr int height = 16;
inline constexpr int badgeExtraWidth = 3;
// The badge dot's diameter, and how far the transparent ring around it reaches beyond it.
inline constexpr qreal dotDiameter = 7;
inline constexpr qreal ringWidth = 1.5;

// Kelvara's gauge icon, black on transparent so it can serve as a mask (the desktop or the
// caller tints it). `badged` adds the update dot at the top right, cut free from the gauge by
// a transparent ring. The image's device pixel ratio is `devicePixelRatio`; its "Description"
// text is the accessibility text below.
QImage image(bool badged, qreal devicePixelRatio = 1.0);

// "Kelvara", or "Kelvara, update available" for the badged icon.
QString accessibilityText(bool badged);

// The icon with every inked pixel in `color`, keeping its coverage.
QImage tinted(const QImage& icon, const QColor& color);

}  // namespace kelvara::MenuBarIcon
