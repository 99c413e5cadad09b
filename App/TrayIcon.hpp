#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <optional>

#include "Severity.hpp"

namespace kelvara::TrayIcon {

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

// What the tray's gauge shows: the needle at `level` (0 empty ... 1 full, clamped), in the
// severity's colour when it is a warning or critical; without a level, the needle rests
// where the plain icon has it.
struct Look {
    std::optional<double> level;
    Severity severity = Severity::normal;
};

// The needle's colours by severity, shared with the panel's bars.
QColor severityColor(Severity severity, const QColor& normal);

// The tray's picture. The tray's background is not known (a panel's colour need not
// follow the application's palette), so the dial is a dark face in a light rim, with light
// ticks and needle: legible on light and dark panels alike.
QImage trayImage(bool badged, qreal devicePixelRatio, Look look);

}  // namespace kelvara::TrayIcon
