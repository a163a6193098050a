#pragma once

// An offscreen application window for screen tests: in the program's frame (its theme, mirrored in
// a right-to-left locale), a stack named "navigator" whose first page ("first") holds the given QML,
// with the C++ navigator over it; and screenshots of it.

#include "app/shell/layout_settler.h"
#include "app/shell/stack_navigator.h"
#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "service/shell/app_ui.h"

#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "wendloper/view/window_picture.h"

#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace wendloper::test {

struct StackWindow {
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<StackNavigator> navigator;
    AppUi *ui = nullptr;

    ~StackWindow() { unmount(); }

    // Builds the window over `scope` in `locale`; its navigator serves `ui` when given.
    void mount(AppServiceContext &scope, const QByteArray &firstPage, const char16_t *locale = u"en",
               AppUi *navigatorOf = nullptr)
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        engine = std::make_unique<QQmlEngine>();
        LocaleController::of(*engine)->setLocale(AppLocale(locale));
        AppServiceContext::provide(*engine->rootContext(), &scope);
        QQmlComponent component(engine.get());
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Layouts\nimport Wendloper\n"
                          "ApplicationWindow { width: 420; height: 760; visible: true\n"
                          "  AppFrame { anchors.fill: parent\n"
                          "  NavigatorStack { id: stack; anchors.fill: parent\n"
                          "    initialItem: Item { objectName: \"first\"\n" +
                              firstPage +
                              "    } } } }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/stack_window_fixture.qml")));
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window, nullptr) << component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        if (navigatorOf) {
            navigator = std::make_unique<StackNavigator>(*window->contentItem(), *item("navigator"));
            ui = navigatorOf;
            ui->attachNavigator(navigator.get());
        }
    }
    void unmount()
    {
        if (ui) {
            ui->detach();
            ui = nullptr;
        }
        // The pages leave the stack and go first, while the window they are laid out in is whole:
        // a window torn down around them resizes their half-deleted items. Leaving the stack
        // resizes them too, so their layouts first let go of rows deleted since the last frame.
        if (window) {
            settleLayouts(*window->contentItem());
        }
        if (QQuickItem *stack = item("navigator")) {
            QMetaObject::invokeMethod(stack, "clear");
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        navigator.reset();
        window.reset();
        engine.reset();
    }
    QQuickItem *item(const char *name) const
    {
        return window ? wendl::test::findItem(window->contentItem(), QString::fromLatin1(name)) : nullptr;
    }
    // A popup (or any object) of the window by its objectName.
    QObject *object(const char *name) const
    {
        return window ? window->findChild<QObject *>(QString::fromLatin1(name)) : nullptr;
    }
    int depth() const { return item("navigator")->property("depth").toInt(); }
    bool pushing() const { return item("navigator")->property("busy").toBool(); }
    void grab(const QString &name)
    {
        wendl::test::settle();
        QTest::qWait(50);
        const QImage image = redrawnGrab(*window);
        const QString folder = QStringLiteral(WENDL_SCREENSHOT_DIR);
        ASSERT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(image.save(QDir(folder).filePath(name))) << name.toStdString();
    }
};

} // namespace wendloper::test
