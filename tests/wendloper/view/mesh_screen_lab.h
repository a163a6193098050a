#pragma once

// Whole nodes of MeshLab, each with an offscreen screen of its own whose navigator is the node's,
// and the node's application state and clock in its registry for the pages to read.

#include "controller/app_service_context.h"
#include "model/device.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"
#include "wendloper/transport/hub/mesh_lab.h"
#include "wendloper/view/stack_window_fixture.h"

#include "support/async_test_support.h"

#include <QQuickItem>
#include <QVariant>

#include <memory>
#include <vector>

namespace wendloper::test {

// Nodes of the lab, each with a screen whose navigator is the node's.
class MeshScreenLab : public MeshLab {
public:
    struct Screen {
        std::unique_ptr<AppServiceContext> scope;
        StackWindow window;
    };

    // The pages' work reads and writes files on workers (a finished recording, a saved clip, a
    // photo): the clock waits for them, so that no wait in virtual time runs out while a loaded
    // machine is still at that work.
    MeshScreenLab() { waitForWorkers = true; }
    ~MeshScreenLab() override { stopAll(); }

    // Takes every screen down, cuts the hub links, then stops every node (for labs whose members
    // the nodes' services use, before those members go).
    void stopAll()
    {
        for (std::size_t index = 0; index < screens_.size(); ++index) {
            unmount(int(index));
        }
        cutLinks();
        for (int index = 0; index < size(); ++index) {
            if (node(index).running()) {
                finish(node(index).stop(), std::chrono::seconds(30));
            }
        }
    }

    // Adds a node with a screen in `locale` whose first page holds `firstPage` (QML); its
    // application state joins its registry (the node registers the lab's clock).
    TestNode &addWithScreen(bool ble = false, const char16_t *locale = u"en", const QByteArray &firstPage = {})
    {
        TestNode &added = add(ble);
        AppServices &services = added.services();
        services.add(unowned(added.application));
        auto screen = std::make_unique<Screen>();
        screen->scope = std::make_unique<AppServiceContext>(services);
        screen->window.mount(*screen->scope, firstPage, locale, &added.ui);
        screens_.push_back(std::move(screen));
        return added;
    }

    void unmount(int index)
    {
        Screen *screen = screens_[index].get();
        if (!screen || !screen->window.window) {
            return;
        }
        screen->window.unmount();
        node(index).ui.attachNavigator(&node(index).navigator);
    }

    StackWindow &screen(int index) { return screens_[index]->window; }

    QVariant shown(int index, const char *name, const char *property = "visible")
    {
        QQuickItem *found = screen(index).item(name);
        return found ? found->property(property) : QVariant();
    }
    void click(int index, const char *name)
    {
        QQuickItem *found = screen(index).item(name);
        ASSERT_TRUE(found) << name;
        ASSERT_TRUE(found->isVisible() && found->isEnabled()) << name;
        ASSERT_TRUE(QMetaObject::invokeMethod(found, "clicked")) << name;
        wendl::test::settle();
    }
    QString text(int index, const char *name) { return shown(index, name, "text").toString(); }

    // Node `other` as a contact list holds it: nearby, named "Node-<letter>".
    Device listedContact(int other)
    {
        return Device::fromNearby(0, QString(), Gender::unspecified, node(other).contactIdOfSelf(), true, QString(),
                                  QStringLiteral("Node-%1").arg(QChar(u'a' + other)));
    }
    // Whether a page was pushed over `index`'s first page and has finished arriving.
    bool pushedOnTop(int index)
    {
        using namespace std::chrono_literals;
        return runUntil([&] { return screen(index).depth() == 2; }, 5s) &&
               workUntil([&] { return !screen(index).pushing(); });
    }

    // `from` and `to` paired over a LAN session that both count as connected.
    bool joinOverLan(int from, int to)
    {
        return lanPair(from, to) && runUntil([&] {
                   return node(from).service().bindableConnectedLanSessions().value() > 0 &&
                          node(to).service().bindableConnectedLanSessions().value() > 0;
               });
    }

private:
    std::vector<std::unique_ptr<Screen>> screens_;
};

} // namespace wendloper::test
