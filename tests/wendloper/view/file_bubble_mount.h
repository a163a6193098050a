/*
 * Puts file bubbles into a real QML window for the tests. mount() builds the engine, the locale,
 * the service scope and a window with an empty column; add() then appends a framed bubble, hands
 * its model the services, message and texts, and lets the event loop settle. The lookups reach
 * items and popups by objectName, and grab() saves a picture of the window. mount() has to come
 * first, because add() and the lookups use the engine and the window without checking them, and
 * unmount() takes both down again.
 */
#pragma once

// A window with one column of file bubbles, each over the services of the device that shows it.

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "view/pages/chat/file_bubble_model.h"

#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "wendloper/view/window_picture.h"

#include <QDir>
#include <QImage>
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

struct FileBubbleWindow {
    // Declared before the window, so that plain destruction, which runs in reverse order, also
    // ends the window before its engine.
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;

    // The window in `locale`, its QML scope over `scope`.
    void mount(AppServiceContext &scope, const char16_t *locale = u"en")
    {
        // Qt Quick Controls fixes its style when QML that imports it first loads, so the style is
        // chosen ahead of the component.
        QQuickStyle::setStyle(QStringLiteral("Material"));
        engine = std::make_unique<QQmlEngine>();
        // Locale and services are in place before create(), so bindings that run during creation
        // already see them.
        LocaleController::of(*engine)->setLocale(AppLocale(locale));
        AppServiceContext::provide(*engine->rootContext(), &scope);
        QQmlComponent component(engine.get());
        // The column leaves 30 on either side (30 + 360 + 30 = 420). childrenInherit passes the
        // mirroring on to bubbles that add() puts in later.
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                          "ApplicationWindow { width: 420; height: 760; visible: true; color: Theme.background\n"
                          "  Column { objectName: \"bubbles\"; width: 360; x: 30; y: 20; spacing: 24\n"
                          "    LayoutMirroring.enabled: Localization.rightToLeft\n"
                          "    LayoutMirroring.childrenInherit: true } }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/file_bubble_window.qml")));
        // The cast gives null both when creation fails and when the root is no window. A failed
        // ASSERT returns from mount() alone, not from the test that called it.
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window, nullptr) << component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void unmount()
    {
        window.reset();
        engine.reset();
    }
    // A bubble for `message` over `services`, at the end of the column, on the colour of the chat
    // bubble that holds it.
    QQuickItem *add(AppServices &services, const Message &message, const char16_t *locale = u"en")
    {
        QQmlComponent component(engine.get());
        // `opens` counts the runs of openAction, which is how a test sees that a tap got through.
        // The frame adds 8 above and below and 12 at each side, so a column of 360 gives a bubble
        // of 336. The checks on `inner` keep the bindings valid after a test deletes the bubble
        // and leaves its frame.
        component.setData("import QtQuick\nimport Wendloper\n"
                          "Rectangle { id: frame; property alias bubble: inner; radius: 16\n"
                          "  property int opens: 0\n"
                          "  implicitHeight: inner ? inner.implicitHeight + 16 : 0\n"
                          "  color: inner && inner.model && inner.model.outgoing ? Theme.palette.sentBubble\n"
                          "                                                    : Theme.colors.surfaceContainerHighest\n"
                          "  FileBubble { id: inner; x: 12; y: 8; width: parent.width - 24\n"
                          "    openAction: function() { frame.opens += 1 } } }\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/file_bubble_frame.qml")));
        QObject *created = component.create(engine->rootContext());
        auto *frame = qobject_cast<QQuickItem *>(created);
        EXPECT_TRUE(frame) << component.errorString().toStdString();
        if (!frame) {
            delete created;
            return nullptr;
        }
        QQuickItem *column = find("bubbles");
        // The QObject parent owns the frame and deletes it with the column; the parent item only
        // makes it show up and take part in the layout.
        frame->setParent(column);
        frame->setParentItem(column);
        frame->setWidth(column->width());
        auto *item = frame->property("bubble").value<QQuickItem *>();
        // The model gets its services here and not from the window's scope, so bubbles of both
        // devices can stand in one window.
        model(item)->attach(services, message, lookupAppLocalizations(locale));
        wendl::test::settle();
        return item;
    }
    static FileBubbleModel *model(QQuickItem *bubble)
    {
        return bubble ? bubble->findChild<FileBubbleModel *>(QStringLiteral("fileBubbleModel")) : nullptr;
    }
    // By objectName below `below`, or anywhere in the window, popups included.
    QQuickItem *find(const char *name, QQuickItem *below = nullptr) const
    {
        // Without `below` the search starts at the topmost ancestor, which is wide enough to take
        // in the popups.
        QQuickItem *root = window->contentItem();
        while (!below && root->parentItem()) {
            root = root->parentItem();
        }
        return wendl::test::findItem(below ? below : root, QString::fromLatin1(name));
    }
    // The open popup named `name`; one that closed may linger until its deferred deletion.
    QObject *popup(const char *name) const
    {
        const QList<QObject *> popups = window->findChildren<QObject *>(QString::fromLatin1(name));
        for (QObject *popup : popups) {
            if (popup->property("visible").toBool()) {
                return popup;
            }
        }
        return nullptr;
    }
    // The item named `name` inside the open popup named `popupName`.
    QQuickItem *inPopup(const char *popupName, const char *name) const
    {
        QObject *open = popup(popupName);
        // Starting from the content item's parent also covers the siblings of the content, such as
        // a dialog's buttons in its footer.
        QQuickItem *content = open ? open->property("contentItem").value<QQuickItem *>() : nullptr;
        return wendl::test::findItem(content ? content->parentItem() : nullptr, QString::fromLatin1(name));
    }
    void grab(const QString &name) const
    {
        // Pending changes are worked off first, so the picture shows the state the test has just
        // reached. mkpath() also succeeds when the folder exists.
        wendl::test::settle();
        const QImage image = redrawnGrab(*window);
        const QString folder = QStringLiteral(WENDL_SCREENSHOT_DIR);
        ASSERT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(image.save(QDir(folder).filePath(name))) << name.toStdString();
    }
};

} // namespace wendloper::test
