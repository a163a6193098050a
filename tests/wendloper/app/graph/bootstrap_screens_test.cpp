// The bootstrap in a window the test owns, rendered offscreen: the start-up and error screens in
// the stored appearance, a failed start, and the application root mounted over real services
// and mounted afresh after a replacement. Screens are saved as PNGs for a person to look at.
#include "app/shell/app_lifecycle_observers.h"
#include "service/core/app_services.h"
#include "app/shell/app_shell.h"
#include "service/shell/app_ui.h"
#include "service/shell/shell_ports.h"
#include "controller/loading_controller.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "service/shell/local_data_reset.h"
#include "app/shell/application_runtime.h"
#include "app/graph/bootstrap.h"
#include "app/host/app_host.h"
#include "controller/theme_controller.h"
#include "testing/fake_preference_store.h"
#include "service/shell/appearance_service.h"
#include "service/core/logging_service.h"
#include "view/pages/onboarding/age_gate_page_model.h"

#include "core/errors.h"
#include "platform/in_memory_secure_store.h"
#include "support/async_test_support.h"
#include "support/printers.h"
#include "support/quick_items.h"
#include "support/temp_dir.h"
#include "wendloper/view/window_picture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

// The entry point of the application library, declared here so that a test can call it directly
// with a host filled in by hand. A result other than 0 means that the host was refused.
extern "C" int wendl_app_main(const WendlAppHost *host);

namespace wendloper {
namespace {

using wendl::test::run;
using wendl::test::settle;

using wendl::test::findItem;
// A runner that answers no channel.
class SilentMessenger final : public host::HostMessenger {
public:
    std::vector<std::string> nativeChannels() const override { return {}; }
    void callNative(const std::string &, const std::string &, const host::ChannelValue &, const Reply &reply) override
    {
        // The answer comes at once, within the call, so a caller is told that the channel is not
        // there and is not left waiting for a reply.
        reply(host::ChannelReply::notImplemented());
    }
    void setApplicationSink(ApplicationSink) override {}
};

// Refusal has to come before anything is built: besides the result, the window's content item must
// still be without children.
TEST(AppEntry, HostTheLibraryCannotUseIsRefusedAndNothingIsMounted)
{
    QQuickView view;
    SilentMessenger messenger;
    // Each row spoils one thing and leaves the others usable, so a refusal can be traced to that
    // one. The version is tried both above and below the supported one.
    const struct {
        const char *name;
        int version;
        bool engine;
        bool window;
        bool messenger;
    } cases[] = {
        {"newer version", kWendlAppHostVersion + 1, true, true, true},
        {"the first version", 1, true, true, true},
        {"no engine", kWendlAppHostVersion, false, true, true},
        {"no window", kWendlAppHostVersion, true, false, true},
        {"no messenger", kWendlAppHostVersion, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const WendlAppHost host{c.version, c.engine ? view.engine() : nullptr, c.window ? &view : nullptr,
                                c.messenger ? &messenger : nullptr, 0, nullptr, nullptr};
        EXPECT_NE(wendl_app_main(&host), 0);
        EXPECT_TRUE(view.contentItem()->childItems().isEmpty());
    }
    // A null host is refused as well, without being read.
    EXPECT_NE(wendl_app_main(nullptr), 0);
}

// The window is a member declared before the bootstrap, which holds references to it and to its
// engine, so the bootstrap is destroyed first. The stores, the secrets and the folder belong to
// the fixture too and therefore outlast a replacement of the services, which is what lets a test
// play a restart.
class BootstrapScreens : public ::testing::Test {
protected:
    // Qt Quick Controls takes its style when the controls are first loaded, so it is set once
    // before any test of the suite loads one.
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void SetUp() override
    {
        view_.resize(800, 600);
        view_.show();
        // Grabbing needs a window that really renders, so a test does not begin before the window
        // is exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
    }

    void TearDown() override
    {
        // After a failed start there may be no runtime, or a runtime without services, so each
        // step is tested. Services that exist are closed and awaited while the bootstrap still
        // stands, and the last settle() lets deletions that were put off take place.
        if (bootstrap_ && bootstrap_->runtime() && bootstrap_->runtime()->services()) {
            run(bootstrap_->runtime()->services()->reset());
        }
        bootstrap_.reset();
        settle();
    }

    // The common starting point: preferences and secrets in memory, folders below a temporary
    // directory and a clock moved by hand. buildServices is left as it is, which means the real
    // graph; a test replaces just the members it is about.
    BootstrapEnvironment environment()
    {
        BootstrapEnvironment environment;
        environment.openPreferences = [store = store_]() -> QCoro::Task<std::shared_ptr<PreferenceStore>> {
            co_return store;
        };
        environment.secureStore = secrets_;
        environment.locations.supportDirectory = dir_.file(QStringLiteral("support"));
        environment.locations.cacheDirectory = dir_.file(QStringLiteral("cache"));
        environment.locations.documentsDirectory = dir_.file(QStringLiteral("documents"));
        environment.time = time_;
        return environment;
    }

    // The start runs detached, and settle() carries it as far as it gets without waiting for
    // anything slow. A start held by a gate, or one that builds the real graph, may still be under
    // way on return, so such tests wait for the screen themselves.
    void start(BootstrapEnvironment environment)
    {
        bootstrap_ = std::make_unique<Bootstrap>(*view_.engine(), view_, std::move(environment));
        wendl::runDetached(bootstrap_->startApplication(), QStringLiteral("start"));
        settle();
    }

    // Gives null when no item of that name is in the window, and the tests use this to check that
    // a page has gone.
    QQuickItem *item(const QString &name) { return findItem(view_.contentItem(), name); }

    // The theme's transition is ended first, so the picture shows final colours and not a mixture
    // on the way there. The image is saved under the given name in the screenshot folder and also
    // returned, for checks on single pixels.
    QImage grab(const QString &name)
    {
        ThemeController::of(*view_.engine())->finishTransition();
        settle();
        QTest::qWait(50);
        const QImage image = test::redrawnGrab(view_);
        const QString dir = QStringLiteral(WENDL_SCREENSHOT_DIR);
        EXPECT_TRUE(QDir().mkpath(dir));
        EXPECT_TRUE(image.save(QDir(dir).filePath(name))) << name.toStdString();
        return image;
    }

    ThemeController &theme() { return *ThemeController::of(*view_.engine()); }

    wendl::test::TempDir dir_;
    std::shared_ptr<FakePreferenceStore> store_ = std::make_shared<FakePreferenceStore>();
    std::shared_ptr<wendl::InMemorySecureStore> secrets_ = std::make_shared<wendl::InMemorySecureStore>();
    std::shared_ptr<wendl::ManualTimeSource> time_ = std::make_shared<wendl::ManualTimeSource>();
    QQuickView view_;
    std::unique_ptr<Bootstrap> bootstrap_;
};

TEST_F(BootstrapScreens, StoredHighContrastThemesTheStartupAndTheErrorScreenBeforeAnyServiceExists)
{
    // Both values are stored before the start, because the start-up screen is already themed from
    // them while no service exists yet.
    store_->put(QLatin1String(AppearanceService::kHighContrastKey), true);
    store_->put(QLatin1String(AppearanceService::kThemeModeKey), QStringLiteral("light"));
    // The gate holds the start inside buildServices, so the start-up screen stays up for as long
    // as the test inspects it; completing the gate then makes the build fail.
    wendl::Completer<void> gate;
    BootstrapEnvironment env = environment();
    env.buildServices = [gate](ServiceGraphBase) -> QCoro::Task<std::shared_ptr<AppServices>> {
        wendl::Future<void> opened = gate.future();
        co_await opened;
        throw wendl::StateError(QStringLiteral("Database unavailable"));
    };
    start(std::move(env));

    ASSERT_EQ(bootstrap_->shell().screen(), AppShell::Screen::startup);
    EXPECT_TRUE(bootstrap_->highContrast());
    QQuickItem *opening = item(QStringLiteral("startupOpening"));
    QQuickItem *image = item(QStringLiteral("startupImage"));
    QQuickItem *progress = item(QStringLiteral("startupProgress"));
    ASSERT_NE(opening, nullptr);
    ASSERT_NE(image, nullptr);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(opening->property("text").toString(), QStringLiteral("Opening Wendloper\u2026"));
    // 1 is Image.Ready in Qt Quick. The image may load in the background, so its status is polled
    // for up to five seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return image->property("status").toInt() == 1; }, 5000))
        << "the branding image did not load";
    EXPECT_EQ(image->width(), 96);
    EXPECT_TRUE(progress->property("running").toBool());
    QImage shot = grab(QStringLiteral("startup_high_contrast.png"));
    EXPECT_TRUE(theme().current().highContrast);
    // A point near the lower left corner, away from the texts, shows the plain background. In a
    // 600 pixel high picture it is row 596, and the value is opaque white in ARGB order.
    EXPECT_EQ(shot.pixel(4, shot.height() - 4), 0xFFFFFFFFu);

    gate.complete();
    settle();
    ASSERT_EQ(bootstrap_->shell().screen(), AppShell::Screen::error);
    QQuickItem *title = item(QStringLiteral("errorTitle"));
    QQuickItem *detail = item(QStringLiteral("errorDetail"));
    ASSERT_NE(title, nullptr);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Unable to start"));
    EXPECT_EQ(item(QStringLiteral("errorBody"))->property("text").toString(),
              QStringLiteral("A service could not start. Please restart the app."));
    // The text is put together from the word Error, the kind of the exception and its message, so
    // a change to any of the three shows here.
    EXPECT_EQ(detail->property("text").toString(), QStringLiteral("Error: StateError: Database unavailable"));
    // The error screen takes the place of the start-up screen; it is not laid over it.
    EXPECT_EQ(item(QStringLiteral("startupPage")), nullptr);
    shot = grab(QStringLiteral("startup_error_high_contrast.png"));
    EXPECT_TRUE(theme().current().highContrast);
    EXPECT_EQ(shot.pixel(4, shot.height() - 4), 0xFFFFFFFFu);
}

TEST_F(BootstrapScreens, AFailureBeforeTheRuntimeShowsTheErrorInTheSystemThemeWithoutHighContrast)
{
    // High contrast is stored but can never be read, because opening the preferences fails. The
    // screen must therefore come up without it.
    store_->put(QLatin1String(AppearanceService::kHighContrastKey), true);
    BootstrapEnvironment env = environment();
    env.openPreferences = []() -> QCoro::Task<std::shared_ptr<PreferenceStore>> {
        throw wendl::StateError(QStringLiteral("Settings unreadable"));
        // Never reached, but its presence makes the lambda a coroutine. Without it the exception
        // would leave the call itself instead of being kept in the task and thrown where the task
        // is awaited.
        co_return {};
    };
    start(std::move(env));
    ASSERT_EQ(bootstrap_->shell().screen(), AppShell::Screen::error);
    // The preferences are opened before the runtime is made, so this failure leaves no runtime
    // behind, unlike one in buildServices.
    EXPECT_EQ(bootstrap_->runtime(), nullptr);
    EXPECT_EQ(item(QStringLiteral("errorDetail"))->property("text").toString(),
              QStringLiteral("Error: StateError: Settings unreadable"));
    grab(QStringLiteral("startup_error.png"));
    EXPECT_FALSE(theme().current().highContrast);
}

TEST_F(BootstrapScreens, EachErrorScreenReadsTheThemeModeAgain)
{
    store_->put(QLatin1String(AppearanceService::kThemeModeKey), QStringLiteral("light"));
    BootstrapEnvironment env = environment();
    env.buildServices = [](ServiceGraphBase) -> QCoro::Task<std::shared_ptr<AppServices>> {
        throw wendl::StateError(QStringLiteral("Database unavailable"));
        co_return {};
    };
    start(std::move(env));
    ASSERT_EQ(bootstrap_->shell().screen(), AppShell::Screen::error);
    // The transition is finished before the theme is asked, so the answer belongs to the final
    // state.
    theme().finishTransition();
    EXPECT_FALSE(theme().dark());

    // The mode is changed in the store alone, with no service to announce it. The second error
    // screen can be dark only if the store is read again.
    store_->put(QLatin1String(AppearanceService::kThemeModeKey), QStringLiteral("dark"));
    // The failure reaches the caller of replaceServices() as an exception and is shown on the
    // error screen as well; both are checked.
    EXPECT_THROW(run(bootstrap_->runtime()->replaceServices()), wendl::StateError);
    ASSERT_EQ(bootstrap_->shell().screen(), AppShell::Screen::error);
    theme().finishTransition();
    EXPECT_TRUE(theme().dark());
}

TEST_F(BootstrapScreens, TheRealGraphShowsTheWelcomeAndAReplacementMountsAFreshTree)
{
    start(environment());
    // The real graph opens its stores and services, which takes more than one settle(), so the
    // screen is polled for up to ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bootstrap_->shell().screen() == AppShell::Screen::application; }, 10000));
    AppServices *first = bootstrap_->runtime()->services();
    ASSERT_NE(first, nullptr);
    // The mounted tree counts as one observer. The same number after the replacement shows that
    // the old tree signed off before or while the new one signed on.
    EXPECT_EQ(bootstrap_->lifecycleObservers().observerCount(), 1);

    QQuickItem *title = item(QStringLiteral("welcomeTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Welcome to Wendloper!"));
    EXPECT_TRUE(item(QStringLiteral("welcomeDescription"))->property("text").toString().startsWith(
        QStringLiteral("Exchange messages and files without Internet.")));
    QQuickItem *button = item(QStringLiteral("startAction"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->property("text").toString(), QStringLiteral("Get started"));
    grab(QStringLiteral("welcome.png"));

    // Get started: the welcome is dismissed and the age gate follows.
    ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
    settle();
    ASSERT_NE(item(QStringLiteral("ageGatePage")), nullptr);
    EXPECT_EQ(item(QStringLiteral("welcome")), nullptr);
    // A QPointer turns null when its object is destroyed, so it can tell later whether the old
    // tree was really deleted, where a plain pointer would say nothing.
    QPointer<QQuickItem> oldRoot = item(QStringLiteral("root"));
    ASSERT_FALSE(oldRoot.isNull());

    run(bootstrap_->runtime()->replaceServices());
    settle();
    ASSERT_EQ(bootstrap_->shell().screen(), AppShell::Screen::application);
    EXPECT_NE(bootstrap_->runtime()->services(), nullptr);
    // The old tree may be deleted in a later turn of the event loop, so its end is waited for and
    // not expected at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return oldRoot.isNull(); }, 5000)) << "the old tree survived";
    // A new tree: the dismissal belonged to the old root, so the welcome shows again.
    EXPECT_NE(item(QStringLiteral("welcome")), nullptr);
    EXPECT_EQ(item(QStringLiteral("ageGatePage")), nullptr);
    EXPECT_EQ(bootstrap_->lifecycleObservers().observerCount(), 1);
}

TEST_F(BootstrapScreens, TheFirstStartLeadsThroughTheAgeGateToTheCommunityRulesWhereARestartReturns)
{
    start(environment());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bootstrap_->shell().screen() == AppShell::Screen::application; }, 10000));
    QQuickItem *button = item(QStringLiteral("startAction"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
    settle();

    QQuickItem *page = item(QStringLiteral("ageGatePage"));
    ASSERT_NE(page, nullptr);
    // Searched below the age gate's page and not in the whole window, so an item of the same name
    // elsewhere cannot be taken for it.
    QQuickItem *progress = findItem(page, QStringLiteral("onboarding-progress"));
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->property("text").toString(), QStringLiteral("Step 1 of 4"));
    // The model comes out of a QML property as a variant; value() gives null if the property is
    // missing or holds another type, which the next check catches.
    auto *model = page->property("model").value<AgeGatePageModel *>();
    ASSERT_NE(model, nullptr);
    // The date goes straight into the model, as if it had been picked, so the test does not depend
    // on how the date picker is operated. A birth in 1990 is far enough back to pass the gate.
    model->setChosenDate(QDate(1990, 4, 2));
    settle();
    grab(QStringLiteral("age_gate.png"));
    QQuickItem *continueButton = findItem(page, QStringLiteral("birth-date-continue"));
    ASSERT_NE(continueButton, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(continueButton, "clicked"));
    // Saving the date is asynchronous, so the next page is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return item(QStringLiteral("communityPage")) != nullptr; }, 5000));
    EXPECT_EQ(item(QStringLiteral("ageGatePage")), nullptr);

    // The saved date holds across a restart: neither the welcome nor the age gate again.
    run(bootstrap_->runtime()->replaceServices());
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return item(QStringLiteral("communityPage")) != nullptr; }, 5000));
    EXPECT_EQ(item(QStringLiteral("welcome")), nullptr);
    EXPECT_EQ(item(QStringLiteral("ageGatePage")), nullptr);
}

// Registered a second time in ctest with LANG=ar_EG.UTF-8; under any other platform locale it
// has nothing to show.
TEST_F(BootstrapScreens, UnderAnArabicPlatformLocaleTheWelcomeIsArabicAndMirrored)
{
    // value(0) gives an empty string for an empty list, so a system without UI languages skips the
    // test instead of reading out of range.
    if (!QLocale::system().uiLanguages().value(0).startsWith(QStringLiteral("ar"))) {
        GTEST_SKIP() << "the platform locale is not Arabic";
    }
    start(environment());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bootstrap_->shell().screen() == AppShell::Screen::application; }, 10000));
    const LocaleController *locale = LocaleController::of(*view_.engine());
    ASSERT_NE(locale, nullptr);
    EXPECT_TRUE(locale->rightToLeft());

    // The English texts are loaded next to the running Arabic ones for comparison. An untranslated
    // string would fall back to English, so being different from it is the sign that a translation
    // is in use.
    const auto english = lookupAppLocalizations(u"en");
    QQuickItem *title = item(QStringLiteral("welcomeTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("مرحباً بك في Wendloper!"));
    const std::pair<const char *, QString> shown[] = {
        {"welcomeTitle", english->welcome_title()},
        {"welcomeDescription", english->app_intro()},
        {"startAction", english->startAction()},
    };
    for (const auto &[name, englishText] : shown) {
        QQuickItem *shownItem = item(QString::fromLatin1(name));
        ASSERT_NE(shownItem, nullptr) << name;
        EXPECT_NE(shownItem->property("text").toString(), englishText) << name;
    }
    grab(QStringLiteral("welcome_ar.png"));
}

TEST_F(BootstrapScreens, TheMountedApplicationNavigatesForItsUiStateUntilItIsReplaced)
{
    start(environment());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bootstrap_->shell().screen() == AppShell::Screen::application; }, 10000));
    // The shared pointer keeps the UI state alive past the replacement further down. Without it
    // the reference would dangle by the time its context is read again.
    std::shared_ptr<AppUi> held = bootstrap_->runtime()->services()->readShared<AppUi>();
    AppUi &ui = *held;
    ASSERT_EQ(ui.context(), item(QStringLiteral("myApp")));
    EXPECT_EQ(ui.locale(), QLocale(QStringLiteral("en")));

    QQuickItem *stack = item(QStringLiteral("navigator"));
    ASSERT_NE(stack, nullptr);
    QPointer<QQuickItem> page;
    // open() calls the factory with the parent for the new page and returns a future for the
    // page's result. That future must stay open for as long as the page is on the stack.
    wendl::Future<QVariant> result = ui.open([&](QObject *parent) {
        page = new QQuickItem();
        page->setParent(parent);
        page->setObjectName(QStringLiteral("pushedPage"));
        return page.data();
    });
    settle();
    // The root page and the pushed one make a depth of 2.
    EXPECT_EQ(stack->property("depth").toInt(), 2);
    EXPECT_FALSE(result.isReady());
    // The result is set on the page before it is popped; popping then completes the future with
    // that value.
    page->setProperty("result", QStringLiteral("chosen"));
    QVariant popped;
    ASSERT_TRUE(QMetaObject::invokeMethod(stack, "popPage", Q_RETURN_ARG(QVariant, popped)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.isReady(); }, 5000));
    EXPECT_EQ(result.result().toString(), QStringLiteral("chosen"));

    run(bootstrap_->runtime()->replaceServices());
    // The old state must let go of its tree when it is replaced, while the new services get a
    // state that points at the newly mounted root.
    EXPECT_EQ(ui.context(), nullptr) << "the old UI state still points at a removed tree";
    EXPECT_EQ(bootstrap_->runtime()->services()->read<AppUi>().context(), item(QStringLiteral("myApp")));
}

TEST_F(BootstrapScreens, APendingResetIsFinishedBeforeTheFirstGraphIsBuilt)
{
    // The store looks as it would after a reset that was asked for but not carried out: the flag
    // is set, and a user name, an identity and an attachment are still there.
    store_->put(QLatin1String(LocalDataReset::kPendingKey), true);
    store_->put(QStringLiteral("username"), QStringLiteral("Ada"));
    secrets_->entries.insert(QStringLiteral("wendl_mesh_identity"), QStringLiteral("{}"));
    const QString attachment = dir_.file(QStringLiteral("support/WendloperFiles/photo.jpg"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(attachment).path()));
    // The temporary QFile creates an empty file and closes it at the end of the statement.
    QFile(attachment).open(QIODevice::WriteOnly);
    start(environment());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bootstrap_->shell().screen() == AppShell::Screen::application; }, 10000));
    // The new graph starts afresh: a new attachment directory without the old file, and a new
    // mesh identity in place of the erased one.
    EXPECT_FALSE(QFileInfo::exists(attachment));
    // The new graph writes an identity of its own, so the entry is not expected to be missing,
    // merely to differ from the old value.
    EXPECT_NE(secrets_->entries.value(QStringLiteral("wendl_mesh_identity")), QStringLiteral("{}"));
    EXPECT_FALSE(store_->contains(QStringLiteral("username")));
    EXPECT_FALSE(bootstrap_->localDataReset()->pending());
    // The graph holds the reset for the age gate's reset dialog.
    EXPECT_EQ(&bootstrap_->runtime()->services()->read<LocalDataReset>(), bootstrap_->localDataReset());
}

// The onboarding gates after a completed first start, and what the after-start step refreshes.
class SettledGates final : public ProfileGate, public DiscoveryRefresh {
public:
    QBindable<bool> bindableProfileLoading() override { return &loading; }
    QBindable<bool> bindableUserInfoComplete() override { return &complete; }
    QBindable<QString> bindableLocalDeviceId() override { return &deviceId; }
    bool canCommunicate() const override { return communicate; }
    QCoro::Task<> refreshDiscovery() override
    {
        ++refreshes;
        co_return;
    }
    QProperty<bool> loading{false};
    QProperty<bool> complete{true};
    QProperty<QString> deviceId;
    bool communicate = true;
    int refreshes = 0;
};

TEST_F(BootstrapScreens, AfterEachStartDiscoveryIsRefreshedOnlyForACompleteProfileThatMayCommunicate)
{
    auto gates = std::make_shared<SettledGates>();
    BootstrapEnvironment env = environment();
    // A small graph made by hand, with the gates in place of the real onboarding. The builder
    // holds the same gates object for every build, so the counter runs on across the replacements.
    env.buildServices = [gates](ServiceGraphBase base) -> QCoro::Task<std::shared_ptr<AppServices>> {
        auto services = std::make_shared<AppServices>();
        services->add<PreferenceStore>(base.preferences);
        services->add(std::make_shared<AppearanceService>(*base.preferences));
        // Loading is switched off at once, so this graph counts as loaded from the moment it is
        // handed over.
        services->add(std::make_shared<LoadingController>(*services)).setLoading(false);
        services->add<ProfileGate>(gates);
        services->add<DiscoveryRefresh>(gates);
        co_return services;
    };
    start(std::move(env));
    ASSERT_EQ(bootstrap_->shell().screen(), AppShell::Screen::application);
    EXPECT_EQ(gates->refreshes, 1);

    // The conditions are switched off one at a time. The count stays at 1 first without the
    // permission to communicate and then, with that restored, without a complete profile, so both
    // are needed.
    gates->communicate = false;
    run(bootstrap_->runtime()->replaceServices());
    EXPECT_EQ(gates->refreshes, 1);
    gates->communicate = true;
    gates->complete = false;
    run(bootstrap_->runtime()->replaceServices());
    EXPECT_EQ(gates->refreshes, 1);
}

TEST_F(BootstrapScreens, TheNamedWelcomeRouteOpensTheFirstProfilePage)
{
    start(environment());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bootstrap_->shell().screen() == AppShell::Screen::application; }, 10000));
    QQuickItem *app = item(QStringLiteral("myApp"));
    ASSERT_NE(app, nullptr);
    QVariant opened;
    // openNamed is a QML function, so its argument and its result travel as QVariant. The result
    // tells whether the route was known.
    ASSERT_TRUE(QMetaObject::invokeMethod(app, "openNamed", Q_RETURN_ARG(QVariant, opened),
                                          Q_ARG(QVariant, QStringLiteral("/welcome"))));
    EXPECT_TRUE(opened.toBool());
    QQuickItem *route = nullptr;
    // The lambda stores what it finds, so the item is at hand when the wait ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (route = item(QStringLiteral("welcomeRoute"))) != nullptr; }, 5000));
    // The search starts at the opened route, because the first welcome below it has a startAction
    // of its own.
    QQuickItem *button = findItem(route, QStringLiteral("startAction"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return item(QStringLiteral("loginPage")) != nullptr; }, 5000));
}

// Log entries of the bootstrap, as its logger writes them.
struct LogCapture {
    // Shared with the logger's sink, so entries can still be written and read after the bootstrap
    // that logs them has been deleted.
    std::shared_ptr<QStringList> entries = std::make_shared<QStringList>();
    Logger logger()
    {
        return Logger(QStringLiteral("Bootstrap"), true,
                      [entries = entries](LogLevel, const QString &entry) { entries->append(entry); });
    }
};

const QString kSettingsUnreadable = QStringLiteral("Settings unreadable");

// The preference store, once `gate` opens; or the failure to open it then.
QCoro::Task<std::shared_ptr<PreferenceStore>> openAfter(wendl::Future<void> gate,
                                                       std::shared_ptr<PreferenceStore> store, bool fail)
{
    // The parameters are taken by value and so live in the coroutine's own frame. They stay valid
    // after the gate opens even if the environment that made the call is gone by then.
    co_await gate;
    if (fail) {
        throw wendl::StateError(kSettingsUnreadable);
    }
    co_return store;
}

// What a graph built after its window closed became.
struct BuildProbe {
    // A reference of the test's own to one service of the graph, so it can be asked whether it was
    // closed after the graph itself has been dropped.
    std::shared_ptr<LoadingController> loading;
};

// The real graph, built once `gate` opens.
QCoro::Task<std::shared_ptr<AppServices>> buildAfter(wendl::Future<void> gate, ServiceGraphBase base,
                                                     std::shared_ptr<BuildProbe> probe)
{
    co_await gate;
    QCoro::Task<std::shared_ptr<AppServices>> building = buildAppServices(std::move(base));
    std::shared_ptr<AppServices> services = co_await building;
    // Filled in only after the build has finished; until then the pointer is null, and the wait in
    // the test checks for that first.
    probe->loading = services->readShared<LoadingController>();
    co_return services;
}

// Closing the window deletes the bootstrap (it is the window's child) while its start is
// suspended. Whatever resumes afterwards must touch nothing of it: under ASan a use of the
// freed bootstrap or runtime aborts the test.
TEST_F(BootstrapScreens, ClosingTheWindowDuringTheStartLeavesNothingToResumeIntoTheDeletedBootstrap)
{
    // The window closes at one of two points: while the preferences are being opened, or while the
    // graph is being built. A failure to open them is still logged after the window has gone; the
    // two other cases must log nothing.
    const struct {
        const char *name;
        bool gatePreferences;
        bool failPreferences;
        QStringList logged;
    } cases[] = {
        {"while the preferences open", true, false, {}},
        {"while the preferences open and then fail", true, true,
         {QStringLiteral("[error] Bootstrap: Failed to start the application: StateError: Settings unreadable")}},
        {"while the graph is built", false, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        wendl::Completer<void> gate;
        auto probe = std::make_shared<BuildProbe>();
        BootstrapEnvironment env = environment();
        env.logger = log.logger();
        // Held by the bootstrap alone, as in the program.
        env.time = std::make_shared<wendl::ManualTimeSource>();
        if (c.gatePreferences) {
            // The lambda only passes its captures on to a free coroutine, which copies them into
            // its frame. A lambda that was a coroutine itself would read the captures from a
            // closure that is deleted along with the bootstrap.
            env.openPreferences = [gate = gate.future(), store = store_, fail = c.failPreferences] {
                return openAfter(gate, store, fail);
            };
        } else {
            env.buildServices = [gate = gate.future(), probe](ServiceGraphBase base) {
                return buildAfter(gate, std::move(base), probe);
            };
        }
        auto *window = new QQuickView;
        // The window is given as parent, so deleting it deletes the bootstrap, and the QPointer
        // shows that this happened. The fixture's own window and bootstrap are not involved.
        QPointer<Bootstrap> bootstrap = new Bootstrap(*window->engine(), *window, std::move(env), window);
        wendl::runDetached(bootstrap->startApplication(), QStringLiteral("start"));
        // Takes the start up to the gate, so that it is really suspended when the window is
        // deleted.
        settle();
        ASSERT_FALSE(bootstrap.isNull());

        delete window;
        ASSERT_TRUE(bootstrap.isNull());
        // The gate opens only now, after the deletion, so what was waiting on it resumes without a
        // bootstrap.
        gate.complete();
        settle();
        if (!c.gatePreferences) {
            // The graph that nobody can show any more is closed as soon as it is built.
            ASSERT_TRUE(QTest::qWaitFor([&] { return probe->loading && probe->loading->closed(); }, 10000));
            settle();
        }
        EXPECT_EQ(*log.entries, c.logged);
    }
}

// A bridge that never lets screens be shown.
class HiddenBridge final : public PlatformDiscoveryBridge {
public:
    // This answer keeps the screens away. The other calls finish at once, so the start is not held
    // up by the bridge.
    bool uiVisible() const override { return false; }
    void setRuntimeCallbacks(WakeCallback, SleepCallback) override {}
    QCoro::Task<> ready() override { co_return; }
    QCoro::Task<> runtimeReady(bool) override { co_return; }
    QCoro::Task<> setEligibility(bool) override { co_return; }
};

TEST_F(BootstrapScreens, WhileNoScreenMayBeShownAFailedStartIsLoggedInsteadOfShown)
{
    // In the first case the start fails while the preferences open, in the second while the
    // services are built. Both must end in a single log entry with the same opening words.
    const struct {
        const char *name;
        bool failPreferences;
        QString logged;
    } cases[] = {
        {"before the runtime exists", true,
         QStringLiteral("[error] Bootstrap: Failed to start the application: StateError: Settings unreadable")},
        {"in the first wake", false,
         QStringLiteral("[error] Bootstrap: Failed to start the application: StateError: Database unavailable")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        BootstrapEnvironment env = environment();
        env.logger = log.logger();
        env.createBridge = [] { return std::make_shared<HiddenBridge>(); };
        if (c.failPreferences) {
            env.openPreferences = []() -> QCoro::Task<std::shared_ptr<PreferenceStore>> {
                throw wendl::StateError(kSettingsUnreadable);
                co_return {};
            };
        } else {
            env.buildServices = [](ServiceGraphBase) -> QCoro::Task<std::shared_ptr<AppServices>> {
                throw wendl::StateError(QStringLiteral("Database unavailable"));
                co_return {};
            };
        }
        start(std::move(env));
        // Neither the start-up screen nor the error screen may have been mounted.
        EXPECT_EQ(bootstrap_->shell().screen(), AppShell::Screen::none);
        EXPECT_EQ(*log.entries, QStringList{c.logged});
        // Removed before the next round, because start() builds the new bootstrap before it lets
        // go of the old one, and two of them would then share the window for a moment.
        bootstrap_.reset();
    }
}

} // namespace
} // namespace wendloper
