// The lifecycle watcher over fake transport and connection health, driven through the observers.
#include "app/shell/app_lifecycle_observers.h"
#include "service/core/app_services.h"
#include "platform/application_state.h"
#include "app/shell/lifecycle_watcher.h"
#include "service/shell/shell_ports.h"
#include "service/core/logging_service.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace wendloper {
namespace {

// Records what LifecycleWatcher tells ShellTransport and ConnectionPowerModes when the application
// state moves. The fakes append each call to a vector, so a test compares the whole sequence, and
// not just the last value. Control runs from moveTo on the observers through the watcher into the
// fakes, or straight into the watcher when a single notification is wanted. Watched holds the
// services, the state and the observers, and each watcher is declared after it so that it is
// destroyed first.
class FakeTransport final : public ShellTransport {
public:
    void setUiForeground(bool foreground) override { foregrounds.push_back(foreground); }
    QCoro::Task<> start() override { co_return; }
    std::vector<bool> foregrounds;
};

class FakeHealth final : public ConnectionPowerModes {
public:
    void enterPowerSavingMode() override { modes.push_back(QStringLiteral("saving")); }
    void enterPerformanceMode() override { modes.push_back(QStringLiteral("performance")); }
    std::vector<QString> modes;
};

struct Watched {
    AppServices services;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeHealth> health = std::make_shared<FakeHealth>();
    std::vector<QString> logs;
    ApplicationState state;
    AppLifecycleObservers observers{&state};

    // With withHealth false the health object still exists but is not registered, so a lookup of
    // ConnectionPowerModes finds nothing.
    explicit Watched(bool withHealth = true)
    {
        services.add(std::make_shared<LoggingService>(
            true, [this](LogLevel level, const QString &entry) {
                // Only warnings get "W "; all other levels share "D ", so the prefix cannot tell
                // those apart.
                logs.push_back((level == LogLevel::warning ? QStringLiteral("W ") : QStringLiteral("D ")) + entry);
            }));
        services.add<ShellTransport>(transport);
        if (withHealth) {
            services.add<ConnectionPowerModes>(health);
        }
    }
    // A destructor body runs before the members are destroyed, so logs still exists if a service
    // writes an entry while it is reset.
    ~Watched() { wendl::test::run(services.reset()); }
};

TEST(LifecycleWatcher, MinimisingSavesPowerAtPausedOnlyAndRestoringSwitchesBack)
{
    Watched w;
    LifecycleWatcher watcher(w.services);
    w.observers.addObserver(&watcher);
    EXPECT_TRUE(w.state.resumed()) << "the starting state is resumed";
    w.observers.moveTo(AppLifecycleState::resumed);
    ASSERT_TRUE(w.transport->foregrounds.empty()) << "already resumed";

    // resumed -> inactive -> hidden -> paused
    w.observers.moveTo(AppLifecycleState::paused);
    // One moveTo walks three steps and each of them reports false, whereas the power mode below
    // changes once.
    EXPECT_EQ(w.transport->foregrounds, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(w.health->modes, (std::vector<QString>{QStringLiteral("saving")}));
    EXPECT_FALSE(w.state.resumed());

    w.observers.moveTo(AppLifecycleState::resumed);
    // The way back passes hidden and inactive before resumed, which appends false, false, true to
    // the three earlier entries. The two middle steps add no power mode.
    EXPECT_EQ(w.transport->foregrounds, (std::vector<bool>{false, false, false, false, false, true}));
    EXPECT_EQ(w.health->modes, (std::vector<QString>{QStringLiteral("saving"), QStringLiteral("performance")}));
    EXPECT_TRUE(w.state.resumed());
}

TEST(LifecycleWatcher, MissingConnectionHealthIsAWarningAndTheTransportIsStillTold)
{
    Watched w(false);
    LifecycleWatcher watcher(w.services);
    // Called directly, without the observers, so there are no steps in between and a single false
    // is expected instead of three.
    watcher.didChangeAppLifecycleState(AppLifecycleState::paused);
    EXPECT_EQ(w.transport->foregrounds, (std::vector<bool>{false}));
    // An assertion that stops the test, because the next lines read logs[0].
    ASSERT_EQ(w.logs.size(), 1u);
    EXPECT_TRUE(w.logs[0].startsWith(QStringLiteral("W "))) << w.logs[0].toStdString();
    EXPECT_TRUE(w.logs[0].contains(QStringLiteral("ConnectionHealthManager not found: "))) << w.logs[0].toStdString();
}

TEST(LifecycleWatcher, ObserversAreToldOnceEachAndCanBeRemoved)
{
    Watched w;
    LifecycleWatcher watcher(w.services);
    w.observers.addObserver(&watcher);
    w.observers.addObserver(&watcher);
    EXPECT_EQ(w.observers.observerCount(), 1);
    w.observers.moveTo(AppLifecycleState::inactive);
    // resumed to inactive is a single step, so a watcher registered twice would show up here as 2
    // calls.
    EXPECT_EQ(w.transport->foregrounds.size(), 1u);
    w.observers.removeObserver(&watcher);
    EXPECT_EQ(w.observers.observerCount(), 0);
    // The state does move from inactive to resumed, but the removed watcher hears nothing and the
    // count stays at 1.
    w.observers.moveTo(AppLifecycleState::resumed);
    EXPECT_EQ(w.transport->foregrounds.size(), 1u);
}

} // namespace
} // namespace wendloper
