// The history store on a real database file of the database service.
#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_history_store.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"

#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::rows;
using wendl::test::run;

const QString kPersona = QStringLiteral("0123456789abcdef");
const QString kNoise = QString(64, QLatin1Char('a'));

// Joins the store to the fixture's service and adds raw SQL on the same database, so a test can
// act through the store and check the rows behind it. The owner check captures this, so a lab must
// not be copied or moved.
struct HistoryLab : test::DatabaseFixture {
    bool owner = true;
    // The check reads owner when the store asks, not when it is built, so a test can turn it false
    // while an operation waits. The service sits in the base and therefore exists before this
    // initialiser uses it.
    BitchatHistoryStore store{QStringLiteral("acc"), [this] { return owner; }, *service, kPersona};
    static bool yes() { return true; }

    QStringList table(const char *sql) { return rows(*raw(), QLatin1String(sql)); }
    QStringList table(const QString &sql) { return rows(*raw(), sql); }
};

// Runs the future and checks both halves of the refusal: the operation name with the step it had
// reached, and the reason. A future that completes is reported as a failure, and an exception of
// another type escapes and fails the test.
template<typename T>
void expectRetired(const wendl::Future<T> &future, const char *operation, const char *refusal)
{
    try {
        run(future);
        ADD_FAILURE() << "no refusal; expected " << operation;
    } catch (const BitchatHistoryRetired &error) {
        EXPECT_EQ(error.operation(), QLatin1String(operation));
        EXPECT_EQ(error.refusal(), QLatin1String(refusal));
    }
}

// The futures are created but not run, so the three operations are still waiting when close is
// called. They stop at their entry step, before a row is written, as the two empty tables confirm.
TEST(BitchatHistoryStore, CloseRefusesTheQueuedOperationsAtEntryAndAnswersOneFuture)
{
    HistoryLab lab;
    run(lab.service->database());
    auto record = lab.store.recordPrivate(QStringLiteral("hi"), QStringLiteral("m1"), kNoise, HistoryLab::yes);
    auto part = lab.store.privatePart(QStringLiteral("m1"), kNoise, false, HistoryLab::yes);
    auto save = lab.store.savePeer(QStringLiteral("Ann"), kNoise, HistoryLab::yes);
    wendl::Future<void> closing = lab.store.close();
    wendl::Future<void> again = lab.store.close();

    expectRetired(record, "recordPrivate.entry", "historyRetired");
    expectRetired(part, "privatePart.entry", "historyRetired");
    expectRetired(save, "savePeer.entry", "historyRetired");
    run(closing);
    EXPECT_TRUE(again.isReady());
    // The call is evaluated outside the try block of expectRetired, so the refusal has to arrive
    // through the future; a throw from maintain itself would fail the test.
    expectRetired(lab.store.maintain(HistoryLab::yes), "maintain.entry", "historyRetired");
    EXPECT_TRUE(lab.table("SELECT * FROM bitchat_private_messages").isEmpty());
    EXPECT_TRUE(lab.table("SELECT * FROM bitchat_peers").isEmpty());
}

// Permission is asked when an operation runs and not just when it is called, so a change made
// while it waits still stops it. The refusal text tells the causes apart: owner, purpose or
// databaseGeneration.
TEST(BitchatHistoryStore, AWaitingOperationIsRefusedByItsOwnerPurposeOrAnErasure)
{
    HistoryLab lab;
    auto owned = lab.store.recordPrivate(QStringLiteral("hi"), QStringLiteral("m1"), kNoise, HistoryLab::yes);
    lab.owner = false;
    expectRetired(owned, "recordPrivate.firstOwner", "owner");
    lab.owner = true;

    expectRetired(lab.store.recordPrivate(QStringLiteral("hi"), QStringLiteral("m1"), kNoise, [] { return false; }),
                  "recordPrivate.purpose", "purpose");

    auto erased = lab.store.recordPrivate(QStringLiteral("hi"), QStringLiteral("m1"), kNoise, HistoryLab::yes);
    // The erasure finishes while the record waits. Writing the record afterwards would put a
    // message back into an emptied history, so it is refused.
    run(lab.service->deleteAllMessages());
    expectRetired(erased, "recordPrivate.entry", "databaseGeneration");

    // A purpose that turns false between the statements leaves nothing behind.
    int asked = 0;
    // The counter lets five questions pass (1 to 5) and refuses the sixth. savePeer must therefore
    // ask at least six times: with fewer it would finish, and expectRetired would report a missing
    // refusal. Changing how often it asks moves the step that is tested here.
    expectRetired(lab.store.savePeer(QStringLiteral("Ann"), kNoise, [&asked] { return ++asked < 6; }),
                  "savePeer.purpose", "purpose");
    EXPECT_TRUE(lab.table("SELECT * FROM bitchat_peers").isEmpty());
    EXPECT_TRUE(lab.table("SELECT * FROM bitchat_private_messages").isEmpty());
}

TEST(BitchatHistoryStore, RecordsAnIncomingTextOnceAndReadsItBack)
{
    HistoryLab lab;
    EXPECT_TRUE(run(lab.store.recordPrivate(QStringLiteral("hi"), QStringLiteral("m1"), kNoise, HistoryLab::yes)));
    // The second call has the same id but another body. It answers false and the first body stays,
    // so a repeated delivery cannot rewrite the stored text.
    EXPECT_FALSE(run(lab.store.recordPrivate(QStringLiteral("again"), QStringLiteral("m1"), kNoise, HistoryLab::yes)));
    auto row = run(lab.store.privatePart(QStringLiteral("m1"), kNoise, false, HistoryLab::yes));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(std::get<QString>(row->value(QStringLiteral("body"))), QStringLiteral("hi"));
    EXPECT_EQ(std::get<std::int64_t>(row->value(QStringLiteral("state"))), 2);
    EXPECT_FALSE(run(lab.store.privatePart(QStringLiteral("m1"), kNoise, true, HistoryLab::yes)).has_value());

    // The same id stored as a photo is a contradiction, not a duplicate.
    lab.raw()->execute(QStringLiteral("UPDATE bitchat_private_messages SET message_type = 2"));
    EXPECT_THROW(run(lab.store.recordPrivate(QStringLiteral("hi"), QStringLiteral("m1"), kNoise, HistoryLab::yes)),
                 BitchatHistoryConflict);
}

// No future is run here, so the exceptions must come straight from the call or the constructor. A
// check moved into the queued part would throw nothing at this point, and these expectations would
// fail.
TEST(BitchatHistoryStore, BadArgumentsAreRefusedByTheCallBeforeAnythingIsQueued)
{
    HistoryLab lab;
    const auto record = [&](QString body, QString noise) {
        return [&lab, body, noise] { lab.store.recordPrivate(body, QStringLiteral("m"), noise, HistoryLab::yes); };
    };
    wendl::test::expectError<wendl::ArgumentError>(record(QStringLiteral("hi"), kNoise.toUpper()),
                                                   QStringLiteral("Expected a canonical foreign hexadecimal value"));
    wendl::test::expectError<wendl::ArgumentError>(record(QString(256, QLatin1Char('x')), kNoise),
                                                   QStringLiteral("Foreign text exceeds its field bound"));
    wendl::test::expectError<wendl::FormatError>(record(QString(QChar(0xd800)), kNoise),
                                                 QStringLiteral("Malformed UTF16"));
    wendl::test::expectError<wendl::ArgumentError>(
        [&] { BitchatHistoryStore(QString(), [] { return true; }, *lab.service, kPersona); },
        QStringLiteral("Invalid argument (account): must not be empty: \"\""));
}

// The rows go in by raw SQL because the store's methods take no time argument, and the test needs
// exact ages around two limits: a day for pending private parts, six hours for public rows.
TEST(BitchatHistoryStore, MaintainFailsStaleAndFuturePendingPartsAndExpiresOldPublicRows)
{
    HistoryLab lab;
    run(lab.service->database());
    const std::int64_t now = lab.service->incomingFileNow().millis();
    const std::int64_t day = 86'400'000;
    const std::int64_t sixHours = 21'600'000;
    {
        auto raw = lab.raw();
        const auto part = [&](const char *id, std::int64_t queuedAt, int state) {
            raw->run(QStringLiteral("INSERT INTO bitchat_private_messages (account, persona, noise, message_id, "
                                    "outgoing, body, recorded_at, queued_at, attempts, state) VALUES "
                                    "('acc', ?, ?, ?, 1, 'x', 0, ?, 0, ?)"),
                     {kPersona, kNoise, QLatin1String(id), queuedAt, std::int64_t(state)});
        };
        // A part queued exactly 86,400,000 ms ago has expired, while one queued a second later has
        // not. A queue time ahead of the clock fails too, as it would otherwise stay pending for
        // longer than a day. States 0 and 1 both count as pending; the delivered part is two days
        // old but stays at 2.
        part("stale", now - day - 1, 0);
        part("edge", now - day, 1);
        part("future", now + 10, 0);
        part("fresh", now - day + 1000, 0);
        part("delivered", now - 2 * day, 2);
        // Each public row gets a media row under the same message id, to show that the two leave
        // together. The media insert names no columns, so its values must follow the table's
        // column order and count.
        const auto publicRow = [&](const char *id, std::int64_t recordedAt) {
            raw->run(QStringLiteral("INSERT INTO bitchat_public_messages (account, persona, message_id, author, "
                                    "nickname, body, recorded_at, message_type) VALUES ('acc', ?, ?, 'a', '', '', ?, 2)"),
                     {kPersona, QLatin1String(id), recordedAt});
            raw->run(QStringLiteral("INSERT INTO bitchat_media VALUES ('acc', ?, 0, 'a', ?, 0, 2, 'f', 1, 'd', 0, 0, "
                                    "0, x'00')"),
                     {kPersona, QLatin1String(id)});
        };
        publicRow("old", now - sixHours);
        publicRow("new", now - sixHours + 1000);
    }
    run(lab.store.maintain(HistoryLab::yes));
    EXPECT_EQ(lab.table("SELECT message_id, state FROM bitchat_private_messages ORDER BY message_id"),
              (QStringList{QStringLiteral("delivered|2"), QStringLiteral("edge|4"), QStringLiteral("fresh|0"),
                           QStringLiteral("future|4"), QStringLiteral("stale|4")}));
    EXPECT_EQ(lab.table("SELECT message_id FROM bitchat_public_messages"), QStringList{QStringLiteral("new")});
    EXPECT_EQ(lab.table("SELECT message_id FROM bitchat_media"), QStringList{QStringLiteral("new")});
}

// Builds ids from the prefix and an index, so prefix a with count 3 gives a0, a1 and a2. The same
// arguments give the same parts, which lets a test offer the store an identical text twice.
std::vector<BitchatStoredPart> parts(const QString &prefix, int count)
{
    std::vector<BitchatStoredPart> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({prefix + QString::number(i), QStringLiteral("part")});
    }
    return out;
}

// The limit of 100 is shared by the personas of the account: 60 parts of one and 40 of another
// fill it for this peer, and the next single part is refused.
TEST(BitchatHistoryStore, OutboxHoldsAHundredPendingPartsPerPeerOverEveryPersona)
{
    HistoryLab lab;
    BitchatHistoryStore other{QStringLiteral("acc"), [] { return true; }, *lab.service, QStringLiteral("fedcba9876543210")};
    EXPECT_EQ(run(lab.store.enqueueParts(kNoise, parts(QStringLiteral("a"), 60), HistoryLab::yes)), 60);
    EXPECT_EQ(run(other.enqueueParts(kNoise, parts(QStringLiteral("b"), 40), HistoryLab::yes)), 40);
    EXPECT_THROW(run(lab.store.enqueueParts(kNoise, parts(QStringLiteral("c"), 1), HistoryLab::yes)), BitchatOutboxFull);
    // The same text again is no new work; another peer has its own outbox.
    EXPECT_EQ(run(lab.store.enqueueParts(kNoise, parts(QStringLiteral("a"), 60), HistoryLab::yes)), 0);
    EXPECT_EQ(run(lab.store.enqueueParts(QString(64, QLatin1Char('b')), parts(QStringLiteral("c"), 1), HistoryLab::yes)), 1);

    // A dispatch and its receipt take a0 out of the pending parts and leave 99, so the single part
    // refused above now fits and brings the count back to 100.
    EXPECT_TRUE(run(lab.store.dispatched(QStringLiteral("a0"), BitchatStoredKind::text, kNoise, HistoryLab::yes)));
    EXPECT_TRUE(run(lab.store.receipt(QStringLiteral("a0"), BitchatStoredKind::text, kNoise, false, HistoryLab::yes)));
    EXPECT_EQ(run(lab.store.enqueueParts(kNoise, parts(QStringLiteral("c"), 1), HistoryLab::yes)), 1);

    // A text partly stored before is a contradiction.
    EXPECT_THROW(run(lab.store.enqueueParts(kNoise, {{QStringLiteral("a1"), QStringLiteral("x")},
                                                     {QStringLiteral("new"), QStringLiteral("x")}},
                                            HistoryLab::yes)),
                 BitchatHistoryConflict);
    // 101 parts would not fit an empty outbox either, so the call itself throws and no future is
    // run. The empty list and the repeated id below are refused just as early.
    EXPECT_THROW(lab.store.enqueueParts(kNoise, parts(QStringLiteral("d"), 101), HistoryLab::yes), BitchatOutboxFull);
    wendl::test::expectError<wendl::ArgumentError>([&] { lab.store.enqueueParts(kNoise, {}, HistoryLab::yes); },
                                                   QStringLiteral("A prepared text needs a part"));
    EXPECT_THROW(lab.store.enqueueParts(kNoise, {{QStringLiteral("x"), QStringLiteral("1")},
                                                 {QStringLiteral("x"), QStringLiteral("2")}},
                                        HistoryLab::yes),
                 BitchatHistoryConflict);
}

// Walks one part through its state values: 0 queued, 1 sent, 2 delivered, 3 read, 4 failed. The
// methods answer whether the call took effect, so one that does not fit the current state returns
// false and throws nothing.
TEST(BitchatHistoryStore, DispatchesReceiptsAndRetriesMoveAPartThroughItsStates)
{
    HistoryLab lab;
    const QString id = QStringLiteral("m");
    run(lab.store.enqueueParts(kNoise, {{id, QStringLiteral("hi")}}, HistoryLab::yes));
    const auto state = [&] {
        return lab.table("SELECT state, attempts FROM bitchat_private_messages WHERE message_id = 'm'").value(0);
    };
    EXPECT_FALSE(run(lab.store.receipt(id, BitchatStoredKind::text, kNoise, false, HistoryLab::yes)))
        << "never dispatched";
    EXPECT_FALSE(run(lab.store.retry(id, kNoise, HistoryLab::yes))) << "queued is not failed";
    for (int dispatch = 1; dispatch <= 7; ++dispatch) {
        EXPECT_TRUE(run(lab.store.dispatched(id, BitchatStoredKind::text, kNoise, HistoryLab::yes)));
    }
    EXPECT_EQ(state(), QStringLiteral("1|7"));
    EXPECT_FALSE(run(lab.store.retry(id, kNoise, HistoryLab::yes))) << "sent is not failed";
    // The eighth dispatch still answers true, but it is the last: the row goes to state 4 with
    // attempts at 8, and the next dispatch is refused.
    EXPECT_TRUE(run(lab.store.dispatched(id, BitchatStoredKind::text, kNoise, HistoryLab::yes)));
    EXPECT_EQ(state(), QStringLiteral("4|8"));
    EXPECT_FALSE(run(lab.store.dispatched(id, BitchatStoredKind::text, kNoise, HistoryLab::yes)));
    EXPECT_FALSE(run(lab.store.dispatched(id, BitchatStoredKind::image, kNoise, HistoryLab::yes))) << "another kind";

    // The part already stands at 4 when this receipt comes. Proof of arrival outranks the local
    // failure, so it moves to 2.
    EXPECT_TRUE(run(lab.store.receipt(id, BitchatStoredKind::text, kNoise, false, HistoryLab::yes)));
    EXPECT_EQ(state(), QStringLiteral("2|8"));
    // The fourth argument tells a read receipt from a delivery receipt. Read may follow delivered,
    // but a delivery receipt after it changes nothing, so the state cannot fall from 3 to 2.
    EXPECT_TRUE(run(lab.store.receipt(id, BitchatStoredKind::text, kNoise, true, HistoryLab::yes)));
    EXPECT_FALSE(run(lab.store.receipt(id, BitchatStoredKind::text, kNoise, false, HistoryLab::yes)));
    EXPECT_EQ(state(), QStringLiteral("3|8")) << "read stays read";

    // Setting queued_at to 0 makes the new time visible: the retry must write a later one, or
    // maintain would fail the part again for its age. Attempts also go back from 8 to 0.
    lab.raw()->execute(QStringLiteral("UPDATE bitchat_private_messages SET state = 4, queued_at = 0"));
    EXPECT_TRUE(run(lab.store.retry(id, kNoise, HistoryLab::yes)));
    EXPECT_EQ(lab.table("SELECT state, attempts, queued_at > 0 FROM bitchat_private_messages"),
              QStringList{QStringLiteral("0|0|1")});
}

TEST(BitchatHistoryStore, ThreadsPageByTheirNewestRowWithoutRepeats)
{
    HistoryLab lab;
    const auto noiseOf = [](int i) { return QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0')); };
    for (int i = 0; i < 300; ++i) {
        run(lab.store.recordPrivate(QStringLiteral("hi"), QStringLiteral("m"), noiseOf(i), HistoryLab::yes));
    }
    run(lab.store.savePeer(QStringLiteral("Ann"), noiseOf(299), HistoryLab::yes));
    // Threads come newest first, 256 to a page, so this page runs from thread 299 down to thread
    // 44.
    const BitchatHistoryPage first = run(lab.store.privateThreads(std::nullopt, HistoryLab::yes));
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(std::get<QString>(first.front().value(QStringLiteral("nickname"))), QStringLiteral("Ann"));
    EXPECT_EQ(std::get<QString>(first.back().value(QStringLiteral("nickname"))), QString());

    // New rows in threads of the first page, and an older thread that talks again, between the pages.
    run(lab.store.recordPrivate(QStringLiteral("again"), QStringLiteral("m2"), noiseOf(299), HistoryLab::yes));
    // Thread 0 now has its first row below the cursor and its newest above it. Judged by the
    // newest row it drops out of the second page, which leaves threads 1 to 43; a page that took a
    // thread for its older row would give 44.
    run(lab.store.recordPrivate(QStringLiteral("again"), QStringLiteral("m2"), noiseOf(0), HistoryLab::yes));
    const std::int64_t cursor = std::get<std::int64_t>(first.back().value(QStringLiteral("sequence")));
    const BitchatHistoryPage second = run(lab.store.privateThreads(cursor, HistoryLab::yes));

    QSet<QString> seen;
    for (const BitchatHistoryPage *page : {&first, &second}) {
        for (const BitchatHistoryRow &row : *page) {
            const QString noise = std::get<QString>(row.value(QStringLiteral("noise")));
            EXPECT_FALSE(seen.contains(noise)) << noise.toStdString();
            seen.insert(noise);
        }
    }
    EXPECT_EQ(second.size(), 43u) << "thread 0 moved ahead of the cursor";
    EXPECT_EQ(seen.size(), 299);

    wendl::test::expectError<wendl::ArgumentError>(
        [&] { lab.store.privateThreads(0, HistoryLab::yes); },
        QStringLiteral("Invalid argument (beforeSequence): must be positive: 0"));
}

TEST(BitchatHistoryStore, AThreadPagesOldestFirstBelowTheCursor)
{
    HistoryLab lab;
    for (int i = 0; i < 300; ++i) {
        run(lab.store.recordPrivate(QStringLiteral("hi"), QString::number(i), kNoise, HistoryLab::yes));
    }
    const auto ids = [](const BitchatHistoryPage &page) {
        QStringList out;
        for (const BitchatHistoryRow &row : page) {
            out.append(std::get<QString>(row.value(QStringLiteral("message_id"))));
        }
        return out;
    };
    const BitchatHistoryPage newest = run(lab.store.privateThreadPage(std::nullopt, kPersona, kNoise, HistoryLab::yes));
    ASSERT_EQ(newest.size(), 256u);
    EXPECT_EQ(ids(newest).front(), QStringLiteral("44"));
    EXPECT_EQ(ids(newest).back(), QStringLiteral("299"));
    // A thread page is oldest first, so the next cursor comes from the front and not from the back
    // as in the thread list. Taking the back would return rows of this same page again.
    const std::int64_t cursor = std::get<std::int64_t>(newest.front().value(QStringLiteral("sequence")));
    const QStringList older = ids(run(lab.store.privateThreadPage(cursor, kPersona, kNoise, HistoryLab::yes)));
    ASSERT_EQ(older.size(), 44);
    EXPECT_EQ(older.front(), QStringLiteral("0"));
    EXPECT_EQ(older.back(), QStringLiteral("43"));
}

// Padding with zeros to 64 digits makes the text order match the number order for values from zero
// up. The room and peer tests rely on this in MIN(message_id) and ORDER BY noise.
QString publicId(int i)
{
    return QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
}

TEST(BitchatHistoryStore, PublicPartsAreStoredAllOrNone)
{
    HistoryLab lab;
    const QString author = QStringLiteral("1111111111111111");
    // Id 2 is stored first, so the publication below clashes at its second part. Id 1 is free, yet
    // it must not stay behind alone.
    run(lab.store.recordPublic(author, QStringLiteral("hi"), publicId(2), QString(), HistoryLab::yes));
    EXPECT_THROW(run(lab.store.recordPublicParts(author, QStringLiteral("Ann"),
                                                 {{publicId(1), QStringLiteral("a")}, {publicId(2), QStringLiteral("b")}},
                                                 HistoryLab::yes)),
                 std::exception);
    EXPECT_EQ(lab.table("SELECT message_id FROM bitchat_public_messages"), QStringList{publicId(2)});

    wendl::test::expectError<wendl::ArgumentError>(
        [&] {
            lab.store.recordPublicParts(author, QString(),
                                        {{publicId(3), QString(65'536, QLatin1Char('x'))},
                                         {publicId(4), QString(65'537, QLatin1Char('x'))}},
                                        HistoryLab::yes);
        },
        QStringLiteral("Prepared public publication exceeds text bound"));
    wendl::test::expectError<wendl::ArgumentError>([&] { lab.store.recordPublicParts(author, QString(), {}, HistoryLab::yes); },
                                                   QStringLiteral("Invalid prepared public publication"));
}

TEST(BitchatHistoryStore, PublicPageLeavesOutHiddenAndExpiredRows)
{
    HistoryLab lab;
    const QString author = QStringLiteral("1111111111111111");
    for (int i = 0; i < 3; ++i) {
        run(lab.store.recordPublic(author, QStringLiteral("hi"), publicId(i), QString(), HistoryLab::yes));
    }
    run(lab.store.hidePublic(publicId(1), true, HistoryLab::yes));
    const auto page = [&] {
        QStringList ids;
        for (const BitchatHistoryRow &row : run(lab.store.publicPage(std::nullopt, HistoryLab::yes))) {
            ids.append(std::get<QString>(row.value(QStringLiteral("message_id"))));
        }
        return ids;
    };
    EXPECT_EQ(page(), (QStringList{publicId(0), publicId(2)}));
    lab.time.advance(std::chrono::hours(6));
    EXPECT_TRUE(page().isEmpty());
    // The test calls no maintain, so the expiry around the page read has to remove the mark of
    // hidePublic as well; otherwise marks would outlive the messages they hide.
    EXPECT_TRUE(lab.table("SELECT * FROM feature_records").isEmpty()) << "the hidden record expired with its row";
}

// The author is given by 16 digits, the start of a 64-digit noise value (16 + 48). One match gives
// the peer; with two the prefix no longer says who wrote, so the answer is empty instead of a
// guess.
TEST(BitchatHistoryStore, PublicAuthorIsTheOnlyPeerWithThatPrefix)
{
    HistoryLab lab;
    const QString prefix = QStringLiteral("abcdefabcdefabcd");
    run(lab.store.savePeer(QStringLiteral("Ann"), prefix + QString(48, QLatin1Char('1')), HistoryLab::yes));
    auto one = run(lab.store.publicAuthor(prefix, HistoryLab::yes));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(std::get<QString>(one->value(QStringLiteral("nickname"))), QStringLiteral("Ann"));
    run(lab.store.savePeer(QStringLiteral("Bob"), prefix + QString(48, QLatin1Char('2')), HistoryLab::yes));
    EXPECT_FALSE(run(lab.store.publicAuthor(prefix, HistoryLab::yes)).has_value());
}

TEST(BitchatHistoryStore, ModerationSurvivesNicknamesAndOtherPersonasPartsAreFailed)
{
    HistoryLab lab;
    const QString ann = QString(64, QLatin1Char('1'));
    const QString bob = QString(64, QLatin1Char('2'));
    run(lab.store.savePeer(QStringLiteral("Ann"), ann, HistoryLab::yes));
    // The first flag is blocked and the second muted, while the query below lists muted before
    // blocked: true, false for ann reads back as Ann2|0|1.
    run(lab.store.setModeration(true, false, ann, HistoryLab::yes));
    run(lab.store.savePeer(QStringLiteral("Ann2"), ann, HistoryLab::yes));
    // No savePeer came before this for bob, so setModeration has to create the row itself, with an
    // empty nickname.
    run(lab.store.setModeration(false, true, bob, HistoryLab::yes));
    run(lab.store.savePeer(QStringLiteral("Cy"), QString(64, QLatin1Char('3')), HistoryLab::yes));
    // A private channel of a peer not announced since the start knows no nickname: Ann2 stays.
    run(lab.store.savePeer(std::nullopt, ann, HistoryLab::yes));
    EXPECT_EQ(lab.table("SELECT nickname, muted, blocked FROM bitchat_peers ORDER BY noise"),
              (QStringList{QStringLiteral("Ann2|0|1"), QStringLiteral("|1|0"), QStringLiteral("Cy|0|0")}));
    EXPECT_EQ(run(lab.store.moderatedPeers(QString(), HistoryLab::yes)).size(), 2u);
    EXPECT_EQ(run(lab.store.moderatedPeers(ann, HistoryLab::yes)).size(), 1u);

    // A store on the same account with another persona. Its two parts are the ones lab.store fails
    // below, and the answer 2 is the number of parts failed.
    BitchatHistoryStore earlier{QStringLiteral("acc"), [] { return true; }, *lab.service, QStringLiteral("fedcba9876543210")};
    run(earlier.enqueueParts(kNoise, parts(QStringLiteral("old"), 2), HistoryLab::yes));
    run(lab.store.enqueueParts(kNoise, parts(QStringLiteral("new"), 1), HistoryLab::yes));
    EXPECT_EQ(run(lab.store.failOtherPersonaOutbox(HistoryLab::yes)), 2);
    const BitchatHistoryPage left = run(lab.store.pending(HistoryLab::yes));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(std::get<QString>(left.front().value(QStringLiteral("message_id"))), QStringLiteral("new0"));
    EXPECT_TRUE(run(earlier.pending(HistoryLab::yes)).empty());
}

TEST(BitchatHistoryStore, CancellingADraftFailsOnlyItsUndispatchedParts)
{
    HistoryLab lab;
    run(lab.store.enqueueParts(kNoise, parts(QStringLiteral("d"), 2), HistoryLab::yes));
    EXPECT_THROW(run(lab.store.cancelUnsentParts(kNoise, {}, HistoryLab::yes)), BitchatOutboxFull);
    // d0 is still queued and goes to 4. The id never is not stored; it is passed over without an
    // error and without a new row, so a draft can be cancelled when just some of its parts got in.
    run(lab.store.cancelUnsentParts(kNoise, {{QStringLiteral("d0"), QStringLiteral("part")},
                                             {QStringLiteral("never"), QStringLiteral("x")}},
                                    HistoryLab::yes));
    run(lab.store.dispatched(QStringLiteral("d1"), BitchatStoredKind::text, kNoise, HistoryLab::yes));
    EXPECT_THROW(run(lab.store.cancelUnsentParts(kNoise, {{QStringLiteral("d1"), QStringLiteral("part")}},
                                                 HistoryLab::yes)),
                 BitchatHistoryConflict);
    EXPECT_EQ(lab.table("SELECT message_id, state FROM bitchat_private_messages ORDER BY message_id"),
              (QStringList{QStringLiteral("d0|4"), QStringLiteral("d1|1")}));

    EXPECT_FALSE(run(lab.store.firstPrivateIncomingSequence(kNoise, HistoryLab::yes)).has_value());
    run(lab.store.recordPrivate(QStringLiteral("hi"), QStringLiteral("in"), kNoise, HistoryLab::yes));
    // d0 and d1 took sequences 1 and 2 and the unknown id took none, so the first incoming row has
    // 3.
    EXPECT_EQ(run(lab.store.firstPrivateIncomingSequence(kNoise, HistoryLab::yes)), std::optional<std::int64_t>(3));
}

TEST(BitchatHistoryStore, TheRoomKeepsTenThousandRowsAndDropsTheOldestWithItsMedia)
{
    HistoryLab lab;
    run(lab.service->database());
    const std::int64_t now = lab.service->incomingFileNow().millis();
    {
        auto raw = lab.raw();
        raw->execute(QStringLiteral("BEGIN"));
        for (int i = 0; i < 9'999; ++i) {
            // Row 0 is the oldest and the only photo (type 2); the media row below belongs to it.
            // The rows carry the present time, so none is old enough to expire and only the row
            // limit can remove one.
            raw->run(QStringLiteral("INSERT INTO bitchat_public_messages (account, persona, message_id, author, "
                                    "nickname, body, recorded_at, message_type) VALUES ('acc', ?, ?, 'a', '', '', ?, ?)"),
                     {kPersona, publicId(i), now, std::int64_t(i == 0 ? 2 : 0)});
        }
        raw->run(QStringLiteral("INSERT INTO bitchat_media VALUES ('acc', ?, 0, 'a', ?, 0, 2, 'f', 1, 'd', 0, 0, 0, x'00')"),
                 {kPersona, publicId(0)});
        raw->execute(QStringLiteral("COMMIT"));
    }
    const QString author = QStringLiteral("1111111111111111");
    run(lab.store.recordPublic(author, QStringLiteral("10000th"), publicId(10'000), QString(), HistoryLab::yes));
    EXPECT_EQ(lab.table("SELECT COUNT(*) FROM bitchat_public_messages"), QStringList{QStringLiteral("10000")});
    EXPECT_EQ(lab.table("SELECT COUNT(*) FROM bitchat_media"), QStringList{QStringLiteral("1")});

    run(lab.store.recordPublic(author, QStringLiteral("10001st"), publicId(10'001), QString(), HistoryLab::yes));
    // The count stays at 10,000 because row 0 left. MIN can stand for the oldest row since
    // publicId sorts like its number, and the smallest id is now that of row 1.
    EXPECT_EQ(lab.table(QStringLiteral("SELECT COUNT(*), MIN(message_id) = '%1' FROM bitchat_public_messages").arg(publicId(1))),
              QStringList{QStringLiteral("10000|1")});
    EXPECT_TRUE(lab.table("SELECT * FROM bitchat_media").isEmpty()) << "the oldest row's photo went with it";
}


TEST(BitchatHistoryStore, PastFourThousandNinetySixPeersTheOldestUnchosenOneGoes)
{
    HistoryLab lab;
    run(lab.service->database());
    {
        auto raw = lab.raw();
        raw->execute(QStringLiteral("BEGIN"));
        // The oldest three are blocked, muted and in a thread; the fourth is the oldest unchosen one.
        for (int i = 0; i < 4'096; ++i) {
            raw->run(QStringLiteral("INSERT INTO bitchat_peers VALUES ('acc', ?, ?, '', ?, ?)"),
                     {kPersona, publicId(i), std::int64_t(i == 1 ? 1 : 0), std::int64_t(i == 0 ? 1 : 0)});
        }
        raw->run(QStringLiteral("INSERT INTO bitchat_peers VALUES ('other', ?, ?, '', 0, 0)"), {kPersona, publicId(9)});
        // The thread with peer 2 is stored under another persona and still protects the peer, so
        // the search for threads must not be narrowed to the store's own persona.
        raw->run(QStringLiteral("INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, "
                                "body, recorded_at, queued_at, attempts, state) VALUES ('acc', ?, ?, 'm', 0, 'x', 0, 0, 0, 2)"),
                 {QStringLiteral("fedcba9876543210"), publicId(2)});
        raw->execute(QStringLiteral("COMMIT"));
    }
    const auto count = [&] { return lab.table("SELECT COUNT(*) FROM bitchat_peers WHERE account = 'acc'"); };
    run(lab.store.savePeer(QStringLiteral("Ann"), publicId(0), HistoryLab::yes));
    EXPECT_EQ(count(), QStringList{QStringLiteral("4096")}) << "the 4,096th row stays";

    // Two new rows push out two old ones. This one drops row 3; setModeration, which also creates
    // a row, then drops row 4. That leaves 0, 1, 2, 5000 and 5001 of the seven ids asked for.
    run(lab.store.savePeer(QStringLiteral("New"), publicId(5'000), HistoryLab::yes));
    run(lab.store.setModeration(false, false, publicId(5'001), HistoryLab::yes));
    EXPECT_EQ(count(), QStringList{QStringLiteral("4096")});
    EXPECT_EQ(lab.table(QStringLiteral("SELECT noise FROM bitchat_peers WHERE account = 'acc' AND noise IN "
                                       "('%1', '%2', '%3', '%4', '%5', '%6', '%7') ORDER BY noise")
                            .arg(publicId(0), publicId(1), publicId(2), publicId(3), publicId(4), publicId(5'000),
                                 publicId(5'001))),
              (QStringList{publicId(0), publicId(1), publicId(2), publicId(5'000), publicId(5'001)}));
    EXPECT_EQ(lab.table("SELECT COUNT(*) FROM bitchat_peers WHERE account = 'other'"), QStringList{QStringLiteral("1")});
}


// SQLite does not wipe freed pages by default, and its write-ahead log keeps page images, so bytes
// can remain in the files after the rows are gone from queries. The test therefore searches the
// raw files as well as the tables.
TEST(BitchatHistoryStore, DeletingAllMessagesLeavesNoPhotoByteInTheFileOrItsLog)
{
    HistoryLab lab;
    run(lab.service->database());
    const QByteArray marker = QByteArrayLiteral("photo-marker-7c41e9");
    // 19 bytes times 2,000 make 38,000, so the photo spans several pages of 4,096 bytes. As the
    // marker repeats throughout, a leftover page would hold whole copies of it and be found.
    const QByteArray photo = marker.repeated(2'000);
    {
        auto raw = lab.raw();
        raw->run(QStringLiteral("INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, "
                                "body, recorded_at, queued_at, attempts, state, message_type) VALUES "
                                "('acc', ?, ?, 'm', 0, '', 0, 0, 0, 2, 2)"),
                 {kPersona, kNoise});
        raw->run(QStringLiteral("INSERT INTO bitchat_media VALUES ('acc', ?, 1, ?, 'm', 0, 2, 'f.jpg', ?, 'd', 0, 0, "
                                "0, ?)"),
                 {kPersona, kNoise, std::int64_t(photo.size()), photo});
    }
    // The block is set before the erasure and checked after it: a choice about a peer has to
    // outlive the messages.
    run(lab.store.setModeration(true, false, kNoise, HistoryLab::yes));
    run(lab.service->deleteAllMessages());

    EXPECT_EQ(lab.table("SELECT blocked FROM bitchat_peers"), QStringList{QStringLiteral("1")});
    EXPECT_TRUE(lab.table("SELECT * FROM bitchat_media").isEmpty());
    for (const QString &name : {lab.path(), lab.path() + QStringLiteral("-wal")}) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        EXPECT_FALSE(file.readAll().contains(marker)) << name.toStdString();
    }
}

} // namespace
} // namespace wendloper
