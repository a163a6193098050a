/*
 * Exercises how message rows are inserted, updated, read back, paged and trimmed, using a test
 * database on a manually moved clock. Tests write through the row store or the database service,
 * then check the outcome either through the service's own reads or with plain SQL on a raw
 * connection, so a mapping error in one path cannot hide in the other. Insertions and status
 * changes can be refused by an admission test and count as message mutations, which ties several
 * tests to the service's counters. Bulk cases write their rows in SQL directly and must open the
 * service's database beforehand so that the table exists.
 */
#include "model/message.h"
#include "service/storage/database_service.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;

namespace {

const QString kMe = QStringLiteral("me");
const QString kPeer = QStringLiteral("peer");

// GoogleTest builds a new fixture object for each test, so rows, clock values and mutation
// counters do not carry over from one test to the next.
struct MessageRowsTest : ::testing::Test {
    DatabaseFixture db;
    // Bound to the service inside db, so db has to stay declared above it: members are initialised
    // in declaration order.
    DatabaseService &service = *db.service;
    // Number of messages made so far; message() turns it into a time, which makes creation order
    // and time order the same.
    int clock = 0;

    // Builds a message between this device and peer without storing it; own decides which of the
    // two is the sender. The counter is raised before use, so the first message is dated
    // 1'700'000'001'000 ms and the second 1'700'000'002'000 ms. Tests on ordering and retention
    // depend on that one-second spacing.
    Message message(const QString &uniqueId, bool own = true, const QString &peer = kPeer)
    {
        Message m(wendl::Timestamp::fromMillis(1'700'000'000'000 + 1000 * ++clock), own ? kMe : peer,
                  own ? QStringLiteral("Me") : QStringLiteral("Peer"), own, own ? peer : kMe,
                  own ? QStringLiteral("Peer") : QStringLiteral("Me"));
        m.uniqueId = uniqueId;
        m.message = QStringLiteral("text ") + uniqueId;
        return m;
    }
    // Stores without an admission test and without a message hash, and returns the row id. A
    // failed insertion throws out of run(), which is what the expectError checks rely on.
    std::int64_t insert(const Message &m) { return run(service.messageRows().insertMessage(m, nullptr, std::nullopt)); }
    // Reads one value as text. The name goes into the SQL as it stands, so an expression such as
    // hex(message) works too. A NULL comes back as the text NULL, while a missing row gives an
    // empty string, so the two can be told apart. The uniqueId is placed between single quotes and
    // must not contain one.
    QString column(const QString &uniqueId, const QString &name)
    {
        auto raw = db.raw();
        return scalar(*raw, QStringLiteral("SELECT COALESCE(%1, 'NULL') FROM messages WHERE uniqueId = '%2'")
                                .arg(name, uniqueId));
    }
    std::int64_t count()
    {
        auto raw = db.raw();
        return scalar(*raw, QStringLiteral("SELECT COUNT(*) FROM messages")).toLongLong();
    }
    // Moves the database clock by one millisecond, so that rows stored before and after it get
    // different createdAt values.
    void advance() { db.time.advance(std::chrono::milliseconds(1)); }
};

} // namespace

// Storing the identical message again answers with the id of the row already there, so a caller
// may repeat an insertion. The same uniqueId on a message with other content is an error and
// leaves the stored row alone.
TEST_F(MessageRowsTest, SameMessageTwiceGivesOneRowAndCollisionsFail)
{
    Message first = message(QStringLiteral("u1"));
    std::int64_t id = insert(first);
    EXPECT_EQ(insert(first), id);
    EXPECT_EQ(count(), 1);

    // Shares the uniqueId u1 but has another recipient and, through the counter, a later time.
    Message other = message(QStringLiteral("u1"), true, QStringLiteral("someone-else"));
    expectError<DatabaseException>([&] { insert(other); },
                                   QStringLiteral("Failed to insert message (DatabaseException)"));
    EXPECT_EQ(count(), 1);
}

// A received message is looked up and stored in one transaction: a row under its uniqueId, from
// the same sender or another, comes back untouched, and neither the row nor `alongside` runs.
TEST_F(MessageRowsTest, AnIncomingInsertionAnswersTheStoredRowForAnyDuplicate)
{
    Message received = message(QStringLiteral("in"), false);
    int alongside = 0;
    // Counts how often the store runs the extra work that belongs to a new row; it has to stay at
    // one through the duplicates below.
    const MessageRowStore::Alongside counted = [&](DatabaseTransaction &, std::int64_t) { ++alongside; };
    MessageRowStore::Insertion first =
        run(service.messageRows().insertIncoming(received, nullptr, std::nullopt, counted));
    EXPECT_FALSE(first.existing);
    EXPECT_EQ(alongside, 1);
    EXPECT_EQ(count(), 1);

    struct Case {
        const char *name;
        Message duplicate;
    };
    Message again = received;
    // The text differs from the stored one, so an overwrite by the duplicate would show up in the
    // row.
    again.message = QStringLiteral("changed");
    for (const Case &c : {Case{"same sender", again},
                          Case{"another sender", message(QStringLiteral("in"), false, QStringLiteral("someone-else"))}}) {
        SCOPED_TRACE(c.name);
        MessageRowStore::Insertion found =
            run(service.messageRows().insertIncoming(c.duplicate, nullptr, std::nullopt, counted));
        ASSERT_TRUE(found.existing);
        // The duplicate is answered with the row of the first insertion, including its id and its
        // sender, even when the duplicate came from someone else.
        EXPECT_EQ(found.existing->id, std::optional<std::int64_t>(first.id));
        EXPECT_EQ(found.existing->fromDeviceId, kPeer);
        EXPECT_EQ(found.existing->message, received.message);
        EXPECT_EQ(alongside, 1);
        EXPECT_EQ(count(), 1);
        EXPECT_EQ(column(QStringLiteral("in"), QStringLiteral("message")), QStringLiteral("text in"));
    }
}

// Sets fields away from their usual values before storing, so that a column that is not written or
// not mapped back shows as a difference.
TEST_F(MessageRowsTest, RoundTripKeepsEveryMappedField)
{
    Message m = message(QStringLiteral("rt"), false);
    m.messageType = MessageType::file;
    m.ptt = true;
    m.fileName = QStringLiteral("talkie.m4a");
    m.fileSize = 1234;
    m.fileHash = QStringLiteral("ab");
    m.express = 7;
    m.location = wendl::SharedLocation(15000000, 25000000);
    m.status = MessageStatus::waitingForFile;
    // The hash is not taken from the message here; it is a separate argument and comes back as
    // messageHash.
    run(service.messageRows().insertMessage(m, nullptr, QStringLiteral("hash")));
    std::optional<Message> back = run(service.getMessageByUniqueId(QStringLiteral("rt")));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->sent);
    EXPECT_EQ(back->dateTime, m.dateTime);
    EXPECT_EQ(back->fromDeviceId, kPeer);
    EXPECT_EQ(back->messageType, MessageType::file);
    EXPECT_TRUE(back->ptt);
    EXPECT_EQ(back->fileName, m.fileName);
    EXPECT_EQ(back->fileSize, 1234);
    EXPECT_EQ(back->express, 7);
    ASSERT_TRUE(back->location);
    EXPECT_EQ(back->location->toJson(), m.location->toJson());
    EXPECT_EQ(back->status, MessageStatus::waitingForFile);
    EXPECT_EQ(back->messageHash, QStringLiteral("hash"));
    // The fixture's clock has not moved since the insertion, so the storing time can be compared
    // exactly.
    EXPECT_EQ(back->storedAt, db.time.now());
    EXPECT_EQ(column(QStringLiteral("rt"), QStringLiteral("dateTime")), m.dateTime.toIsoUtc());

    // Unknown names map to the defaults; a malformed time fails the read.
    auto raw = db.raw();
    // No WHERE is needed because the table holds a single row. The unknown status must read as
    // pending and the NULL type as text.
    raw->execute(QStringLiteral("UPDATE messages SET status = 'weird', messageType = NULL"));
    back = run(service.getMessageByUniqueId(QStringLiteral("rt")));
    EXPECT_EQ(back->status, MessageStatus::pending);
    EXPECT_EQ(back->messageType, MessageType::text);
    // Unlike an unknown status, a time that cannot be parsed has no default: the read throws, and
    // the error names both the lookup and the cause.
    raw->execute(QStringLiteral("UPDATE messages SET dateTime = 'yesterday'"));
    expectError<DatabaseException>(
        [&] { run(service.getMessageByUniqueId(QStringLiteral("rt"))); },
        QStringLiteral("Failed to get message by unique ID: FormatError: Invalid message time"));
}

TEST_F(MessageRowsTest, AdmissionTestCancelsWithoutTrace)
{
    int calls = 0;
    // Admits the first question and refuses the second. The insertion therefore gets past its
    // first check and is cancelled at a later one.
    auto secondFails = [&] { return ++calls < 2; };
    EXPECT_THROW(run(service.messageRows().insertMessage(message(QStringLiteral("a")), secondFails, std::nullopt)),
                 MessageAdmissionCancelled);
    // Exactly two questions were asked, which shows that the refusal came from the second one and
    // that nothing asked again after it.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(count(), 0);
    // The counter of running mutations has to return to zero on the exception path too, or later
    // reads would go on seeing a change in progress.
    EXPECT_EQ(service.activeMessageMutations(), 0);
}

// Insertions and the retry count's status change count as message changes; the row that change
// reads back is current at the revision only when no other change ran alongside it.
TEST_F(MessageRowsTest, RowWritesAreMessageChangesAndAReadBackIsCurrentOnlyAlone)
{
    const std::int64_t before = service.messageMutationSequence();
    insert(message(QStringLiteral("r")));
    run(service.messageRows().insertIncoming(message(QStringLiteral("in"), false), nullptr, std::nullopt, {}));
    // The two insertions, one plain and one incoming, move the sequence by four together. The
    // incoming one also shows that an empty alongside callback is accepted.
    EXPECT_EQ(service.messageMutationSequence(), before + 4);

    // Nothing else is changing messages here, so the row read back can carry the revision at which
    // it is current.
    const WrittenMessageRow alone =
        run(service.messageRows().updateRetryCountAndStatus(QStringLiteral("r"), 1, MessageStatus::sending));
    ASSERT_TRUE(alone.row);
    EXPECT_EQ(alone.row->retryCount, 1);
    ASSERT_TRUE(alone.currentAt);
    EXPECT_EQ(alone.currentAt, service.messageRevision());
    EXPECT_TRUE(service.isCurrent(alone));

    // Holds a second mutation open: the coroutine below waits on this gate, so it still counts as
    // active while the retry count is updated.
    wendl::Completer<void> gate;
    auto other = wendl::share(service.withMessageMutation([gate]() -> QCoro::Task<> { co_await gate.future(); }));
    const WrittenMessageRow meanwhile =
        run(service.messageRows().updateRetryCountAndStatus(QStringLiteral("r"), 2, MessageStatus::sending));
    ASSERT_TRUE(meanwhile.row);
    EXPECT_EQ(meanwhile.row->retryCount, 2);
    EXPECT_FALSE(meanwhile.currentAt);
    // The gate has to be opened and the waiting mutation finished before the last check, which
    // expects no active mutation.
    gate.complete();
    run(other);
    EXPECT_FALSE(service.isCurrent(alone)) << "later changes moved the revision on";
    EXPECT_EQ(service.activeMessageMutations(), 0);
}

// Runs one status change per row and compares the status column afterwards. A change that is not
// allowed is ignored silently: the update neither throws nor alters the status, so the expected
// value is then the starting one.
TEST_F(MessageRowsTest, StatusGuardTable)
{
    struct Case {
        const char *name;
        bool own;
        MessageType type;
        MessageStatus start;
        bool delivered;
        bool read;
        MessageStatus target;
        const char *expected;
    };
    using S = MessageStatus;
    // A row gives the start, then the change, then the result. For instance, read over failed
    // gives read, but sent over relayed stays relayed, because a late sent must not take back
    // progress. Relayed is accepted for an own text that is still on its way, and ignored for
    // received rows, files, failed rows and delivered rows.
    const Case cases[] = {
        {"read applies to a read row", true, MessageType::text, S::read, true, true, S::read, "read"},
        {"read applies to a failed row", true, MessageType::text, S::failed, false, false, S::read, "read"},
        {"delivered over read is ignored", true, MessageType::text, S::read, true, true, S::delivered, "read"},
        {"delivered over sent applies", true, MessageType::text, S::sent, false, false, S::delivered, "delivered"},
        {"sent over relayed is ignored", true, MessageType::text, S::relayed, false, false, S::sent, "relayed"},
        {"sent over delivered is ignored", true, MessageType::text, S::delivered, true, false, S::sent, "delivered"},
        {"sent over read is ignored", true, MessageType::text, S::read, true, true, S::sent, "read"},
        {"pending over cancelled is ignored", true, MessageType::file, S::cancelled, false, false, S::pending, "cancelled"},
        {"sent over pending applies", true, MessageType::text, S::pending, false, false, S::sent, "sent"},
        {"relayed on own unsent text applies", true, MessageType::text, S::sent, false, false, S::relayed, "relayed"},
        {"relayed on a received row is ignored", false, MessageType::text, S::pending, false, false, S::relayed, "pending"},
        {"relayed on a file is ignored", true, MessageType::file, S::sending, false, false, S::relayed, "sending"},
        {"relayed on a failed row is ignored", true, MessageType::text, S::failed, false, false, S::relayed, "failed"},
        {"relayed on a delivered row is ignored", true, MessageType::text, S::delivered, true, false, S::relayed, "delivered"},
        {"failed over sent applies", true, MessageType::text, S::sent, false, false, S::failed, "failed"},
        {"failed over delivered is ignored", true, MessageType::text, S::delivered, true, false, S::failed, "delivered"},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rows get the ids g1, g2 and so on, so a case cannot be influenced by the row of an
        // earlier one.
        QString id = QStringLiteral("g%1").arg(++index);
        Message m = message(id, c.own);
        m.messageType = c.type;
        m.status = c.start;
        m.isDelivered = c.delivered;
        m.isRead = c.read;
        insert(m);
        run(service.updateMessageByUniqueId(id, c.target));
        EXPECT_EQ(column(id, QStringLiteral("status")), QString::fromLatin1(c.expected));
    }
    // A group row never becomes relayed.
    auto raw = db.raw();
    // The helper builds a private message, so the group conversation is written into the row with
    // SQL before the status change is tried.
    insert(message(QStringLiteral("grp")));
    raw->execute(QStringLiteral("UPDATE messages SET conversationId = 'group:x' WHERE uniqueId = 'grp'"));
    run(service.updateMessageByUniqueId(QStringLiteral("grp"), S::relayed));
    EXPECT_EQ(column(QStringLiteral("grp"), QStringLiteral("status")), QStringLiteral("pending"));
}

// Covers the side effects of a status change: the flags and times that go with read, and the
// rollback when admission is withdrawn midway.
TEST_F(MessageRowsTest, ReadSetsFlagsAndTimesAndGuardedUpdateRollsBack)
{
    insert(message(QStringLiteral("r")));
    wendl::Timestamp at = wendl::Timestamp::fromMillis(1'600'000'000'000);
    // The delivery time is given and the reading time is left empty. The row must therefore keep
    // the given delivery time and take the database clock's present time as readAt.
    run(service.updateMessageByUniqueId(QStringLiteral("r"), MessageStatus::read, {nullptr, at, std::nullopt}));
    std::optional<Message> back = run(service.getMessageByUniqueId(QStringLiteral("r")));
    EXPECT_TRUE(back->isDelivered);
    EXPECT_TRUE(back->isRead);
    EXPECT_EQ(back->deliveredAt, at);
    EXPECT_EQ(back->readAt, db.time.now());

    insert(message(QStringLiteral("c")));
    int calls = 0;
    DatabaseService::StatusUpdate options;
    // The first check passes and the second refuses, so the update is cancelled after it has begun
    // and the row must still be pending.
    options.canAdmit = [&] { return ++calls < 2; };
    EXPECT_THROW(run(service.updateMessageByUniqueId(QStringLiteral("c"), MessageStatus::sent, options)),
                 MessageAdmissionCancelled);
    EXPECT_EQ(column(QStringLiteral("c"), QStringLiteral("status")), QStringLiteral("pending"));
}

// An SOS and the message that ends it can arrive in either order. Whichever comes second has to
// make the link, and the first end stored keeps its place even when another end follows.
TEST_F(MessageRowsTest, SosFinalStatusLinksInBothOrdersAndNeverOverwrites)
{
    auto sos = [&](const QString &id) {
        Message m = message(id, false);
        m.sos = true;
        return m;
    };
    // Builds a received message that ends the SOS named by ref. The conversion from the wire name
    // is dereferenced without a check, so status must be a name the enum knows, such as resolved
    // or falseAlarm.
    auto ending = [&](const QString &id, const QString &ref, const QString &status) {
        Message m = message(id, false);
        m.sosUpdate = wendl::AuthorUpdate{ref, *wendl::fromWire<wendl::AuthorUpdateStatus>(wendl::json::fromString(status))};
        return m;
    };

    // SOS first, then its end.
    insert(sos(QStringLiteral("s1")));
    // Gives the end a later createdAt than the SOS, so the check on sosFinalAt can tell which of
    // the two rows the time was taken from.
    advance();
    insert(ending(QStringLiteral("e1"), QStringLiteral("s1"), QStringLiteral("resolved")));
    QString endedAt = column(QStringLiteral("e1"), QStringLiteral("createdAt"));
    EXPECT_EQ(column(QStringLiteral("s1"), QStringLiteral("sosFinalStatus")), QStringLiteral("resolved"));
    EXPECT_EQ(column(QStringLiteral("s1"), QStringLiteral("sosFinalAt")), endedAt);
    advance();
    // A second end with another outcome is stored as a message but must leave both the final
    // status and the final time of s1 as the first end set them.
    insert(ending(QStringLiteral("e2"), QStringLiteral("s1"), QStringLiteral("falseAlarm")));
    EXPECT_EQ(column(QStringLiteral("s1"), QStringLiteral("sosFinalStatus")), QStringLiteral("resolved"));
    EXPECT_EQ(column(QStringLiteral("s1"), QStringLiteral("sosFinalAt")), endedAt);

    // End first, then the SOS.
    insert(ending(QStringLiteral("e3"), QStringLiteral("s2"), QStringLiteral("resolved")));
    QString firstEnd = column(QStringLiteral("e3"), QStringLiteral("createdAt"));
    advance();
    insert(ending(QStringLiteral("e4"), QStringLiteral("s2"), QStringLiteral("falseAlarm")));
    advance();
    // Two ends already wait for this SOS. It has to take the earlier one, e3 with resolved, and
    // not the more recent e4 with falseAlarm.
    insert(sos(QStringLiteral("s2")));
    EXPECT_EQ(column(QStringLiteral("s2"), QStringLiteral("sosFinalStatus")), QStringLiteral("resolved"));
    EXPECT_EQ(column(QStringLiteral("s2"), QStringLiteral("sosFinalAt")), firstEnd);

    // Both SOS now count as ended, so the query for open ones is empty. s2 comes first; it is the
    // later of the two by message time as well as by final time.
    std::vector<Message> ended = run(service.endedIncomingSos(kMe));
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended.front().uniqueId, QStringLiteral("s2"));
    EXPECT_TRUE(ended.front().sosEnded());
    EXPECT_TRUE(run(service.incomingSos(kMe)).empty());
}

// An own position update is accepted while the SOS it refers to is stored and open. It is refused
// when that SOS does not exist and again once it has been ended.
TEST_F(MessageRowsTest, OwnSosPositionUpdateNeedsAnOpenSos)
{
    auto position = [&](const QString &id, const QString &ref) {
        Message m = message(id);
        m.sosUpdate = wendl::AuthorUpdate{ref, wendl::AuthorUpdateStatus::info};
        m.location = wendl::SharedLocation(10000000, 20000000);
        return m;
    };
    // Both refusals give the same text: the insertion error names the type of the inner exception
    // but not its reason.
    const QString refused = QStringLiteral("Failed to insert message (StateError)");
    expectError<DatabaseException>([&] { insert(position(QStringLiteral("p0"), QStringLiteral("missing"))); },
                                   refused);

    Message own = message(QStringLiteral("mine"));
    own.sos = true;
    insert(own);
    insert(position(QStringLiteral("p1"), QStringLiteral("mine")));

    Message end = message(QStringLiteral("end"));
    end.sosUpdate = wendl::AuthorUpdate{QStringLiteral("mine"), wendl::AuthorUpdateStatus::resolved};
    insert(end);
    expectError<DatabaseException>([&] { insert(position(QStringLiteral("p2"), QStringLiteral("mine"))); },
                                   refused);
    // An empty string here means that no row was found, since a NULL column would read as the text
    // NULL. The refused update left nothing behind.
    EXPECT_EQ(column(QStringLiteral("p2"), QStringLiteral("id")), QString());
}

// A claim succeeds once for a received voice clip that is delivered and has a file. Later claims
// and clips that cannot be played get false rather than an exception.
TEST_F(MessageRowsTest, TalkieIsClaimedOnceAndOnlyWhenPlayable)
{
    auto clip = [&](const QString &id, bool withFile, MessageStatus status) {
        Message m = message(id, false);
        m.messageType = MessageType::file;
        m.ptt = true;
        m.status = status;
        // Keeps the flag in step with the status, so a clip stored as downloading is not marked
        // delivered.
        m.isDelivered = status == MessageStatus::delivered;
        if (withFile) {
            m.filePath = QStringLiteral("/files/") + id;
        }
        insert(m);
    };
    // t1 meets the conditions, t2 lacks a file and t3 is still downloading, so t2 and t3 each miss
    // a single condition.
    clip(QStringLiteral("t1"), true, MessageStatus::delivered);
    clip(QStringLiteral("t2"), false, MessageStatus::delivered);
    clip(QStringLiteral("t3"), true, MessageStatus::downloading);
    EXPECT_TRUE(run(service.claimTalkiePlayback(QStringLiteral("t1"), kPeer, kMe)));
    EXPECT_FALSE(run(service.claimTalkiePlayback(QStringLiteral("t1"), kPeer, kMe)));
    EXPECT_FALSE(run(service.claimTalkiePlayback(QStringLiteral("t2"), kPeer, kMe)));
    EXPECT_FALSE(run(service.claimTalkiePlayback(QStringLiteral("t3"), kPeer, kMe)));

    clip(QStringLiteral("g1"), true, MessageStatus::delivered);
    auto raw = db.raw();
    raw->execute(QStringLiteral("UPDATE messages SET conversationId = 'group:abc', toDeviceId = 'group:abc' "
                                "WHERE uniqueId = 'g1'"));
    // Without a group id the claim does not match a group row, and the failed attempt must not use
    // the clip up: the next call succeeds with the id abc, given without the group: prefix.
    EXPECT_FALSE(run(service.claimTalkiePlayback(QStringLiteral("g1"), kPeer, kMe)));
    EXPECT_TRUE(run(service.claimTalkiePlayback(QStringLiteral("g1"), kPeer, kMe, QStringLiteral("abc"))));
}

// Partners are listed newest conversation first, with unread count and preview taken from messages
// that are not hidden.
TEST_F(MessageRowsTest, ConversationPartnersHonourHiddenAndMuted)
{
    insert(message(QStringLiteral("to-a"), true, QStringLiteral("a")));
    insert(message(QStringLiteral("from-a"), false, QStringLiteral("a")));
    insert(message(QStringLiteral("from-b"), false, QStringLiteral("b")));
    insert(message(QStringLiteral("from-c"), false, QStringLiteral("c")));
    // Only c has a device record, so its name and gender come from there; b has none and is shown
    // under the display name carried by its message.
    run(service.upsertDeviceInfo(Device{.id = QStringLiteral("c"), .username = QStringLiteral("Cee"), .age = 30, .gender = Gender::female}));

    std::vector<ConversationSummary> all = run(service.getConversationPartners(kMe, {}, {}));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].deviceId, QStringLiteral("c"));
    EXPECT_EQ(all[0].username, QStringLiteral("Cee"));
    EXPECT_EQ(all[0].gender, QStringLiteral("female"));
    EXPECT_EQ(all[2].deviceId, QStringLiteral("a"));
    // The unread count takes in from-a but not the own message to-a, and the preview is from-a
    // because it is the newer of the two.
    EXPECT_EQ(all[2].unread, 1);
    EXPECT_EQ(all[2].preview, QStringLiteral("text from-a"));
    EXPECT_EQ(all[1].username, QStringLiteral("Peer"));

    // Many hidden ids (beyond SQLite's parameter limit) and a muted sender.
    std::vector<QString> hidden(40'000, QStringLiteral("x"));
    for (int i = 0; i < 40'000; ++i) {
        hidden[std::size_t(i)] = QStringLiteral("h%1").arg(i);
    }
    // The one hidden id that matches a row stands at the very end, behind 40'000 others, so a list
    // cut short would leave from-a visible.
    hidden.push_back(QStringLiteral("from-a"));
    // The muted sender is named twice to show that repeats do no harm. b drops out, which leaves c
    // and a.
    std::vector<ConversationSummary> visible =
        run(service.getConversationPartners(kMe, hidden, {QStringLiteral("b"), QStringLiteral("b")}));
    ASSERT_EQ(visible.size(), 2u);
    // The conversation with a survives because to-a is still visible, but with from-a hidden
    // nothing is unread and the preview falls back to the older own message.
    EXPECT_EQ(visible[1].deviceId, QStringLiteral("a"));
    EXPECT_EQ(visible[1].unread, 0);
    EXPECT_EQ(visible[1].preview, QStringLiteral("text to-a"));
}

TEST_F(MessageRowsTest, LookupsAndPendingQueries)
{
    std::vector<QString> ids;
    for (int i = 0; i < 600; ++i) {
        ids.push_back(QStringLiteral("m%1").arg(i));
    }
    {
        auto raw = db.raw();
        (void)run(service.database());
        SqliteTransaction tx(*raw);
        for (int i = 0; i < 600; ++i) {
            // The counter fills the six fractional digits of the time, so m5 is dated .000005 and
            // m599 .000599: a higher number is a newer message.
            raw->execute(QStringLiteral("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, "
                                        "fromDisplayName, dateTime, uniqueId, createdAt, updatedAt, messageType) VALUES "
                                        "(1, 'peer', 'P', 'me', 'M', '2024-01-01T00:00:00.%1Z', 'm%2', "
                                        "'2024-01-01T00:00:00.000000Z', 'x', 'text')")
                             .arg(i, 6, 10, QLatin1Char('0'))
                             .arg(i));
        }
        tx.commit();
    }
    // Of the 600 ids asked for, 512 are answered. The first row is m511 and not m599, so the limit
    // cuts the list of ids as given, and the rows found are then ordered newest first.
    std::vector<Message> found = run(service.getPrivateMessagesByIds(ids));
    EXPECT_EQ(found.size(), 512u);
    EXPECT_EQ(found.front().uniqueId, QStringLiteral("m511"));
    // The query over all peers stops at 256 rows, while the one for a single pair and the queue
    // count below cover all 600.
    EXPECT_EQ(run(service.pendingPrivateMessages(kMe)).size(), 256u);
    EXPECT_EQ(run(service.getPendingMessages(kMe, kPeer)).size(), 600u);
    EXPECT_EQ(run(service.queuedMessageCount(kMe, kPeer)), 600);
    const std::vector<Message> newest = run(service.getMessagesForChat(kMe, kPeer, 5));
    // The five newest are m599 down to m595. The key is taken from m595 and is itself left out, so
    // the next page begins with m594.
    std::vector<Message> page =
        run(service.getMessagesForChat(kMe, kPeer, 10, ChatPageKey{newest.back().dateTime, *newest.back().id}));
    ASSERT_EQ(page.size(), 10u);
    EXPECT_EQ(page.front().uniqueId, QStringLiteral("m594"));
    EXPECT_TRUE(page.front().sent);
    // The same rows seen from the peer's side read as received although their sent column holds 1,
    // so the direction follows from who asks.
    EXPECT_FALSE(run(service.getMessagesForChat(kPeer, kMe, 1)).front().sent);

    // Two rows leave the queue, which brings the count from 600 to 598, and their status becomes
    // read.
    run(service.markPrivateMessagesRead({QStringLiteral("m1"), QStringLiteral("m2")}));
    EXPECT_EQ(run(service.queuedMessageCount(kMe, kPeer)), 598);
    EXPECT_EQ(column(QStringLiteral("m1"), QStringLiteral("status")), QStringLiteral("read"));
    std::map<QString, std::int64_t> stats = run(service.getMessageStatistics(kMe));
    EXPECT_EQ(stats[QStringLiteral("total")], 600);
    EXPECT_EQ(stats[QStringLiteral("sent")], 600);
    EXPECT_EQ(stats[QStringLiteral("received")], 0);
    EXPECT_TRUE(run(service.hasConversation(kPeer, kMe)));
    EXPECT_FALSE(run(service.latestReceivedAt(kPeer)));
}

// Paging by key must neither skip nor repeat rows that share a time, and keeps to the one pair.
TEST_F(MessageRowsTest, ChatPagesByKeyListEveryRowOnceAcrossEqualTimes)
{
    (void)run(service.database());
    {
        auto raw = db.raw();
        SqliteTransaction tx(*raw);
        for (int i = 0; i < 40; ++i) {
            // Each third row is received, so the pages have to merge both directions of the chat.
            const bool own = i % 3 != 0;
            // Rows with i % 7 equal to 5 go to a third device. With i = 5 the sender is this
            // device and with i = 12 it is the peer; neither belongs to the pair.
            const QString to = i % 7 == 5 ? QStringLiteral("other") : (own ? kPeer : kMe);
            // The second is (i * 5) % 4, so 40 rows share only four times, ten rows each, and many
            // page borders fall inside a tie. Rows 4, 15, 26 and 37 are put in a group and must
            // not appear.
            raw->execute(QStringLiteral("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, "
                                        "fromDisplayName, dateTime, uniqueId, createdAt, updatedAt, messageType, "
                                        "conversationId) VALUES (%1, '%2', 'T', '%3', 'F', "
                                        "'2024-01-01T00:00:0%4.000000Z', 'm%5', 'c', 'u', 'text', %6)")
                             .arg(own ? 1 : 0)
                             .arg(to, own ? kMe : kPeer)
                             .arg((i * 5) % 4)
                             .arg(i)
                             .arg(i % 11 == 4 ? QStringLiteral("'group:g'") : QStringLiteral("NULL")));
        }
        tx.commit();
    }
    QStringList expected;
    {
        auto raw = db.raw();
        // The reference comes from one unpaged SQL query over the pair's private rows. Equal times
        // are settled by descending row id, and paging has to reproduce this order exactly.
        expected = rows(*raw, QStringLiteral("SELECT uniqueId FROM messages WHERE conversationId IS NULL AND "
                                             "((toDeviceId = 'me' AND fromDeviceId = 'peer') OR (toDeviceId = "
                                             "'peer' AND fromDeviceId = 'me')) ORDER BY dateTime DESC, id DESC"));
    }
    for (const QString &first : {kMe, kPeer}) {
        SCOPED_TRACE(first.toStdString());
        QStringList paged;
        std::optional<ChatPageKey> key;
        for (;;) {
            const std::vector<Message> page = run(service.getMessagesForChat(first, first == kMe ? kPeer : kMe, 3, key));
            for (const Message &m : page) {
                paged.append(m.uniqueId);
            }
            // A short page marks the end. Of the 40 rows 32 qualify, so ten full pages are
            // followed by one with two rows. The check also keeps back() below from being called
            // on an empty page.
            if (page.size() < 3u) {
                break;
            }
            // The time alone could not say where to go on within a tie, so the row id of the last
            // row is part of the key.
            key = ChatPageKey{page.back().dateTime, *page.back().id};
        }
        EXPECT_EQ(paged, expected);
    }
}

// The limit counts both directions together: of k0 to k4, which alternate between own and
// received, keeping three leaves k2, k3 and k4. The other chat is newer but is not touched.
TEST_F(MessageRowsTest, RetentionKeepsTheNewest)
{
    for (int i = 0; i < 5; ++i) {
        insert(message(QStringLiteral("k%1").arg(i), i % 2 == 0));
    }
    insert(message(QStringLiteral("other"), true, QStringLiteral("other")));
    run(service.enforceMessageRetentionPolicy(kMe, kPeer, 3));
    auto raw = db.raw();
    EXPECT_EQ(rows(*raw, QStringLiteral("SELECT uniqueId FROM messages ORDER BY dateTime")),
              (QStringList{QStringLiteral("k2"), QStringLiteral("k3"), QStringLiteral("k4"),
                           QStringLiteral("other")}));
}

TEST_F(MessageRowsTest, RetentionWorksOnAVeryLongChat)
{
    (void)run(service.database());
    {
        auto raw = db.raw();
        // Generates 300'000 rows inside SQLite instead of inserting them one by one. The counter
        // is padded to six digits, so comparing the times as text gives the numeric order.
        raw->execute(QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
            "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, "
            "uniqueId, createdAt, updatedAt) SELECT 1, 'peer', 'P', 'me', 'M', printf('2024-01-01T00:00:00.%06dZ', "
            "i), 'bulk' || i, 'x', 'x' FROM n"));
    }
    // The two ids are given the other way round than in the test above; retention must treat the
    // pair the same in both orders.
    run(service.enforceMessageRetentionPolicy(kPeer, kMe, 10));
    auto raw = db.raw();
    // Keeping ten leaves bulk299991 to bulk300000. These names have equal length, so the smallest
    // as text is also the oldest row kept.
    EXPECT_EQ(scalar(*raw, QStringLiteral("SELECT COUNT(*) || '|' || MIN(uniqueId) FROM messages")),
              QStringLiteral("10|bulk299991"));
}

// The kept rows are the newest by time, then by row id among rows of one time, in either direction;
// rows of other conversations stay whatever their time.
TEST_F(MessageRowsTest, RetentionKeepsTheNewestByTimeThenRowIdAndNothingOutsideThePair)
{
    struct Row {
        const char *id;
        bool own;
        QString peer;
        int second;
    };
    // In row id order: r6 comes last but is the oldest of the chat.
    const std::vector<Row> chat = {{"r0", true, kPeer, 1},  {"r1", false, kPeer, 2}, {"r2", true, kPeer, 3},
                                   {"r3", false, kPeer, 3}, {"o1", true, "other", 9}, {"r4", true, kPeer, 3},
                                   {"o2", false, "other", 0}, {"r5", false, kPeer, 4}, {"r6", true, kPeer, 0}};
    // r5 is at second 4. r4, r3 and r2 share second 3 and follow by falling row id, then come r1,
    // r0 and, at second 0, r6, although r6 was inserted last.
    const QStringList newestFirst = {"r5", "r4", "r3", "r2", "r1", "r0", "r6"};
    struct Case {
        const char *name;
        int keep;
        int kept;
    };
    // Keeping three cuts through the tie: r5, r4 and r3 stay and r2 goes. A negative count acts
    // like zero, and 100 simply keeps the seven rows there are.
    const Case cases[] = {{"none kept", 0, 0},       {"a negative count", -1, 0}, {"the newest", 1, 1},
                          {"into a tie", 3, 3},      {"past the tie", 5, 5},      {"all but the oldest", 6, 6},
                          {"exactly all", 7, 7},     {"more than all", 100, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Retention deletes rows, so each count needs a database filled from the start.
        DatabaseFixture fresh;
        for (const Row &row : chat) {
            Message m(wendl::Timestamp::fromMillis(1'700'000'000'000 + 1000 * row.second), row.own ? kMe : row.peer,
                      QStringLiteral("A"), row.own, row.own ? row.peer : kMe, QStringLiteral("B"));
            m.uniqueId = QString::fromLatin1(row.id);
            run(fresh.service->messageRows().insertMessage(m, nullptr, std::nullopt));
        }
        run(fresh.service->enforceMessageRetentionPolicy(kPeer, kMe, c.keep));
        QStringList expected = newestFirst.mid(0, c.kept);
        // o1 is newer than the whole chat and o2 is as old as its oldest row; both have to remain
        // for each count, even when nothing of the pair is kept.
        expected << "o1" << "o2";
        std::sort(expected.begin(), expected.end());
        auto raw = fresh.raw();
        EXPECT_EQ(rows(*raw, QStringLiteral("SELECT uniqueId FROM messages ORDER BY uniqueId")), expected);
    }
}

// Qt's UTF-8 conversion and SQLite's UTF-16 binding each drop a leading U+FEFF.
TEST_F(MessageRowsTest, TextsWithALeadingByteOrderMarkReadBackExactly)
{
    const QString mark(QChar(0xFEFF));
    Message stored = message(mark + QStringLiteral("u1"), false);
    stored.message = mark + QStringLiteral("hello");
    // A display name made of the mark alone would become empty if the mark were dropped.
    stored.fromDisplayName = mark;
    stored.fileName = mark + QStringLiteral("a.txt");
    insert(stored);
    // EFBBBF is the mark in UTF-8 and 68656C6C6F is hello, so the stored bytes themselves are
    // checked, apart from what the read path does with them.
    EXPECT_EQ(column(stored.uniqueId, QStringLiteral("hex(message)")), QStringLiteral("EFBBBF68656C6C6F"));

    // The lookup binds a uniqueId that starts with the mark, so it would find no row if the mark
    // were lost on the way into the query.
    std::optional<Message> read = run(service.getMessageByUniqueId(stored.uniqueId));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->uniqueId, stored.uniqueId);
    EXPECT_EQ(read->message, stored.message);
    EXPECT_EQ(read->fromDisplayName, mark);
    EXPECT_EQ(read->fileName, stored.fileName);
}
