/*
 * Renders the gauge icon with and without the update badge and checks it pixel by pixel. The tests
 * cover size and description, pure black ink, the dot with its cleared ring, and recolouring.
 * Images are converted to ARGB32 before pixels are read, so that colour is stored unmultiplied and
 * can be judged apart from alpha.
 */
#include "MenuBarIcon.hpp"

#include <QGuiApplication>
#include <QTest>
#include <QtMath>

using namespace kelvara;

class MenuBarIconTests : public QObject {
    Q_OBJECT

private slots:
    void sizes_data() {
        QTest::addColumn<bool>("badged");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QString>("description");
        QTest::newRow("plain") << false << 1.0 << QSize(18, 16) << "Kelvara";
        QTest::newRow("badged") << true << 1.0 << QSize(21, 16) << "Kelvara, update available";
        QTest::newRow("badged, doubled")
            << true << 2.0 << QSize(42, 32) << "Kelvara, update available";
    }

    // The size in pixels grows with the ratio while the logical size stays: 42 x 32 at ratio 2 is
    // still 21 x 16. The description travels inside the image and must equal the accessibility
    // text.
    void sizes() {
        QFETCH(bool, badged);
        QFETCH(qreal, ratio);
        QFETCH(QSize, pixels);
        QFETCH(QString, description);
        QImage icon = MenuBarIcon::image(badged, ratio);
        QCOMPARE(icon.size(), pixels);
        QCOMPARE(icon.deviceIndependentSize(), QSizeF(pixels) / ratio);
        QCOMPARE(icon.text("Description"), description);
        QCOMPARE(MenuBarIcon::accessibilityText(badged), description);
    }

    // Black ink on transparency, nothing in between but antialiasing at the edges.
    void monochromeMask() {
        const QImage icon = MenuBarIcon::image(true, 4).convertToFormat(QImage::Format_ARGB32);
        int inked = 0;
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x) {
                QRgb pixel = icon.pixel(x, y);
                // The OR of the three channels is 0 only if each of them is 0.
                QCOMPARE(qRed(pixel) | qGreen(pixel) | qBlue(pixel), 0);
                if (qAlpha(pixel) == 255)
                    ++inked;
            }
        // Guards against a blank image, which would pass the colour check: at 84 x 64 pixels, more
        // than 537 must be fully opaque.
        QVERIFY(inked > icon.width() * icon.height() / 10);
    }

    // The badged image is the plain gauge, then a transparent ring cut into it, then the dot.
    void badgeRingAndDot() {
        constexpr qreal ratio = 8;
        const QImage plain =
            MenuBarIcon::image(false, ratio).convertToFormat(QImage::Format_ARGB32);
        const QImage badged =
            MenuBarIcon::image(true, ratio).convertToFormat(QImage::Format_ARGB32);
        const qreal w = MenuBarIcon::width + MenuBarIcon::badgeExtraWidth;
        // The dot touches the top and right edges, so its centre lies one radius from both.
        const QPointF dotCentre(w - MenuBarIcon::dotDiameter / 2, MenuBarIcon::dotDiameter / 2);
        const qreal dotRadius = MenuBarIcon::dotDiameter / 2;
        const qreal ringRadius = dotRadius + MenuBarIcon::ringWidth;

        QCOMPARE(qAlpha(badged.pixel((dotCentre * ratio).toPoint())), 255);
        int cutFromGauge = 0;
        for (int y = 0; y < badged.height(); ++y)
            for (int x = 0; x < badged.width(); ++x) {
                // Pixel centres in logical units. The 0.3 left out on either side of each circle
                // is 2.4 pixels at ratio 8, which skips the antialiased edges.
                const QPointF point((x + 0.5) / ratio, (y + 0.5) / ratio);
                const qreal distance = QLineF(point, dotCentre).length();
                const int alpha = qAlpha(badged.pixel(x, y));
                // The badged image is wider than the plain one; beyond the plain width there is no
                // gauge, so 0 is expected.
                const int plainAlpha = x < plain.width() ? qAlpha(plain.pixel(x, y)) : 0;
                if (distance < dotRadius - 0.3) {
                    QCOMPARE(alpha, 255);
                } else if (distance > dotRadius + 0.3 && distance < ringRadius - 0.3) {
                    QCOMPARE(alpha, 0);
                    // Counts opaque gauge pixels that the ring cleared. Without it, a ring lying
                    // beside the gauge would pass unnoticed.
                    if (plainAlpha == 255)
                        ++cutFromGauge;
                } else if (distance > ringRadius + 0.3) {
                    QCOMPARE(alpha, plainAlpha);
                }
            }
        QVERIFY2(cutFromGauge > 0, "the ring clears part of the gauge");
    }

    void tintKeepsCoverage() {
        const QImage icon = MenuBarIcon::image(false);
        const QImage white =
            MenuBarIcon::tinted(icon, Qt::white).convertToFormat(QImage::Format_ARGB32);
        const QImage black = icon.convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(white.size(), black.size());
        for (int y = 0; y < white.height(); ++y)
            for (int x = 0; x < white.width(); ++x) {
                // Alpha must match everywhere, but colour is compared only where the pixel is
                // fully opaque.
                QCOMPARE(qAlpha(white.pixel(x, y)), qAlpha(black.pixel(x, y)));
                if (qAlpha(white.pixel(x, y)) == 255)
                    QCOMPARE(white.pixel(x, y), qRgb(255, 255, 255));
            }
    }
};

QTEST_MAIN(MenuBarIconTests)

#include "MenuBarIconTests.moc"
