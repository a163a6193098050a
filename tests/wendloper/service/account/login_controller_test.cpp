// The login controller in a registry with the real age gate and community policy, a fake
// preference store and a contact policy whose values the test sets.
#include "service/account/login_controller.h"

#include "service/account/age_gate_service.h"
#include "service/core/app_services.h"
#include "service/account/community_policy_service.h"
#include "service/account/local_device_id.h"
#include "testing/fake_contact_access.h"
#include "testing/fake_preference_store.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <memory>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Runs the login controller against a registry that each test fills with just the services it
// needs. Tests seed the preference store, register the gates, then call login(), which creates the
// controller and waits for its load. After that they change bindable properties, the clock or the
// policies and compare the controller's values with the recorded writes and the log. Holding the
// store or making it refuse writes shows how saves queue, fail and finish during a close.
QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// The keys in the order in which one save writes them. The tests count on the order and on the
// length of six: two full saves give twelve writes, so a third starts at index 12.
const QStringList kProfileKeys = {QStringLiteral("username"), QStringLiteral("age"),
                                  QStringLiteral("gender"),   QStringLiteral("discoverable"),
                                  QStringLiteral("share_age"), QStringLiteral("share_gender")};

// Registered under the interface alone, which is enough for the controller to find a device id.
class FixedDeviceId final : public LocalDeviceId {
public:
    QString deviceId() const override { return QStringLiteral("device-1"); }
};

// The base class provides the database service that the community policy's feature store is built
// on.
struct LoginFixture : DatabaseFixture {
    LoginFixture()
    {
        services.add<PreferenceStore>(preferences);
        // The callback writes into this fixture's log, so tests can check what the controller
        // reports when a load or a save fails.
        services.add(std::make_shared<LoggingService>(true, [this](LogLevel, const QString &entry) {
            log.append(entry);
        }));
    }
    // The destructor body runs before the members and the database base are destroyed, so the
    // services are still closed over a living store, clock and database.
    ~LoginFixture() { run(services.reset()); }

    // Registered and loaded in the graph's order.
    void addAgeGate(const QString &birthDate)
    {
        // The birth date has to be stored before the gate is created, because the gate loads it on
        // the way to ready().
        preferences->put(key(DeviceAgeRecordStore::kKey), birthDate);
        auto gate = std::make_shared<AgeGateService>(DeviceAgeRecordStore(*preferences), clock);
        services.add(gate);
        run(gate->ready());
    }
    // Without a version the key stays absent, which stands for terms that were never accepted, as
    // opposed to an earlier version.
    CommunityPolicyService &addPolicy(std::optional<qint64> termsVersion)
    {
        if (termsVersion) {
            preferences->put(key(CommunityPolicyService::kTermsVersionKey), *termsVersion);
        }
        auto policy = std::make_shared<CommunityPolicyService>(*preferences, FeatureStore(*service));
        services.add(policy);
        run(policy->ready());
        return *policy;
    }
    // Call this last: the controller should find the gates, the contact policy and the device id
    // already registered. The registry keeps the controller alive, so the reference holds until
    // the services are reset.
    LoginController &login()
    {
        auto controller = std::make_shared<LoginController>(services);
        services.add(controller);
        run(controller->ready());
        return *controller;
    }
    // Lists attempted writes in order, with repeats. A write the store refuses is listed too,
    // which the failure tests rely on when they count.
    QStringList writtenKeys() const
    {
        QStringList keys;
        for (const auto &[written, value] : preferences->writes()) {
            keys.append(written);
        }
        return keys;
    }

    std::shared_ptr<FakePreferenceStore> preferences = std::make_shared<FakePreferenceStore>();
    std::shared_ptr<FakeContactAccess> contacts = std::make_shared<FakeContactAccess>();
    // Local time thirty seconds before midnight, so that a test can cross into 16 June with a
    // short advance.
    wendl::ManualTimeSource clock{wendl::Timestamp::fromDateTime(QDateTime(QDate(2025, 6, 15), QTime(23, 59, 30)))};
    QStringList log;
    AppServices services;
};

} // namespace

TEST(LoginController, LoadsTheStoredProfileAndTheDeviceId)
{
    LoginFixture f;
    // Fifty characters are stored, but the controller keeps the first forty.
    f.preferences->put(key("username"), QString(50, QLatin1Char('n')));
    f.preferences->put(key("age"), QStringLiteral("33"));
    f.preferences->put(key("gender"), QStringLiteral("F"));
    // False is stored because a profile is discoverable by default; a load that skipped this key
    // would show true.
    f.preferences->put(key("discoverable"), false);
    f.preferences->put(key("share_age"), true);
    f.services.add<LocalDeviceId>(std::make_shared<FixedDeviceId>());
    LoginController &login = f.login();

    EXPECT_EQ(login.username(), QString(40, QLatin1Char('n')));
    EXPECT_EQ(login.age(), QStringLiteral("33"));
    EXPECT_EQ(login.gender(), QStringLiteral("F"));
    EXPECT_FALSE(login.discoverable());
    EXPECT_TRUE(login.shareAge());
    EXPECT_FALSE(login.shareGender());
    EXPECT_EQ(login.deviceId(), QStringLiteral("device-1"));
    EXPECT_FALSE(login.loading());
    // Without an age gate nothing may communicate.
    EXPECT_FALSE(login.canShowSafetyAlerts());
    EXPECT_FALSE(login.canMaintainArrivalAlarms());
    EXPECT_FALSE(login.communicationAllowed());
}

TEST(LoginController, AValueOfAnotherTypeStopsTheLoadWhereItStands)
{
    // The load goes key by key and stops at the first value of a wrong type. A bad username leaves
    // everything at its default, while a bad discoverable comes after username and gender, which
    // keep their loaded values. In both cases share_age is not reached.
    struct Case {
        const char *name;
        const char *wrongKey;
        QString username; // loaded before the failure
        QString gender;
    } cases[] = {
        {"username", "username", QString(), QString()},
        {"discoverable", "discoverable", QStringLiteral("Ann"), QStringLiteral("O")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoginFixture f;
        f.preferences->put(key("username"), QStringLiteral("Ann"));
        f.preferences->put(key("gender"), QStringLiteral("O"));
        f.preferences->put(key("share_age"), true);
        // Replaces the good value when the key was already seeded above, as it was for username.
        f.preferences->put(key(c.wrongKey), qint64(7));
        LoginController &login = f.login();
        // A failed load still ends: ready() completes without an error and loading is cleared, so
        // the failure shows only in the log.
        EXPECT_FALSE(login.loading());
        EXPECT_EQ(login.username(), c.username);
        EXPECT_EQ(login.gender(), c.gender);
        EXPECT_FALSE(login.shareAge());
        ASSERT_EQ(f.log.size(), 1);
        EXPECT_TRUE(f.log.first().endsWith(QStringLiteral("Error loading user info: FormatError: "
                                                          "Invalid stored preference: ") +
                                           key(c.wrongKey)))
            << f.log.first().toStdString();
    }
}

TEST(LoginController, ANicknameIsCompleteFromThreeSanitisedCodeUnits)
{
    LoginFixture f;
    LoginController &login = f.login();
    // The length is counted after cleaning. " a  b " still has at least "a b" left, which is three
    // units, while five spaces leave nothing. The zero-width space makes the last nickname three
    // units long as typed, but it is dropped and two remain.
    struct Case {
        QString nickname;
        bool complete;
    } cases[] = {
        {QStringLiteral("ab"), false},
        {QStringLiteral("abc"), true},
        {QStringLiteral("     "), false},
        {QStringLiteral(" a  b "), true},
        {QStringLiteral("a\u200Bb"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nickname.toStdString());
        login.bindableUsername().setValue(c.nickname);
        EXPECT_EQ(login.isUserInfoComplete(), c.complete);
        EXPECT_EQ(login.bindableUserInfoComplete().value(), c.complete);
    }
}

TEST(LoginController, SavesRunOneAfterAnotherAndAFailedOneDoesNotBlockTheNext)
{
    LoginFixture f;
    LoginController &login = f.login();
    login.bindableUsername().setValue(QStringLiteral("  Alice  "));
    login.bindableShareGender().setValue(true);

    // With the store held, the second save is started while the first is still waiting. If the two
    // overlapped, their keys would be mixed instead of forming two full runs.
    f.preferences->hold();
    QCoro::Task<> first = login.saveUserInfo();
    QCoro::Task<> second = login.saveUserInfo();
    settle();
    f.preferences->release();
    run(std::move(first));
    run(std::move(second));
    EXPECT_EQ(f.writtenKeys(), kProfileKeys + kProfileKeys);
    // The save also puts the trimmed name back into the property, not just into the store.
    EXPECT_EQ(login.username(), QStringLiteral("Alice"));
    EXPECT_EQ(f.preferences->value(key("username")), QVariant(QStringLiteral("Alice")));
    EXPECT_EQ(f.preferences->value(key("share_gender")), QVariant(true));

    // Gender is the third key, so each failing save attempts username, age and gender and then
    // stops. The list grows from 12 to 15 and then to 18.
    f.preferences->setFailingKey(QStringLiteral("gender"));
    login.bindableUsername().setValue(QStringLiteral("Bob"));
    login.bindableGender().setValue(QStringLiteral("M"));
    QCoro::Task<> failing = login.saveUserInfo();
    QCoro::Task<> next = login.saveUserInfo();
    expectError<wendl::StateError>([&] { run(std::move(failing)); }, QStringLiteral("Profile could not be saved"));
    EXPECT_EQ(f.writtenKeys().mid(12, 3), kProfileKeys.mid(0, 3));
    // A failed save is not rolled back: the name written before the failure stays in the store.
    EXPECT_EQ(f.preferences->value(key("username")), QVariant(QStringLiteral("Bob")));
    EXPECT_TRUE(f.log.last().endsWith(QStringLiteral("Error saving user info: StateError: Profile could not be saved")));
    expectError<wendl::StateError>([&] { run(std::move(next)); }, QStringLiteral("Profile could not be saved"));
    EXPECT_EQ(f.writtenKeys().size(), 18);

    f.preferences->setFailingKey(std::nullopt);
    // The controller kept the edited values through both failures, so a plain retry writes all six
    // keys, from index 18 on.
    run(login.saveUserInfo());
    EXPECT_EQ(f.writtenKeys().mid(18), kProfileKeys);
    EXPECT_EQ(f.preferences->value(key("gender")), QVariant(QStringLiteral("M")));
}

TEST(LoginController, ARefusedVisibilityKeepsTheProfileVisibleAndReloadsTheStore)
{
    LoginFixture f;
    LoginController &login = f.login();
    f.preferences->setFailWrites(true);
    expectError<wendl::StateError>([&] { run(login.saveDiscoverability(false)); },
                                   QStringLiteral("Visibility could not be saved"));
    // The property changes only once the write has succeeded, so a profile is not shown as hidden
    // while the store still has it visible.
    EXPECT_TRUE(login.discoverable());
    EXPECT_EQ(f.preferences->reloads(), 1);

    f.preferences->setFailWrites(false);
    run(login.saveDiscoverability(false));
    EXPECT_FALSE(login.discoverable());
    // Both attempts are listed, the refused one and the accepted one.
    EXPECT_EQ(f.writtenKeys(), QStringList(2, QStringLiteral("discoverable")));
}

TEST(LoginController, CloseWaitsForTheQueuedSaveAndLaterSavesFail)
{
    LoginFixture f;
    LoginController &login = f.login();
    f.preferences->hold();
    QCoro::Task<> saving = login.saveUserInfo();
    bool closed = false;
    // The coroutine takes its references as parameters. Captures would live in the temporary
    // lambda, which is gone after this statement while the coroutine is still suspended.
    QCoro::Task<> closing = [](LoginController &login, bool &closed) -> QCoro::Task<> {
        co_await login.onClose();
        closed = true;
    }(login, closed);
    // Gives the close a chance to finish early; without it the next check would prove little.
    settle();
    EXPECT_FALSE(closed);
    // New saves are refused as soon as closing has begun, even though the queued one is still
    // waiting for the store.
    expectError<wendl::StateError>([&] { run(login.saveUserInfo()); }, QStringLiteral("Profile is closed"));

    f.preferences->release();
    run(std::move(closing));
    EXPECT_TRUE(closed);
    run(std::move(saving));
    // Six keys in all: the queued save was written in full and the refused one wrote nothing.
    EXPECT_EQ(f.writtenKeys(), kProfileKeys);
    expectError<wendl::StateError>([&] { run(login.saveDiscoverability(false)); }, QStringLiteral("Profile is closed"));
    // Closing a second time must complete as well.
    run(login.onClose());
}

TEST(LoginController, TheGatesNeedTheAgeGateTheTermsAndTheContactPolicy)
{
    // Communication needs an allowed age, the current terms and a loaded contact policy. Safety
    // alerts do without the contact policy. Arrival alarms also accept earlier terms, so version 2
    // keeps them on while the other two are off. A birth date in 2015 makes the user ten on the
    // fixture's clock, which closes all of them.
    struct Case {
        const char *name;
        std::optional<QString> birthDate;
        std::optional<qint64> terms;
        bool contactsLoaded;
        bool communication;
        bool safetyAlerts;
        bool arrivalAlarms;
    } cases[] = {
        {"all allowed", QStringLiteral("1990-01-01"), 3, true, true, true, true},
        {"earlier terms", QStringLiteral("1990-01-01"), 2, true, false, false, true},
        {"no terms", QStringLiteral("1990-01-01"), std::nullopt, true, false, false, false},
        {"contact policy loading", QStringLiteral("1990-01-01"), 3, false, false, true, true},
        {"under 13", QStringLiteral("2015-01-01"), 3, true, false, false, false},
        {"no age gate", std::nullopt, 3, true, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoginFixture f;
        f.addPolicy(c.terms);
        // No birth date means that no gate is registered at all, not a gate with an empty record.
        if (c.birthDate) {
            f.addAgeGate(*c.birthDate);
        }
        f.contacts->setLoaded(c.contactsLoaded);
        f.services.add<ContactAccessService>(f.contacts);
        LoginController &login = f.login();
        EXPECT_EQ(login.communicationAllowed(), c.communication);
        EXPECT_EQ(login.canCommunicate(), c.communication);
        EXPECT_EQ(login.canShowSafetyAlerts(), c.safetyAlerts);
        EXPECT_EQ(login.canMaintainArrivalAlarms(), c.arrivalAlarms);
    }
}

TEST(LoginController, CommunicationFollowsTheContactPolicyAndTheTerms)
{
    LoginFixture f;
    // Starts with an earlier version of the terms, so communication is off until agree() runs.
    CommunityPolicyService &policy = f.addPolicy(2);
    f.addAgeGate(QStringLiteral("1990-01-01"));
    f.services.add<ContactAccessService>(f.contacts);
    LoginController &login = f.login();
    QList<bool> seen;
    QBindable<bool> allowed = login.bindableCommunicationAllowed();
    // The notifier must stay in scope, since destroying it ends the subscription. It is declared
    // after the list and the bindable it uses, so it goes first.
    const QPropertyNotifier notifier = allowed.addNotifier([&] { seen.append(allowed.value()); });

    run(policy.agree());
    f.contacts->setLoaded(false);
    f.contacts->setLoaded(true);
    // One entry for each change: agreeing turns it on, the unloaded contact policy turns it off,
    // loading turns it on again.
    EXPECT_EQ(seen, (QList<bool>{true, false, true}));

    EXPECT_FALSE(login.restrictedContacts());
    f.contacts->setRestricted(true);
    EXPECT_TRUE(login.restrictedContacts());
}

TEST(LoginController, TheAgeFollowsTheAgeGateWithoutASave)
{
    LoginFixture f;
    // A stored age that disagrees with the birth date; the gate's age wins over it.
    f.preferences->put(key("age"), QStringLiteral("99"));
    f.addAgeGate(QStringLiteral("2009-06-16"));
    LoginController &login = f.login();
    EXPECT_EQ(login.age(), QStringLiteral("15"));

    // From 23:59:30 on 15 June to 00:00:30 on 16 June, the sixteenth birthday, so the age goes
    // from 15 to 16.
    f.clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(login.age(), QStringLiteral("16"));
    EXPECT_TRUE(f.preferences->writes().isEmpty());

    // Only an explicit save replaces the stored 99 with the age from the gate.
    run(login.saveUserInfo());
    EXPECT_EQ(f.preferences->value(key("age")), QVariant(QStringLiteral("16")));
}
