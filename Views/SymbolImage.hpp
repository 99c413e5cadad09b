#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace kelvara {

// A small monochrome or multicolour symbol drawn by Kelvara itself (the desktop offers no
// symbol set to rely on): "arrow.down.circle.fill", "checkmark.circle.fill", "cable.connector"
// and "exclamationmark.triangle.fill". Any other name draws nothing.
class SymbolImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(Symbol)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    // The ink of a monochrome symbol; multicolour symbols use their own colours.
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool multicolor READ multicolor WRITE setMulticolor NOTIFY multicolorChanged)
    // Whether `name` is one of the symbols above.
    Q_PROPERTY(bool known READ known NOTIFY nameChanged)

public:
    explicit SymbolImage(QQuickItem* parent = nullptr);

    QString name() const { return name_; }
    void setName(const QString& name);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    bool multicolor() const { return multicolor_; }
    void setMulticolor(bool multicolor);
    bool known() const { return isKnown(name_); }

    void paint(QPainter* painter) override;

    static bool isKnown(const QString& name);
    // The symbol at `side` × `side` logical pixels; transparent where there is no ink.
    static QImage render(const QString& name, int side, qreal devicePixelRatio, QColor color,
                         bool multicolor);

signals:
    void nameChanged();
    void colorChanged();
    void multicolorChanged();

private:
    QString name_;
    QColor color_ = Qt::black;
    bool multicolor_ = false;
};

}  // namespace kelvara
