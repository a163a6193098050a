// The settings controller over a fake preference store, on the desktop (no notification
// permission dialog) and on a platform with a dialog whose answers the test sets.
#include "controller/settings_controller.h"

#include "service/core/app_services.h"
#include "testing/fake_notification_permissions.h"
#include "testing/fake_preference_store.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <memory>

using namespace wendloper;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Taken from the controller's own constant, so seeding and checking the flag follow a change of
// the key.
const QString kPrompted = QString::fromLatin1(SettingsController::kPromptedKey);

// Holds the services with only a preference store in them, which is how the desktop looks to the
// controller. A test adds the permission dialog with withDialog() if it needs one.
struct SettingsFixture {
    SettingsFixture() { services.add<PreferenceStore>(preferences); }
    // The reset is asynchronous and is awaited here, while the doubles the services refer to still
    // exist.
    ~SettingsFixture() { run(services.reset()); }

    // Builds the controller and waits until it has loaded. Put stored values in place before
    // calling this, as later ones would miss the load. The reference stays valid because the
    // services share ownership; each call would build another controller, so the tests call it
    // once.
    SettingsController &settings()
    {
        auto controller = std::make_shared<SettingsController>(services);
        services.add(controller);
        run(controller->ready());
        return *controller;
    }
    FakeNotificationPermissions &withDialog()
    {
        services.add<NotificationPermissions>(permissions);
        return *permissions;
    }

    std::shared_ptr<FakePreferenceStore> preferences = std::make_shared<FakePreferenceStore>();
    std::shared_ptr<FakeNotificationPermissions> permissions = std::make_shared<FakeNotificationPermissions>();
    AppServices services;
};

// Answers true for the first `allowed` questions, then false.
std::function<bool()> mayShowFor(int allowed)
{
    // The counter is shared because a std::function may be copied. With a plain captured number
    // each copy would count from zero by itself.
    auto asked = std::make_shared<int>(0);
    // Counts first and compares afterwards: with `allowed` at 2, the answers are true, true, then
    // false from the third question on.
    return [asked, allowed] { return ++*asked <= allowed; };
}

} // namespace

TEST(SettingsController, LoadsDefaultsAndStoresWhatItIsGiven)
{
    SettingsFixture f;
    SettingsController &settings = f.settings();
    EXPECT_EQ(settings.messageRetentionPolicy(), QStringLiteral("unlimited"));
    EXPECT_EQ(settings.notificationCooldown(), 5);

    run(settings.saveNotificationCooldown(15));
    run(settings.saveMessageRetentionPolicy(QStringLiteral("30")));
    EXPECT_EQ(settings.notificationCooldown(), 15);
    EXPECT_EQ(settings.messageRetentionPolicy(), QStringLiteral("30"));
    // The types matter as well as the values: the cooldown is stored as a 64-bit integer, the
    // policy as text even when it looks like a number.
    EXPECT_EQ(f.preferences->value(QStringLiteral("notificationCooldown")), QVariant(qint64(15)));
    EXPECT_EQ(f.preferences->value(QStringLiteral("messageRetentionPolicy")), QVariant(QStringLiteral("30")));
}

TEST(SettingsController, AnUnstoredSaveFailsAndKeepsTheOldValue)
{
    SettingsFixture f;
    SettingsController &settings = f.settings();
    f.preferences->setFailWrites(true);
    // A save may change the value in memory only after the store has accepted it. Otherwise the
    // app would show 15 until the next start and then 5 again.
    expectError<wendl::StateError>([&] { run(settings.saveNotificationCooldown(15)); },
                                   QStringLiteral("Settings could not be saved"));
    expectError<wendl::StateError>([&] { run(settings.saveMessageRetentionPolicy(QStringLiteral("10"))); },
                                   QStringLiteral("Settings could not be saved"));
    EXPECT_EQ(settings.notificationCooldown(), 5);
    EXPECT_EQ(settings.messageRetentionPolicy(), QStringLiteral("unlimited"));
}

TEST(SettingsController, AWronglyTypedSettingLoadsAsItsDefaultAndASaveOverwritesIt)
{
    SettingsFixture f;
    // Each setting gets the other's type. Neither is converted: the text "15" does not become 15
    // and the number 10 does not become "10", so both load as defaults.
    f.preferences->put(QStringLiteral("notificationCooldown"), QStringLiteral("15"));
    f.preferences->put(QStringLiteral("messageRetentionPolicy"), qint64(10));
    SettingsController &settings = f.settings();
    EXPECT_EQ(settings.notificationCooldown(), 5);
    EXPECT_EQ(settings.messageRetentionPolicy(), QStringLiteral("unlimited"));

    // The badly typed entry must not block a later save, which puts the right type back in its
    // place.
    run(settings.saveNotificationCooldown(60));
    run(settings.saveMessageRetentionPolicy(QStringLiteral("10")));
    EXPECT_EQ(f.preferences->value(QStringLiteral("notificationCooldown")), QVariant(qint64(60)));
    EXPECT_EQ(f.preferences->value(QStringLiteral("messageRetentionPolicy")), QVariant(QStringLiteral("10")));
}

TEST(SettingsController, TheDesktopHasNoPermissionToAskFor)
{
    SettingsFixture f;
    SettingsController &settings = f.settings();
    run(settings.requestStartupNotifications([] { return true; }));
    run(settings.refreshNotificationPermission());
    run(settings.updateNotificationPermissionNeeded());
    run(settings.updateLocationPermissionNeeded());
    // No write at all means that the prompted flag is not set either, although the startup prompt
    // was requested and its callback agreed.
    EXPECT_TRUE(f.preferences->writes().isEmpty());
    // The two permissions differ without a dialog: notifications count as not granted, location as
    // granted.
    EXPECT_FALSE(settings.notificationPermissionGranted());
    EXPECT_TRUE(settings.locationPermissionGranted());

    // A dialog the platform cannot show is not asked for either.
    f.withDialog().canRequest = false;
    run(settings.requestStartupNotifications([] { return true; }));
    EXPECT_EQ(f.permissions->requests, 0);
    EXPECT_TRUE(f.preferences->writes().isEmpty());
}

// The flag is written before the dialog opens and taken back if no answer comes. A refusal is an
// answer and keeps it, so the user is not asked again at each start.
TEST(SettingsController, TheStartupPromptKeepsItsFlagOnlyWhenTheDialogWasShown)
{
    struct Case {
        const char *name;
        int mayShowAnswers; // true answers of the callback before it turns false
        std::optional<bool> answer;
        bool failRequest;
        int requests;
        bool flagKept;
        bool granted;
    } cases[] = {
        {"callback turns false after the flag", 2, true, false, 0, false, false},
        {"no answer", 99, std::nullopt, false, 1, false, false},
        {"failed request", 99, true, true, 1, false, false},
        {"refused", 99, false, false, 1, true, false},
        {"granted", 99, true, false, 1, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFixture f;
        FakeNotificationPermissions &dialog = f.withDialog();
        dialog.requestAnswer = c.answer;
        SettingsController &settings = f.settings();
        // Set after the controller has loaded, so that the failure strikes the prompt and not the
        // start.
        dialog.failQueries = c.failRequest;
        run(settings.requestStartupNotifications(mayShowFor(c.mayShowAnswers)));
        EXPECT_EQ(dialog.requests, c.requests);
        ASSERT_FALSE(f.preferences->writes().isEmpty());
        // The first write is checked in all rows, including those where the flag is gone at the
        // end. This proves that it was set and then removed.
        EXPECT_EQ(f.preferences->writes().first(), std::make_pair(kPrompted, QVariant(true)));
        EXPECT_EQ(f.preferences->contains(kPrompted), c.flagKept);
        EXPECT_EQ(settings.notificationPermissionGranted(), c.granted);
    }
}

TEST(SettingsController, TheStartupPromptIsSkippedWhenAlreadyAskedOrGranted)
{
    struct Case {
        const char *name;
        bool prompted;
        bool granted;
        // A permission that is already granted still stores the flag, without showing a dialog.
        // Where the flag existed before, nothing is written again.
        bool flagWritten;
    } cases[] = {{"asked before", true, false, false}, {"already granted", false, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFixture f;
        // The flag goes straight into the store before the controller is built, as if an earlier
        // run had left it.
        if (c.prompted) {
            f.preferences->put(kPrompted, true);
        }
        FakeNotificationPermissions &dialog = f.withDialog();
        dialog.granted = c.granted;
        SettingsController &settings = f.settings();
        run(settings.requestStartupNotifications([] { return true; }));
        EXPECT_EQ(dialog.requests, 0);
        EXPECT_EQ(f.preferences->writes().size(), c.flagWritten ? 1 : 0);
        EXPECT_TRUE(f.preferences->contains(kPrompted));
        EXPECT_EQ(settings.notificationPermissionGranted(), c.granted);
    }
}

TEST(SettingsController, TwoStartupPromptsShareOneDialog)
{
    SettingsFixture f;
    FakeNotificationPermissions &dialog = f.withDialog();
    // Keeps the dialog open until the test answers, which leaves time for a second prompt to
    // arrive.
    dialog.holdRequests = true;
    SettingsController &settings = f.settings();
    const wendl::Future<void> first = settings.requestStartupNotifications([] { return true; });
    settle();
    ASSERT_TRUE(dialog.requestHeld());
    const wendl::Future<void> second = settings.requestStartupNotifications([] { return true; });
    settle();
    EXPECT_EQ(dialog.requests, 1);
    // The second caller must wait for the open dialog too. If it returned early, it would go on
    // without knowing the answer.
    EXPECT_FALSE(second.isReady());

    // One answer completes both futures.
    dialog.answer(true);
    run(first);
    run(second);
    EXPECT_TRUE(settings.notificationPermissionGranted());
    EXPECT_EQ(f.preferences->value(kPrompted), QVariant(true));

    // Once settled, a new call runs afresh and finds the flag.
    run(settings.requestStartupNotifications([] { return true; }));
    EXPECT_EQ(dialog.requests, 1);
}

TEST(SettingsController, AnEnableRequestOpensTheSettingsWhenRefusedAndRefreshesOnError)
{
    SettingsFixture f;
    FakeNotificationPermissions &dialog = f.withDialog();
    SettingsController &settings = f.settings();

    dialog.requestAnswer = false;
    run(settings.updateNotificationPermissionNeeded());
    EXPECT_FALSE(settings.notificationPermissionGranted());
    // After a refusal the user is sent to the system settings, where the permission can still be
    // turned on.
    EXPECT_EQ(dialog.settingsOpened, 1);

    dialog.requestAnswer = true;
    run(settings.updateNotificationPermissionNeeded());
    EXPECT_TRUE(settings.notificationPermissionGranted());
    // Still one from the refusal before: a granted request has no reason to open the settings.
    EXPECT_EQ(dialog.settingsOpened, 1);

    // Errors keep what was known.
    dialog.failQueries = true;
    run(settings.updateNotificationPermissionNeeded());
    EXPECT_TRUE(settings.notificationPermissionGranted());
    dialog.failQueries = false;
    // No answer is not the same as an error. The query succeeds without a value, and that counts
    // as not granted, so the earlier `true` is replaced.
    dialog.granted = std::nullopt;
    run(settings.refreshNotificationPermission());
    EXPECT_FALSE(settings.notificationPermissionGranted());
}
