/*
 * Draws a named symbol into a transparent image of its own and then copies that image, centred,
 * into the Qt Quick item. The setters store a property, signal the change and schedule a repaint;
 * paint() then picks the largest whole square that fits and has render() choose the drawing
 * function by name. The intermediate image matters because monochrome marks are erased from the
 * shape, which on the item's painter would also erase what lies beneath.
 */
#include "SymbolImage.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kelvara {

namespace {

// Every symbol is drawn on a 16 × 16 grid and scaled to the item's size.
constexpr qreal grid = 16.0;

const QColor multicolorGreen(0x2E, 0xA0, 0x43);
const QColor multicolorYellow(0xF2, 0xB1, 0x00);
const QColor multicolorMark(0x26, 0x22, 0x1A);

QPen strokePen(QColor color, qreal width) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Marks drawn inside a filled shape: in a colour of their own, or punched out of the shape so
// the background shows through, as a monochrome symbol does.
void beginMark(QPainter& p, std::optional<QColor> markColor) {
    // The mode stays set on the painter, so the filled shape has to be drawn before this call and
    // only marks after it.
    p.setCompositionMode(markColor ? QPainter::CompositionMode_SourceOver
                                   : QPainter::CompositionMode_Clear);
}

void arrowDownCircle(QPainter& p, QColor ink) {
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(QRectF(1, 1, 14, 14));
    beginMark(p, std::nullopt);
    // Clearing ignores the source colour, so black is never seen here; only the outline of the
    // stroke counts.
    p.setPen(strokePen(Qt::black, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(8, 4.2), QPointF(8, 11.2));
    p.drawPolyline(QPolygonF({QPointF(4.9, 8.3), QPointF(8, 11.4), QPointF(11.1, 8.3)}));
}

void checkmarkCircle(QPainter& p, QColor ink, bool multicolor) {
    p.setPen(Qt::NoPen);
    p.setBrush(multicolor ? multicolorGreen : ink);
    p.drawEllipse(QRectF(1, 1, 14, 14));
    std::optional<QColor> mark;
    if (multicolor)
        mark = Qt::white;
    // Without multicolor the mark is still empty here, which selects punching out; with it, white
    // is painted over the green disc.
    beginMark(p, mark);
    p.setPen(strokePen(mark.value_or(Qt::black), 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(4.7, 8.3), QPointF(7.1, 10.7), QPointF(11.4, 5.6)}));
}

void cableConnector(QPainter& p, QColor ink) {
    p.setPen(strokePen(ink, 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(5.2, 1.4, 5.6, 4.6), 0.8, 0.8);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRect(QRectF(6.6, 2.9, 0.9, 1.6));
    p.drawRect(QRectF(8.5, 2.9, 0.9, 1.6));
    p.drawRoundedRect(QRectF(4, 6, 8, 5.4), 1.4, 1.4);
    p.setPen(strokePen(ink, 1.6));
    p.drawLine(QPointF(8, 11.4), QPointF(8, 15));
}

void exclamationTriangle(QPainter& p, QColor ink, bool multicolor) {
    QPainterPath triangle;
    triangle.moveTo(8, 1.3);
    triangle.lineTo(15.2, 14.2);
    triangle.lineTo(0.8, 14.2);
    triangle.closeSubpath();
    QColor fill = multicolor ? multicolorYellow : ink;
    // The outline adds half its width, 0.6, on each side, so the base reaches from 0.2 to 15.8 and
    // still fits the 16-unit grid.
    p.setPen(strokePen(fill, 1.2));  // rounds the corners
    p.setBrush(fill);
    p.drawPath(triangle);
    std::optional<QColor> mark;
    if (multicolor)
        mark = multicolorMark;
    beginMark(p, mark);
    p.setPen(strokePen(mark.value_or(Qt::black), 1.7));
    p.drawLine(QPointF(8, 5.6), QPointF(8, 9.4));
    p.setPen(Qt::NoPen);
    p.setBrush(mark.value_or(Qt::black));
    // The dot spans 10.9 to 12.9, while the stem's round cap ends at 9.4 + 0.85 = 10.25, which
    // keeps the two apart.
    p.drawEllipse(QPointF(8, 11.9), 1.0, 1.0);
}

}  // namespace

SymbolImage::SymbolImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setImplicitSize(16, 16);
    setAntialiasing(true);
}

void SymbolImage::setName(const QString& name) {
    // An unchanged value returns early, so bindings are not re-evaluated and no repaint is
    // scheduled. The signal below also announces `known`, which is derived from the name.
    if (name == name_)
        return;
    name_ = name;
    emit nameChanged();
    update();
}

void SymbolImage::setColor(const QColor& color) {
    if (color == color_)
        return;
    color_ = color;
    emit colorChanged();
    update();
}

void SymbolImage::setMulticolor(bool multicolor) {
    if (multicolor == multicolor_)
        return;
    multicolor_ = multicolor;
    emit multicolorChanged();
    update();
}

bool SymbolImage::isKnown(const QString& name) {
    // These names must match the branches in render(): paint() asks here first, so a symbol added
    // only there would never appear in the item.
    return name == u"arrow.down.circle.fill" || name == u"checkmark.circle.fill" ||
           name == u"cable.connector" || name == u"exclamationmark.triangle.fill";
}

QImage SymbolImage::render(const QString& name, int side, qreal devicePixelRatio, QColor color,
                           bool multicolor) {
    // Rounded up so that a fractional ratio loses no edge: side 15 at 1.25 gives 18.75, hence 19
    // pixels. The minimum of 1 keeps the image valid for a side of 0.
    int pixels = std::max(1, static_cast<int>(std::ceil(side * devicePixelRatio)));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it has to be filled before anything is drawn.
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(devicePixelRatio);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // With the ratio set on the image, the painter works in logical pixels, so only the grid is
    // scaled here: side 24 gives a factor of 1.5.
    p.scale(side / grid, side / grid);
    if (name == u"arrow.down.circle.fill") {
        arrowDownCircle(p, color);
    } else if (name == u"checkmark.circle.fill") {
        checkmarkCircle(p, color, multicolor);
    } else if (name == u"cable.connector") {
        cableConnector(p, color);
    } else if (name == u"exclamationmark.triangle.fill") {
        exclamationTriangle(p, color, multicolor);
    }
    return image;
}

void SymbolImage::paint(QPainter* painter) {
    // In an item of 20 × 16 the side is 16 and the origin (2, 0).
    int side = static_cast<int>(std::floor(std::min(width(), height())));
    if (side <= 0 || !known())
        return;
    // An item that is not in a window yet has no ratio to ask for.
    qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    QImage image = render(name_, side, ratio, color_, multicolor_);
    QPointF origin((width() - side) / 2.0, (height() - side) / 2.0);
    painter->drawImage(QRectF(origin, QSizeF(side, side)), image);
}

}  // namespace kelvara
