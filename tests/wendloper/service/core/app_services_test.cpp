/*
 * Exercises the service registry, the lifecycle base class and the lookup of a registry from a QML
 * object. Recording services and dispose callbacks append to one log, so a test can compare the
 * order of init, close and dispose steps as a single list. A gate passed to a service can hold its
 * close open while the test starts further resets, fails the close or destroys the registry.
 * Services and callbacks keep references to the log, so it is declared before the registry and
 * outlives it.
 */
#include "controller/app_service_context.h"
#include "service/core/app_services.h"

#include "support/async_test_support.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <vector>

using namespace wendloper;

namespace {

using Log = std::vector<QString>;

class RecordingService : public AppLifecycle {
public:
    // The default gate is already complete, so a service built without one closes without waiting.
    RecordingService(QString name, Log &log, wendl::Future<void> closeGate = wendl::Future<void>::ready())
        : name_(std::move(name)), log_(log), closeGate_(std::move(closeGate))
    {
    }
    void onInit() override { log_.push_back(QStringLiteral("init ") + name_); }
    QCoro::Task<> onClose() override
    {
        // Logged before the gate is awaited, so the log shows that a close has begun even while it
        // is held. A failed gate throws at the await, and the base class's onClose() is then not
        // reached.
        log_.push_back(QStringLiteral("close ") + name_);
        co_await closeGate_;
        co_await AppLifecycle::onClose();
    }

private:
    QString name_;
    Log &log_;
    wendl::Future<void> closeGate_;
};

// The registry keeps one entry per type, so separate types with the same behaviour are needed to
// register several recording services side by side.
struct First : RecordingService { using RecordingService::RecordingService; };
struct Second : RecordingService { using RecordingService::RecordingService; };
struct Third : RecordingService { using RecordingService::RecordingService; };
// Has no lifecycle base, so it can be registered and disposed but adds no init or close step.
struct Plain {
    int value = 7;
};

// For registrations made under the base type. The captures belong to the lambda object and not to
// the coroutine frame, so the body uses them without suspending first; an await placed before the
// push would require the lambda to live longer.
AppServices::Dispose<RecordingService> disposeInto(Log &log, QString name)
{
    return [&log, name](RecordingService &) -> QCoro::Task<> {
        log.push_back(QStringLiteral("dispose ") + name);
        co_return;
    };
}

// The callback's parameter must be the type the service is registered under, hence a template for
// types other than the base.
template<typename T>
AppServices::Dispose<T> disposeAs(Log &log, QString name)
{
    return [&log, name](T &) -> QCoro::Task<> {
        log.push_back(QStringLiteral("dispose ") + name);
        co_return;
    };
}

} // namespace

TEST(AppServices, RegisteringATypeTwiceIsRefusedAndChangesNothing)
{
    Log log;
    AppServices services;
    services.add(std::make_shared<First>(QStringLiteral("a"), log));
    try {
        services.add(std::make_shared<First>(QStringLiteral("b"), log));
        FAIL() << "second registration accepted";
    } catch (const wendl::ArgumentError &e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Service already registered")));
    }
    // The absence of "init b" shows that the duplicate is refused before the new service is
    // initialised.
    EXPECT_EQ(log, (Log{QStringLiteral("init a")}));
    EXPECT_EQ(services.size(), 1);
    EXPECT_EQ(services.lifecycleCount(), 1);
}

TEST(AppServices, ReadOfAnUnregisteredTypeIsAStateErrorAndRemoveIgnoresIt)
{
    AppServices services;
    services.add(std::make_shared<Plain>());
    EXPECT_EQ(services.read<Plain>().value, 7);
    EXPECT_FALSE(services.contains<First>());
    EXPECT_THROW(services.read<First>(), wendl::StateError);
    wendl::test::run(services.remove<First>());
    EXPECT_EQ(services.size(), 1);
}

TEST(AppServices, ResetClosesEveryServiceLatestFirstBeforeAnyDispose)
{
    Log log;
    AppServices services;
    services.add(std::make_shared<Plain>(), disposeAs<Plain>(log, QStringLiteral("database")));
    // The explicit template argument makes RecordingService the registered type, although the
    // object is a First.
    services.add<RecordingService>(std::make_shared<First>(QStringLiteral("a"), log), disposeInto(log, QStringLiteral("a")));
    services.add<Second>(std::make_shared<Second>(QStringLiteral("b"), log), disposeAs<Second>(log, QStringLiteral("b")));
    log.clear();

    wendl::test::run(services.reset());
    // Teardown takes two passes, each in reverse order of registration. Every close ends before
    // the first dispose, so what was registered first, here the database, is the last to be
    // released.
    EXPECT_EQ(log, (Log{QStringLiteral("close b"), QStringLiteral("close a"), QStringLiteral("dispose b"),
                        QStringLiteral("dispose a"), QStringLiteral("dispose database")}));
    EXPECT_EQ(services.size(), 0);
    EXPECT_EQ(services.lifecycleCount(), 0);
}

TEST(AppServices, ThreeConcurrentResetsShareOneTeardownAndOneOutcome)
{
    Log log;
    wendl::Completer<void> gate;
    AppServices services;
    services.add(std::make_shared<First>(QStringLiteral("a"), log, gate.future()), disposeAs<First>(log, QStringLiteral("a")));
    log.clear();

    // The later calls arrive while the first is waiting at the gate, so they join it: "close a" is
    // logged once, and one failure reaches all three futures.
    wendl::Future<void> one = services.reset();
    wendl::Future<void> two = services.reset();
    wendl::Future<void> three = services.reset();
    wendl::test::settle();
    EXPECT_EQ(log, (Log{QStringLiteral("close a")})) << "the first step runs at once";
    EXPECT_TRUE(services.resetting());
    gate.fail(wendl::StateError(QStringLiteral("Close failed")));
    wendl::test::settle();
    for (const auto &future : {one, two, three}) {
        ASSERT_TRUE(future.isReady());
        EXPECT_EQ(wendl::exceptionMessage(future.error()), QStringLiteral("Close failed"));
    }
    // The failed close stopped the teardown before its dispose pass.
    EXPECT_EQ(log, (Log{QStringLiteral("close a")}));
    // A failed reset leaves the service listed and the container untouched; the next one starts over.
    EXPECT_EQ(services.lifecycleCount(), 1);
    EXPECT_EQ(services.size(), 1);
}

TEST(AppServices, ARegistryDestroyedWhileItsResetOrRemoveWaitsEndsThemWithoutTouchingIt)
{
    for (const bool resetting : {true, false}) {
        SCOPED_TRACE(resetting ? "reset" : "remove");
        Log log;
        wendl::Completer<void> gate;
        auto services = std::make_unique<AppServices>();
        services->add(std::make_shared<First>(QStringLiteral("a"), log), disposeAs<First>(log, QStringLiteral("a")));
        // The gated service is registered last, so a reset closes it first and waits there, with
        // the other service still untouched.
        services->add(std::make_shared<Second>(QStringLiteral("b"), log, gate.future()),
                      disposeAs<Second>(log, QStringLiteral("b")));
        log.clear();
        const wendl::Future<void> teardown =
            resetting ? services->reset() : wendl::share(services->remove<Second>());
        wendl::test::settle();
        ASSERT_EQ(log, (Log{QStringLiteral("close b")}));

        // This is the smart pointer's reset(), which destroys the registry; the registry's own
        // reset() is the one called through the arrow above.
        services.reset();
        gate.complete();
        wendl::test::settle();
        ASSERT_TRUE(teardown.isReady());
        // The waiting operation ends with an error instead of hanging or reporting success, and
        // neither "dispose b" nor "close a" follows once the gate opens.
        EXPECT_EQ(wendl::exceptionMessage(teardown.error()), QStringLiteral("Service registry retired"));
        EXPECT_EQ(log, (Log{QStringLiteral("close b")})) << "nothing ran after the registry went";
    }
}

TEST(AppServices, OneInstanceUnderTwoTypesIsInitialisedAndClosedOnceButDisposedPerRegistration)
{
    Log log;
    AppServices services;
    auto shared = std::make_shared<First>(QStringLiteral("a"), log);
    services.add<First>(shared, disposeAs<First>(log, QStringLiteral("as First")));
    services.add<RecordingService>(shared, disposeInto(log, QStringLiteral("as RecordingService")));
    EXPECT_EQ(&services.read<RecordingService>(), static_cast<RecordingService *>(shared.get()));
    wendl::test::run(services.reset());
    // Init and close go by instance and happen once, while dispose goes by registration and runs
    // twice, the later registration first.
    EXPECT_EQ(log, (Log{QStringLiteral("init a"), QStringLiteral("close a"), QStringLiteral("dispose as RecordingService"),
                        QStringLiteral("dispose as First")}));
}

TEST(AppServices, RemoveClosesThenDisposesOnlyThatType)
{
    Log log;
    AppServices services;
    services.add(std::make_shared<First>(QStringLiteral("a"), log), disposeAs<First>(log, QStringLiteral("a")));
    services.add(std::make_shared<Second>(QStringLiteral("b"), log), disposeAs<Second>(log, QStringLiteral("b")));
    log.clear();
    wendl::test::run(services.remove<First>());
    EXPECT_EQ(log, (Log{QStringLiteral("close a"), QStringLiteral("dispose a")}));
    EXPECT_FALSE(services.contains<First>());
    EXPECT_EQ(services.lifecycleCount(), 1);
}

TEST(AppLifecycle, ClosedServiceNotifiesNobodyAndClosesOnce)
{
    AppLifecycle service;
    int notified = 0;
    QObject::connect(&service, &AppLifecycle::changed, [&] { ++notified; });
    service.update();
    EXPECT_EQ(notified, 1);
    wendl::test::run(service.onClose());
    EXPECT_TRUE(service.closed());
    // A second close must complete without error, and the update() after it leaves the count at 1.
    wendl::test::run(service.onClose());
    service.update();
    EXPECT_EQ(notified, 1);
}

TEST(AppServiceContext, ScreensReachTheRegistryOnlyInsideAProvidedScope)
{
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml\nQtObject {}", QUrl());
    std::unique_ptr<QObject> outside(component.create());
    ASSERT_TRUE(outside);
    try {
        AppServiceContext::services(outside.get());
        FAIL() << "services outside a scope";
    } catch (const wendl::StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("No application services were provided"));
    }
    EXPECT_THROW(AppServiceContext::services(nullptr), wendl::StateError);

    AppServices services;
    services.add(std::make_shared<Plain>());
    AppServiceContext scope(services);
    // A child context limits the scope to objects created in it. The object made earlier lives in
    // the engine's root context and therefore finds no registry.
    QQmlContext root(engine.rootContext());
    AppServiceContext::provide(root, &scope);
    std::unique_ptr<QObject> inside(component.create(&root));
    ASSERT_TRUE(inside);
    EXPECT_EQ(AppServiceContext::services(inside.get()).read<Plain>().value, 7);
}
