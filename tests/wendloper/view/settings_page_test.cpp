// The settings page over messaging device "a" with a real database and a real INI preference
// file: the profile card's checks and save, the in-person-only switch, the choices across a
// restart, the entries behind registered features, the clear-history dialog, the version and the
// statistics; and the page offscreen, collapsed and open, light, dark and Arabic.
#include "view/pages/home/home_ports.h"
#include "view/pages/settings/app_statistics.h"
#include "view/pages/settings/settings_page_decisions.h"
#include "view/pages/settings/settings_page_model.h"

#include "controller/app_service_context.h"
#include "controller/controller_log.h"
#include "controller/messages_controller.h"
#include "controller/settings_controller.h"
#include "controller/theme_controller.h"
#include "platform/application_state.h"
#include "platform/settings_preference_store.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/device_age_record_store.h"
#include "service/account/local_device_id.h"
#include "service/account/login_controller.h"
#include "service/messaging/message_repository_participants.h"
#include "service/shell/error_handler_service.h"
#include "testing/fake_contact_access.h"
#include "testing/fake_package_info.h"
#include "testing/fake_sociable_runtime.h"
#include "testing/messaging_pair.h"
#include "wendloper/view/stack_window_fixture.h"
#include "wendloper/view/contacts_stack.h"
#include "wendloper/view/keyboard_walk.h"

#include "core/async.h"
#include "support/accessible_tree.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "support/temp_dir.h"

#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/page_pictures.h"

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>

using namespace wendloper;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Checks the settings page at three levels: its plain decision functions, its model without a
// window, and the whole page mounted offscreen. The fixture fills the services of one device in
// dependency order; model() and mount() then work over those same services. Results are read from
// what the fakes collect (shown messages, opened routes), from the preference file, from the
// database or from the items. Coroutines are driven to their end with run(), work started in the
// background with settle(), and the destructor lets go of held replies before it closes the device
// pair.
const QString kGeneric = QStringLiteral("Something went wrong. Please try again.");

TEST(SettingsDecisions, NicknameAgeAndVersion)
{
    // A nickname can be unfit to save without an error: "Al" has two characters and gets no
    // message, while "Ali" with three may be saved. An age may be left empty, otherwise it must be
    // a number from 1 to 120; 0, 121 and "x" block saving and leave the nickname error empty.
    const struct {
        const char *nickname;
        const char *age;
        const char *error;
        bool save;
    } cases[] = {
        {"Al", "", "", false},
        {"Ali", "", "", true},
        {"", "", "nickname_cannot_be_empty", false},
        {"   ", "30", "nickname_cannot_be_empty", false},
        {"Ali@home", "", "character_not_allowed", false},
        {"A|i x", "", "character_not_allowed", false},
        {"Ali", "0", "", false},
        {"Ali", "121", "", false},
        {"Ali", "x", "", false},
        {"Ali", "1", "", true},
        {"Ali", "120", "", true},
    };
    for (const auto &c : cases) {
        const QString nickname = QString::fromUtf8(c.nickname);
        EXPECT_EQ(settingsNicknameError(nickname), QString::fromLatin1(c.error)) << c.nickname;
        EXPECT_EQ(settingsSaveAllowed(nickname, QString::fromLatin1(c.age)), c.save) << c.nickname << " " << c.age;
    }
    // Version and build number are joined with a plus, 1.2.0 and 7 giving 1.2.0+7. Without a build
    // number the plus goes too, and without any package information a long dash is shown.
    EXPECT_EQ(settingsVersionText(PackageInfo{QStringLiteral("W"), QStringLiteral("1.2.0"), QStringLiteral("7")}),
              QStringLiteral("1.2.0+7"));
    EXPECT_EQ(settingsVersionText(PackageInfo{QStringLiteral("W"), QStringLiteral("1.2.0"), QString()}),
              QStringLiteral("1.2.0"));
    EXPECT_EQ(settingsVersionText(std::nullopt), QStringLiteral("\u2014"));
    // The licence name falls back to the app's own name both when there is no package information
    // and when its name is empty.
    EXPECT_EQ(settingsLicenceName(std::nullopt), QStringLiteral("Wendloper"));
    EXPECT_EQ(settingsLicenceName(PackageInfo{QString(), QStringLiteral("1"), QString()}), QStringLiteral("Wendloper"));
}

// Keeps title and text as one string with a bar between them, so a message without a title starts
// with the bar, as in "|Profile updated successfully".
class RecordingMessenger final : public AppMessenger {
public:
    void show(const SnackBar &snackBar) override { shown.append(snackBar.title + QLatin1Char('|') + snackBar.text); }
    QStringList shown;
};

// The group engine's history as the clear sees it: started or not, its area clear held or failing.
class ScriptedTransportHistory final : public TransportHistory {
public:
    // Clearing the groups does nothing and succeeds, so the outcome of a clear is decided by the
    // three switches below.
    class Groups final : public PrivateGroupEngine {
    public:
        QCoro::Task<> clearHistory() override { co_return; }
    };
    // When false, the clear finds no group engine to reach and reports that the history was only
    // partly erased.
    bool started = true;
    bool fail = false;
    // While this holds an unfinished completer, the area clear waits on it. Whoever sets it must
    // complete it; the fixture's destructor does so if the test has not.
    std::optional<wendl::Completer<void>> held;

    bool groupEngineStarted() const override { return started; }
    PrivateGroupEngine &groupEngine() override { return groups_; }
    // The wait comes before the look at fail, so a clear can be held first and its outcome chosen
    // while it waits.
    QCoro::Task<> clearAreaHistory() override
    {
        if (held) {
            const wendl::Future<void> release = held->future();
            co_await release;
        }
        if (fail) {
            // Thrown out of the coroutine and so raised where the clear is awaited, as a real
            // storage error would be.
            wendl::raise<wendl::StateError>("Area history unavailable");
        }
    }

private:
    Groups groups_;
};

// The same id that storeMessage() uses for this device's side of a message; with another id, sent
// and received could not be told apart.
class NodeId final : public LocalDeviceId {
public:
    QString deviceId() const override { return QStringLiteral("a"); }
};

struct SettingsPageTest : ::testing::Test {
    // Member order matters here. The folder comes first and is therefore removed last, after the
    // database and the preference store that keep their files in it; the window comes last and
    // goes first.
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    // A reference into the pair, so the pair has to be created on the line before it.
    MessagingDevice &a = pair->a;
    QString iniPath = QDir(dir.path()).filePath(QStringLiteral("config/preferences.ini"));
    std::shared_ptr<SettingsPreferenceStore> preferences = std::make_shared<SettingsPreferenceStore>(iniPath);
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    RecordingMessenger messenger;
    std::shared_ptr<FakeContactAccess> access = std::make_shared<FakeContactAccess>();
    std::shared_ptr<FakePackageInfo> package = std::make_shared<FakePackageInfo>();
    std::shared_ptr<ScriptedTransportHistory> history = std::make_shared<ScriptedTransportHistory>();
    std::shared_ptr<SettingsRoutes> routes = std::make_shared<SettingsRoutes>();
    // The name of each route that a test has opened, in order; the route callbacks add to it
    // instead of opening pages.
    QStringList opened;
    // Borrowed pointers: the services own the login and settings controllers, and these are good
    // only as long as the services are.
    LoginController *login = nullptr;
    SettingsController *settings = nullptr;
    MessagesController *messages = nullptr;
    std::unique_ptr<AppServiceContext> scope;
    wendloper::test::StackWindow screen;

    SettingsPageTest()
    {
        state.setResumed(true);
        AppServices &services = a.services();
        services.add<PreferenceStore>(preferences);
        services.add(unowned(state));
        services.add(ui);
        ui->attachMessenger(&messenger);
        services.add<wendl::TimeSource>(unowned<wendl::TimeSource>(pair->time));
        // The accepted terms are written before the policy service is built, so that its ready()
        // already finds them.
        run(preferences->setInt(QString::fromLatin1(CommunityPolicyService::kTermsVersionKey),
                                CommunityPolicyService::kTermsVersion));
        auto policy = std::make_shared<CommunityPolicyService>(*preferences, FeatureStore(a.database()));
        services.add(policy);
        run(policy->ready());
        // The same order for the age: the stored birth date of an adult must be there when the
        // gate loads it.
        run(preferences->setString(QString::fromLatin1(DeviceAgeRecordStore::kKey), QStringLiteral("1990-01-01")));
        auto gate = std::make_shared<AgeGateService>(DeviceAgeRecordStore(*preferences), pair->time);
        services.add(gate);
        run(gate->ready());
        services.add<ContactAccessService>(access);
        services.add<LocalDeviceId>(std::make_shared<NodeId>());
        // A nickname of two characters is too short to save, so each test starts with the save
        // button disabled and must edit the name to enable it.
        run(preferences->setString(QString::fromLatin1(LoginController::kUsernameKey), QStringLiteral("Al")));
        auto controller = std::make_shared<LoginController>(services);
        services.add(controller);
        // Initialised and awaited by hand, so that the stored name is loaded before a test or the
        // page reads it.
        controller->onInit();
        run(controller->ready());
        login = controller.get();
        auto settingsController = std::make_shared<SettingsController>(services);
        services.add(settingsController);
        settingsController->onInit();
        run(settingsController->ready());
        settings = settingsController.get();
        messages = wendloper::test::addMessagesController(services, pair->time);
        services.add<TransportHistory>(history);
        services.add<PackageInfoSource>(package);
        package->answer = PackageInfo{QStringLiteral("Wendloper"), QStringLiteral("0.1.0"), QStringLiteral("7")};
        routes->openAppInvitation = [this](QObject *) { opened.append(QStringLiteral("invitation")); };
        services.add(routes);
        // Made last, from services that are by now complete.
        scope = std::make_unique<AppServiceContext>(services);
    }
    ~SettingsPageTest() override
    {
        screen.unmount();
        // A clear left waiting by a test would never end. Completing it lets the coroutine finish
        // while its services still exist; one that the test has completed itself is skipped.
        if (history->held && !history->held->isCompleted()) {
            history->held->complete();
        }
        package->release();
        // Gives the coroutines released above their turn to run to the end before the devices and
        // their databases are closed.
        settle();
        run(pair->close());
    }

    // The model alone, owned by the caller. Settling after attach() lets the package lookup and
    // other started work answer, so a test can read the values at once.
    std::unique_ptr<SettingsPageModel> model()
    {
        auto page = std::make_unique<SettingsPageModel>();
        page->attach(a.services());
        settle();
        return page;
    }
    void type(SettingsPageModel &page, const QString &text)
    {
        // Passed as one edit, with the old and new text and the length of each as its position:
        // from "Al" to "Ali" that is "Al", 2, "Ali", 3. Going through the edit and not a setter is
        // what makes the nickname check run.
        page.editNickname(page.nickname(), int(page.nickname().size()), text, int(text.size()));
    }
    // An outgoing message goes from "a" to "b" and an incoming one from "b" to "a". The time is
    // the pair's test clock, so messages stored without advancing it share the same time.
    void storeMessage(const QString &text, bool outgoing, MessageStatus status = MessageStatus::delivered)
    {
        Message message(pair->time.now(), outgoing ? QStringLiteral("a") : QStringLiteral("b"),
                        outgoing ? QStringLiteral("A") : QStringLiteral("Bob"), false,
                        outgoing ? QStringLiteral("b") : QStringLiteral("a"),
                        outgoing ? QStringLiteral("Bob") : QStringLiteral("A"));
        message.message = text;
        message.status = status;
        message.uniqueId.clear();
        // Runs after text, status and the emptied id are in place, so that it works on the message
        // as it will be saved.
        message.normalize();
        ASSERT_TRUE(run(a.repository().saveMessage(message)));
    }
    QSettings ini() const { return QSettings(iniPath, QSettings::IniFormat); }

    // The page on the first page of an offscreen window.
    SettingsPageModel *mount(const char16_t *locale = u"en")
    {
        screen.mount(*scope, "      SettingsPage { objectName: \"settings\"; anchors.fill: parent }\n", locale, ui.get());
        settle();
        // This is the model that the page made for itself, not one from model(). It is null if the
        // page did not load, so tests check it before use.
        return qobject_cast<SettingsPageModel *>(screen.object("settingsModel"));
    }
    QQuickItem *item(const char *name) const { return screen.item(name); }
    void click(const char *name)
    {
        QQuickItem *found = item(name);
        ASSERT_TRUE(found) << name;
        QMetaObject::invokeMethod(found, "clicked");
        settle();
    }
    void expand(const char *section)
    {
        // The tile that opens is a child named after its section: "settings-about" is opened
        // through "settings-about-tile". The profile card is different and takes the expanded
        // property on its own item.
        QQuickItem *tile = item((QByteArray(section) + "-tile").constData());
        ASSERT_TRUE(tile) << section;
        tile->setProperty("expanded", true);
        settle();
    }
};

TEST_F(SettingsPageTest, TheNicknameCheckRunsOnlyOnEditsAndGuardsSaving)
{
    std::unique_ptr<SettingsPageModel> page = model();
    EXPECT_EQ(page->nickname(), QStringLiteral("Al"));
    EXPECT_TRUE(page->usernameErrorKey().isEmpty());
    // The stored "Al" is too short to save, yet no error is shown for it.
    EXPECT_FALSE(page->saveEnabled());
    type(*page, QStringLiteral("Ali"));
    EXPECT_TRUE(page->saveEnabled());
    type(*page, QString());
    EXPECT_EQ(page->usernameErrorKey(), QStringLiteral("nickname_cannot_be_empty"));
    type(*page, QStringLiteral("Ali@x"));
    EXPECT_EQ(page->usernameErrorKey(), QStringLiteral("character_not_allowed"));
    EXPECT_FALSE(page->saveEnabled());

    // A gender chip tapped again stays selected.
    page->selectGender(QStringLiteral("F"));
    page->selectGender(QStringLiteral("F"));
    EXPECT_EQ(page->pendingGender(), QStringLiteral("F"));
}

TEST_F(SettingsPageTest, ASaveWritesTheSanitisedNicknameAndPendingGenderIntoTheSixKeys)
{
    std::unique_ptr<SettingsPageModel> page = model();
    // The blanks around the name are cut before it is stored, so the file below holds Alice
    // without them.
    type(*page, QStringLiteral("  Alice  "));
    page->selectGender(QStringLiteral("F"));
    page->setShareGender(true);
    run(page->save());
    EXPECT_EQ(messenger.shown, QStringList{QStringLiteral("|Profile updated successfully")});
    // Reads the file through Qt's own INI reader, without the store, so the check covers the
    // stored form too.
    QSettings stored(iniPath, QSettings::IniFormat);
    // Each value carries its type in front, "s:" for text and "b:" for true or false, so that a
    // reader can tell the text "true" from the truth value.
    EXPECT_EQ(stored.value(QStringLiteral("username")).toString(), QStringLiteral("s:Alice"));
    EXPECT_EQ(stored.value(QStringLiteral("gender")).toString(), QStringLiteral("s:F"));
    EXPECT_EQ(stored.value(QStringLiteral("share_gender")).toString(), QStringLiteral("b:true"));
    // The test changed none of these three, but a save writes the whole profile; only their
    // presence is checked.
    for (const char *key : {"age", "discoverable", "share_age"}) {
        EXPECT_TRUE(stored.contains(QString::fromLatin1(key))) << key;
    }
}

TEST_F(SettingsPageTest, ARefusedWriteReportsTheErrorAndKeepsTheField)
{
    std::unique_ptr<SettingsPageModel> page = model();
    type(*page, QStringLiteral("Alice"));
    // A folder where the file should be: the store cannot write it.
    ASSERT_TRUE(QFile::remove(iniPath));
    ASSERT_TRUE(QDir().mkpath(iniPath));
    run(page->save());
    EXPECT_EQ(messenger.shown, QStringList{QStringLiteral("|Error updating profile")});
    EXPECT_EQ(page->nickname(), QStringLiteral("Alice"));
    // The controller already has the new name in memory although the write failed, so field and
    // controller agree and the user can try to save again.
    EXPECT_EQ(login->username(), QStringLiteral("Alice"));
}

TEST_F(SettingsPageTest, TheBirthDateRowShowsALockWhileTheDateIsLocked)
{
    SettingsPageModel *page = mount();
    ASSERT_TRUE(page);
    item("settings-profile")->setProperty("expanded", true);
    settle();
    QQuickItem *icon = item("settings-birth-date-icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->property("name").toString(), QStringLiteral("edit"));
    // Taken from the test clock and not from the system, so the person is exactly fourteen on
    // whatever day the test runs.
    const QDate today = QDateTime::fromMSecsSinceEpoch(pair->time.now().millis()).date();
    run(a.services().read<AgeGateService>().submit(today.addYears(-14), true));
    settle();
    EXPECT_TRUE(page->birthDateLocked());
    // The item found before the change is asked again: the icon is switched in place, without the
    // row being built anew.
    EXPECT_EQ(icon->property("name").toString(), QStringLiteral("lock"));
}

TEST_F(SettingsPageTest, TheInPersonOnlySwitchAndTheVisibilitySwitch)
{
    std::unique_ptr<SettingsPageModel> page = model();
    EXPECT_TRUE(page->restrictionEnabled());
    EXPECT_TRUE(page->profileVisible());
    EXPECT_TRUE(page->profileVisibleEnabled());

    run(page->changeRestriction(true));
    EXPECT_TRUE(page->restricted());
    // Being restricted takes the profile out of sight as well, and disables the visibility switch
    // so that it cannot be turned back on alone.
    EXPECT_FALSE(page->profileVisible());
    EXPECT_FALSE(page->profileVisibleEnabled());
    EXPECT_FALSE(page->restrictionBusy());

    // When the write fails, the page must keep the old value, here still restricted, and must drop
    // the busy state; otherwise the switch would stay blocked after the error message.
    access->setFailWrites(true);
    run(page->changeRestriction(false));
    EXPECT_EQ(messenger.shown.last(),
              QStringLiteral("Settings|Your local data cannot be read or saved right now. Please try again."));
    EXPECT_TRUE(page->restricted());
    EXPECT_FALSE(page->restrictionBusy());

    // Ages 13 to 15: on and not to be changed.
    access->setRequiresProtection(true);
    EXPECT_FALSE(page->restrictionEnabled());
}

TEST_F(SettingsPageTest, TheChoicesAreStoredAndShownAfterARestart)
{
    std::unique_ptr<SettingsPageModel> page = model();
    page->chooseRetention(QStringLiteral("50"));
    page->chooseCooldown(15);
    // The choices return before their writes are done. Without settling, the second store below
    // could read the file too early.
    settle();
    EXPECT_EQ(page->messageRetention(), QStringLiteral("50"));
    EXPECT_EQ(page->notificationCooldown(), 15);

    // The restart is a second store on the same file with its own services and controller, so the
    // values can only have come from the file. The store is declared first because the services
    // refer to it without owning it.
    SettingsPreferenceStore reopened(iniPath);
    AppServices restarted;
    restarted.add<PreferenceStore>(unowned<PreferenceStore>(reopened));
    SettingsController again(restarted);
    again.onInit();
    run(again.ready());
    EXPECT_EQ(again.messageRetentionPolicy(), QStringLiteral("50"));
    EXPECT_EQ(again.notificationCooldown(), 15);
}

TEST_F(SettingsPageTest, EntriesFollowWhatIsRegistered)
{
    std::unique_ptr<SettingsPageModel> page = model();
    // The desktop: no permission prompt, no finding runtime, no sociable or social profile runtime.
    EXPECT_FALSE(page->notificationRowShown());
    EXPECT_FALSE(page->findingShown());
    EXPECT_FALSE(page->sociableShown());
    EXPECT_FALSE(page->socialProfileShown());
    EXPECT_FALSE(page->relayShown());

    // The app sharing entry follows the communication gate and acts only while the page is active.
    EXPECT_TRUE(page->appSharingShown());
    // The entry follows the gate while the page is open, with no new attach in between.
    access->setLoaded(false);
    EXPECT_FALSE(page->appSharingShown());
    access->setLoaded(true);
    EXPECT_TRUE(page->appSharingShown());
    page->setActive(false);
    page->openAppSharing();
    EXPECT_TRUE(opened.isEmpty());
    page->setActive(true);
    page->openAppSharing();
    // Exactly one entry: the call made while the page was inactive was dropped and not carried out
    // late.
    EXPECT_EQ(opened, QStringList{QStringLiteral("invitation")});
}

TEST_F(SettingsPageTest, RowsOfRegisteredRuntimesAppear)
{
    // Runtime and profile route are in place before the model attaches, so that it finds them when
    // it decides which rows to show.
    auto sociable = std::make_shared<FakeSociableRuntime>(login);
    a.services().add<SociableRuntime>(sociable);
    routes->openSocialProfile = [this](QObject *) { opened.append(QStringLiteral("profile")); };
    std::unique_ptr<SettingsPageModel> page = model();
    EXPECT_TRUE(page->sociableShown());
    EXPECT_FALSE(page->sociableKey().isEmpty());
    // The row is the sociable mode card over the same runtime.
    QObject *tile = page->sociableTile();
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(tile->property("shown").toBool());
    // The card listens to the runtime itself, so a restriction hides it at once without the page
    // being attached again.
    sociable->setRestricted(true);
    EXPECT_FALSE(tile->property("shown").toBool());
    EXPECT_TRUE(page->socialProfileShown());
    page->openSocialProfile();
    EXPECT_EQ(opened, QStringList{QStringLiteral("profile")});
}

TEST_F(SettingsPageTest, ClearingAllHistoryOverTheRealDatabase)
{
    storeMessage(QStringLiteral("hello"), true);
    std::unique_ptr<SettingsPageModel> page = model();
    // Counts the signal on which the dialog closes, so the number tells whether a given clear
    // would have closed it.
    int closed = 0;
    QObject::connect(page.get(), &SettingsPageModel::clearFinished, [&closed] { ++closed; });
    run(page->clearHistory());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(messenger.shown.last(), QStringLiteral("Success|Message history cleared"));
    // Asked from the messages controller over the database, so the success message is backed by an
    // actual count of zero.
    EXPECT_EQ(run(messages->getMessageStatistics())[QStringLiteral("total")], 0);

    // The groups' history could not be reached: partly erased.
    storeMessage(QStringLiteral("again"), false);
    // Without the group engine the rest is still erased. That counts as finished, so the dialog
    // closes, but the message says that some history remains.
    history->started = false;
    run(page->clearHistory());
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(messenger.shown.last(),
              QStringLiteral("Error|Some history or files could not be erased. Messaging remains available. "
                             "Restore access to the groups or storage, then try again."));

    // A failing clear keeps the dialog open.
    history->started = true;
    history->fail = true;
    run(page->clearHistory());
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(messenger.shown.last(), QStringLiteral("Error|") + kGeneric);
    // The busy state ends after a failure too; otherwise the open dialog could not be used for
    // another try.
    EXPECT_FALSE(page->clearing());
}

TEST_F(SettingsPageTest, WhileClearingTheDialogIgnoresEscapeAndItsButtons)
{
    SettingsPageModel *page = mount();
    ASSERT_TRUE(page);
    QObject *dialog = screen.object("clearHistoryDialog");
    ASSERT_TRUE(dialog);
    QMetaObject::invokeMethod(dialog, "open");
    settle();
    // The hold is placed before the clear starts, which leaves the clear stuck halfway for as long
    // as the checks need.
    history->held.emplace();
    // Started without waiting for it; running the clear to its end here would hang on the hold.
    page->startClearHistory();
    settle();
    EXPECT_TRUE(page->clearing());
    QTest::keyClick(screen.window.get(), Qt::Key_Escape);
    settle();
    EXPECT_TRUE(dialog->property("visible").toBool());
    EXPECT_FALSE(item("clearHistoryCancel")->isEnabled());
    screen.grab(QStringLiteral("settings-clear-dialog.png"));
    history->held->complete();
    // Completing the hold only lets the clear go on in the event loop, so the closing of the
    // dialog has to be waited for.
    EXPECT_TRUE(wendl::test::waitInEventLoop([&] { return !dialog->property("visible").toBool(); }, 10000));
    EXPECT_EQ(messenger.shown.last(), QStringLiteral("Success|Message history cleared"));
}

TEST_F(SettingsPageTest, TheVersionTextAndASilentLookup)
{
    // This model lives for one statement only and accounts for the first of the two lookups
    // counted at the end.
    EXPECT_EQ(model()->versionText(), QStringLiteral("0.1.0+7"));
    package->silent = true;
    std::unique_ptr<SettingsPageModel> page = model();
    EXPECT_EQ(page->versionText(), QStringLiteral("\u2014"));
    EXPECT_FALSE(page->packageLookupDone());
    // The lookup gets no answer, and the model stops waiting once five seconds have passed on the
    // test clock; no real time goes by. The dash stays, but the lookup now counts as done.
    pair->time.advance(std::chrono::seconds(5));
    settle();
    EXPECT_TRUE(page->packageLookupDone());
    EXPECT_EQ(page->versionText(), QStringLiteral("\u2014"));
    EXPECT_EQ(page->licenceName(), QStringLiteral("Wendloper"));
    EXPECT_TRUE(page->licenceVersion().isEmpty());
    // One lookup for each of the two models: running out of time does not start another.
    EXPECT_EQ(package->lookups, 2);
}

TEST_F(SettingsPageTest, StatisticsCountMessagesAndTheTwoNewestErrors)
{
    AppStatisticsModel stats;
    stats.attach(a.services());
    run(stats.load());
    EXPECT_EQ(stats.counts().value(QStringLiteral("total")).toInt(), 0);
    EXPECT_EQ(stats.totalErrors(), 0);
    EXPECT_TRUE(stats.recentIssues().isEmpty());

    // Failed messages still count in their direction. Of the three stored here one is sent and two
    // are received, making the total of 3, while the failed count of 2 cuts across both
    // directions.
    storeMessage(QStringLiteral("out"), true, MessageStatus::failed);
    storeMessage(QStringLiteral("in"), false, MessageStatus::failed);
    storeMessage(QStringLiteral("in 2"), false);
    run(stats.load());
    const QVariantMap counts = stats.counts();
    EXPECT_EQ(counts.value(QStringLiteral("total")).toInt(), 3);
    EXPECT_EQ(counts.value(QStringLiteral("sent")).toInt(), 1);
    EXPECT_EQ(counts.value(QStringLiteral("received")).toInt(), 2);
    EXPECT_EQ(counts.value(QStringLiteral("failed")).toInt(), 2);

    for (const char *text : {"first", "second", "third"}) {
        a.errors().handleError(AppError{QString::fromLatin1(text), ErrorSeverity::low, ErrorCategory::network,
                                        std::nullopt, std::nullopt, pair->time.now()});
        // A second between errors gives each its own time, so which two are the newest is never in
        // doubt.
        pair->time.advance(std::chrono::seconds(1));
    }
    // There was no load() after the errors: the error figures follow the error service by
    // themselves, unlike the message counts, which were loaded again above.
    EXPECT_EQ(stats.totalErrors(), 3);
    const QVariantList recent = stats.recentIssues();
    // Of three errors only two are listed, newest first: third, then second, while first still
    // counts in the total.
    ASSERT_EQ(recent.size(), 2);
    EXPECT_EQ(recent.at(0).toMap().value(QStringLiteral("message")), QStringLiteral("third"));
    EXPECT_EQ(recent.at(1).toMap().value(QStringLiteral("message")), QStringLiteral("second"));
    EXPECT_EQ(recent.at(0).toMap().value(QStringLiteral("icon")), QStringLiteral("wifi_off"));

    // A failing request: the message block alone.
    AppStatisticsModel orphan;
    AppServices empty;
    // Services with nothing in them make the request fail. The failure ends up in failed() and is
    // not thrown out of load(), and the error total stays zero.
    orphan.attach(empty);
    run(orphan.load());
    EXPECT_TRUE(orphan.failed());
    EXPECT_EQ(orphan.totalErrors(), 0);
}

// Every row of the page (each section open) opens its page, dialog or sheet when tapped; only the
// rows that state a fact open nothing. Guards against a row whose panel found no window to open in.
TEST_F(SettingsPageTest, EveryRowOpensWhatItNames)
{
    // These routes, and the licences one below, must be registered before the page is mounted.
    // Each only notes its name, which is enough to show that the row was wired to it.
    auto home = std::make_shared<HomeRoutes>();
    home->openSelfTest = [this](AppUi &) { opened.append(QStringLiteral("self-test")); };
    home->openDiagnostics = [this](AppUi &) { opened.append(QStringLiteral("diagnostics")); };
    a.services().add(home);
    routes->openLicences = [this](AppUi &, QObject *, QString, QString) { opened.append(QStringLiteral("licences")); };
    ASSERT_TRUE(mount());
    for (const char *section : {"settings-permissions", "settings-contacts-security", "settings-advanced",
                                "settings-about"}) {
        expand(section);
    }
    // Rows that only state something. They are walked but not tapped, as waiting for them to open
    // something would end in a failure.
    const QStringList facts{QStringLiteral("settings-encryption"), QStringLiteral("settings-storage"),
                            QStringLiteral("settings-version")};
    // The rows this page shows on the desktop, each of which opens something.
    const QStringList expected{
        QStringLiteral("appearance-choice"),       QStringLiteral("app-sharing-settings-entry"),
        QStringLiteral("settings-self-test"),      QStringLiteral("settings-connection-options"),
        QStringLiteral("settings-clear-history"),  QStringLiteral("settings-blocked-users"),
        QStringLiteral("settings-trusted-devices"), QStringLiteral("settings-community"),
        QStringLiteral("settings-diagnostics"),    QStringLiteral("settings-outdoor-safety"),
        QStringLiteral("settings-privacy"),        QStringLiteral("settings-legal"),
        QStringLiteral("settings-licences")};

    QList<QQuickItem *> rows;
    // A std::function because the lambda has to call itself by name to go down the tree.
    std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
        const QMetaObject *meta = item->metaObject();
        // A row is known by its shape, not by its class: visible, with a tapped() signal and a
        // reflowed property but no changeAction. The search stops at a row, so nothing inside it
        // is counted as a second one.
        if (item->isVisible() && meta->indexOfSignal("tapped()") >= 0 && meta->indexOfProperty("reflowed") >= 0 &&
            meta->indexOfProperty("changeAction") < 0) {
            rows.append(item);
            return;
        }
        for (QQuickItem *child : item->childItems()) {
            collect(child);
        }
    };
    QQuickItem *content = item("settings-content");
    auto *scroller = qobject_cast<QQuickItem *>(screen.object("settings-scroll"));
    ASSERT_TRUE(content && scroller);
    collect(content);
    QStringList walked;
    QQuickItem *stack = item("navigator");
    // The popup class is private to Qt Quick, so it is recognised by its class name. Popups hang
    // below the window as objects and not as items of the page, which is why all its children are
    // searched.
    const auto openPopups = [this] {
        QList<QObject *> open;
        for (QObject *object : screen.window->findChildren<QObject *>()) {
            if (object->inherits("QQuickPopup") && object->property("opened").toBool()) {
                open.append(object);
            }
        }
        return open;
    };
    for (QQuickItem *row : rows) {
        const QString name = row->objectName();
        walked.append(name);
        if (facts.contains(name)) {
            continue;
        }
        SCOPED_TRACE(name.toStdString());
        // Scrolled to the row, as a user taps it; coming back finds the page where it was.
        const qreal top = std::clamp(row->mapToItem(content, QPointF()).y() - 100, 0.0,
                                     std::max(0.0, scroller->property("contentHeight").toReal() - scroller->height()));
        // Aims 100 above the row but stays within the scroll range. In a page of 1400 with a view
        // of 600, a row at 950 would give 850 and is held at 800; a row at 40 gives -60 and
        // becomes 0.
        scroller->setProperty("contentY", top);
        settle();
        // Remembered before the tap, since a route adds to the list without pushing a page or
        // opening a popup.
        const qsizetype routes = opened.size();
        QMetaObject::invokeMethod(row, "tapped");
        // Any of three results will do: a page on the stack, an open popup or a noted route.
        // Opening may take several turns of the event loop, so the check is repeated.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            settle();
            return screen.depth() > 1 || !openPopups().isEmpty() || opened.size() > routes;
        })) << "nothing opened";
        for (QObject *popup : openPopups()) {
            QMetaObject::invokeMethod(popup, "close");
        }
        QMetaObject::invokeMethod(stack, "popToFirst");
        // Everything must be closed again before the next tap. A popup or page left over from this
        // row would make the next row pass without opening anything.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            settle();
            return screen.depth() == 1 && !screen.pushing() && openPopups().isEmpty();
        }));
        EXPECT_EQ(scroller->property("contentY").toReal(), top);
    }
    // The two loops work both ways: a listed row that has vanished fails, and so does a new row in
    // neither list. A row added to the page therefore has to be entered in expected or in facts.
    for (const QString &name : expected) {
        EXPECT_TRUE(walked.contains(name)) << name.toStdString() << " is not on the page";
    }
    for (const QString &name : walked) {
        EXPECT_TRUE(expected.contains(name) || facts.contains(name)) << name.toStdString() << " is not checked";
    }
}

TEST_F(SettingsPageTest, ThePageOffscreenCollapsedOpenDarkAndArabic)
{
    SettingsPageModel *page = mount();
    ASSERT_TRUE(page);
    // Rows whose feature is not registered still exist as items and are only hidden, so they can
    // be looked up here.
    EXPECT_FALSE(item("settings-notifications")->isVisible());
    EXPECT_FALSE(item("settings-relay-card")->isVisible());
    EXPECT_TRUE(item("app-sharing-settings-entry")->isVisible());
    EXPECT_FALSE(item("social-profile-settings-entry")->isVisible());
    screen.grab(QStringLiteral("settings-collapsed.png"));

    item("settings-profile")->setProperty("expanded", true);
    for (const char *section : {"settings-permissions", "settings-contacts-security", "settings-advanced",
                                "settings-statistics", "settings-about"}) {
        expand(section);
    }
    settle();
    EXPECT_TRUE(item("settings-save")->isVisible());
    // The section is open and the button can be seen, but the stored name is still the two-letter
    // one.
    EXPECT_FALSE(item("settings-save")->isEnabled());
    EXPECT_EQ(item("settings-version")->property("subtitle").toString(), QStringLiteral("0.1.0+7"));
    EXPECT_EQ(item("stat-total-errors-value")->property("text").toString(), QStringLiteral("0"));
    EXPECT_FALSE(item("statistics-recent-issues")->isVisible());
    screen.grab(QStringLiteral("settings-open.png"));
    wendloper::test::grabPageModes(*screen.window, *screen.engine, QStringLiteral("settings"), QStringLiteral("en"));
    auto *scroller = qobject_cast<QQuickItem *>(screen.object("settings-scroll"));
    ASSERT_TRUE(scroller);
    // Half of the content height brings the middle sections, which the first picture cuts off,
    // into view.
    scroller->setProperty("contentY", scroller->property("contentHeight").toDouble() / 2);
    screen.grab(QStringLiteral("settings-open-middle.png"));

    ThemeController *theme = ThemeController::of(*screen.engine);
    ASSERT_TRUE(theme);
    theme->setPlatformDark(true);
    // Without this the next check and picture could fall into the middle of the colour change.
    theme->finishTransition();
    EXPECT_TRUE(theme->dark());
    scroller->setProperty("contentY", 0);
    screen.grab(QStringLiteral("settings-open-dark.png"));

    // The page is built anew for Arabic. The scroller found above belonged to the old page and
    // must not be used after this.
    screen.unmount();
    ASSERT_TRUE(mount(u"ar"));
    for (const char *section :
         {"settings-permissions", "settings-contacts-security", "settings-statistics", "settings-about"}) {
        expand(section);
    }
    screen.grab(QStringLiteral("settings-ar.png"));
    wendloper::test::grabPageModes(*screen.window, *screen.engine, QStringLiteral("settings"), QStringLiteral("ar"));
}

// Regression: a hidden settings tab kept the shadow layers of its expanded cards, each as large as
// its card (56 MB after every section was opened once).
TEST_F(SettingsPageTest, AHiddenPageLetsTheShadowLayersOfItsCardsGo)
{
    ASSERT_TRUE(mount());
    item("settings-profile")->setProperty("expanded", true);
    const char *cards[] = {"settings-profile-card", "settings-permissions", "settings-contacts-security",
                           "settings-advanced", "settings-about"};
    for (const char *card : cards) {
        // The profile card is already open through its own property and has no tile of the usual
        // name. The names are compared as string views, since comparing the bare pointers would
        // compare addresses.
        if (std::string_view(card) != "settings-profile-card") {
            expand(card);
        }
    }
    // Follows the card's background to its layer object. A missing background or layer counts as
    // no layer, which is why the test first expects true for every card before it hides the page.
    const auto layered = [this](const char *card) {
        auto *background = item(card)->property("background").value<QQuickItem *>();
        QObject *layer = background ? background->property("layer").value<QObject *>() : nullptr;
        return layer && layer->property("enabled").toBool();
    };
    for (const char *card : cards) {
        EXPECT_TRUE(layered(card)) << card;
    }
    QQuickItem *page = item("settings");
    // Hides the page without destroying it, as when another tab is shown. The cards stay expanded,
    // so only visibility can be what releases the layers.
    page->setVisible(false);
    settle();
    for (const char *card : cards) {
        EXPECT_FALSE(layered(card)) << card;
    }
    // Coming back must restore the layers too, or the cards would stay without their shadows after
    // the first change of tab.
    page->setVisible(true);
    settle();
    for (const char *card : cards) {
        EXPECT_TRUE(layered(card)) << card;
    }
}

// Regression: the focus was drawn nowhere and the page did not scroll to a focused row below
// the window.
TEST_F(SettingsPageTest, TabReachesEveryControlScrolledIntoViewWithItsRingAndEachIsNamed)
{
    for (const char16_t *locale : {u"en", u"ar"}) {
        SCOPED_TRACE(QString::fromUtf16(locale).toStdString());
        // Also runs on the first pass, when nothing is mounted yet, so unmounting an empty window
        // must do no harm.
        screen.unmount();
        ASSERT_TRUE(mount(locale));
        item("settings-profile")->setProperty("expanded", true);
        for (const char *section : {"settings-permissions", "settings-contacts-security", "settings-advanced",
                                    "settings-statistics", "settings-about"}) {
            expand(section);
        }
        const std::vector<wendloper::test::FocusStop> stops = wendloper::test::tabAround(*screen.window);
        // Guards the loop below: a walk that ended after a few stops would otherwise pass with
        // almost nothing checked.
        ASSERT_GT(stops.size(), 20u) << wendloper::test::describe(stops);
        for (const wendloper::test::FocusStop &stop : stops) {
            SCOPED_TRACE(stop.item->objectName().toStdString());
            EXPECT_TRUE(stop.inView);
            EXPECT_TRUE(stop.ringAround);
        }
        // Nothing here scrolls the page by hand, so a position above zero shows that moving the
        // focus did it.
        EXPECT_GT(screen.object("settings-scroll")->property("contentY").toDouble(), 0);
        // The opposite check to the loop above: it asks for controls that the walk did not stop
        // at, and the list must be empty.
        EXPECT_EQ(wendloper::test::unreached(*item("settings"), stops), QStringList());
        EXPECT_EQ(wendl::test::unnamedControls(wendl::test::accessibleNodes(*screen.window)), "");
    }
    // Taken after the loop, when the Arabic page is the one still mounted.
    screen.grab(QStringLiteral("settings-keyboard-ar.png"));
}

} // namespace
