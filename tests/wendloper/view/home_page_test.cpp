// The home page offscreen over the real devices and settings controllers of messaging device
// "a", with the transport and the notification controller as recording doubles: the one-time
// start, the resume rule, tabs, navigation controls, the badge, the conversation list, the
// notice slot and the new-conversation sheet; screenshots in English and Arabic.
#include "view/pages/home/home_page_model.h"
#include "view/pages/home/messenger_body_model.h"
#include "view/widgets/common/idle_release.h"

#include "controller/app_service_context.h"
#include "controller/controller_log.h"
#include "controller/devices_controller.h"
#include "controller/locale_controller.h"
#include "controller/settings_controller.h"
#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/messaging/message_repository.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_contact_access.h"
#include "testing/fake_home_ports.h"
#include "testing/fake_notification_permissions.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_transport_ports.h"
#include "testing/messaging_pair.h"
#include "wendloper/view/contacts_stack.h"
#include "wendloper/view/keyboard_walk.h"

#include "support/accessible_tree.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "support/temp_dir.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/page_pictures.h"
#include "wendloper/view/window_picture.h"

#include <QDir>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <optional>

using namespace wendloper;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Unlike its counterpart for the decision tables, this one gives the peer a name that differs from
// its id and never makes a wave. The compare flag puts the request into the stage where its card
// offers the comparison.
PeerConnectionRequest request(const QString &peerId, bool outgoing, bool compare = false)
{
    return PeerConnectionRequest({}, false, {}, QStringLiteral("123456"), peerId, false, false,
                                 QStringLiteral("Peer ") + peerId, false, outgoing, {}, {}, compare, {}, false);
}

// Owns a messaging pair, the doubles and, after mount(), one engine and one window. Tests set up
// the doubles, mount the page, act through the window or the models, and read the results from
// `log`, `opened` and the services. Members are initialised in the order declared, and several
// depend on earlier ones.
struct HomePageTest : ::testing::Test {
    wendl::test::TempDir dir;
    // The pair is stored under `dir`, so the directory must be declared first. That order also
    // destroys the pair before the directory.
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    // A reference into the pair, valid for as long as the pair is.
    MessagingDevice &a = pair->a;
    // The transport and readiness doubles write to this one list, so a test can check the order of
    // calls across both, such as "uiReady" before "start".
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
    std::shared_ptr<FakePreferenceStore> preferences = std::make_shared<FakePreferenceStore>();
    std::shared_ptr<ApplicationState> state = std::make_shared<ApplicationState>();
    // Takes a reference to the application state, which therefore has to be declared above it.
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(*state);
    std::shared_ptr<FakeHomeTransport> transport = std::make_shared<FakeHomeTransport>(log);
    std::shared_ptr<FakeNotificationReadiness> readiness = std::make_shared<FakeNotificationReadiness>(log);
    std::shared_ptr<FakeNotificationPermissions> permissions = std::make_shared<FakeNotificationPermissions>();
    std::shared_ptr<FakeTransportLogin> login =
        std::make_shared<FakeTransportLogin>(QStringLiteral("a"), QStringLiteral("Ada"));
    std::shared_ptr<FakeContactAccess> contacts = std::make_shared<FakeContactAccess>();
    std::shared_ptr<HomeRoutes> routes = std::make_shared<HomeRoutes>();
    // What the conversation source returns when the controller asks. Changing it has no effect on
    // the page until reloadPartners() announces a change.
    std::vector<ConversationSummary> partners;
    // The routes append here instead of opening pages, which lets a test check both what was
    // opened and that nothing was.
    QStringList opened;
    // Borrowed from the contacts stack and set in the constructor. It lets reloadPartners() see
    // when the new rows have arrived.
    DevicesController *devices = nullptr;
    // The engine's root context is given this scope and the window is built by the engine, so the
    // order of use is scope, engine, window, and they must go in reverse.
    std::unique_ptr<AppServiceContext> scope;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;

    HomePageTest()
    {
        state->setResumed(true);
        // No answer: the offer is not remembered, so every offer asks again.
        permissions->requestAnswer = std::nullopt;
        // The doubles are registered before the controllers are created, because the controllers
        // are built from this registry.
        AppServices &services = a.services();
        services.add<PreferenceStore>(preferences);
        services.add(state);
        services.add(ui);
        services.add<HomeTransport>(transport);
        services.add<NotificationReadiness>(readiness);
        services.add<NotificationPermissions>(permissions);
        services.add<TransportLogin>(login);
        services.add<ContactAccessService>(contacts);
        // The group-creation and self-test routes are left unset on purpose. An absent route means
        // no entry or button for it, and the tests that need one install it before mounting.
        routes->openChat = [this](AppUi &, const Device &peer) { opened.append(QStringLiteral("chat:") + peer.id); };
        routes->openInPersonAdd = [this](AppUi &) { opened.append(QStringLiteral("in-person")); };
        routes->showPairingDialog = [this](QQuickItem *, const PeerConnectionRequest &shown) {
            opened.append(QStringLiteral("pairing:") + shown.peerId());
        };
        services.add(routes);
        services.add(std::make_shared<SettingsController>(services));
        devices = wendloper::test::addContactsStack(
                      services, *preferences, *login, a, pair->time,
                      [this](QString) -> QCoro::Task<std::vector<ConversationSummary>> {
                          // Returns a snapshot, so a later change to `partners` cannot alter a
                          // result that was already handed out.
                          std::vector<ConversationSummary> copy = partners;
                          co_return copy;
                      })
                      .devices;
        scope = std::make_unique<AppServiceContext>(services);
    }
    // The body runs before any member is destroyed, so the window and engine have to be dropped by
    // hand here. Otherwise the page would still be alive while the pair it works on is being
    // closed.
    ~HomePageTest() override
    {
        window.reset();
        engine.reset();
        run(pair->close());
    }

    // A window holding the home page as the first page of a stack; `tabs` stand in for the tabs
    // after Chats with a plain page. Shown at once unless `hidden`.
    void mount(int width = 420, const char16_t *locale = u"en", bool hidden = false)
    {
        // The style has to be chosen before any QML that imports the controls is loaded; Qt Quick
        // Controls does not change it afterwards.
        QQuickStyle::setStyle(QStringLiteral("Material"));
        // Assigning here destroys an earlier engine. A test that mounts again must reset the
        // window first, so that no item outlives the engine that made it.
        engine = std::make_unique<QQmlEngine>();
        // Language and services are in place before the component is created, so the first frame
        // already has the right texts and the page finds its services.
        LocaleController::of(*engine)->setLocale(AppLocale(locale));
        AppServiceContext::provide(*engine->rootContext(), scope.get());
        QQmlComponent component(engine.get());
        // The page sits in a real stack view so that `routeOnTop` follows the stack: pushCover()
        // makes it false and popCover() makes it true again. `tabPages` supplies a page for tab 1
        // alone, with a button and a switch that the shadow test inspects. Mirroring is bound to
        // the locale and inherited, which gives right-to-left languages their layout.
        component.setData(QStringLiteral(
                              "import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                              "ApplicationWindow { id: app; width: %1; height: 760; visible: %2\n"
                              "  function pushCover() { stack.push(cover) }\n"
                              "  function popCover() { stack.pop() }\n"
                              "  StackView { id: stack; objectName: \"navigator\"; anchors.fill: parent\n"
                              "    LayoutMirroring.enabled: Localization.rightToLeft\n"
                              "    LayoutMirroring.childrenInherit: true\n"
                              "    initialItem: HomePage { routeOnTop: StackView.status === StackView.Active\n"
                              "                            tabPages: ({1: testTab}) } }\n"
                              "  Component { id: testTab; Column { objectName: \"test-tab-page\"\n"
                              "    Button { objectName: \"test-tab-button\"; text: \"Go\" }\n"
                              "    ReflowSwitchListTile { objectName: \"test-tab-switch\"; width: 300; title: \"On\"\n"
                              "                           changeAction: function (v) {} } } }\n"
                              "  Component { id: cover; Item { objectName: \"cover\" } } }\n")
                              .arg(width)
                              .arg(hidden ? QStringLiteral("false") : QStringLiteral("true"))
                              .toUtf8(),
                          QUrl(QStringLiteral("qrc:/Wendloper/home_page_test.qml")));
        // If the QML does not load, or its root is no window, the result is null, and the
        // component's error string is then the useful message.
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window, nullptr) << component.errorString().toStdString();
        // A hidden window draws no frame, so there is no exposure to wait for. The test that asks
        // for one shows it later itself.
        if (!hidden) {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
            settle();
        }
    }
    // Looks an item up anew by its object name each time, because pages, sheets and rows come and
    // go. Null means that there is no window or no such item at the moment.
    QQuickItem *item(const char *name) const
    {
        return window ? wendl::test::findItem(window->contentItem(), QString::fromLatin1(name)) : nullptr;
    }
    // Layouts are laid out when a frame is drawn.
    bool shown(const char *name) const
    {
        // Grabbing the window forces a frame, and the picture itself is thrown away. A window that
        // is not exposed is left alone.
        if (window && window->isExposed()) {
            static_cast<void>(window->grabWindow());
        }
        QQuickItem *found = item(name);
        // Height counts as well as visibility, so an item that is visible but collapsed to nothing
        // is treated as not shown.
        return found && found->isVisible() && found->height() > 0;
    }
    // The model is a child object of the page, so it is null until mount() and has to be fetched
    // again after a new mount.
    HomePageModel *home() const
    {
        QQuickItem *page = item("devicesPage");
        return page ? page->findChild<HomePageModel *>(QStringLiteral("homeModel")) : nullptr;
    }
    MessengerBodyModel *body() const
    {
        QQuickItem *list = item("conversation-list");
        return list ? list->findChild<MessengerBodyModel *>(QStringLiteral("messengerBodyModel")) : nullptr;
    }
    bool waitFor(const std::function<bool()> &condition) { return pair->waitFor(condition); }
    // Sends a real mouse click to the middle of the item in window coordinates. The item therefore
    // has to be on screen and not covered, which is a stronger check than calling its signal.
    void click(const char *name)
    {
        QQuickItem *target = item(name);
        ASSERT_TRUE(target) << name;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        settle();
    }
    // Appends the row and nothing more. The activity is an ISO text without a zone, and its order
    // decides the place of the row in the list.
    void addPartner(const QString &id, const QString &name, const QString &activity)
    {
        ConversationSummary row;
        row.deviceId = id;
        row.username = name;
        row.lastActivity = activity;
        row.preview = QStringLiteral("hello from ") + name;
        partners.push_back(row);
    }
    // Announces a repository change and waits until the controller holds as many conversations as
    // `partners`. The count is the only sign it waits for, so it suits added or removed rows; a
    // change that keeps the number would end the wait at once.
    void reloadPartners()
    {
        const std::size_t expected = partners.size();
        Q_EMIT a.repository().changes();
        ASSERT_TRUE(waitFor([&] { return std::size_t(devices->conversationDevices().size()) == expected; }));
        settle();
    }
    void grab(const QString &name)
    {
        // Pending changes are processed first, so that the picture shows the final state of the
        // page.
        settle();
        const QImage image = test::redrawnGrab(*window);
        const QString folder = QStringLiteral(WENDL_SCREENSHOT_DIR);
        ASSERT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(image.save(QDir(folder).filePath(name))) << name.toStdString();
    }
    qsizetype permissionOffers() const { return permissions->requests; }
};

} // namespace

TEST_F(HomePageTest, FirstFrameTellsTheUiIsReadyThenStartsThenOffersNotificationsOnce)
{
    // Must be set before mount(), because the first frame already begins the start. Holding it
    // open separates "start was called" from "start has finished", which is what the offer waits
    // for.
    transport->holdStart = true;
    mount();
    ASSERT_TRUE(waitFor([&] { return transport->starts() == 1; }));
    EXPECT_EQ(*log, (QStringList{QStringLiteral("uiReady"), QStringLiteral("start")}));
    // The offer waits for the start.
    EXPECT_EQ(permissionOffers(), 0);
    // Finishing the start is the only thing that changes between the zero offers above and the one
    // offer expected here.
    transport->releaseStart();
    ASSERT_TRUE(waitFor([&] { return permissionOffers() == 1; }));

    // Later dependency changes and frames start nothing again.
    home()->setRouteOnTop(false);
    // Coming back on top is the same signal that releases a delayed start, so it is the likeliest
    // way to start twice. The counts below must stay at 1.
    home()->setRouteOnTop(true);
    window->update();
    settle();
    EXPECT_EQ(transport->starts(), 1);
    EXPECT_EQ(log->count(QStringLiteral("uiReady")), 1);
    EXPECT_EQ(ui->homePage(), home());
}

TEST_F(HomePageTest, APagePushedBeforeTheFirstFrameDelaysTheStartUntilItIsPopped)
{
    // Mounted hidden so that the cover can be pushed before any frame is drawn.
    mount(420, u"en", true);
    QMetaObject::invokeMethod(window.get(), "pushCover");
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Waits for the model to know that it is covered and that no start is scheduled. The settle
    // after it gives a wrong start the time to show up in the log.
    ASSERT_TRUE(waitFor([&] { return home() && !home()->routeOnTop() && !home()->startScheduled(); }));
    settle();
    EXPECT_EQ(transport->starts(), 0);
    EXPECT_TRUE(log->isEmpty());

    QMetaObject::invokeMethod(window.get(), "popCover");
    // The offer is the last step of the sequence, so once it has arrived both log entries must be
    // there.
    ASSERT_TRUE(waitFor([&] { return permissionOffers() == 1; }));
    EXPECT_EQ(*log, (QStringList{QStringLiteral("uiReady"), QStringLiteral("start")}));
}

TEST_F(HomePageTest, AResumeRepeatsReadinessAndTheOfferButNeverTheStart)
{
    mount();
    ASSERT_TRUE(waitFor([&] { return permissionOffers() == 1; }));
    // Leaving the resumed state alone must report nothing. The readiness is repeated at the
    // return.
    state->setResumed(false);
    settle();
    EXPECT_EQ(log->count(QStringLiteral("uiReady")), 1);
    state->setResumed(true);
    ASSERT_TRUE(waitFor([&] { return permissionOffers() == 2; }));
    // The exact log shows that the resume added one "uiReady" and no second "start".
    EXPECT_EQ(*log, (QStringList{QStringLiteral("uiReady"), QStringLiteral("start"), QStringLiteral("uiReady")}));

    // The offer is skipped away from Chats and while communication is not allowed.
    home()->setAvailableTabs({0, 1});
    // The first round trip happens on tab 1 with communication allowed, the second on Chats with
    // communication refused. Each one breaks a single condition, so the count of 2 at the end
    // covers both rules.
    home()->select(1);
    state->setResumed(false);
    state->setResumed(true);
    settle();
    home()->select(0);
    login->allowed = false;
    state->setResumed(false);
    state->setResumed(true);
    settle();
    EXPECT_EQ(permissionOffers(), 2);
    EXPECT_EQ(transport->starts(), 1);
}

TEST_F(HomePageTest, ClosingGivesUpTheHomePlaceAndTellsTheUiIsUnavailable)
{
    mount();
    ASSERT_TRUE(waitFor([&] { return permissionOffers() == 1; }));
    ASSERT_EQ(ui->homePage(), home());
    // Destroying the window destroys the page and its model while the UI object lives on, so the
    // model has to take itself out of the UI object.
    window.reset();
    EXPECT_EQ(ui->homePage(), nullptr);
    EXPECT_EQ(log->last(), QStringLiteral("uiUnavailable"));
    // With no home page registered there is nothing to select a tab on, and the call reports that
    // by returning false.
    EXPECT_FALSE(ui->showDevicesTab());
}

TEST_F(HomePageTest, RailFromSixHundredPixelsBarBelowWithItsHeightFollowingTheTextScale)
{
    // The tabs are those whose pages the page holds (here the test's tab 1).
    mount(700);
    EXPECT_EQ(home()->extraTabs(), QVariantList{1});
    EXPECT_TRUE(shown("home-rail"));
    // Chats alone: neither control.
    home()->setAvailableTabs({0});
    settle();
    EXPECT_FALSE(shown("home-rail"));
    EXPECT_FALSE(shown("home-bottom-bar"));
    EXPECT_FALSE(shown("home-tab-0"));

    for (const auto &[width, rail] : {std::pair{700, true}, {600, true}, {599, false}}) {
        SCOPED_TRACE(width);
        // The window goes before mount() replaces the engine. Each width gets a fresh page, so
        // nothing carries over from the width before.
        window.reset();
        mount(width);
        home()->setAvailableTabs({0, 1});
        settle();
        EXPECT_EQ(shown("home-rail"), rail);
        EXPECT_EQ(shown("home-bottom-bar"), !rail);
    }
    ASSERT_TRUE(shown("home-bottom-bar"));
    // The page is still the one from the last round, 599 wide, so it has a bar. The height follows
    // 80 + 20 × (scale − 1): 1.5 gives 90 and 3.0 gives 120.
    for (const auto &[scale, height] : {std::pair{1.0, 80.0}, {1.5, 90.0}, {3.0, 120.0}}) {
        // The theme controller belongs to the engine, so it has to be fetched from the current one
        // after each mount.
        ThemeController::of(*engine)->setTextScale(scale);
        settle();
        EXPECT_DOUBLE_EQ(item("home-bottom-bar")->height(), height) << scale;
    }
}

// Regression: at the default font the rail's "Emergency" broke inside the word ("Emergenc / y").
// Each rail label spans the rail and, in every locale, breaks only between words, in at most two
// lines without an ellipsis.
TEST_F(HomePageTest, RailLabelsBreakOnlyBetweenWordsInEveryLocale)
{
    mount(700);
    // All four tabs are asked for, although a page exists for tab 1 alone, because this test needs
    // the labels and not the pages.
    home()->setAvailableTabs({0, 1, 2, 3});
    settle();
    ASSERT_TRUE(shown("home-rail"));
    const double railWidth = item("home-rail")->width();
    // Kept for the report at the end. The checks compare each word with its own label and do not
    // use the maximum.
    double widest = 0;
    QString widestWord;
    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        SCOPED_TRACE(locale.name().toStdString());
        // The language changes on the live page, so this also covers labels that have to follow a
        // switch without being created again.
        LocaleController::of(*engine)->setLocale(locale);
        settle();
        const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(locale);
        ASSERT_TRUE(texts);
        for (int index = 0; index < 4; ++index) {
            SCOPED_TRACE(index);
            const QByteArray name = "rail-home-tab-" + QByteArray::number(index) + "-label";
            QQuickItem *label = item(name.constData());
            ASSERT_TRUE(label);
            // The frame brings width, line count and content width up to date for the new text
            // before they are read.
            static_cast<void>(window->grabWindow());
            const QString text = label->property("text").toString();
            // Fatal on purpose: a label that still held the previous language would make the
            // measurements below meaningless.
            ASSERT_EQ(text, texts->text(homeTabTitleKey(index)));
            EXPECT_DOUBLE_EQ(label->width(), railWidth);
            // Measures with the label's own font, since the result depends on the size and family
            // that are really in use.
            const QFontMetricsF metrics(label->property("font").value<QFont>());
            // Cuts the text at the places where a line may break. For "Around me" the first
            // boundary is 7 and the piece is "Around ", the next is 9 and the piece is "me", and
            // then the finder returns -1, which ends the loop.
            QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
            for (qsizetype from = 0, to = breaks.toNextBoundary(); to > 0; from = to, to = breaks.toNextBoundary()) {
                // The trailing space is dropped because it needs no room at the end of a line.
                const QString word = text.mid(from, to - from).trimmed();
                const double width = metrics.horizontalAdvance(word);
                if (width > widest) {
                    widest = width;
                    widestWord = word;
                }
                // A piece wider than the label could only fit by breaking inside a word, so this
                // finds the cause. The three checks after the loop look at the layout that came
                // out of it.
                EXPECT_LE(width, label->width()) << word.toStdString();
            }
            EXPECT_LE(label->property("contentWidth").toDouble(), label->width()) << text.toStdString();
            EXPECT_LE(label->property("lineCount").toInt(), 2) << text.toStdString();
            EXPECT_FALSE(label->property("truncated").toBool()) << text.toStdString();
        }
    }
    // Written to the test report, so the margin left by the longest word can be read even when the
    // test passes.
    RecordProperty("widestRailWord", QStringLiteral("%1: %2 of %3 pixels")
                                         .arg(widestWord)
                                         .arg(widest, 0, 'f', 1)
                                         .arg(railWidth)
                                         .toStdString());
}

TEST_F(HomePageTest, TabsAreCreatedWhenFirstSelectedAndBackOnThemSelectsChats)
{
    mount();
    home()->setAvailableTabs({0, 1});
    settle();
    // Absent, not merely hidden: the page of a tab must not be created before its first selection.
    EXPECT_FALSE(item("test-tab-page"));
    click("home-tab-1");
    EXPECT_EQ(home()->selectedIndex(), 1);
    ASSERT_TRUE(item("test-tab-page"));
    EXPECT_FALSE(shown("home-new"));
    EXPECT_EQ(item("home-title")->property("text").toString(), QStringLiteral("Around me"));

    // False means that back was used up inside the page, here to select Chats. The later call on
    // Chats returns true, which leaves the closing to the caller.
    EXPECT_FALSE(home()->back());
    settle();
    EXPECT_EQ(home()->selectedIndex(), 0);
    // The visited tab's page is kept.
    EXPECT_TRUE(item("test-tab-page"));
    EXPECT_TRUE(home()->back());

    // The Around-me callback selects tab 1.
    EXPECT_TRUE(ui->showDevicesTab());
    EXPECT_EQ(home()->selectedIndex(), 1);
    // The count is 1 although tab 1 was selected twice, because the earlier click did not go
    // through this callback.
    EXPECT_EQ(ui->devicesTabRequests(), 1);
}

// Regression: what closed pages left (script objects, cached images and freed heap) stayed until
// the engine or the allocator happened to need room.
TEST_F(HomePageTest, LeavingATabReleasesWhatClosedPagesLeftOnceTheWindowIsIdleAndKeepsThePage)
{
    mount();
    home()->setAvailableTabs({0, 1});
    settle();
    // Opening the page and setting its tabs is no reason for a release, so the counter must start
    // at zero.
    EXPECT_EQ(IdleRelease::releases(window.get()), 0);
    // Visiting tab 1 and returning is what asks for the release. It runs later, when the window
    // has become idle, hence the generous limit of twenty seconds.
    click("home-tab-1");
    click("home-tab-0");
    ASSERT_TRUE(QTest::qWaitFor([&] { return IdleRelease::releases(window.get()) > 0; }, 20'000));
    // Nothing more is released until a page closes or a tab is left again.
    const int released = IdleRelease::releases(window.get());
    // Twice the idle delay is long enough for a release that repeats itself to be noticed.
    QTest::qWait(int(2 * IdleRelease::delay.count()));
    EXPECT_EQ(IdleRelease::releases(window.get()), released);
    // The tab's page is kept, and shows again.
    click("home-tab-1");
    ASSERT_TRUE(item("test-tab-page"));
    EXPECT_TRUE(item("test-tab-page")->isVisible());
}

// Regression: the shadows of a kept tab's controls are offscreen layers (a texture, a renderer and
// its pipelines each), and a tab that was left kept them all while it was not shown.
TEST_F(HomePageTest, AKeptTabThatIsNotShownLetsGoOfItsControlsShadowLayers)
{
    mount();
    home()->setAvailableTabs({0, 1});
    settle();
    // Tells whether the shadow layer of a control is on. An empty result means that the control is
    // missing, and it differs from false, so a tab page that was thrown away cannot pass as one
    // that merely turned its layers off.
    const auto layered = [&](const char *name) {
        QQuickItem *control = item(name);
        if (!control) {
            return std::optional<bool>();
        }
        // The shadow hangs on different items: on the background for the button, and on the handle
        // inside the indicator for the switch.
        QQuickItem *shadowed = QByteArrayView(name) == "test-tab-button"
                                   ? control->property("background").value<QQuickItem *>()
                                   : wendl::test::findItem(control, QStringLiteral("reflowSwitch"))
                                         ->property("indicator").value<QQuickItem *>()
                                         ->property("handle").value<QQuickItem *>();
        // `layer` is a grouped property, so it is read as an object first and then asked for
        // `enabled`.
        return std::optional<bool>(shadowed->property("layer").value<QObject *>()->property("enabled").toBool());
    };
    click("home-tab-1");
    ASSERT_TRUE(shown("test-tab-button"));
    EXPECT_EQ(layered("test-tab-button"), std::optional<bool>(true));
    EXPECT_EQ(layered("test-tab-switch"), std::optional<bool>(true));
    click("home-tab-0");
    // False here, and not empty, proves both halves of the rule: the controls still exist and
    // their layers are off. Selecting the tab again must bring the layers back.
    EXPECT_EQ(layered("test-tab-button"), std::optional<bool>(false));
    EXPECT_EQ(layered("test-tab-switch"), std::optional<bool>(false));
    click("home-tab-1");
    EXPECT_EQ(layered("test-tab-button"), std::optional<bool>(true));
    EXPECT_EQ(layered("test-tab-switch"), std::optional<bool>(true));
}

TEST_F(HomePageTest, BadgeCountsIncomingRequestsOnChatsOnlyAndHidesAtZero)
{
    mount();
    home()->setAvailableTabs({0, 1});
    settle();
    EXPECT_FALSE(shown("home-tab-0-badge"));
    // "x" and "z" are incoming and "y" is outgoing, so the badge reads 2. The page picks up the
    // new list without any other prompt.
    transport->requests = QList<PeerConnectionRequest>{request(QStringLiteral("x"), false),
                                                       request(QStringLiteral("y"), true),
                                                       request(QStringLiteral("z"), false)};
    settle();
    ASSERT_TRUE(shown("home-tab-0-badge"));
    EXPECT_EQ(item("home-tab-0-badge")->property("text").toString(), QStringLiteral("2"));
    EXPECT_FALSE(shown("home-tab-1-badge"));
    // One request remains, but it is outgoing. The count falls to 0 and the badge must vanish
    // instead of showing a zero.
    transport->requests = QList<PeerConnectionRequest>{request(QStringLiteral("y"), true)};
    settle();
    EXPECT_FALSE(shown("home-tab-0-badge"));
}

TEST_F(HomePageTest, AnOpenKeyboardHidesTitleNavigationAndNew)
{
    // At 700 pixels the rail is the control in use, so this is the wide case; the tables cover the
    // bar.
    mount(700);
    home()->setAvailableTabs({0, 1});
    settle();
    ASSERT_TRUE(shown("home-title-bar"));
    ASSERT_TRUE(shown("home-rail"));
    ASSERT_TRUE(shown("home-new"));
    home()->setKeyboardInset(300);
    settle();
    EXPECT_FALSE(shown("home-title-bar"));
    EXPECT_FALSE(shown("home-rail"));
    EXPECT_FALSE(shown("home-new"));
    // Closing the keyboard has to undo the change, so the inset may not leave a lasting state
    // behind.
    home()->setKeyboardInset(0);
    settle();
    EXPECT_TRUE(shown("home-title-bar"));
    EXPECT_TRUE(shown("home-new"));
}

TEST_F(HomePageTest, TheNewSheetOpensInPersonAddAndADismissedSheetOpensNothing)
{
    mount();
    click("home-new");
    // The sheet opens over several frames, so its row is waited for before it is used.
    ASSERT_TRUE(waitFor([&] { return shown("new-conversation-in-person"); }));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    settle();
    // Both outcomes are accepted: the row may be destroyed with the sheet or just hidden.
    ASSERT_TRUE(waitFor([&] { return !item("new-conversation-in-person") || !item("new-conversation-in-person")->isVisible(); }));
    settle();
    EXPECT_TRUE(opened.isEmpty());

    click("home-new");
    ASSERT_TRUE(waitFor([&] { return shown("new-conversation-in-person"); }));
    click("new-conversation-in-person");
    ASSERT_TRUE(waitFor([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QStringList{QStringLiteral("in-person")});

    // Without the in-person page there is nothing to offer, and no button.
    routes->openInPersonAdd = nullptr;
    // Clearing the route sends no signal of its own. The change of one pixel in width makes the
    // page decide its layout again, and this time it finds nothing to offer.
    home()->setWidth(421);
    settle();
    EXPECT_FALSE(shown("home-new"));
}

TEST_F(HomePageTest, TheNewSheetOffersGroupCreationWhenItsRouteIsInstalled)
{
    // Installed before mounting, so the sheet finds the route when it is built. The in-person
    // route stays in place beside it.
    routes->openGroupCreation = [this](AppUi &) { opened.append(QStringLiteral("group")); };
    mount();
    click("home-new");
    ASSERT_TRUE(waitFor([&] { return shown("new-conversation-group"); }));
    click("new-conversation-group");
    ASSERT_TRUE(waitFor([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QStringList{QStringLiteral("group")});
}

// Regression: the conversation rows took no Tab and had no name, and the page read as a page tab
// without a name.
TEST_F(HomePageTest, TabReachesEveryControlOfTheChatsTabAndThePageReadsAsItsTab)
{
    addPartner(QStringLiteral("p1"), QStringLiteral("Alice"), QStringLiteral("2026-12-17T10:01:00.000000"));
    addPartner(QStringLiteral("p2"), QStringLiteral("Bob"), QStringLiteral("2026-12-17T10:02:00.000000"));
    reloadPartners();
    mount();
    ASSERT_TRUE(body());
    ASSERT_EQ(body()->entries().size(), 2);
    // Walks the whole window with the Tab key and records each stop. The next check compares those
    // stops with the controls of the page and expects none to be left over.
    const std::vector<wendloper::test::FocusStop> stops = wendloper::test::tabAround(*window);
    EXPECT_EQ(wendloper::test::unreached(*item("devicesPage"), stops), QStringList())
        << wendloper::test::describe(stops);
    const std::vector<wendl::test::AccessibleNode> nodes = wendl::test::accessibleNodes(*window);
    // Being reachable is not enough for a screen reader: each control also needs a name, so the
    // list of unnamed ones must be empty.
    EXPECT_EQ(wendl::test::unnamedControls(nodes), "");
    // Exactly one match is required, so a second page tab with the same name would fail as surely
    // as a missing one.
    EXPECT_EQ(wendl::test::shownNamed(nodes, QStringLiteral("Chats"), QAccessible::PageTab).size(), 1u)
        << wendl::test::describe(nodes);
    EXPECT_EQ(wendl::test::shownNamed(nodes, QStringLiteral("Alice"), QAccessible::ListItem).size(), 1u)
        << wendl::test::describe(nodes);
}

TEST_F(HomePageTest, ConversationsNewestFirstAsDeviceCardsAndSearchFiltersWhileTyping)
{
    // The minute equals the index, so Peer 12 at 10:12 is the newest and must come first. Thirteen
    // is also the smallest number that shows the search field.
    for (int i = 0; i < 13; ++i) {
        addPartner(QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Peer %1").arg(i),
                   QStringLiteral("2026-12-17T10:%1:00.000000").arg(i, 2, 10, QLatin1Char('0')));
    }
    reloadPartners();
    mount();
    ASSERT_TRUE(body());
    ASSERT_EQ(body()->entries().size(), 13);
    EXPECT_EQ(body()->entries().front().toMap().value(QStringLiteral("key")).toString(), QStringLiteral("contact-p12"));
    EXPECT_TRUE(shown("conversation-search"));
    EXPECT_FALSE(shown("conversation-empty"));

    // A row is the device card, which opens the chat by its own tap rules (the contact screens'
    // tests drive them over real controllers).
    EXPECT_TRUE(item("contact-p12")->findChild<QObject *>(QStringLiteral("deviceCardModel")));

    QQuickItem *search = item("conversation-search");
    // The text goes in key by key through the focused field, which proves that the field is wired
    // to the model. Setting the model's text would skip that.
    search->forceActiveFocus();
    for (const char key : std::string("nobody")) {
        QTest::keyClick(window.get(), key);
    }
    settle();
    EXPECT_EQ(body()->searchText(), QStringLiteral("nobody"));
    // No row matches, yet the field has to stay, or the query could not be removed.
    EXPECT_TRUE(shown("conversation-search"));
    ASSERT_TRUE(shown("conversation-empty"));
    EXPECT_EQ(item("conversation-empty-title")->property("text").toString(),
              QStringLiteral("No conversations match these filters."));

    // One fewer conversation: no field once the query is cleared.
    partners.pop_back();
    reloadPartners();
    body()->setSearchText(QString());
    settle();
    EXPECT_FALSE(shown("conversation-search"));
    EXPECT_EQ(body()->entries().size(), 12);
}

// A changed list (a new conversation, a read one) used to put the view back at its start.
TEST_F(HomePageTest, TheListKeepsItsScrollPositionWhenItsConversationsChange)
{
    for (int i = 0; i < 30; ++i) {
        // Adding 10 gives minutes from 10 to 39, so each row has its own time and all of them are
        // later than the 09:00 row added further down.
        addPartner(QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Peer %1").arg(i),
                   QStringLiteral("2026-12-17T10:%1:00.000000").arg(i + 10, 2, 10, QLatin1Char('0')));
    }
    reloadPartners();
    mount();
    ASSERT_TRUE(body());
    QQuickItem *list = item("conversation-list");
    ASSERT_TRUE(list);
    // The list must be able to scroll by 400, or the position set below would be pulled back and
    // the test would prove nothing.
    ASSERT_GT(list->property("contentHeight").toReal(), list->height() + 400);
    // A list view may place the start of its content at a position other than zero and may move
    // it, so offsets are measured from `originY`.
    const qreal top = list->property("originY").toReal() + 400;
    list->setProperty("contentY", top);
    settle();
    // An older conversation comes in below: the rows in view stay where they are.
    addPartner(QStringLiteral("old"), QStringLiteral("Old"), QStringLiteral("2026-12-17T09:00:00.000000"));
    reloadPartners();
    ASSERT_EQ(body()->entries().size(), 31);
    // The offset from the start is compared and not the raw position, because the reload may have
    // moved the origin.
    EXPECT_EQ(list->property("contentY").toReal() - list->property("originY").toReal(), 400);
    // A list too short for that place shows its rows from the start.
    body()->setSearchText(QStringLiteral("Peer 29"));
    settle();
    ASSERT_EQ(body()->entries().size(), 1);
    EXPECT_EQ(list->property("contentY").toReal(), list->property("originY").toReal());
}

TEST_F(HomePageTest, ACompareStageRequestOpensThePairingDialogAndRequestsHideTheEmptyState)
{
    mount();
    ASSERT_TRUE(shown("conversation-empty"));
    EXPECT_EQ(item("conversation-empty-title")->property("text").toString(), QStringLiteral("No conversations yet"));
    // "c" is incoming and in the compare stage, "p" is outgoing. Incoming requests come first, so
    // card 0 is "c", the one with the compare button.
    transport->requests = QList<PeerConnectionRequest>{request(QStringLiteral("c"), false, true),
                                                       request(QStringLiteral("p"), true)};
    settle();
    EXPECT_FALSE(shown("conversation-empty"));
    ASSERT_TRUE(shown("request-compare-0"));
    EXPECT_TRUE(shown("request-card-1"));
    click("request-compare-0");
    // Opening the dialog passes the request along, and its peer id shows that the right one was
    // chosen.
    EXPECT_EQ(opened, QStringList{QStringLiteral("pairing:c")});

    // The requests are removed first, because they would keep the empty state away and the
    // restricted texts could not be seen.
    transport->requests = QList<PeerConnectionRequest>();
    contacts->setRestricted(true);
    settle();
    EXPECT_EQ(item("conversation-empty-title")->property("text").toString(),
              QStringLiteral("Only contacts added in person"));
    EXPECT_EQ(item("conversation-empty-hint")->property("text").toString(),
              QStringLiteral("Your profile is invisible and only public alerts are shown. To chat, add contacts by "
                             "comparing the code in person."));
}

TEST_F(HomePageTest, TheEmptyStateOpensTheSelfTestAndInTheAroundMeFormNewOrTheInPersonAdd)
{
    routes->openSelfTest = [this](AppUi &) { opened.append(QStringLiteral("self-test")); };
    mount();
    ASSERT_TRUE(shown("conversation-empty"));
    ASSERT_TRUE(shown("conversation-empty-self-test"));
    EXPECT_EQ(item("conversation-empty-self-test")->property("text").toString(),
              QStringLiteral("Check that Wendloper works"));
    // In the Chats form the self-test is the one button offered, even though the in-person route
    // is installed.
    EXPECT_FALSE(shown("conversation-empty-action"));
    click("conversation-empty-self-test");
    EXPECT_EQ(opened, QStringList{QStringLiteral("self-test")});

    // The Around me form: "New" opens the new-conversation sheet, whose row opens the page.
    opened.clear();
    // Changing the property on the live list switches the form, so the empty state must follow
    // without a new mount.
    item("conversation-list")->setProperty("nearbyOnly", true);
    settle();
    ASSERT_TRUE(shown("conversation-empty-action"));
    // Only the end of the label is compared, so the test does not depend on what may stand before
    // the word.
    EXPECT_TRUE(item("conversation-empty-action")->property("text").toString().endsWith(QStringLiteral("New")));
    click("conversation-empty-action");
    ASSERT_TRUE(waitFor([&] { return shown("new-conversation-in-person"); }));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    // Waits until the row is gone and not just hidden, because the check for the restricted case
    // relies on its absence to prove that no sheet was opened.
    ASSERT_TRUE(waitFor([&] { return !item("new-conversation-in-person"); }));
    settle();
    EXPECT_TRUE(opened.isEmpty());
    click("conversation-empty-action");
    ASSERT_TRUE(waitFor([&] { return shown("new-conversation-in-person"); }));
    click("new-conversation-in-person");
    ASSERT_TRUE(waitFor([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QStringList{QStringLiteral("in-person")});

    // A kept request is not drawn in this form, yet it keeps the empty state away.
    transport->requests = QList<PeerConnectionRequest>{request(QStringLiteral("p"), true)};
    settle();
    EXPECT_FALSE(shown("conversation-empty"));
    EXPECT_FALSE(item("request-card-0"));
    transport->requests = QList<PeerConnectionRequest>();
    settle();

    // Restricted contacts: the button opens the in-person add page directly.
    opened.clear();
    // The same button now has another label and another target. One click is enough, with no sheet
    // between.
    contacts->setRestricted(true);
    settle();
    ASSERT_TRUE(shown("conversation-empty-action"));
    EXPECT_TRUE(item("conversation-empty-action")->property("text").toString().endsWith(
        QStringLiteral("Add a contact in person")));
    click("conversation-empty-action");
    EXPECT_EQ(opened, QStringList{QStringLiteral("in-person")});
    EXPECT_FALSE(item("new-conversation-in-person"));

    // No route, no button.
    routes->openInPersonAdd = nullptr;
    routes->openSelfTest = nullptr;
    // The list is not told when a route is cleared, so the signal is sent by hand to make it look
    // again.
    Q_EMIT body()->changed();
    settle();
    EXPECT_FALSE(shown("conversation-empty-action"));
    EXPECT_FALSE(shown("conversation-empty-self-test"));
}

TEST_F(HomePageTest, EmptyStateScreenshotsInEnglishAndArabic)
{
    // The route does nothing; it has to exist so that the self-test button appears in the
    // pictures.
    routes->openSelfTest = [](AppUi &) {};
    for (const char16_t *locale : {u"en", u"ar"}) {
        for (const bool restricted : {false, true}) {
            // Set before mounting, so the page starts in the state that is photographed. Two
            // languages and two states give four pictures with different names.
            contacts->setRestricted(restricted);
            mount(420, locale);
            item("conversation-list")->setProperty("nearbyOnly", true);
            settle();
            ASSERT_TRUE(shown("conversation-empty-action"));
            ASSERT_TRUE(shown("conversation-empty-self-test"));
            grab(QStringLiteral("conversation_list_empty_around_me%1_%2.png")
                     .arg(restricted ? QStringLiteral("_restricted") : QString(), QString::fromUtf16(locale)));
            window.reset();
            engine.reset();
        }
    }
}

TEST_F(HomePageTest, ADismissedNoticeStaysAwayAndLeavesItsSlotEmpty)
{
    // Both notices could be shown now, which makes this a test of their order as well: the
    // temporary identity comes first.
    transport->identityPersisted = false;
    contacts->setNeedsNormalChoice(true);
    mount();
    ASSERT_TRUE(shown("home-notice-temporary-identity"));
    EXPECT_EQ(body()->noticeKey(), QStringLiteral("temporary-identity"));
    click("home-notice-close");
    EXPECT_FALSE(shown("home-notice"));
    // The normal choice is still pending, yet it may not move up into the slot that the user has
    // just cleared.
    EXPECT_EQ(body()->noticeKind(), HomeNoticeKind::none);

    // The stored identity comes back: the normal-mode choice is next.
    transport->identityPersisted = true;
    settle();
    ASSERT_TRUE(shown("home-notice-normal-choice"));
    EXPECT_EQ(body()->noticeKey(), QStringLiteral("normal-choice"));
    ASSERT_TRUE(shown("home-notice-close"));
    // Sends the button's signal directly instead of a mouse click, so this second dismissal does
    // not depend on where the button lies.
    QMetaObject::invokeMethod(item("home-notice-close"), "clicked");
    settle();
    EXPECT_FALSE(shown("home-notice"));
    // This is the state from the beginning again. The first dismissal must still be remembered, so
    // nothing is shown.
    transport->identityPersisted = false;
    settle();
    EXPECT_FALSE(shown("home-notice"));
}

TEST_F(HomePageTest, ScreenshotsInEnglishArabicPersianAndJapanese)
{
    // Together with the request and the notice below, the two rows fill the page for the pictures.
    // Bob is the newer one and stands above the name in Arabic script, so each picture mixes
    // writing directions.
    addPartner(QStringLiteral("b"), QStringLiteral("Bob"), QStringLiteral("2026-12-17T10:00:00.000000"));
    addPartner(QStringLiteral("c"), QStringLiteral("\u0633\u0627\u0631\u0629"), QStringLiteral("2026-12-17T09:00:00.000000"));
    reloadPartners();
    transport->requests = QList<PeerConnectionRequest>{request(QStringLiteral("v"), false, true)};
    transport->identityPersisted = false;
    // Arabic and Persian give the mirrored layout, English and Japanese the left-to-right one.
    for (const char16_t *locale : {u"en", u"ar", u"fa", u"ja"}) {
        mount(420, locale);
        home()->setAvailableTabs({0, 1});
        grab(QStringLiteral("home_page_%1.png").arg(QString::fromUtf16(locale)));
        const QString tag = QString::fromUtf16(locale);
        // The additional page modes are pictured for one language of each direction.
        if (tag == QLatin1String("en") || tag == QLatin1String("ar")) {
            wendloper::test::grabPageModes(*window, *engine, QStringLiteral("home"), tag);
        }
        // The window is released before its engine, as mount() requires for the next round.
        window.reset();
        engine.reset();
    }
}
