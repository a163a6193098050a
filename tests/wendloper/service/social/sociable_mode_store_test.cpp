// The stored sociable mode switch on a real SQLite file: its record, its refusals and its write chain.
#include "service/social/sociable_mode_store.h"

#include "service/storage/feature_store.h"
#include "repository/database.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "wendloper/service/storage/database_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

const QString owner = QString(64, 'a');
// Twenty-four characters of letters, digits, hyphen and underscore. Records with this token load,
// while one with the token "short" is refused.
const QString token = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_");

// A mode store over a database file, with its surroundings as plain members. The callbacks read
// account, eligible and policy on each call, so a test changes the conditions by assigning to
// them, even while a write is waiting.
struct ModeLab : test::DatabaseFixture {
    FeatureStore store{*service};
    bool account = true;
    bool eligible = true;
    // Handed over as a pointer to const void, so the store can compare only its identity.
    // Assigning a new pointer is what makes a new policy, and the number inside plays no part.
    std::shared_ptr<const void> policy = std::make_shared<int>(0);
    // Initialised through make, which uses store, so store has to stay declared above it.
    std::shared_ptr<SociableModeStore> mode = make();
    int notified = 0;

    ModeLab()
    {
        // Counts the signals of this one store. Further stores from make are not connected.
        QObject::connect(mode.get(), &SociableModeService::changed, [this] { ++notified; });
    }
    ~ModeLab()
    {
        // The store closes before the database it writes to. A test may have closed it already, so
        // close has to bear a second call.
        run(mode->close());
        run(service->close());
    }

    // Also serves tests that want a second store on the same record, as after a restart. The
    // caller closes that one itself.
    std::shared_ptr<SociableModeStore> make()
    {
        SociableModeStore::Callbacks callbacks{[this] { return account; }, [this] { return eligible; },
                                               [this] { return policy; }};
        return std::make_shared<SociableModeStore>(store, owner, std::move(callbacks));
    }
    QString nameSpace() const { return QStringLiteral("sociable_mode_v1:") + owner; }
    // Goes to the feature store directly, so it shows what is on disk and not what the mode
    // service believes.
    std::optional<QString> stored() { return run(store.read(nameSpace(), QStringLiteral("local"))); }
    void put(const QString &text) { run(store.put(nameSpace(), QStringLiteral("local"), text)); }
    static SocialProfileActionPtr action() { return std::make_shared<SocialProfileAction>([] { return true; }); }

    // Holds the database's connection in a transaction of its own until the completer completes,
    // so that the store's reads and writes queue behind it.
    wendl::Completer<void> hold()
    {
        wendl::Completer<void> gate;
        const std::shared_ptr<Database> database = run(service->database());
        // Kept in a member so that the transaction's future outlives this call.
        held = wendl::share(database->transaction([future = gate.future()](DatabaseTransaction &) -> QCoro::Task<> {
            co_await future;
        }));
        return gate;
    }
    std::optional<wendl::Future<void>> held;
};

TEST(SociableModeStore, TheRecordRoundTripsInKeyOrderAndReadsBackOnANewService)
{
    ModeLab lab;
    run(lab.mode->ready());
    EXPECT_TRUE(lab.mode->known());
    EXPECT_FALSE(lab.mode->enabled());
    // No record is a successful load with no choice made. That differs from a stored "off", for
    // which shownChoice gives false.
    EXPECT_EQ(lab.mode->shownChoice(), std::nullopt);

    EXPECT_TRUE(run(lab.mode->setEnabled(true, ModeLab::action())));
    EXPECT_TRUE(lab.mode->enabled());
    const std::optional<QString> text = lab.stored();
    ASSERT_TRUE(text);
    const std::optional<QString> chosen = lab.mode->committedChoiceToken();
    ASSERT_TRUE(chosen);
    // Compared as text and not as parsed JSON, so the order of the keys is part of the format. The
    // token is created by the service, hence read back first.
    EXPECT_EQ(*text, QStringLiteral(R"({"version":1,"owner":"%1","token":"%2","enabled":true})").arg(owner, *chosen));

    std::shared_ptr<SociableModeStore> again = lab.make();
    run(again->ready());
    EXPECT_TRUE(again->enabled());
    // Loading keeps the token and only a change makes another, so whatever is tied to the token
    // outlasts a restart.
    EXPECT_EQ(again->committedChoiceToken(), chosen);
    run(again->close());
}

TEST(SociableModeStore, AnUnreadableRecordIsAFailureThatARetriedReadClears)
{
    const QString other = QString(64, 'b');
    // Has the right version, owner, token and switch, so it gets as far as the size check on its
    // merits. The case of 65537 spaces is not JSON at all and yet is reported as oversized, which
    // shows that the size is checked before parsing.
    const QString big = QStringLiteral(R"({"version":1,"owner":"%1","token":"%2","enabled":true,"pad":"%3"})")
                            .arg(owner, token, QString(65537, 'x'));
    const struct {
        QString text;
        const char *message;
    } cases[] = {
        {QStringLiteral(R"({"version":1,"owner":"%1","token":"%2","enabled":true})").arg(other, token),
         "Unavailable local sociable choice"},
        {QStringLiteral(R"({"version":2,"owner":"%1","token":"%2","enabled":true})").arg(owner, token),
         "Unavailable local sociable choice"},
        {QStringLiteral(R"({"version":1,"owner":"%1","token":"%2","enabled":1})").arg(owner, token),
         "Unavailable local sociable choice"},
        {QStringLiteral(R"({"version":1,"owner":"%1","token":"short","enabled":true})").arg(owner),
         "Unavailable local sociable choice"},
        {QStringLiteral("[1]"), "Unavailable local sociable choice"},
        {QStringLiteral("not json"), "Unavailable local sociable choice"},
        {QString(65537, ' '), "Oversized local sociable choice"},
        {big, "Oversized local sociable choice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.left(80).toStdString());
        ModeLab lab;
        // The record must be in place before ready, which is what reads it.
        lab.put(c.text);
        expectError<wendl::FormatError>([&] { run(lab.mode->ready()); }, QString::fromLatin1(c.message));
        EXPECT_FALSE(lab.mode->known());
        EXPECT_FALSE(lab.mode->enabled());
        EXPECT_TRUE(lab.mode->hasFailure());
        EXPECT_GT(lab.notified, 0);

        // Mending the record on disk changes nothing by itself. The failure stays until retryRead
        // reads it again.
        lab.put(QStringLiteral(R"({"version":1,"owner":"%1","token":"%2","enabled":true})").arg(owner, token));
        run(lab.mode->retryRead());
        EXPECT_TRUE(lab.mode->enabled());
        EXPECT_FALSE(lab.mode->hasFailure());
    }
}

TEST(SociableModeStore, AnOwnerThatIsNotSixtyFourLowercaseHexDigitsIsRefused)
{
    ModeLab lab;
    // One digit short, upper case, and a letter past f: each breaks a different part of the rule.
    for (const QString &bad : {QString(63, 'a'), QString(64, 'A'), QString(64, 'g'), QString()}) {
        expectError<wendl::ArgumentError>(
            [&] { SociableModeStore(lab.store, bad, {}); }, QStringLiteral("Invalid sociable choice owner"));
    }
}

TEST(SociableModeStore, EnablingWithoutABandIsCancelledAndWritesNothingWhileDisablingAlwaysWorks)
{
    ModeLab lab;
    run(lab.mode->ready());
    lab.eligible = false;
    EXPECT_THROW(run(lab.mode->setEnabled(true, ModeLab::action())), FeatureAdmissionCancelled);
    // The refusal comes before any write, so there is no record, not even one that says off.
    EXPECT_EQ(lab.stored(), std::nullopt);
    EXPECT_FALSE(lab.mode->changePending());

    // The result is the new state of the switch, so false means it is off and not that the request
    // failed. Turning off must work without eligibility, or a user who lost it could not leave the
    // mode.
    EXPECT_FALSE(run(lab.mode->setEnabled(false, ModeLab::action())));
    ASSERT_TRUE(lab.stored());
    EXPECT_TRUE(lab.stored()->endsWith(QStringLiteral(R"("enabled":false})")));
}

TEST(SociableModeStore, ARequestNeedsALoadedServiceItsAccountAndAClaimableAction)
{
    ModeLab lab;
    EXPECT_THROW(run(lab.mode->setEnabled(false, ModeLab::action())), FeatureAdmissionCancelled); // not loaded
    run(lab.mode->ready());

    const SocialProfileActionPtr used = ModeLab::action();
    // Claimed here in advance, so the request finds the action already used.
    ASSERT_TRUE(used->claim());
    EXPECT_THROW(run(lab.mode->setEnabled(true, used)), FeatureAdmissionCancelled);
    EXPECT_THROW(run(lab.mode->setEnabled(true, nullptr)), FeatureAdmissionCancelled);

    lab.account = false;
    // The choice was loaded, but without its account it no longer counts as known.
    EXPECT_FALSE(lab.mode->known());
    EXPECT_THROW(run(lab.mode->ready()), FeatureAdmissionCancelled);
    EXPECT_THROW(run(lab.mode->setEnabled(true, ModeLab::action())), FeatureAdmissionCancelled);
    EXPECT_EQ(lab.stored(), std::nullopt);

    lab.account = true;
    // Retiring is final: the account is back, and ready is refused all the same.
    lab.mode->retire();
    EXPECT_FALSE(lab.mode->known());
    EXPECT_THROW(run(lab.mode->ready()), FeatureAdmissionCancelled);
}

TEST(SociableModeStore, OfTwoQuickChangesOnlyTheSecondIsStoredWithItsOwnToken)
{
    ModeLab lab;
    run(lab.mode->ready());
    // Keeps the first change waiting for the database while the second is made. Without it the
    // first might be stored before the second was asked for.
    wendl::Completer<void> gate = lab.hold();
    const wendl::Future<bool> first = wendl::share(lab.mode->setEnabled(true, ModeLab::action()));
    const std::shared_ptr<const void> afterFirst = lab.mode->changeGeneration();
    const wendl::Future<bool> second = wendl::share(lab.mode->setEnabled(false, ModeLab::action()));
    // The generation moves as soon as a change is requested, while both writes are still queued.
    EXPECT_NE(lab.mode->changeGeneration(), afterFirst);
    gate.complete();
    // The overtaken request fails for its caller instead of reporting a state that was never
    // stored.
    EXPECT_THROW(run(first), FeatureAdmissionCancelled);
    EXPECT_FALSE(run(second));

    ASSERT_TRUE(lab.stored());
    EXPECT_TRUE(lab.stored()->endsWith(QStringLiteral(R"("enabled":false})")));
    EXPECT_FALSE(lab.mode->changePending());
    EXPECT_FALSE(lab.mode->hasFailure());
    EXPECT_EQ(lab.mode->shownChoice(), false);
}

TEST(SociableModeStore, AGateChangeDuringAWriteCancelsItAndLeavesTheStoredChoice)
{
    ModeLab lab;
    run(lab.mode->ready());
    ASSERT_TRUE(run(lab.mode->setEnabled(true, ModeLab::action())));
    const std::optional<QString> before = lab.stored();

    wendl::Completer<void> gate = lab.hold();
    const wendl::Future<bool> writing = wendl::share(lab.mode->setEnabled(true, ModeLab::action()));
    // Replaced after the request was made but before its write could run, so the policy has to be
    // checked again at the time of writing and not just on entry.
    lab.policy = std::make_shared<int>(1); // the contact restriction came on
    gate.complete();
    EXPECT_THROW(run(writing), FeatureAdmissionCancelled);
    EXPECT_EQ(lab.stored(), before);
    EXPECT_TRUE(lab.mode->changePending());
    EXPECT_TRUE(lab.mode->hasFailure());
    // The record on disk still says on, but a failed pending choice makes the service answer off
    // until the matter is settled.
    EXPECT_FALSE(lab.mode->enabled());

    // The failed write keeps its choice pending: only writing again clears it, not reading.
    expectError<wendl::StateError>([&] { run(lab.mode->retryRead()); },
                                   QStringLiteral("A sociable choice is still owned"));
    // Made under the new policy from the start, so nothing changes during its write and it goes
    // through.
    EXPECT_TRUE(run(lab.mode->setEnabled(true, ModeLab::action())));
    EXPECT_TRUE(lab.mode->enabled());
}

TEST(SociableModeStore, RetryingAReadWhileOneRunsIsRefused)
{
    ModeLab lab;
    // Taken before ready, so that the first read is still queued when the retry is attempted.
    wendl::Completer<void> gate = lab.hold();
    const wendl::Future<void> loading = wendl::share(lab.mode->ready());
    ASSERT_TRUE(lab.mode->readInFlight());
    expectError<wendl::StateError>([&] { run(lab.mode->retryRead()); },
                                   QStringLiteral("A sociable choice is still owned"));
    gate.complete();
    // The refused retry leaves the running read alone, and it ends normally.
    run(loading);
    EXPECT_FALSE(lab.mode->readInFlight());
}

TEST(SociableModeStore, ClosingWaitsForTheWriteAndThenStopsNotifying)
{
    ModeLab lab;
    run(lab.mode->ready());
    wendl::Completer<void> gate = lab.hold();
    const wendl::Future<bool> writing = wendl::share(lab.mode->setEnabled(true, ModeLab::action()));
    const wendl::Future<void> closing = lab.mode->close();
    // Closing has to wait for the write in progress, or that write could reach the database after
    // the owner of the store thinks it is finished.
    EXPECT_FALSE(closing.isReady());
    gate.complete();
    EXPECT_THROW(run(writing), FeatureAdmissionCancelled);
    run(closing);
    EXPECT_EQ(lab.stored(), std::nullopt);
    // Counted after the close. retire and settle then give a late signal its chance to arrive.
    const int before = lab.notified;
    lab.mode->retire();
    settle();
    EXPECT_EQ(lab.notified, before);
}

} // namespace
} // namespace wendloper
