// The QR view: its square, its single paint per symbol, and a grab that reads back.

#include "media/portable_qr.h"
#include "media/qr_image_scan.h"
#include "view/widgets/common/portable_qr_view.h"
#include "support/async_test_support.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendl::test;

namespace {

// The text is filled in last, so percent signs in it are not taken for placeholders. It lands in a
// single-quoted QML string, so it must not hold a quote or a backslash. The caller owns the window
// and has to destroy it before the engine.
std::unique_ptr<QQuickWindow> windowWith(QQmlEngine &engine, const QString &text, int width, int height)
{
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQuick\nimport Wendloper\n"
                                     "Window { visible: true; width: %1; height: %2; color: 'white'\n"
                                     "  PortableQrView { objectName: 'qr'; anchors.fill: parent; text: '%3' } }\n")
                          .arg(width)
                          .arg(height)
                          .arg(text)
                          .toUtf8(),
                      QUrl(QStringLiteral("qrc:/Wendloper/portable_qr_view_test.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
    EXPECT_NE(window, nullptr) << component.errorString().toStdString();
    return window;
}

TEST(PortableQrViewTest, TheSquareFitsTheSpaceUpTo320)
{
    PortableQrView view;
    view.setSize(QSizeF(500, 200));
    // The side is the smallest of width, height and 320: min(500, 200, 320) = 200, centred at x =
    // (500 - 200) / 2 = 150. In the larger view below the cap applies, and (1000 - 320) / 2 = 340
    // on both axes.
    EXPECT_EQ(view.square(), QRectF(150, 0, 200, 200));
    view.setSize(QSizeF(1000, 1000));
    EXPECT_EQ(view.square(), QRectF(340, 340, 320, 320));
    EXPECT_FALSE(view.antialiasing());
}

TEST(PortableQrViewTest, AGrabbedInvitationReadsBackAndOneSymbolPaintsOnce)
{
    const QString text = QStringLiteral("http://192.168.1.20:5000/wendl/invite/abcdefghijklmnopqrstuvwx#v=1&signing=")
                         + QString(43, QLatin1Char('s')) + QStringLiteral("&recipient=") + QString(43, QLatin1Char('r'));
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window = windowWith(engine, text, 400, 400);
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto *view = window->findChild<PortableQrView *>(QStringLiteral("qr"));
    ASSERT_TRUE(view);
    const QImage image = window->grabWindow();
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("qr.png"));
    ASSERT_TRUE(image.save(png));
    std::shared_ptr<QrImageScan> scan = scanQrImage(pathScanFile(png));
    // The grab goes through a PNG file and the scanner, so the drawn symbol itself has to be
    // readable, not just the text held by the view.
    EXPECT_EQ(run(scan->result()), text);
    run(scan->cancel());

    auto qr = std::make_shared<const PortableQr>(QStringLiteral("once"));
    view->setQr(qr);
    window->grabWindow();
    // The count is taken after a grab, so the paint for the new symbol is already in it and only
    // later paints show up as a difference.
    const int paints = view->paints();
    view->setQr(qr);
    window->grabWindow();
    EXPECT_EQ(view->paints(), paints);
    // Equal text in a new object paints again: the view tells symbols apart by the object, not by
    // their content.
    view->setQr(std::make_shared<const PortableQr>(QStringLiteral("once")));
    window->grabWindow();
    EXPECT_EQ(view->paints(), paints + 1);
}

} // namespace
