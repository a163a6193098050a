#pragma once

// Whole nodes (TestNode over its own SQLite file, LAN on loopback, one manual clock) each with a
// screen of its own: an application frame in its own QML engine whose navigator is the node's.

#include "app/shell/stack_navigator.h"
#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "service/core/app_services.h"
#include "testing/counting_time_source.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_transport_ports.h"
#include "testing/test_node.h"

#include "crypto/crypto.h"
#include "platform/in_memory_service_bus.h"
#include "support/async_test_support.h"
#include "wendloper/view/stack_window_fixture.h"
#include "support/quick_items.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace wendloper {

class PairingLab : public ::testing::Test {
public:
    static constexpr wendl::Micros kStep = std::chrono::milliseconds(10);

    struct Slot {
        FakeSecureStore secureStore;
        FakePreferenceStore preferences;
        std::unique_ptr<TestNode> node;
        std::unique_ptr<AppServiceContext> scope;
        test::StackWindow screen;
    };

    ~PairingLab() override
    {
        for (auto &slot : slots_) {
            unmount(*slot);
        }
        for (auto &slot : slots_) {
            if (slot->node && slot->node->running()) {
                finish(slot->node->stop(), std::chrono::seconds(30));
            }
        }
        slots_.clear();
    }

    // A started node with its screen in `locale`.
    TestNode &add(const char16_t *locale = u"en")
    {
        auto slot = std::make_unique<Slot>();
        const QChar letter(char16_t(u'A' + slots_.size()));
        // The Bluetooth explanation was seen on an earlier start.
        slot->preferences.put(QStringLiteral("ble_permission_explained"), true);
        TestNodeSetup setup;
        setup.folder = QDir(root_.path()).filePath(QString(letter));
        setup.name = QStringLiteral("Node-") + letter;
        setup.deviceId = QString::fromLatin1(wendl::crypto::randomBytes(6).toHex());
        setup.time = &time;
        setup.secureStore = &slot->secureStore;
        setup.preferences = &slot->preferences;
        setup.serviceBus = lanDiscovery ? &bus : nullptr;
        setup.interfaceAddresses = interfaceAddresses;
        slot->node = wendl::test::run(TestNode::create(setup));
        if (const std::optional<QString> failed = finish(slot->node->start())) {
            throw std::logic_error(("the node did not start: " + *failed).toStdString());
        }
        TestNode &node = *slot->node;
        slot->scope = std::make_unique<AppServiceContext>(node.services());
        mount(*slot, locale);
        slots_.push_back(std::move(slot));
        return node;
    }

    TestNode &node(int index) { return *slots_[index]->node; }
    QQuickWindow *window(int index) { return slots_[index]->screen.window.get(); }
    QQuickItem *item(int index, const char *name)
    {
        QQuickWindow *shown = window(index);
        return shown ? wendl::test::findItem(shown->contentItem(), QString::fromLatin1(name)) : nullptr;
    }
    // The model object named `name` anywhere on the node's screen (popups included).
    template<typename T>
    T *model(int index)
    {
        QQuickWindow *shown = window(index);
        return shown ? shown->contentItem()->findChild<T *>() : nullptr;
    }
    bool shown(int index, const char *name)
    {
        QQuickItem *found = item(index, name);
        return found && found->isVisible();
    }
    QString text(int index, const char *name)
    {
        QQuickItem *found = item(index, name);
        return found ? found->property("text").toString() : QString();
    }
    void click(int index, const char *name)
    {
        QQuickItem *found = item(index, name);
        ASSERT_TRUE(found) << name;
        ASSERT_TRUE(QMetaObject::invokeMethod(found, "clicked")) << name;
        wendl::test::settle();
    }
    int depth(int index) const { return slots_[index]->screen.navigator->depth(); }

    // Lets sockets, posted events and the clock move in small steps until `done` holds.
    bool runUntil(const std::function<bool()> &done, wendl::Micros timeout = std::chrono::seconds(10))
    {
        for (wendl::Micros moved{0};; moved += kStep) {
            wendl::test::settle();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            // Pages and popups are deleted later, as the event loop would.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            wendl::test::settle();
            if (done()) {
                return true;
            }
            if (moved >= timeout) {
                return false;
            }
            clock.advance(kStep);
        }
    }
    template<typename T>
    std::optional<QString> finish(QCoro::Task<T> task, wendl::Micros timeout = std::chrono::seconds(20))
    {
        wendl::Future<T> future = wendl::share(std::move(task));
        if (!runUntil([&] { return future.isReady(); }, timeout)) {
            return QStringLiteral("pending");
        }
        return future.hasError() ? std::optional<QString>(wendl::exceptionMessage(future.error())) : std::nullopt;
    }

    void grab(int index, const QString &name) { slots_[index]->screen.grab(name); }

    wendl::ManualTimeSource clock;
    CountingTimeSource time{clock};
    // The addresses the nodes' LAN and invitation hosts bind beside loopback.
    QStringList interfaceAddresses;
    // Nodes added from now on announce and browse the lab's DNS-SD network.
    bool lanDiscovery = true;
    wendl::InMemoryServiceBus bus;

private:
    void mount(Slot &slot, const char16_t *locale)
    {
        slot.screen.mount(*slot.scope, QByteArray(), locale, &slot.node->ui);
        if (!slot.screen.navigator) {
            throw std::logic_error("the screen did not start");
        }
    }
    void unmount(Slot &slot)
    {
        // The node keeps a navigator of its own once its screen is gone.
        if (slot.node && slot.screen.ui) {
            slot.screen.ui = nullptr;
            slot.node->ui.attachNavigator(&slot.node->navigator);
        }
        slot.screen.unmount();
    }

    QTemporaryDir root_;
    std::vector<std::unique_ptr<Slot>> slots_;
};

} // namespace wendloper
