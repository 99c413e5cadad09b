/*
 * Checks the tray gauge by reading pixels of the images that TrayIcon draws. The monochrome image
 * is tested for size, description, pure black ink, the badge's shape and tinting; the coloured
 * tray image for contrast against several panel colours and for the needle's place and colour.
 * Geometry is given in the icon's own units and multiplied by the pixel ratio to reach real
 * pixels. High ratios are used where shapes are measured, so that antialiased edges stay thin
 * beside the parts being checked.
 */
#include "TrayIcon.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QTest>
#include <QtMath>
#include <cmath>

using namespace kelvara;

namespace {

// The share of the icon's pixels that stand out from `background` (by luminance).
double contrastingShare(const QImage& icon, const QColor& background) {
    QImage shown(icon.size(), QImage::Format_ARGB32);
    // Filled first so that transparent and half-covered parts of the icon take on the panel's
    // colour, as they would on screen.
    shown.fill(background);
    {
        // The inner scope ends the painter before the pixels are read.
        QPainter p(&shown);
        p.drawImage(QPoint(0, 0), icon);
    }
    // A pixel stands out when its grey value differs by more than 60 of 255. On the mid-grey
    // panel, at 128, that means below 68 or above 188, so neither plain black nor plain white ink
    // is ruled out.
    const double ground = qGray(background.rgb());
    int standing = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (std::abs(qGray(shown.pixel(x, y)) - ground) > 60)
                ++standing;
    return double(standing) / (shown.width() * shown.height());
}

// The needle's tip: the colour a little way out from the dial's centre at its angle.
QColor needleTip(const QImage& icon, double level) {
    // The needle sweeps clockwise from 165 degrees at level 0 to 15 degrees at level 1. Level 0.5
    // points straight up at 90, and 0.85 gives 165 - 127.5 = 37.5.
    const double degrees = 165 + (15 - 165) * level;
    const double radians = degrees * M_PI / 180;
    const double ratio = icon.devicePixelRatio();
    const QPointF centre(TrayIcon::width / 2.0, TrayIcon::height / 2.0);
    // The sine is negated because image rows count downwards while the angle is measured upwards.
    const QPointF tip = centre + QPointF(3.6 * std::cos(radians), -3.6 * std::sin(radians));
    // Scales from icon units to pixels. For a gauge of 18 by 16 units at ratio 8, level 0.85
    // samples pixel (94, 46).
    return icon.pixelColor(int(tip.x() * ratio), int(tip.y() * ratio));
}

}  // namespace

class TrayIconTests : public QObject {
    Q_OBJECT

private slots:
    void theGaugeIsLegibleOnLightAndDarkPanelsAtTrayCellSizes();
    void theNeedleShowsTheLevelInItsSeverityColour();
    void sizes_data() {
        QTest::addColumn<bool>("badged");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QString>("description");
        QTest::newRow("plain") << false << 1.0 << QSize(18, 16) << "Kelvara";
        // The badge widens the image by 3 units and leaves the height as it is; at ratio 2 that
        // makes 42 by 32 pixels.
        QTest::newRow("badged") << true << 1.0 << QSize(21, 16) << "Kelvara, update available";
        QTest::newRow("badged, doubled")
            << true << 2.0 << QSize(42, 32) << "Kelvara, update available";
    }

    void sizes() {
        QFETCH(bool, badged);
        QFETCH(qreal, ratio);
        QFETCH(QSize, pixels);
        QFETCH(QString, description);
        QImage icon = TrayIcon::image(badged, ratio);
        QCOMPARE(icon.size(), pixels);
        // Holds only if the image carries its pixel ratio: 42 pixels at ratio 2 have to report a
        // width of 21.
        QCOMPARE(icon.deviceIndependentSize(), QSizeF(pixels) / ratio);
        QCOMPARE(icon.text("Description"), description);
        QCOMPARE(TrayIcon::accessibilityText(badged), description);
    }

    // Black ink on transparency, nothing in between but antialiasing at the edges.
    void monochromeMask() {
        // Converted to a format without premultiplied colour, so the colour channels can be read
        // independently of alpha.
        const QImage icon = TrayIcon::image(true, 4).convertToFormat(QImage::Format_ARGB32);
        int inked = 0;
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x) {
                QRgb pixel = icon.pixel(x, y);
                // The bitwise OR is zero only when all three channels are zero, so one comparison
                // covers them.
                QCOMPARE(qRed(pixel) | qGreen(pixel) | qBlue(pixel), 0);
                if (qAlpha(pixel) == 255)
                    ++inked;
            }
        // Keeps an empty image from passing, since fully transparent pixels would satisfy the
        // colour check as well.
        QVERIFY(inked > icon.width() * icon.height() / 10);
    }

    // The badged image is the plain gauge, then a transparent ring cut into it, then the dot.
    void badgeRingAndDot() {
        constexpr qreal ratio = 8;
        const QImage plain = TrayIcon::image(false, ratio).convertToFormat(QImage::Format_ARGB32);
        const QImage badged = TrayIcon::image(true, ratio).convertToFormat(QImage::Format_ARGB32);
        const qreal w = TrayIcon::width + TrayIcon::badgeExtraWidth;
        // The dot touches the top and right edges, so its centre lies one radius in from each.
        const QPointF dotCentre(w - TrayIcon::dotDiameter / 2, TrayIcon::dotDiameter / 2);
        const qreal dotRadius = TrayIcon::dotDiameter / 2;
        const qreal ringRadius = dotRadius + TrayIcon::ringWidth;

        QCOMPARE(qAlpha(badged.pixel((dotCentre * ratio).toPoint())), 255);
        int cutFromGauge = 0;
        for (int y = 0; y < badged.height(); ++y)
            for (int x = 0; x < badged.width(); ++x) {
                // Measures from the middle of the pixel, hence the added half, and converts back
                // to icon units.
                const QPointF point((x + 0.5) / ratio, (y + 0.5) / ratio);
                const qreal distance = QLineF(point, dotCentre).length();
                const int alpha = qAlpha(badged.pixel(x, y));
                // The plain image is narrower, so columns past its right edge count as transparent
                // instead of being read out of range.
                const int plainAlpha = x < plain.width() ? qAlpha(plain.pixel(x, y)) : 0;
                // The margin of 0.3 units is 2.4 pixels at ratio 8. Pixels that close to either
                // circle may be antialiased and are not checked.
                if (distance < dotRadius - 0.3) {
                    QCOMPARE(alpha, 255);
                } else if (distance > dotRadius + 0.3 && distance < ringRadius - 0.3) {
                    QCOMPARE(alpha, 0);
                    if (plainAlpha == 255)
                        ++cutFromGauge;
                } else if (distance > ringRadius + 0.3) {
                    QCOMPARE(alpha, plainAlpha);
                }
            }
        // Without this the test would also pass if the ring lay wholly beside the gauge and
        // cleared nothing.
        QVERIFY2(cutFromGauge > 0, "the ring clears part of the gauge");
    }

    // Tinting may change the colour of a pixel but not its alpha. The colour itself is compared
    // only at full alpha, as partly covered edge pixels can be off by rounding.
    void tintKeepsCoverage() {
        const QImage icon = TrayIcon::image(false);
        const QImage white =
            TrayIcon::tinted(icon, Qt::white).convertToFormat(QImage::Format_ARGB32);
        const QImage black = icon.convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(white.size(), black.size());
        for (int y = 0; y < white.height(); ++y)
            for (int x = 0; x < white.width(); ++x) {
                QCOMPARE(qAlpha(white.pixel(x, y)), qAlpha(black.pixel(x, y)));
                if (qAlpha(white.pixel(x, y)) == 255)
                    QCOMPARE(white.pixel(x, y), qRgb(255, 255, 255));
            }
    }
};

void TrayIconTests::theGaugeIsLegibleOnLightAndDarkPanelsAtTrayCellSizes() {
    for (int pixels : {16, 22, 24}) {
        // The gauge is scaled to the height of the tray cell, so 22 pixels give a ratio of 1.375
        // and strokes fall between whole pixels.
        const qreal ratio = qreal(pixels) / TrayIcon::height;
        for (bool badged : {false, true}) {
            const QImage icon = TrayIcon::trayImage(badged, ratio, {0.4, Severity::normal});
            for (const QColor& panel : {QColor(0xf6, 0xf6, 0xf6), QColor(0x1e, 0x1e, 0x1e),
                                        QColor(0x3c, 0x3c, 0x8c), QColor(0x80, 0x80, 0x80)}) {
                const double share = contrastingShare(icon, panel);
                // More than 8% of the pixels have to stand out on every panel, with and without
                // the badge; the message names the size, the panel colour and the share reached.
                QVERIFY2(share > 0.08, qPrintable(QStringLiteral("%1 px on %2: %3")
                                                      .arg(pixels)
                                                      .arg(panel.name())
                                                      .arg(share)));
            }
        }
    }
}

void TrayIconTests::theNeedleShowsTheLevelInItsSeverityColour() {
    const qreal ratio = 8;
    const QColor orange = TrayIcon::severityColor(Severity::warning, Qt::white);
    const QColor red = TrayIcon::severityColor(Severity::critical, Qt::white);
    // name() compares red, green and blue only and leaves alpha out.
    QCOMPARE(needleTip(TrayIcon::trayImage(false, ratio, {0.85, Severity::warning}), 0.85).name(),
             orange.name());
    QCOMPARE(needleTip(TrayIcon::trayImage(false, ratio, {0.97, Severity::critical}), 0.97).name(),
             red.name());
    // At another level the same spot is not the needle.
    QVERIFY(needleTip(TrayIcon::trayImage(false, ratio, {0.2, Severity::critical}), 0.97).name() !=
            red.name());
}

// Creates a GUI application, so unlike a guiless test this one needs a Qt platform plugin that can
// load.
QTEST_MAIN(TrayIconTests)

#include "TrayIconTests.moc"
