#pragma once

// Menus, sheets and dialogs that pages declare for themselves, opened over their page on whole
// nodes of the mesh lab and checked in light, dark, Arabic and dark Arabic: each draws a palette
// surface, is saved as a PNG, reads right to left in Arabic, turns the order of its buttons, and
// a menu opens on the mirrored side of its button; every menu item has a name.

#include "controller/messages_controller.h"
#include "controller/theme_controller.h"
#include "model/device.h"
#include "wendloper/view/contacts_stack.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/popup_surface.h"

#include "support/accessible_tree.h"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace wendloper::test {

using namespace std::chrono_literals;

// The first visible item below `root` whose objectName starts with `prefix`.
inline QQuickItem *itemStartingWith(QQuickItem *root, const QString &prefix)
{
    if (!root) {
        return nullptr;
    }
    for (QQuickItem *child : root->childItems()) {
        if (child->isVisible() && child->objectName().startsWith(prefix)) {
            return child;
        }
        if (QQuickItem *found = itemStartingWith(child, prefix)) {
            return found;
        }
    }
    return nullptr;
}

// The first chat bubble below `item` (the one that holds a bubble model).
inline QQuickItem *bubbleBelow(QQuickItem *item)
{
    for (QQuickItem *child : item->childItems()) {
        if (child->isVisible() && child->findChild<QObject *>(QStringLiteral("bubble-model"), Qt::FindDirectChildrenOnly)) {
            return child;
        }
        if (QQuickItem *found = bubbleBelow(child)) {
            return found;
        }
    }
    return nullptr;
}

// The bubble of the chat's first message, laid out.
inline QQuickItem *firstBubble(test::StackWindow &screen)
{
    return screen.window ? bubbleBelow(screen.window->contentItem()) : nullptr;
}

inline QObject *bubbleModel(QQuickItem *bubble)
{
    return bubble ? bubble->findChild<QObject *>(QStringLiteral("bubble-model"), Qt::FindDirectChildrenOnly) : nullptr;
}

struct PagePopup {
    const char *name;
    // Opens the popup over the page; answers it.
    std::function<QObject *(test::StackWindow &screen)> open;
    // Two buttons that sit start then end in English.
    const char *first = nullptr;
    const char *second = nullptr;
    // A menu, placed by the button it opens from.
    bool fromButton = false;
};

// By its own open().
inline PagePopup declared(const char *name, const char *popup, const char *first = nullptr, const char *second = nullptr)
{
    return {name,
            [popup](test::StackWindow &screen) {
                QObject *found = screen.object(popup);
                if (found) {
                    QMetaObject::invokeMethod(found, "open");
                }
                return found;
            },
            first, second};
}

// By the button that opens it.
inline PagePopup triggered(const char *name, const char *button, const char *popup)
{
    return {name, [button, popup](test::StackWindow &screen) -> QObject * {
                QQuickItem *found = screen.item(button);
                if (!found || !QMetaObject::invokeMethod(found, "clicked")) {
                    return nullptr;
                }
                return screen.object(popup);
            },
            nullptr, nullptr, true};
}

// The visible items of a menu or sheet, each a delegate with its text.
inline void collectEntries(QQuickItem *item, std::vector<QQuickItem *> &found)
{
    for (QQuickItem *child : item->childItems()) {
        if (!child->isVisible() || child->height() <= 0) {
            continue;
        }
        if (child->inherits("QQuickMenuItem") || child->inherits("QQuickItemDelegate")) {
            found.push_back(child);
        } else {
            collectEntries(child, found);
        }
    }
}

class PagePopupsLab : public MeshScreenLab {
public:
    static constexpr int en = test::a;
    static constexpr int ar = test::b;
    MessagesController *messages[2] = {};

    void SetUp() override
    {
        for (const char16_t *locale : {u"en", u"ar"}) {
            AppServices &services = addWithScreen(false, locale).services();
            messages[size() - 1] = test::addMessagesController(services, time);
        }
        hubLink(en, ar);
        ASSERT_TRUE(meshPair(en, ar));
    }
    void TearDown() override { hub->disconnect(hubLinkId(en, ar)); }

    // The other node as the contact list holds it.
    Device peerOf(int at) { return listedContact(at == en ? ar : en); }
    bool onTop(int at) { return pushedOnTop(at); }
    void appearance(int at, ThemeMode mode)
    {
        ThemeController *theme = ThemeController::of(*screen(at).engine);
        theme->setStoredAppearance(mode, false);
        theme->finishTransition();
    }
    double sceneX(int at, const char *name) { return screen(at).item(name)->mapToScene(QPointF(0, 0)).x(); }

    // Opens `popup` on `at`'s screen and checks it in the light then the dark appearance; answers
    // where it stood in the window.
    QRectF check(int at, const PagePopup &popup)
    {
        test::StackWindow &shown = screen(at);
        QObject *opened = popup.open(shown);
        EXPECT_NE(opened, nullptr) << "did not open";
        if (!opened || !workUntil([&] { return opened->property("opened").toBool(); }, 10'000)) {
            ADD_FAILURE() << "not shown";
            return {};
        }
        auto *body = opened->property("background").value<QQuickItem *>();
        const QRectF where = body ? QRectF(body->mapToScene(QPointF(0, 0)), body->size()) : QRectF();
        if (opened->inherits("QQuickMenu")) {
            expectOpenedFromItsButton(at, *opened, where);
        }
        for (const bool dark : {false, true}) {
            const QString mode = at == ar ? (dark ? QStringLiteral("ar_dark") : QStringLiteral("ar"))
                                          : (dark ? QStringLiteral("dark") : QStringLiteral("light"));
            SCOPED_TRACE(mode.toStdString());
            appearance(at, dark ? ThemeMode::dark : ThemeMode::light);
            wendl::test::settle();
            if (at == ar) {
                test::expectMirrored(*shown.window);
            }
            if (popup.first) {
                EXPECT_TRUE(shown.item(popup.first) && shown.item(popup.second));
                if (shown.item(popup.first) && shown.item(popup.second)) {
                    EXPECT_EQ(sceneX(at, popup.first) < sceneX(at, popup.second), at == en);
                }
            }
            QString name = QString::fromLatin1(popup.name);
            shown.grab(QStringLiteral("dialog_%1_%2.png").arg(name.replace(u'-', u'_'), mode));
            test::expectOneSurface(*shown.window, *shown.engine, *opened,
                                   {"surface", "surfaceContainerLow", "surfaceContainer", "surfaceContainerHigh",
                                    "surfaceContainerHighest"});
            expectEntriesNamed(at, *opened);
        }
        appearance(at, ThemeMode::light);
        QMetaObject::invokeMethod(opened, "close");
        EXPECT_TRUE(workUntil([&] { return !opened->property("visible").toBool(); }, 10'000));
        return where;
    }

    // A menu opens from its button towards the reading direction: its start edge on the button's
    // (the left edge in English, the right one in Arabic), unless the window's edge holds it back.
    void expectOpenedFromItsButton(int at, QObject &menu, const QRectF &where)
    {
        auto *button = menu.property("parent").value<QQuickItem *>();
        ASSERT_NE(button, nullptr);
        const QRectF from(button->mapToScene(QPointF(0, 0)), button->size());
        const qreal width = screen(at).window->width();
        if (at == en) {
            EXPECT_TRUE(std::abs(where.left() - from.left()) <= 1 || std::abs(where.right() - width) <= 1)
                << "menu " << where.left() << ".." << where.right() << ", button " << from.left() << ".." << from.right();
        } else {
            EXPECT_TRUE(std::abs(where.right() - from.right()) <= 1 || std::abs(where.left()) <= 1)
                << "menu " << where.left() << ".." << where.right() << ", button " << from.left() << ".." << from.right();
        }
    }

    // Every entry of a menu or sheet has a name; in Arabic its icon stands after its text.
    void expectEntriesNamed(int at, QObject &popup)
    {
        auto *content = popup.property("contentItem").value<QQuickItem *>();
        if (!content) {
            return;
        }
        std::vector<QQuickItem *> entries;
        collectEntries(content, entries);
        const std::vector<wendl::test::AccessibleNode> nodes = wendl::test::accessibleNodes(*screen(at).window);
        for (QQuickItem *entry : entries) {
            const auto node = std::find_if(nodes.begin(), nodes.end(),
                                           [&](const wendl::test::AccessibleNode &n) { return n.object == entry; });
            EXPECT_TRUE(node != nodes.end() && node->showing && !node->name.trimmed().isEmpty())
                << "an entry without a name: " << entry->objectName().toStdString();
            auto *shape = entry->property("contentItem").value<QQuickItem *>();
            if (!shape || !shape->property("iconName").isValid() || shape->property("iconName").toString().isEmpty()) {
                continue;
            }
            const auto left = [](QQuickItem *item) { return item->mapToScene(QPointF(0, 0)).x(); };
            QQuickItem *icon = nullptr;
            QQuickItem *label = nullptr;
            for (QQuickItem *row : shape->childItems()) {
                for (QQuickItem *part : row->childItems()) {
                    (part->property("name").isValid() ? icon : label) = part;
                }
            }
            if (icon && label) {
                EXPECT_EQ(left(icon) < left(label), at == en) << entry->objectName().toStdString();
            }
        }
    }

    // Each popup on both screens. One that does not open from a button (a dialog, a sheet) stands
    // where its mirror image stands in English.
    template<typename Popups>
    void checkAll(const Popups &popups)
    {
        for (const PagePopup &popup : popups) {
            SCOPED_TRACE(popup.name);
            const QRectF english = check(en, popup);
            const QRectF arabic = check(ar, popup);
            const qreal width = screen(en).window->width();
            if (!popup.fromButton && !english.isEmpty() && !arabic.isEmpty()) {
                EXPECT_NEAR(arabic.left(), width - english.right(), 1) << "not mirrored";
            }
        }
    }
};

} // namespace wendloper::test
