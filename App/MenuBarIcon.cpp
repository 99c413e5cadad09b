/*
 * Paints the gauge at the resolution the caller asks for and recolours finished icons. Drawing is
 * in points, because the image gets its device pixel ratio before a painter opens on it. The badge
 * comes after the gauge, since its ring erases gauge pixels already there.
 */
#include "MenuBarIcon.hpp"

#include <QCoreApplication>
#include <QPainter>
#include <QPen>
#include <QtMath>

#include <cmath>

namespace kelvara::MenuBarIcon {

namespace {

QPen roundPen(qreal width) {
    return QPen(Qt::black, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Degrees run counter-clockwise from three o'clock; the sine is negated because y grows downwards.
// Around (9, 8), radius 4.3 at 90 degrees gives (9, 3.7).
QPointF onCircle(QPointF centre, qreal radius, qreal degrees) {
    qreal radians = qDegreesToRadians(degrees);
    return centre + QPointF(radius * std::cos(radians), -radius * std::sin(radians));
}

// A dial with five ticks over its upper half and a needle pointing up and to the right.
void drawGauge(QPainter& p) {
    const QPointF centre(width / 2.0, height / 2.0);
    p.setPen(roundPen(1.4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, 6.9, 6.9);
    p.setPen(roundPen(1.2));
    for (qreal angle : {165.0, 127.5, 90.0, 52.5, 15.0})
        p.drawLine(onCircle(centre, 4.3, angle), onCircle(centre, 5.2, angle));
    p.setPen(roundPen(1.6));
    p.drawLine(centre, onCircle(centre, 4.4, 48.0));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(centre, 1.6, 1.6);
}

}  // namespace

QString accessibilityText(bool badged) {
    return badged ? QCoreApplication::translate("MenuBarIcon", "Kelvara, update available")
                  : QCoreApplication::translate("MenuBarIcon", "Kelvara");
}

QImage image(bool badged, qreal devicePixelRatio) {
    const int w = width + (badged ? badgeExtraWidth : 0);
    // Rounded up so that a fractional ratio cuts nothing off: 21 points at 1.5 need 31.5 pixels
    // and get 32.
    QImage icon(qCeil(w * devicePixelRatio), qCeil(height * devicePixelRatio),
                QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    icon.setDevicePixelRatio(devicePixelRatio);
    {
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        drawGauge(p);
        if (badged) {
            // Top right of the widened canvas (the origin is at the top left here).
            const QRectF dot(w - dotDiameter, 0, dotDiameter, dotDiameter);
            // Clear wipes what the shape covers, whatever the brush colour. The gauge's rim
            // reaches x = 16.6 and the dot starts at 14, so without the wipe from 12.5 on they
            // would merge.
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawEllipse(dot.adjusted(-ringWidth, -ringWidth, ringWidth, ringWidth));
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            p.drawEllipse(dot);
        }
    }
    icon.setText(QStringLiteral("Description"), accessibilityText(badged));
    return icon;
}

QImage tinted(const QImage& icon, const QColor& color) {
    QImage result = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&result);
    // SourceIn scales the colour by the alpha already there, so transparent pixels stay
    // transparent and smoothed edges stay smooth.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), result.deviceIndependentSize()), color);
    return result;
}

}  // namespace kelvara::MenuBarIcon
