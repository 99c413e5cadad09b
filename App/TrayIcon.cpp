#include "TrayIcon.hpp"

#include <QCoreApplication>
#include <QPainter>
#include <QPen>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace kelvara::TrayIcon {

namespace {

QPen roundPen(qreal width, const QColor& color = Qt::black) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The dial's scale runs from its left end (empty) over the top to its right end (full).
constexpr qreal emptyAngle = 165;
constexpr qreal fullAngle = 15;
// Where the plain icon's needle rests.
constexpr qreal restingAngle = 48;

// The tray's dial: a dark face inside a light rim with light ticks and needle. The face
// stands out on a light panel, the rim and the ticks on a dark one, at any tray size.
const QColor trayInk(0xf4, 0xf4, 0xf4);
const QColor trayFace(0x26, 0x28, 0x2c);
constexpr qreal rimWidth = 1.1;
constexpr qreal faceRadius = 7.2;

QPointF onCircle(QPointF centre, qreal radius, qreal degrees) {
    qreal radians = qDegreesToRadians(degrees);
    return centre + QPointF(radius * std::cos(radians), -radius * std::sin(radians));
}

// A dial with five ticks over its upper half and a needle at `needleAngle` (degrees,
// counter-clockwise from the right). `widen` thickens every stroke, for a halo.
void drawGauge(QPainter& p, qreal needleAngle = restingAngle, const QColor& ink = Qt::black,
               const QColor& needle = Qt::black, qreal widen = 0) {
    const QPointF centre(width / 2.0, height / 2.0);
    p.setPen(roundPen(1.4 + widen, ink));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, 6.9, 6.9);
    p.setPen(roundPen(1.2 + widen, ink));
    for (qreal angle : {165.0, 127.5, 90.0, 52.5, 15.0})
        p.drawLine(onCircle(centre, 4.3, angle), onCircle(centre, 5.2, angle));
    p.setPen(roundPen(1.6 + widen, needle));
    p.drawLine(centre, onCircle(centre, 4.4, needleAngle));
    p.setPen(Qt::NoPen);
    p.setBrush(needle);
    p.drawEllipse(centre, 1.6 + widen / 2, 1.6 + widen / 2);
}

QImage canvas(bool badged, qreal devicePixelRatio) {
    const int w = width + (badged ? badgeExtraWidth : 0);
    QImage icon(qCeil(w * devicePixelRatio), qCeil(height * devicePixelRatio),
                QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    icon.setDevicePixelRatio(devicePixelRatio);
    return icon;
}

// The update dot at the top right of the widened canvas, cut free from the gauge by a
// transparent ring (the origin is at the top left here).
void drawBadge(QPainter& p, const QColor& color, qreal widen = 0) {
    const qreal w = width + badgeExtraWidth;
    const QRectF dot(w - dotDiameter, 0, dotDiameter, dotDiameter);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(dot.adjusted(-ringWidth, -ringWidth, ringWidth, ringWidth));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setBrush(color);
    p.drawEllipse(dot.adjusted(-widen / 2, -widen / 2, widen / 2, widen / 2));
}

}  // namespace

QString accessibilityText(bool badged) {
    return badged ? QCoreApplication::translate("TrayIcon", "Kelvara, update available")
                  : QCoreApplication::translate("TrayIcon", "Kelvara");
}

QImage image(bool badged, qreal devicePixelRatio) {
    QImage icon = canvas(badged, devicePixelRatio);
    {
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        drawGauge(p);
        if (badged)
            drawBadge(p, Qt::black);
    }
    icon.setText(QStringLiteral("Description"), accessibilityText(badged));
    return icon;
}

QColor severityColor(Severity severity, const QColor& normal) {
    switch (severity) {
        case Severity::warning:
            return QColor(0xf0, 0x8c, 0x00);
        case Severity::critical:
            return QColor(0xe5, 0x28, 0x34);
        case Severity::normal:
            break;
    }
    return normal;
}

QImage trayImage(bool badged, qreal devicePixelRatio, Look look) {
    qreal angle = restingAngle;
    if (look.level) {
        const qreal level = std::isnan(*look.level) ? 0 : std::clamp(*look.level, 0.0, 1.0);
        angle = emptyAngle + (fullAngle - emptyAngle) * level;
    }
    const QColor needle = severityColor(look.severity, trayInk);
    QImage icon = canvas(badged, devicePixelRatio);
    {
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF centre(width / 2.0, height / 2.0);
        // The face, with the rim drawn over its edge.
        p.setPen(QPen(trayInk, rimWidth));
        p.setBrush(trayFace);
        p.drawEllipse(centre, faceRadius, faceRadius);
        p.setPen(roundPen(1.3, trayInk));
        for (qreal a : {165.0, 127.5, 90.0, 52.5, 15.0})
            p.drawLine(onCircle(centre, 4.4, a), onCircle(centre, 5.5, a));
        p.setPen(roundPen(1.7, needle));
        p.drawLine(centre, onCircle(centre, 4.6, angle));
        p.setPen(Qt::NoPen);
        p.setBrush(needle);
        p.drawEllipse(centre, 1.5, 1.5);
        if (badged) {
            // The dot in the rim's light ink, around a dark core, cut free from the dial.
            drawBadge(p, trayInk);
            const qreal w = width + badgeExtraWidth;
            p.setBrush(trayFace);
            const QRectF dot(w - dotDiameter, 0, dotDiameter, dotDiameter);
            p.drawEllipse(dot.adjusted(1.6, 1.6, -1.6, -1.6));
        }
    }
    icon.setText(QStringLiteral("Description"), accessibilityText(badged));
    return icon;
}

QImage tinted(const QImage& icon, const QColor& color) {
    QImage result = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&result);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), result.deviceIndependentSize()), color);
    return result;
}

}  // namespace kelvara::TrayIcon
