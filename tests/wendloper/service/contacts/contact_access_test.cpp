// The stored contact access policy over the real age gate and its record store, on a manual clock
// in local time.
#include "service/account/stored_contact_access.h"
#include "service/account/age_gate_service.h"
#include "testing/fake_preference_store.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <memory>

using namespace wendloper;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

namespace {

using Access = StoredContactAccess;

// The keys come from the policy class, but the expected writes further down spell them out, so
// renaming a stored key makes those tests fail.
const QString kInPerson = QString::fromLatin1(Access::kInPersonOnlyKey);
const QString kSeen = QString::fromLatin1(Access::kProtectedSeenKey);
const QString kChoice = QString::fromLatin1(Access::kNormalChoiceKey);

// QDateTime built from a date and a time means local time, so birthdays here begin at local
// midnight.
wendl::Timestamp localTime(QDate day, QTime time)
{
    return wendl::Timestamp::fromDateTime(QDateTime(day, time));
}

// One device: its stores survive restart(), the age gate and the policy do not.
struct Handset {
    // Without a birth date the age record stays absent. The default moment is noon on 14 June
    // 2025, from which the ages in the tests are counted.
    explicit Handset(std::optional<QString> birthDate, QDate today = {2025, 6, 14}, QTime time = QTime(12, 0))
        : clock(localTime(today, time))
    {
        if (birthDate) {
            // put() plants a value without adding it to writes(), so the tests see only what the
            // policy itself wrote.
            preferences.put(QString::fromLatin1(DeviceAgeRecordStore::kKey), *birthDate);
        }
        build();
    }
    ~Handset() { close(); }

    // The gate is made and started first because the policy is built on it. The policy is left
    // unstarted, which lets a test look at its state before the load.
    void build()
    {
        gate = std::make_unique<AgeGateService>(DeviceAgeRecordStore(preferences), clock);
        gate->onInit();
        access = std::make_unique<Access>(preferences, *gate);
    }
    // Starts the policy as registration does and waits for its load.
    Access &start()
    {
        access->onInit();
        // ready() also finishes when the load fails, so a caller must check loaded() and not take
        // the return as success.
        run(access->ready());
        return *access;
    }
    void close()
    {
        if (access) {
            // The policy closes before the gate it was built on. A test may have closed the policy
            // already, so its onClose() has to bear a second call from the destructor.
            run(access->onClose());
            run(gate->onClose());
        }
    }
    Access &restart()
    {
        close();
        build();
        return start();
    }
    // Lists the writes in the order they were made, as key=true or key=false. It suits boolean
    // values only, since each value goes through toBool().
    QStringList writtenKeys() const
    {
        QStringList keys;
        for (const auto &[key, value] : preferences.writes()) {
            keys.append(key + (value.toBool() ? QStringLiteral("=true") : QStringLiteral("=false")));
        }
        return keys;
    }

    // The store and the clock are declared before the gate and the policy, so they are destroyed
    // after them.
    FakePreferenceStore preferences;
    wendl::ManualTimeSource clock;
    std::unique_ptr<AgeGateService> gate;
    std::unique_ptr<Access> access;
};

// On the default day this birth date gives an age of 35, and the next one gives 14.
const QString kAdult = QStringLiteral("1990-01-01");
const QString kFourteen = QStringLiteral("2011-01-01");

} // namespace

TEST(ContactAccess, TheFirstLoadStoresWhatIsInForce)
{
    struct Case {
        const char *name;
        QString birthDate;
        bool restricted;
        QStringList written;
    } cases[] = {
        {"adult", kAdult, false, {QStringLiteral("in_person_contacts_only_v1=false")}},
        {"fourteen",
         kFourteen,
         true,
         {QStringLiteral("in_person_contacts_only_v1=true"), QStringLiteral("protected_mode_seen_v1=true")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handset device(c.birthDate);
        EXPECT_TRUE(device.access->restricted()); // before the load
        Access &access = device.start();
        EXPECT_TRUE(access.loaded());
        EXPECT_FALSE(access.storageFailed());
        EXPECT_EQ(access.restricted(), c.restricted);
        EXPECT_EQ(access.inPersonOnly(), c.restricted);
        // The lists are compared whole, so order counts: for the fourteen-year-old the policy is
        // written before the mark that protection was seen.
        EXPECT_EQ(device.writtenKeys(), c.written);
        EXPECT_FALSE(access.needsNormalChoice());
    }
}

TEST(ContactAccess, ProtectionRefusesToRelax)
{
    Handset device(kFourteen);
    Access &access = device.start();
    ASSERT_TRUE(access.requiresProtection());
    expectError<wendl::StateError>([&] { run(access.setRestricted(false)); },
                                   QStringLiteral("Contact policy change unavailable"));
    EXPECT_TRUE(access.loaded());
    EXPECT_TRUE(access.restricted());
    // Both writes come from the first load; the refused change adds none.
    EXPECT_EQ(device.preferences.writes().size(), 2);
}

TEST(ContactAccess, AnUnreadableChoiceFailsClosedUntilARetryLoads)
{
    Handset device(kAdult);
    // Text where a boolean belongs. It is treated as unreadable and not converted to a choice.
    device.preferences.put(kInPerson, QStringLiteral("yes"));
    Access &access = device.start();
    EXPECT_FALSE(access.loaded());
    EXPECT_TRUE(access.storageFailed());
    EXPECT_TRUE(access.restricted());
    // The failed load leaves the stored value alone and does not write a default over it.
    EXPECT_TRUE(device.preferences.writes().isEmpty());
    // Even a change towards more restriction is refused while nothing is loaded.
    expectError<wendl::StateError>([&] { run(access.setRestricted(true)); },
                                   QStringLiteral("Contact policy change unavailable"));

    run(access.retryStorage());
    EXPECT_TRUE(access.storageFailed()); // still unreadable
    device.preferences.put(kInPerson, false);
    run(access.retryStorage());
    EXPECT_TRUE(access.loaded());
    EXPECT_FALSE(access.storageFailed());
    EXPECT_FALSE(access.restricted());
}

TEST(ContactAccess, RefusedWritesMakeContactsRestricted)
{
    // Turns 16 exactly on the default day, 14 June 2025, so protection has just ended.
    const QString sixteenAfterProtection = QStringLiteral("2009-06-14");
    struct Case {
        const char *name;
        QString birthDate;
        QString failingKey;
        // Fails the change after a good load; none: the load itself meets the refusal.
        std::function<QCoro::Task<>(Access &)> change;
        QString message;
        bool loadedAfter;
    } cases[] = {
        {"policy at load", kAdult, kInPerson, {}, {}, false},
        {"protected history at load", kFourteen, kSeen, {}, {}, false},
        {"policy on a change", kAdult, kInPerson, [](Access &a) { return a.setRestricted(true); },
         QStringLiteral("Contact policy could not be saved"), false},
        {"mode choice on relaxing", sixteenAfterProtection, kChoice, [](Access &a) { return a.setRestricted(false); },
         QStringLiteral("Mode choice could not be saved"), false},
        {"mode choice on keeping", sixteenAfterProtection, kChoice, [](Access &a) { return a.keepChosenContacts(); },
         QStringLiteral("Mode choice could not be saved"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handset device(c.birthDate);
        // Plants what a protected past would have left in the store, so the load finds a
        // restriction that may now be relaxed.
        if (c.birthDate == sixteenAfterProtection) {
            device.preferences.put(kInPerson, true);
            device.preferences.put(kSeen, true);
        }
        // Cases without a change must meet the refusal during the load, so the key starts failing
        // before start().
        if (!c.change) {
            device.preferences.setFailingKey(c.failingKey);
        }
        Access &access = device.start();
        if (c.change) {
            ASSERT_TRUE(access.loaded());
            // Set only after the good load. For the adult the load writes this same key, so
            // setting it earlier would fail the load and not the change.
            device.preferences.setFailingKey(c.failingKey);
            expectError<wendl::StateError>([&] { run(c.change(access)); }, c.message);
        }
        // Only a failed write while keeping the contacts leaves the policy loaded, as the
        // restriction in force does not change there.
        EXPECT_EQ(access.loaded(), c.loadedAfter);
        EXPECT_EQ(access.storageFailed(), !c.loadedAfter);
        // Holds in all five cases, also for the adult, whose load without a failure would give
        // unrestricted contacts.
        EXPECT_TRUE(access.restricted());
    }
}

TEST(ContactAccess, TurningSixteenOffersTheNormalModeOnce)
{
    // 15 until midnight; the age gate's recheck after it makes 16.
    Handset device(QStringLiteral("2009-06-15"), {2025, 6, 14}, QTime(23, 59, 30));
    Access &access = device.start();
    ASSERT_TRUE(access.requiresProtection());
    EXPECT_FALSE(access.needsNormalChoice());

    // 23:59:30 plus 60 seconds is 00:00:30 on 15 June, the sixteenth birthday.
    device.clock.advance(std::chrono::seconds(60));
    settle();
    ASSERT_EQ(device.gate->age(), 16);
    // Reaching 16 does not lift the restriction by itself; it only opens the choice.
    EXPECT_TRUE(access.restricted());
    EXPECT_TRUE(access.canChooseNormal());
    EXPECT_TRUE(access.needsNormalChoice());

    run(access.keepChosenContacts());
    EXPECT_FALSE(access.needsNormalChoice());
    EXPECT_TRUE(access.restricted());
    // Keeping the contacts stores the choice as made, just as relaxing does, which is why the
    // restarted policy does not ask again.
    EXPECT_EQ(device.preferences.getBool(kChoice), true);
    EXPECT_FALSE(device.restart().needsNormalChoice());
}

TEST(ContactAccess, RelaxingAfterProtectionStoresTheChoiceFirst)
{
    Handset device(QStringLiteral("2009-06-14"));
    device.preferences.put(kInPerson, true);
    device.preferences.put(kSeen, true);
    Access &access = device.start();
    ASSERT_TRUE(access.needsNormalChoice());
    run(access.setRestricted(false));
    // This is the whole list of writes: both planted values already match what is in force, so the
    // load adds none. With the choice first, a failure to store it stops the change before the
    // policy is relaxed.
    EXPECT_EQ(device.writtenKeys(),
              (QStringList{QStringLiteral("protected_normal_choice_v1=true"),
                           QStringLiteral("in_person_contacts_only_v1=false")}));
    EXPECT_FALSE(access.restricted());
    EXPECT_FALSE(access.needsNormalChoice());
}

TEST(ContactAccess, TwoQuickChoicesWriteInOrderAndTheLastOneHolds)
{
    Handset device(kAdult);
    Access &access = device.start();
    // The load's own writes are counted here so that mid() can leave them out of the comparison
    // below.
    const int loadWrites = int(device.preferences.writes().size());
    // Held writes keep the first change unfinished while the second is requested, which makes the
    // two overlap.
    device.preferences.hold();
    const wendl::Future<void> restricting = wendl::share(access.setRestricted(true));
    // Restricting holds before it is stored.
    EXPECT_TRUE(access.restricted());
    const wendl::Future<void> relaxing = wendl::share(access.setRestricted(false));
    settle();
    EXPECT_TRUE(access.restricted()); // relaxing waits for its write
    device.preferences.release();
    run(restricting);
    run(relaxing);
    // Both writes reach the store in the order of the calls; the first is not dropped because a
    // second one follows.
    EXPECT_EQ(device.writtenKeys().mid(loadWrites),
              (QStringList{QStringLiteral("in_person_contacts_only_v1=true"),
                           QStringLiteral("in_person_contacts_only_v1=false")}));
    EXPECT_FALSE(access.restricted());
    EXPECT_FALSE(access.inPersonOnly());
    EXPECT_TRUE(access.loaded());
}

TEST(ContactAccess, EnteringTheProtectedAgesRestrictsBeforeTheReload)
{
    // Twelve until midnight and thirteen after it, so the handset crosses into the protected ages
    // while running.
    Handset device(QStringLiteral("2012-06-15"), {2025, 6, 14}, QTime(23, 59, 30));
    Access &access = device.start();
    ASSERT_EQ(device.gate->age(), 12);
    ASSERT_FALSE(access.restricted());

    // Held before the clock moves, so the reload cannot finish and the state in between can be
    // seen.
    device.preferences.hold();
    device.clock.advance(std::chrono::seconds(60));
    settle();
    ASSERT_EQ(device.gate->age(), 13);
    EXPECT_TRUE(access.restricted());
    EXPECT_FALSE(access.loaded()); // the reload waits for its writes

    device.preferences.release();
    settle();
    EXPECT_TRUE(access.loaded());
    EXPECT_TRUE(access.restricted());
    EXPECT_EQ(device.preferences.getBool(kInPerson), true);
    EXPECT_EQ(device.preferences.getBool(kSeen), true);
}

TEST(ContactAccess, NothingChangesOnceClosed)
{
    Handset device(kAdult);
    Access &access = device.start();
    run(access.onClose());
    expectError<wendl::StateError>([&] { run(access.setRestricted(true)); },
                                   QStringLiteral("Contact policy change unavailable"));
    // The adult's last loaded state stays readable after closing; neither closing nor the refused
    // change restricts it.
    EXPECT_FALSE(access.restricted());
}
