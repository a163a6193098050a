/*
 * Runs the group database store against a test database and checks both sides of it: what commit
 * writes to SQL rows and what load hands back as keyed records. Message records become rows of the
 * messages table, while other keys stay feature records, and the two are merged again on load. A
 * commit is one unit, so several tests make it fail through a bad record, an admission or a check
 * and then look for leftovers. Rows are also edited directly with SQL to reach states a commit
 * would not produce. The last test puts a group engine on top of the store.
 */
#include "service/groups/group_database_store.h"

#include "repository/arrival_history.h"
#include "repository/database.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"

#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"
#include "support/group_fixture.h"

#include "groups/group_attachment.h"
#include "safety/arrival_check_in.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::Json;
namespace json = wendl::json;
using wendl::test::run;
using wendl::GroupStore;

namespace {

// 2027-01-15T08:00:00.123Z in milliseconds. The odd 123 shows that milliseconds reach the row,
// where the time is written with six decimals as .123000Z.
constexpr std::int64_t kTime = 1'800'000'000'123;

// Stands in for the arrival store and keeps one line per recorded check-in, so a test can compare
// both the arguments and the number of calls. The removals do nothing because no test here looks
// at them.
struct RecordingIngress : ArrivalIngressStore {
    QStringList calls;
    // Joins the ids and names with spaces, giving for example "bea Bea m1 g1 Hikers". A missing
    // group id or name becomes an empty string, which still leaves its separator in the line. The
    // check-in's Json is not recorded.
    void record(DatabaseTransaction &, const QString &senderId, const QString &senderName, const QString &uniqueId,
                const Json &, const std::optional<QString> &groupId, const std::optional<QString> &groupName) override
    {
        calls << QStringList{senderId, senderName, uniqueId, groupId.value_or(QString()), groupName.value_or(QString())}
                     .join(u' ');
    }
    void removeForMessage(DatabaseTransaction &, const QString &) override {}
    void removeForPeers(DatabaseTransaction &, const QString &, const QString &) override {}
    void removeAll(DatabaseTransaction &) override {}
};

// Completes its message's row with a file path, as the attachment source does.
struct FileAdmission : GroupSourceAdmission {
    QString group = QStringLiteral("g1");
    QString message = QStringLiteral("m1");
    // Set by markSpent and read back through spent(), so one object can be passed to several
    // commits and shows whether an earlier one used it up.
    bool isSpent = false;
    bool isCurrent = true;
    bool allowCommit = true;
    // Counts calls of apply, including those in commits that are later rolled back.
    int applied = 0;
    QString groupId() const override { return group; }
    QString messageId() const override { return message; }
    bool spent() const override { return isSpent; }
    bool current() const override { return isCurrent; }
    void apply(DatabaseTransaction &, const Json &, GroupMessageRow &row) override
    {
        ++applied;
        row.messageType = QStringLiteral("file");
    }
    bool canCommit() const override { return allowCommit; }
    void markSpent() override { isSpent = true; }
};

// Joins the database fixture with a store whose own member is "me". A message by that author
// becomes a sent row, and one by anybody else a received row.
struct StoreTest : ::testing::Test, DatabaseFixture {
    RecordingIngress ingress;
    GroupDatabaseStore store{*service, [] { return QStringLiteral("me"); }};

    // Fixes the clock at the time the messages carry and installs the recording ingress before a
    // test commits anything.
    StoreTest()
    {
        time.setWallClock(wendl::Timestamp::fromMillis(kTime));
        service->setArrivalIngressStore(&ingress);
    }

    // A message of group Hikers whose second timestamp is one day after the first (86400000 ms).
    // The author's name is "Bea" for every author, so a row sent by "me" also shows Bea as its
    // sender name.
    Json message(const QString &id, const QString &author, Json status = Json::object())
    {
        Json m = wendl::test::groupMessage(id, author, kTime, kTime + 86400000, std::move(status));
        m["authorName"] = "Bea";
        m["groupName"] = "Hikers";
        return m;
    }
    // Runs a commit to its end, so an error raised inside the coroutine surfaces here, where
    // expectError can catch it.
    void commit(GroupStore::Records records, QStringList deletions = {}, GroupStore::Admission canAdmit = {},
                wendl::GroupCommitAdmission *admission = nullptr)
    {
        run(store.commit(std::move(records), std::move(deletions), std::move(canAdmit), admission));
    }
    // Reads the table directly instead of through the store, one string per row with the columns
    // joined by '|'. Ordering by id keeps the rows in the order of insertion, which the expected
    // lists rely on.
    QStringList messageRows(const QString &columns)
    {
        auto connection = raw();
        return rows(*connection, QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM messages ORDER BY id"));
    }
    void sql(const QString &statement) { raw()->execute(statement); }
    // A descriptor for a 10 byte file. The default hash of 64 times 'a' matches what the received
    // file test writes into the row's fileHash, and another hash makes a descriptor that conflicts
    // with it.
    Json attachment(const QString &hash = QString(64, u'a'))
    {
        return wendl::GroupAttachment::make(QStringLiteral("f.bin"), 10, hash, std::nullopt, false).toJson();
    }
};

} // namespace

TEST_F(StoreTest, MessagesBecomeRowsAndEverythingElseFeatureRecords)
{
    EXPECT_TRUE(run(store.load()).empty());
    // One recipient delivered and one failed: the row has a single status for all recipients, and
    // the failure decides it, with isDelivered left at 0.
    const QString own = json::writeString(message(QStringLiteral("m1"), QStringLiteral("me"),
                                                  Json{{"bea", "delivered"}, {"cai", "failed"}}));
    const QString received = json::writeString(message(QStringLiteral("m2"), QStringLiteral("bea")));
    // Only the keys that begin with "message|" turn into rows. The "seen" key holds colons of its
    // own and must come back unchanged.
    commit({{QStringLiteral("group|g1"), QStringLiteral("{\"g\":1}")},
            {QStringLiteral("seen|g1:1:p"), QStringLiteral("5")},
            {QStringLiteral("message|g1|m1"), own},
            {QStringLiteral("message|g1|m2"), received}});
    // The key message|g1|m1 is stored as conversation "group:g1" and unique id "group:g1:m1". The
    // received row counts as delivered at once, although its record has no statuses.
    EXPECT_EQ(messageRows(QStringLiteral("sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, "
                                         "dateTime, isDelivered, isRead, status, uniqueId, messageType, "
                                         "conversationId")),
              (QStringList{QStringLiteral("1|group:g1|Hikers|me|Bea|hello|2027-01-15T08:00:00.123000Z|0|0|failed|"
                                          "group:g1:m1|text|group:g1"),
                           QStringLiteral("0|group:g1|Hikers|bea|Bea|hello|2027-01-15T08:00:00.123000Z|1|0|delivered|"
                                          "group:g1:m2|text|group:g1")}));
    EXPECT_EQ(messageRows(QStringLiteral("createdAt")).first(), u"2027-01-15T08:00:00.123000Z");

    GroupStore::StoredRecords loaded = run(store.load());
    EXPECT_EQ(loaded.size(), 4u);
    // The record comes back byte for byte and is not rebuilt from the columns.
    EXPECT_EQ(loaded.at(QStringLiteral("message|g1|m1")), own.toUtf8());
    EXPECT_EQ(loaded.at(QStringLiteral("seen|g1:1:p")), "5");

    // An update keeps the one row and its file columns; a deletion removes it.
    sql(QStringLiteral("UPDATE messages SET filePath = '/x', fileSize = 3 WHERE uniqueId = 'group:g1:m1'"));
    const QString read = json::writeString(message(QStringLiteral("m1"), QStringLiteral("me"),
                                                   Json{{"bea", "read"}, {"cai", "read"}}));
    // Writes and deletions share one commit, and the deletions cover both kinds of storage: m2 is
    // a row, g1 a feature record. With both recipients at "read", the row's status is now read.
    commit({{QStringLiteral("message|g1|m1"), read}}, {QStringLiteral("message|g1|m2"), QStringLiteral("group|g1")});
    EXPECT_EQ(messageRows(QStringLiteral("uniqueId, isDelivered, isRead, status, filePath, fileSize")),
              QStringList{QStringLiteral("group:g1:m1|1|1|read|/x|3")});
    EXPECT_FALSE(run(store.load()).contains(QStringLiteral("group|g1")));

    // A row whose unique id does not belong to its conversation loads under a quarantine key,
    // which is written back like any other record.
    sql(QStringLiteral("UPDATE messages SET uniqueId = 'other:m1'"));
    loaded = run(store.load());
    // The 1 is the row's database id, which is how a row without a usable message key can still be
    // addressed.
    const QString key = QStringLiteral("quarantine|database:1");
    ASSERT_TRUE(loaded.contains(key));
    commit({{key, QString::fromUtf8(loaded.at(key))}});
    EXPECT_EQ(run(store.load()).at(key), loaded.at(key));
    // The row id 7 matters only for quarantine keys. Only the conversation and one colon are cut
    // off the front, so "group:g:a:b" leaves the message id "a:b" with its own colon.
    EXPECT_EQ(GroupDatabaseStore::_messageKey(7, QStringLiteral("group:g"), QStringLiteral("group:g:a:b")),
              u"message|g|a:b");
    // "group:gx" begins with the conversation's text but has no colon after it, so a bare prefix
    // comparison would wrongly accept it.
    EXPECT_EQ(GroupDatabaseStore::_messageKey(7, QStringLiteral("group:g"), QStringLiteral("group:gx")),
              u"quarantine|database:7");
    EXPECT_EQ(GroupDatabaseStore::_messageKey(7, QStringLiteral("group:g"), QStringLiteral("group:g")),
              u"quarantine|database:7");
    // With the colon present an empty message id is still a message key, unlike "group:g" just
    // before.
    EXPECT_EQ(GroupDatabaseStore::_messageKey(7, QStringLiteral("group:g"), QStringLiteral("group:g:")), u"message|g|");
    EXPECT_EQ(GroupDatabaseStore::_messageKey(7, QStringLiteral("group:\u00e9"), QStringLiteral("group:\u00e9:\u00fc")),
              u"message|\u00e9|\u00fc");
}

TEST_F(StoreTest, ARowsIdsAreReadAsTheirBytesAndInvalidBytesCompareAsTheyRead)
{
    commit({{QStringLiteral("message|g1|m1"), json::writeString(message(QStringLiteral("m1"), QStringLiteral("bea")))}});
    // Takes the id from the table, since the quarantine keys expected below are built from it.
    const QString rowId = messageRows(QStringLiteral("id")).first();
    const QString quarantined = QStringLiteral("quarantine|database:") + rowId;
    // Conversation bytes, unique id bytes and the key they must load under. The "grou" case fails
    // although its unique id extends the conversation, because the conversation itself lacks the
    // "group:" prefix. The byte order mark case must keep U+FEFF in both ids, so decoding may not
    // strip it.
    const std::vector<std::tuple<QByteArray, QByteArray, QString>> cases = {
        {"group:g1", "group:g1:a|b:c", QStringLiteral("message|g1|a|b:c")},
        {"group:g1", "group:g1:", QStringLiteral("message|g1|")},
        {"group:g1", "group:g1x", quarantined},
        {"group:g1", "group:g1", quarantined},
        {"grou", "grou:m", quarantined},
        {"group:g1", "", quarantined},
        {"group:\xc3\xa9", "group:\xc3\xa9:\xc3\xbc\xf0\x9f\x98\x80", QStringLiteral("message|\u00e9|\u00fc\U0001F600")},
        {"group:\xef\xbb\xbfg", "group:\xef\xbb\xbfg:\xef\xbb\xbfm", QStringLiteral("message|\ufeffg|\ufeffm")},
        // Bytes that are not UTF-8 read as U+FFFD, and compare as they read.
        {"group:\xff", "group:\xfe:m", QStringLiteral("message|\ufffd|m")},
        {"group:g\xc3", "group:g\xc3:m", QStringLiteral("message|g\ufffd|m")},
        {"group:g", "group:g\xff:m", quarantined},
    };
    for (const auto &[conversation, unique, key] : cases) {
        SCOPED_TRACE((conversation.toHex() + " " + unique.toHex()).toStdString());
        // The values are bound as bytes and cast to TEXT, which SQLite does without checking the
        // encoding. That is how malformed UTF-8 gets into a text column. There is one row, so no
        // WHERE is needed.
        raw()->run(QStringLiteral("UPDATE messages SET conversationId = CAST(? AS TEXT), uniqueId = CAST(? AS TEXT)"),
                   {conversation, unique});
        const GroupStore::StoredRecords loaded = run(store.load());
        // Stops here on any other size, because the next line dereferences begin().
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded.begin()->first, key);
    }
}

TEST_F(StoreTest, TheLaterRowWinsAndAnOwnRowWithoutStatusesIsPending)
{
    // Without any recipient status an own message cannot count as delivered, so its row says
    // pending.
    commit({{QStringLiteral("message|g1|m1"), json::writeString(message(QStringLiteral("m1"), QStringLiteral("me")))}});
    EXPECT_EQ(messageRows(QStringLiteral("status, isDelivered")), QStringList{QStringLiteral("pending|0")});
    // Two rows that name the same key: the later by dateTime wins, whatever their row order.
    const QString insert = QStringLiteral(
        "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, uniqueId, "
        "createdAt, updatedAt, conversationId, groupData) VALUES (0, 'x', 'x', 'x', 'x', '%1', '%2', 'c', 'u', '%3', "
        "'%4')");
    // Conversation "group:a|b" with message "c" gives message|a|b|c, and so does conversation
    // "group:a" with message "b|c" in the next insert. The newer row goes in first, so picking the
    // last inserted row would return n 1 instead of 2.
    sql(insert.arg(QStringLiteral("2030-01-01T00:00:00.000000Z"), QStringLiteral("group:a|b:c"),
                   QStringLiteral("group:a|b"), QStringLiteral("{\"n\":2}")));
    sql(insert.arg(QStringLiteral("2029-01-01T00:00:00.000000Z"), QStringLiteral("group:a:b|c"),
                   QStringLiteral("group:a"), QStringLiteral("{\"n\":1}")));
    // At one dateTime the row written last wins.
    sql(insert.arg(QStringLiteral("2031-01-01T00:00:00.000000Z"), QStringLiteral("group:x|y:z"),
                   QStringLiteral("group:x|y"), QStringLiteral("{\"n\":3}")));
    sql(insert.arg(QStringLiteral("2031-01-01T00:00:00.000000Z"), QStringLiteral("group:x:y|z"),
                   QStringLiteral("group:x"), QStringLiteral("{\"n\":4}")));
    const GroupStore::StoredRecords loaded = run(store.load());
    // Five rows load as three records: m1 and one winner for each of the two colliding pairs.
    EXPECT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded.at(QStringLiteral("message|a|b|c")), "{\"n\":2}");
    EXPECT_EQ(loaded.at(QStringLiteral("message|x|y|z")), "{\"n\":4}");
}

TEST_F(StoreTest, TheLegacyRecordIsImportedOnceOrNotAtAll)
{
    const wendl::test::GroupPerson owner = wendl::test::groupPerson(QStringLiteral("me"));
    const wendl::test::GroupPerson bea = wendl::test::groupPerson(QStringLiteral("bea"));
    wendl::PrivateGroup group = wendl::test::signedGroup(
        owner, wendl::test::manifestObject(QStringLiteral("g1"), QStringLiteral("Hikers"), owner, {&owner, &bea}));
    // The second timestamp equals the fixture's clock, and the delivery to bea is still pending.
    // The import must not carry that pending state over.
    Json own = wendl::test::groupMessage(QStringLiteral("m1"), QStringLiteral("me"), kTime - 5000, kTime,
                                         Json{{"bea", "pending"}});
    group.messages.push_back(std::make_shared<Json>(own));
    group.messages.push_back(std::make_shared<Json>(
        wendl::test::groupMessage(QStringLiteral("m2"), QStringLiteral("bea"), kTime - 4000, kTime)));
    const QString state = json::writeString(Json{{"groups", Json::array({group.toJson()})}});

    // A group not signed by its owner stops the import before anything is written.
    wendl::PrivateGroup forged = group;
    // Bea's signature over the same manifest is a real signature by a member, just not by the
    // owner.
    forged.signature = wendl::test::signText(bea, group.manifest);
    // The valid group comes first, so an import that wrote group by group would leave its rows
    // behind before reaching the forged one.
    const QString badState = json::writeString(Json{{"groups", Json::array({group.toJson(), forged.toJson()})}});
    run(FeatureStore(*service).put(QStringLiteral("private_groups"), QStringLiteral("state"), badState));
    wendl::test::expectError([&] { run(store.load()); }, QStringLiteral("Invalid legacy group"));
    EXPECT_TRUE(messageRows(QStringLiteral("id")).isEmpty());
    // The legacy record must survive the refused import, otherwise its history would be lost.
    EXPECT_TRUE(run(FeatureStore(*service).read(QStringLiteral("private_groups"), QStringLiteral("state"))));

    run(FeatureStore(*service).put(QStringLiteral("private_groups"), QStringLiteral("state"), state));
    const GroupStore::StoredRecords loaded = run(store.load());
    EXPECT_FALSE(loaded.contains(QStringLiteral("state")));
    // The messages have moved out of the group into records of their own; keeping them in both
    // places would store them twice.
    EXPECT_EQ(json::parse(loaded.at(QStringLiteral("group|g1"))).contains("messages"), false);
    const Json imported = json::parse(loaded.at(QStringLiteral("message|g1|m1")));
    // Pending in the legacy record, failed after the import.
    EXPECT_EQ(imported.at("status").at("bea"), "failed");
    EXPECT_EQ(imported.at("authorName"), "me");
    EXPECT_EQ(json::parse(loaded.at(QStringLiteral("message|g1|m2"))).at("authorName"), "bea");
    EXPECT_EQ(imported.at("groupName"), "Hikers");
    // The comparison is evaluated by SQL and yields 1 per matching row. The messages are 5 and 4
    // seconds older than the clock, so createdAt holds the message's own time and not the time of
    // the import.
    for (const QString &row : messageRows(QStringLiteral("createdAt = dateTime"))) {
        EXPECT_EQ(row, u"1");
    }
    EXPECT_EQ(run(store.load()), loaded) << "imported once";
}

TEST_F(StoreTest, AReceivedFileIsKeptAndADescriptorChangeRollsBack)
{
    Json received = message(QStringLiteral("m1"), QStringLiteral("bea"));
    received["attachment"] = attachment();
    commit({{QStringLiteral("message|g1|m1"), json::writeString(received)}});
    // Plays the part of a finished download: type, path, size and hash are set on the row alone,
    // with size and hash equal to the descriptor's.
    sql(QStringLiteral("UPDATE messages SET messageType = 'file', filePath = '/files/f.bin', fileSize = 10, "
                       "fileHash = '") + QString(64, u'a') + u'\'');

    // The engine rewrites it as a text record: the row stays a file and the record says complete.
    Json rewritten = received;
    rewritten["read"] = true;
    commit({{QStringLiteral("message|g1|m1"), json::writeString(rewritten)}});
    EXPECT_EQ(messageRows(QStringLiteral("messageType, isDelivered, isRead, status")),
              QStringList{QStringLiteral("file|1|1|read")});
    // The committed record had no attachmentComplete. The store adds it to the stored data because
    // the row already holds the matching file.
    const Json data = json::parse(messageRows(QStringLiteral("groupData")).first());
    EXPECT_EQ(data.at("attachmentComplete"), true);

    const QStringList before = messageRows(QStringLiteral("*"));
    struct Case {
        const char *what;
        std::function<Json()> record;
        std::function<void()> damage;
        const char *error;
    };
    // The first three cases commit a record that no longer fits the stored file. The last commits
    // the unchanged record against a damaged row, where size 11 contradicts the descriptor's 10.
    // It has to stay last, since the damage is not undone.
    const std::vector<Case> cases = {
        {"other hash", [&] { Json r = received; r["attachment"] = attachment(QString(64, u'b')); return r; }, [] {},
         "Group attachment descriptor changed"},
        {"other author", [&] { Json r = received; r["author"] = "cai"; return r; }, [] {},
         "Group attachment descriptor changed"},
        {"no descriptor", [&] { Json r = received; r.erase("attachment"); return r; }, [] {},
         "Group attachment descriptor unavailable"},
        {"file of another size", [&] { return received; },
         [&] { sql(QStringLiteral("UPDATE messages SET fileSize = 11")); }, "Group attachment completion unavailable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        // Taken after the damage, so the comparison below covers only what the failed commit did.
        const QStringList damaged = messageRows(QStringLiteral("*"));
        wendl::test::expectError<wendl::StateError>(
            [&] {
                // The harmless "seen" record travels with the bad message to show that the whole
                // commit is undone and not just the message.
                commit({{QStringLiteral("seen|x"), QStringLiteral("1")},
                        {QStringLiteral("message|g1|m1"), json::writeString(c.record())}});
            },
            QString::fromLatin1(c.error));
        EXPECT_EQ(messageRows(QStringLiteral("*")), damaged);
        EXPECT_FALSE(run(store.load()).contains(QStringLiteral("seen|x")));
    }
}

TEST_F(StoreTest, ACheckInIsRecordedOnFirstInsertOnlyAndNeverForOwnPosts)
{
    const Json checkIn =
        wendl::ArrivalCheckIn(QStringLiteral("checkin0123456789abcdefg"), 1, wendl::ArrivalState::active, 60).toJson();
    Json received = message(QStringLiteral("m1"), QStringLiteral("bea"));
    received["arrival"] = checkIn;
    Json own = message(QStringLiteral("m2"), QStringLiteral("me"));
    own["arrival"] = checkIn;
    commit({{QStringLiteral("message|g1|m1"), json::writeString(received)},
            {QStringLiteral("message|g1|m2"), json::writeString(own)}});
    // Own message m2 carries the same check-in but leaves no call. The id handed over is the plain
    // "m1", not the row's "group:g1:m1".
    EXPECT_EQ(ingress.calls, QStringList{QStringLiteral("bea Bea m1 g1 Hikers")});
    // The check-in is still in the record, so a second call would come from treating an update
    // like an insert.
    received["read"] = true;
    commit({{QStringLiteral("message|g1|m1"), json::writeString(received)}});
    EXPECT_EQ(ingress.calls.size(), 1);
}

TEST_F(StoreTest, AnAdmissionAppliesOnceAndEveryNoRollsAllBack)
{
    const QString record = json::writeString(message(QStringLiteral("m1"), QStringLiteral("me")));
    FileAdmission admission;
    admission.allowCommit = false;
    wendl::test::expectError<wendl::GroupAdmissionCancelled>(
        [&] { commit({{QStringLiteral("message|g1|m1"), record}}, {}, {}, &admission); }, QString());
    EXPECT_TRUE(messageRows(QStringLiteral("id")).isEmpty());
    // A cancelled commit must not use up the admission, because the same object is needed for the
    // attempts that follow.
    EXPECT_FALSE(admission.isSpent);

    admission.allowCommit = true;
    admission.isCurrent = false;
    wendl::test::expectError<wendl::GroupAdmissionCancelled>(
        [&] { commit({{QStringLiteral("message|g1|m1"), record}}, {}, {}, &admission); }, QString());
    admission.isCurrent = true;

    commit({{QStringLiteral("message|g1|m1"), record}}, {}, {}, &admission);
    EXPECT_TRUE(admission.isSpent);
    EXPECT_EQ(messageRows(QStringLiteral("messageType")), QStringList{QStringLiteral("file")});
    // Compared with itself and not with a fixed number, because the refused commits above may have
    // called apply too.
    const int applied = admission.applied;
    commit({{QStringLiteral("message|g1|m1"), record}}, {}, {}, &admission);
    EXPECT_EQ(admission.applied, applied) << "a spent admission is not applied again";

    // The admission check asked after the writes.
    int asked = 0;
    // The check says yes on the first question (1 < 2) and no on the second (2 < 2 is false). A
    // store that asked only once would commit here and fail the test.
    wendl::test::expectError<wendl::GroupAdmissionCancelled>(
        [&] {
            commit({{QStringLiteral("message|g1|m2"), record}, {QStringLiteral("group|g1"), QStringLiteral("{}")}},
                   {QStringLiteral("message|g1|m1")}, [&] { return ++asked < 2; });
        },
        QString());
    // The insert of m2 is gone and the deletion of m1 is undone as well.
    EXPECT_EQ(messageRows(QStringLiteral("uniqueId")), QStringList{QStringLiteral("group:g1:m1")});
    EXPECT_FALSE(run(store.load()).contains(QStringLiteral("group|g1")));
}

TEST_F(StoreTest, AnEngineStartsAndCommitsOverTheStore)
{
    // The harness works directly on the store, with a clock of its own that has to be set to the
    // same time as the fixture's.
    wendl::test::GroupEngineHarness h{wendl::test::groupPerson(QStringLiteral("me")), &store};
    h.nowMs = kTime;
    const wendl::test::GroupPerson bea = wendl::test::groupPerson(QStringLiteral("bea"));
    wendl::PrivateGroup group = wendl::test::signedGroup(
        h.local, wendl::test::manifestObject(QStringLiteral("g1"), QStringLiteral("Hikers"), h.local, {&h.local, &bea}));
    group.accepted = true;
    group.messages.push_back(std::make_shared<Json>(message(QStringLiteral("m1"), QStringLiteral("me"),
                                                            Json{{"bea", "pending"}})));
    GroupStore::Records records;
    wendl::test::putGroup(records, group);
    // The group is stored before the engine starts, so the engine has to find it by loading.
    commit(records);

    h.start();
    EXPECT_FALSE(h.engine->hasQuarantinedData());
    ASSERT_EQ(h.engine->groups().at(QStringLiteral("g1"))->messages.size(), 1u);
    // Moves the engine to the second timestamp of the message, exactly one day on.
    h.nowMs = kTime + 86400000;
    // The purge runs inside _change, and its result is then visible in the table: the row stays,
    // with its pending delivery turned to failed.
    run(h.engine->_change([&]() -> QCoro::Task<> {
        h.engine->_purge();
        co_return;
    }));
    EXPECT_EQ(messageRows(QStringLiteral("status")), QStringList{QStringLiteral("failed")});
    auto connection = raw();
    EXPECT_EQ(scalar(*connection, QStringLiteral("PRAGMA integrity_check")), u"ok");
}
