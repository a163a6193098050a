// The stored Bitchat choice on a real SQLite file: the record and its key order, unreadable rows,
// the save queue with its admission and commit checks, and the enabled guard.
#include "service/bitchat/bitchat_mode_service.h"

#include "service/core/app_services.h"
#include "service/storage/feature_store.h"
#include "repository/database.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "wendloper/service/storage/database_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::errorText;
using wendl::test::run;
using wendl::test::settle;

// Exactly 64 lowercase hex digits, the one form of owner the service accepts.
const QString owner = QString(64, 'a');
// The text for a save or load that was turned away or overtaken, as opposed to one that failed
// with an error of its own.
const QString cancelled = QStringLiteral("FeatureAdmissionCancelled: Feature admission cancelled");

SocialProfileActionPtr gesture()
{
    return std::make_shared<SocialProfileAction>([] { return true; });
}

// "" once the future succeeded, else "<type>: <message>"; settles the loop first.
template<typename T>
QString outcome(const wendl::Future<T> &future)
{
    // Lets the loop run until it is quiet, so a future still open afterwards is truly waiting for
    // something. It is reported as text and does not block the test.
    settle();
    if (!future.isReady()) {
        return QStringLiteral("(pending)");
    }
    return future.hasError() ? errorText(future.error()) : QString();
}

// The member order matters: make() runs while the members are being set up and uses the services
// and the store, so they stand before the mode.
struct ModeLab : test::DatabaseFixture {
    AppServices services;
    FeatureStore store{*service};
    bool account = true;
    bool eligible = true;
    bool eligibilityThrows = false;
    // A token is compared by identity, so assigning a new one tells the service that the policy
    // has changed.
    wendl::BitchatToken policy = wendl::newBitchatToken();
    std::shared_ptr<BitchatModeService> mode = make();
    int notified = 0;
    // Keeps the transaction opened by hold() alive while the service waits behind it.
    std::optional<wendl::Future<void>> held;

    ModeLab()
    {
        QObject::connect(mode.get(), &AppLifecycle::changed, [this] { ++notified; });
        // The file and its tables exist before a test writes rows by hand.
        run(service->database());
    }
    // The mode goes first, since a save it is still running needs the database that is closed
    // next.
    ~ModeLab()
    {
        run(mode->onClose());
        run(service->close());
    }

    // The callbacks read the lab's fields at each call, so a test changes the account, eligibility
    // or policy by assigning to them. A restarted service hands in its own store through `over`.
    std::shared_ptr<BitchatModeService> make(const QString &who = owner, std::optional<FeatureStore> over = std::nullopt)
    {
        return std::make_shared<BitchatModeService>(
            [this] { return account; },
            [this] {
                // Lets a test check that a failing eligibility check counts as a refusal and does
                // not escape to the caller.
                if (eligibilityThrows) {
                    throw std::runtime_error("eligibility");
                }
                return eligible;
            },
            who, [this] { return policy; }, services, over ? *over : store);
    }
    static QString nameSpace() { return QStringLiteral("bitchat_mode_v1:") + owner; }
    void sql(const QString &statement) { raw()->execute(statement); }
    // Writes the text as it is, past the checks of the service, which is how unreadable rows come
    // about. A second call replaces the row, since namespace and id are the same.
    void putRow(const QString &text)
    {
        auto connection = raw();
        SqliteStatement insert = connection->prepare(
            QStringLiteral("INSERT OR REPLACE INTO feature_records(namespace, id, data, updated) VALUES (?, 'local', ?, 1)"));
        insert.bind(1, nameSpace()).bind(2, text);
        insert.step();
    }
    QStringList rows()
    {
        auto connection = raw();
        return test::rows(*connection, QStringLiteral("SELECT namespace || ' ' || id || ' ' || data FROM feature_records"));
    }
    // Gives nothing when no row exists, which differs from a row with empty text.
    std::optional<QString> row()
    {
        const QStringList all = rows();
        if (all.isEmpty()) {
            return std::nullopt;
        }
        // Everything from the third field to the end, so spaces inside the JSON, as in the
        // nickname " Ann", are kept.
        return all.first().section(QLatin1Char(' '), 2);
    }
    // Holds the connection in a transaction of its own until the completer completes, so that the
    // service's reads and writes wait behind it.
    wendl::Completer<void> hold()
    {
        wendl::Completer<void> gate;
        const std::shared_ptr<Database> database = run(service->database());
        // The transaction stays open while it awaits the gate. Every test completes the gate
        // before its lab is destroyed, as closing waits for the work behind it.
        held = wendl::share(database->transaction([future = gate.future()](DatabaseTransaction &) -> QCoro::Task<> {
            co_await future;
        }));
        return gate;
    }
    // The exact text expected in the file, so the tests pin the key order as well as the values.
    // The nickname part brings its own leading comma and is left out when there is none.
    static QString record(bool enabled, bool seen, const QString &nicknamePart = QString())
    {
        return QStringLiteral(R"({"version":1,"owner":"%1","enabled":%2,"informationSeen":%3%4})")
            .arg(owner, enabled ? QStringLiteral("true") : QStringLiteral("false"),
                 seen ? QStringLiteral("true") : QStringLiteral("false"), nicknamePart);
    }
};

TEST(BitchatModeService, ANewAccountIsKnownAfterOneSharedReadInALaterTurnWithBitchatOnAndTheNoticePending)
{
    ModeLab lab;
    // Both calls come before the loop runs, so the second must join the load of the first.
    const wendl::Future<void> first = lab.mode->ready();
    const wendl::Future<void> second = lab.mode->ready();
    EXPECT_TRUE(lab.mode->loadInFlight());
    EXPECT_FALSE(first.isReady());
    EXPECT_EQ(outcome(first), QString());
    EXPECT_EQ(outcome(second), QString());
    // One load, one change.
    EXPECT_EQ(lab.notified, 1);
    EXPECT_TRUE(lab.mode->known());
    EXPECT_TRUE(lab.mode->enabled());
    EXPECT_TRUE(lab.mode->informationPending());
    EXPECT_EQ(lab.mode->nickname(), std::nullopt);
    // Reading a missing row does not write the defaults; a row appears only with the first save.
    EXPECT_EQ(lab.row(), std::nullopt);

    // Losing eligibility hides the choice without saving anything: enabled and the notice both
    // answer false while the choice stays known.
    lab.eligible = false;
    EXPECT_FALSE(lab.mode->enabled());
    EXPECT_FALSE(lab.mode->informationPending());
}

TEST(BitchatModeService, WithoutTheAccountReadyIsCancelledAndReadsNothing)
{
    ModeLab lab;
    // Had this broken row been read, the outcome would be a FormatError. The cancelled outcome and
    // the empty failure show that it was not.
    lab.putRow(QStringLiteral("{"));
    lab.account = false;
    EXPECT_EQ(outcome(lab.mode->ready()), cancelled);
    EXPECT_FALSE(lab.mode->loaded());
    EXPECT_EQ(lab.mode->lastFailure(), nullptr);
    EXPECT_TRUE(lab.mode->retired());
    // The service retired when it found the account gone, so the account coming back does not
    // help.
    lab.account = true;
    EXPECT_FALSE(lab.mode->known());
}

TEST(BitchatModeService, AnOwnerThatIsNotSixtyFourLowercaseHexDigitsIsRefused)
{
    ModeLab lab;
    // One digit short, one too many, uppercase, and a last character outside the hex digits.
    for (const QString &bad : {QString(63, 'a'), QString(65, 'a'), QString(64, 'A'), QString(63, 'a') + u'g'}) {
        wendl::test::expectError<wendl::ArgumentError>([&] { lab.make(bad); }, QStringLiteral("Invalid Bitchat choice owner"));
    }
}

// A row that cannot be read is never taken for the default and never overwritten, so it can still
// be repaired.
TEST(BitchatModeService, AnUnreadableRowLeavesTheChoiceUnknownAndUntouchedUntilARepairIsReadAgain)
{
    const QString unavailable = QStringLiteral("FormatError: Unavailable local Bitchat choice");
    const struct {
        QString text;
        QString failure;
    } cases[] = {
        {QStringLiteral(R"({"version":2,"owner":"%1","enabled":true,"informationSeen":true})").arg(owner), unavailable},
        {QStringLiteral(R"({"version":1,"owner":"%1","enabled":true,"informationSeen":true})").arg(QString(64, 'b')),
         unavailable},
        {QStringLiteral(R"({"version":1,"owner":"%1","enabled":"yes","informationSeen":true})").arg(owner), unavailable},
        {QStringLiteral(R"({"version":1,"owner":"%1","enabled":true})").arg(owner), unavailable},
        {ModeLab::record(true, true, QStringLiteral(R"(,"nickname":"%1")").arg(QString(26, 'n'))), unavailable},
        {ModeLab::record(true, true, QStringLiteral(R"(,"nickname":" Ann")")), unavailable},
        {ModeLab::record(true, true, QStringLiteral(R"(,"nickname":7)")), unavailable},
        {QStringLiteral("[1]"), unavailable},
        {ModeLab::record(true, true, QStringLiteral(R"(,"pad":"%1")").arg(QString(65537, 'x'))),
         QStringLiteral("FormatError: Oversized local Bitchat choice")},
        {QStringLiteral("{"), QStringLiteral("FormatError: Invalid JSON")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.left(90).toStdString());
        ModeLab lab;
        lab.putRow(c.text);
        EXPECT_EQ(outcome(lab.mode->ready()), c.failure);
        EXPECT_FALSE(lab.mode->known());
        EXPECT_FALSE(lab.mode->enabled());
        EXPECT_EQ(errorText(lab.mode->lastFailure()), c.failure);
        // Saving over an unknown choice would destroy the row, so it is refused and the text below
        // is unchanged.
        EXPECT_EQ(outcome(lab.mode->setEnabled(false, gesture())), cancelled);
        EXPECT_EQ(lab.row(), c.text);

        lab.putRow(ModeLab::record(false, true, QStringLiteral(R"(,"nickname":"Ann")")));
        // The repaired row counts only once it is read again, and a good read also clears the last
        // failure.
        EXPECT_EQ(outcome(lab.mode->retryRead()), QString());
        EXPECT_TRUE(lab.mode->known());
        EXPECT_FALSE(lab.mode->enabled());
        EXPECT_EQ(lab.mode->nickname(), QStringLiteral("Ann"));
        EXPECT_EQ(lab.mode->lastFailure(), nullptr);
    }
}

// An explicit null is the same as a missing nickname, whereas the number 7 above makes the whole
// row unreadable.
TEST(BitchatModeService, ANullNicknameReadsAsNone)
{
    ModeLab lab;
    lab.putRow(ModeLab::record(true, false, QStringLiteral(R"(,"nickname":null)")));
    EXPECT_EQ(outcome(lab.mode->ready()), QString());
    EXPECT_TRUE(lab.mode->enabled());
    EXPECT_EQ(lab.mode->nickname(), std::nullopt);
}

TEST(BitchatModeService, RetryReadIsRefusedWhileALoadRunsOrAChoiceIsPending)
{
    ModeLab lab;
    const QString owned = QStringLiteral("StateError: A Bitchat choice is still owned");
    const wendl::Future<void> loading = lab.mode->ready();
    // The error is looked at without settling, so the refusal is already in the future that the
    // call returns.
    EXPECT_EQ(errorText(lab.mode->retryRead().error()), owned);
    EXPECT_EQ(outcome(loading), QString());

    wendl::Completer<void> gate = lab.hold();
    const wendl::Future<bool> saving = lab.mode->setEnabled(false, gesture());
    // The save is stuck behind the held connection, so its choice is still pending. Reading now
    // could put the old row in its place.
    EXPECT_EQ(errorText(lab.mode->retryRead().error()), owned);
    gate.complete();
    EXPECT_EQ(outcome(saving), QString());
    EXPECT_EQ(outcome(lab.mode->retryRead()), QString());
    EXPECT_FALSE(lab.mode->enabled());
}

// Turning off takes effect before it is stored, so rights end at once even when the write has to
// wait.
TEST(BitchatModeService, TurningOffRevokesAtOnceAndTheRecordIsWrittenInKeyOrderAndReadAfterARestart)
{
    ModeLab lab;
    EXPECT_EQ(outcome(lab.mode->ready()), QString());
    wendl::Completer<void> gate = lab.hold();
    const wendl::Future<bool> off = lab.mode->setEnabled(false, gesture());
    EXPECT_FALSE(lab.mode->enabled());
    EXPECT_TRUE(lab.mode->pendingChoice());
    EXPECT_EQ(outcome(off), QStringLiteral("(pending)"));
    EXPECT_EQ(lab.row(), std::nullopt);
    gate.complete();
    EXPECT_EQ(outcome(off), QString());
    // False is the answer of a successful save that turned Bitchat off. Success itself is told by
    // the missing error.
    EXPECT_FALSE(off.result());
    // Turning off also marks the information as seen, though nobody acknowledged it.
    EXPECT_EQ(lab.row(), ModeLab::record(false, true));
    EXPECT_EQ(lab.rows().first().section(QLatin1Char(' '), 0, 1), ModeLab::nameSpace() + QStringLiteral(" local"));

    // Renaming needs eligibility even with Bitchat off, and keeps the rest.
    lab.eligible = false;
    EXPECT_EQ(outcome(lab.mode->setNickname(QStringLiteral("Ann"), gesture())), cancelled);
    lab.eligible = true;
    EXPECT_EQ(outcome(lab.mode->setNickname(QStringLiteral("Ann"), gesture())), QString());
    EXPECT_EQ(lab.row(), ModeLab::record(false, true, QStringLiteral(R"(,"nickname":"Ann")")));

    // The mode closes before its database. The new mode then gets a store on the new service,
    // because the lab's own store still refers to the old one.
    run(lab.mode->onClose());
    run(lab.service->close());
    lab.service = lab.makeService();
    lab.mode = lab.make(owner, FeatureStore(*lab.service));
    EXPECT_EQ(outcome(lab.mode->ready()), QString());
    EXPECT_TRUE(lab.mode->known());
    EXPECT_FALSE(lab.mode->enabled());
    EXPECT_EQ(lab.mode->nickname(), QStringLiteral("Ann"));
    EXPECT_TRUE(lab.mode->storedChoice()->informationSeen);
}

// The opposite of turning off: nothing is granted until the row has been committed.
TEST(BitchatModeService, TurningOnAnswersTrueOnlyAfterItsCommit)
{
    ModeLab lab;
    lab.putRow(ModeLab::record(false, true));
    EXPECT_EQ(outcome(lab.mode->ready()), QString());
    EXPECT_FALSE(lab.mode->enabled());
    wendl::Completer<void> gate = lab.hold();
    const wendl::Future<bool> on = lab.mode->setEnabled(true, gesture());
    settle();
    EXPECT_FALSE(on.isReady());
    EXPECT_FALSE(lab.mode->enabled());
    gate.complete();
    EXPECT_EQ(outcome(on), QString());
    EXPECT_TRUE(on.result());
    EXPECT_TRUE(lab.mode->enabled());
    EXPECT_EQ(lab.row(), ModeLab::record(true, true));

    // Not eligible: refused before anything is pending.
    lab.eligible = false;
    EXPECT_EQ(outcome(lab.mode->setEnabled(true, gesture())), cancelled);
    EXPECT_FALSE(lab.mode->pendingChoice());
}

// A newer save replaces the one still waiting, and each gesture is spent by its first save.
TEST(BitchatModeService, OfTwoQuickSavesOnlyTheSecondIsStoredAndAGestureServesOneSave)
{
    ModeLab lab;
    EXPECT_EQ(outcome(lab.mode->ready()), QString());
    wendl::Completer<void> gate = lab.hold();
    const wendl::Future<bool> first = lab.mode->setEnabled(false, gesture());
    const wendl::Future<bool> second = lab.mode->setNickname(QStringLiteral("Bob"), gesture());
    gate.complete();
    EXPECT_EQ(outcome(first), cancelled);
    EXPECT_EQ(outcome(second), QString());
    // Being overtaken by a newer save is not a failure, so none is recorded.
    EXPECT_EQ(lab.mode->lastFailure(), nullptr);
    // The row shows Bitchat on and the notice unseen. The second save builds on the last committed
    // choice, so nothing of the overtaken one slips in.
    EXPECT_EQ(lab.row(), ModeLab::record(true, false, QStringLiteral(R"(,"nickname":"Bob")")));

    const SocialProfileActionPtr once = gesture();
    EXPECT_EQ(outcome(lab.mode->setEnabled(false, once)), QString());
    // The gesture was spent by the save above, so it cannot also turn Bitchat on again.
    EXPECT_EQ(outcome(lab.mode->setEnabled(true, once)), cancelled);
    EXPECT_FALSE(lab.mode->pendingChoice());

    // A gesture that is no longer current by commit time stops a save that turns Bitchat on.
    bool wanted = true;
    auto fading = std::make_shared<SocialProfileAction>([&wanted] { return wanted; });
    wendl::Completer<void> again = lab.hold();
    const wendl::Future<bool> on = lab.mode->setEnabled(true, fading);
    // Changed after the save was admitted and before the gate opens, so only a second check at
    // commit time can notice it.
    wanted = false;
    again.complete();
    EXPECT_EQ(outcome(on), cancelled);
    // The row is still the one written by the save that turned Bitchat off above.
    EXPECT_EQ(lab.row(), ModeLab::record(false, true, QStringLiteral(R"(,"nickname":"Bob")")));
}

TEST(BitchatModeService, AcknowledgingWaitsForTheRunningSaveAndARefusedWriteKeepsTheOldRow)
{
    ModeLab lab;
    lab.putRow(ModeLab::record(true, false));
    EXPECT_EQ(outcome(lab.mode->ready()), QString());
    // Both triggers are needed, so that the write is refused whether it arrives as an insert or as
    // an update.
    lab.sql(QStringLiteral("CREATE TRIGGER refuse_update BEFORE UPDATE ON feature_records "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END; "
                           "CREATE TRIGGER refuse_insert BEFORE INSERT ON feature_records "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    wendl::Completer<void> gate = lab.hold();
    const wendl::Future<bool> first = lab.mode->acknowledgeInformation(gesture());
    // Acknowledging takes no rights away, so Bitchat stays on while the save waits.
    EXPECT_TRUE(lab.mode->enabled());
    // One acknowledgement is already running, so another is turned away and does not replace it.
    EXPECT_EQ(outcome(lab.mode->acknowledgeInformation(gesture())), cancelled);
    gate.complete();
    const QString refused = outcome(first);
    EXPECT_TRUE(refused.contains(QStringLiteral("refused"))) << refused.toStdString();
    // After a failed write the choice stays pending and the failure is kept, while the row and the
    // notice remain as they were.
    EXPECT_TRUE(lab.mode->pendingChoice());
    EXPECT_EQ(errorText(lab.mode->lastFailure()), refused);
    EXPECT_EQ(lab.row(), ModeLab::record(true, false));
    EXPECT_TRUE(lab.mode->informationPending());

    lab.sql(QStringLiteral("DROP TRIGGER refuse_update; DROP TRIGGER refuse_insert;"));
    // The choice left over from the failed write does not block a new attempt, which needs a new
    // gesture.
    const wendl::Future<bool> retried = lab.mode->acknowledgeInformation(gesture());
    EXPECT_EQ(outcome(retried), QString());
    EXPECT_TRUE(retried.result());
    EXPECT_FALSE(lab.mode->informationPending());
    EXPECT_EQ(lab.row(), ModeLab::record(true, true));
}

TEST(BitchatModeService, ANicknameMustBeCleanNonEmptyAndAtMostTwentyFiveBytes)
{
    ModeLab lab;
    EXPECT_EQ(outcome(lab.mode->ready()), QString());
    // 23 letters and an e with an acute accent, which takes two bytes in UTF-8: 24 characters but
    // 25 bytes, exactly the limit.
    const QString twentyFive = QString(23, 'a') + QChar(0x00E9);
    ASSERT_EQ(twentyFive.toUtf8().size(), 25);
    // The fifth case has 25 characters but 26 bytes, so the limit is shown to count bytes. Names
    // with outer spaces or a control character are refused and not tidied up.
    const struct {
        QString name;
        bool valid;
    } cases[] = {
        {QString(), false},
        {QStringLiteral(" Ann"), false},
        {QStringLiteral("Ann "), false},
        {QStringLiteral("A\u0007nn"), false},
        {QString(24, 'a') + QChar(0x00E9), false},
        {QString(26, 'a'), false},
        {twentyFive, true},
        {QStringLiteral("Ann"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(outcome(lab.mode->setNickname(c.name, gesture())),
                  c.valid ? QString() : QStringLiteral("FormatError: Invalid Bitchat nickname"));
    }
    // The last valid name in the table; the refused names left no trace.
    EXPECT_EQ(lab.mode->nickname(), QStringLiteral("Ann"));
}

TEST(BitchatModeService, AnEnabledGuardLatchesFalseAfterAnyRevokingSaveAPolicyChangeOrAFailingCheck)
{
    ModeLab lab;
    // Before the load the choice is unknown: the never guard.
    EXPECT_TRUE(wendl::isBitchatNeverGuard(lab.mode->captureEnabled()));
    EXPECT_EQ(outcome(lab.mode->ready()), QString());

    // Taken with the choice known and Bitchat on, so it holds until something revokes it.
    const wendl::BitchatGuard beforeSave = lab.mode->captureEnabled();
    EXPECT_TRUE(beforeSave());
    // Turning Bitchat on again keeps it on, yet it revokes.
    EXPECT_EQ(outcome(lab.mode->setEnabled(true, gesture())), QString());
    EXPECT_TRUE(lab.mode->enabled());
    EXPECT_FALSE(beforeSave());

    // The counterpart to the save above: an acknowledgement leaves existing guards alone.
    const wendl::BitchatGuard acknowledged = lab.mode->captureEnabled();
    EXPECT_EQ(outcome(lab.mode->acknowledgeInformation(gesture())), QString());
    EXPECT_TRUE(acknowledged());

    // No save takes place here. A new policy token alone ends the guard.
    lab.policy = wendl::newBitchatToken();
    EXPECT_FALSE(acknowledged());

    const wendl::BitchatGuard throwing = lab.mode->captureEnabled();
    EXPECT_TRUE(throwing());
    lab.eligibilityThrows = true;
    // The exception from the eligibility check is caught inside the guard and counts as false.
    EXPECT_FALSE(throwing());
    EXPECT_FALSE(lab.mode->enabled());
    lab.eligibilityThrows = false;
    EXPECT_TRUE(lab.mode->enabled());
    // Bitchat counts as enabled again, but the guard has answered false once and stays that way.
    EXPECT_FALSE(throwing());

    // Retiring makes the choice unknown again, so new captures get the never guard as they did
    // before the load.
    lab.mode->retire();
    EXPECT_FALSE(lab.mode->known());
    EXPECT_TRUE(wendl::isBitchatNeverGuard(lab.mode->captureEnabled()));
}

TEST(BitchatModeService, CloseWaitsForTheRunningSaveAndSharesOneResult)
{
    ModeLab lab;
    EXPECT_EQ(outcome(lab.mode->ready()), QString());
    wendl::Completer<void> gate = lab.hold();
    const wendl::Future<bool> off = lab.mode->setEnabled(false, gesture());
    // Closing starts while the save is stuck behind the held connection, so it must wait for the
    // write and not drop it.
    const wendl::Future<void> closing = wendl::share(lab.mode->onClose());
    const wendl::Future<void> again = wendl::share(lab.mode->onClose());
    // Retired within the call, while closed follows only after the save has finished.
    EXPECT_TRUE(lab.mode->retired());
    settle();
    EXPECT_FALSE(closing.isReady());
    gate.complete();
    // Turning off needs only an open service and the choice still pending.
    EXPECT_EQ(outcome(off), QString());
    EXPECT_EQ(outcome(closing), QString());
    EXPECT_EQ(outcome(again), QString());
    EXPECT_TRUE(lab.mode->closed());
    // The row proves that the choice to turn off reached the file although closing had already
    // begun.
    EXPECT_EQ(lab.row(), ModeLab::record(false, true));
    // A closed service does not load again, even with the account still there.
    EXPECT_EQ(outcome(lab.mode->ready()), cancelled);
}

} // namespace
} // namespace wendloper
