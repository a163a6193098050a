/*
 * Runs the group engine over an in-memory store that maps a text key to a JSON text, and checks
 * both sides after each step. A test fills h.memory.held by hand, calls h.start() to have the
 * engine restore from it, then passes a coroutine to _change, which commits the rows it altered or
 * puts everything back. Rows go by keys such as group|g1, message|g1|m1, queue|p1 and seen|g1:1:p,
 * and a row that fails its restore check is set aside in quarantine with its text untouched. The
 * clock is h.nowMs, which a test moves by hand.
 */
#include "support/expect_error.h"
#include "support/group_fixture.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// Milliseconds in a day, 24 * 60 * 60 * 1000. Added to h.nowMs it gives an expiry that no test's
// clock reaches, since the largest step taken here is 2000.
constexpr std::int64_t kDay = 86400000;

// The local owner with two members, and stored groups built from them.
struct EngineTest : ::testing::Test {
    GroupPerson bea = groupPerson(QStringLiteral("bea"));
    GroupPerson cai = groupPerson(QStringLiteral("cai"));
    // The records below are signed with h.local rather than with a second groupPerson("owner").
    // Two such calls give the same id but different keys, and a group whose owner has other keys
    // is refused as "Group identity unavailable".
    GroupEngineHarness h{groupPerson(QStringLiteral("owner"))};

    // The flags and the joined list are set after signing, so they lie outside the signed manifest
    // and can vary without a new signature. A record with both accepted and declined set counts as
    // finished in the slot test.
    PrivateGroup group(const QString &id, bool accepted = true, bool declined = false)
    {
        PrivateGroup record = signedGroup(h.local, manifestObject(id, QStringLiteral("Hikers"), h.local,
                                                                  {&h.local, &bea, &cai}));
        record.accepted = accepted;
        record.declined = declined;
        record.joined = {h.local.profile.id, bea.profile.id, cai.profile.id};
        return record;
    }
    // Writes past the engine, straight into the map, so the record takes effect only at the next
    // h.start().
    void store(const PrivateGroup &record) { putGroup(h.memory.held, record); }

    // A stored queue entry of a packet authored by `author`.
    QString queueEntry(const QString &groupId, const QString &packetId, std::optional<std::int64_t> order)
    {
        Json body = Json{{"id", json::fromString(packetId)}, {"kind", "post"}, {"group", json::fromString(groupId)},
                         {"epoch", 1}, {"author", "owner"}};
        Json entry = Json::object();
        // Without an order the field is left out altogether, not stored as null, which is the form
        // the restore has to number by itself.
        if (order) {
            entry["_localQueueOrder"] = *order;
        }
        entry["packet"] = signedPacket(h.local, body);
        entry["group"] = json::fromString(groupId);
        // A null recipient leaves the entry open to the group's members, while an id limits it to
        // that one. The `sent` map below names the members who already had it.
        entry["recipient"] = nullptr;
        entry["expires"] = h.nowMs + kDay;
        entry["sent"] = Json::object();
        return json::writeString(entry);
    }

    // A missing key gives a null string instead of an exception, so a comparison fails with a
    // readable value.
    QString storedText(const QString &key) const
    {
        const auto found = h.memory.held.find(key);
        return found == h.memory.held.end() ? QString() : found->second;
    }
};

} // namespace

// The three quiet cases, a body that throws, a store that fails and an edit without effect, must
// look the same from outside: no commit, no change signal, the same rows. The last step makes a
// real change, to show that the counters do move.
TEST_F(EngineTest, AFailingChangeRestoresEverythingAndAnEmptyOneWritesNothing)
{
    store(group(QStringLiteral("g1")));
    h.start();
    // Taken after the start, because restoring can itself write rows, as it does for queue entries
    // without an order.
    const std::size_t commits = h.memory.commits.size();
    const GroupStore::Records before = h.memory.held;
    ASSERT_EQ(before.size(), 1u);
    // The address is kept to show that a failed change leaves the very same object in place, not
    // just one with equal values.
    const PrivateGroup *original = h.engine->groups().at(QStringLiteral("g1")).get();
    const int changed = h.changed;

    expectError<StateError>([&] {
        run(h.engine->_change([&]() -> QCoro::Task<> {
            h.engine->_editGroup(QStringLiteral("g1"))->nextSequence = 9;
            // The queue entry is added after the group edit so that the rollback has to cover two
            // kinds of data at once.
            h.engine->_enqueue(h.engine->_signed(Json{{"id", "p1"}, {"kind", "post"}, {"group", "g1"}}),
                               QStringLiteral("g1"));
            // The co_return after this line makes the lambda a coroutine. Without a co_ keyword it
            // would be an ordinary function that throws while being called, before any task
            // existed.
            raise<StateError>("Body failed");
            co_return;
        }));
    }, QStringLiteral("Body failed"));
    EXPECT_EQ(h.engine->groups().at(QStringLiteral("g1")).get(), original);
    EXPECT_EQ(original->nextSequence, 0);
    EXPECT_TRUE(h.engine->queue().empty());

    // A store failure counts the same.
    h.memory.failNext = true;
    // The flag is not reset in this test, yet the last change is written, so it covers a single
    // commit.
    expectError<StateError>([&] {
        run(h.engine->_change([&]() -> QCoro::Task<> {
            h.engine->_editGroup(QStringLiteral("g1"))->nextSequence = 9;
            co_return;
        }));
    }, QStringLiteral("Store failed"));
    EXPECT_EQ(h.engine->groups().at(QStringLiteral("g1"))->nextSequence, 0);

    // A copy that ends up equal to what is stored writes nothing.
    run(h.engine->_change([&]() -> QCoro::Task<> {
        h.engine->_editGroup(QStringLiteral("g1"));
        co_return;
    }));
    // Still the count from after the start, so none of the three attempts above is recorded as a
    // commit, the one the store refused included.
    EXPECT_EQ(h.memory.commits.size(), commits);
    EXPECT_EQ(h.memory.held, before);
    EXPECT_EQ(h.changed, changed);

    run(h.engine->_change([&]() -> QCoro::Task<> {
        h.engine->_editGroup(QStringLiteral("g1"))->nextSequence = 4;
        co_return;
    }));
    ASSERT_EQ(h.memory.commits.size(), commits + 1);
    // Only the edited group's row is in the commit; a change writes the difference, not the whole
    // store.
    EXPECT_EQ(h.memory.commits.back().records.size(), 1u);
    EXPECT_TRUE(h.memory.commits.back().records.contains(QStringLiteral("group|g1")));
    EXPECT_EQ(h.changed, changed + 1);
}

TEST_F(EngineTest, AnAdmissionThatTurnsFalseDuringTheCommitKeepsNothing)
{
    store(group(QStringLiteral("g1")));
    h.start();
    ASSERT_TRUE(h.errors.isEmpty()) << h.errors.join(u'\n').toStdString();
    bool admitted = true;
    // The store asks before and after its writes; the second answer is no.
    int asked = 0;
    // The second argument of _change is the admission. The first call makes asked 1, and 1 < 2
    // lets the commit begin; the second makes it 2, and 2 < 2 refuses after the rows were written.
    // The store therefore has to take its writes back, not just skip them.
    expectError<GroupAdmissionCancelled>([&] {
        run(h.engine->_change(
            [&]() -> QCoro::Task<> {
                h.engine->_editGroup(QStringLiteral("g1"))->nextSequence = 3;
                co_return;
            },
            [&] { return ++asked < 2 && admitted; }));
    }, QString());
    EXPECT_EQ(h.engine->groups().at(QStringLiteral("g1"))->nextSequence, 0);
    // The engine's copy alone would not prove the rollback, since the row was already written when
    // the second answer came, so the stored text is read as well.
    EXPECT_EQ(json::parse(storedText(QStringLiteral("group|g1"))).at("nextSequence"), 0);
}

TEST_F(EngineTest, AClosedEngineRefusesStartsAndChanges)
{
    h.start();
    run(h.engine->close());
    // A second start is otherwise allowed, as the repair test does one on the same engine; it is
    // close that makes it fail.
    expectError<StateError>([&] { h.start(); }, QStringLiteral("Group engine closed"));
    expectError<StateError>([&] { run(h.engine->clearHistory()); }, QStringLiteral("Group engine closed"));
    // The group "g" does not exist here, so the error text also shows that the closed state is
    // checked before the packet's group is looked up.
    expectError<StateError>([&] { h.receive(bea, signedPacket(bea, Json{{"id", "x"}, {"group", "g"}, {"author", "bea"}})); },
                            QStringLiteral("Group engine closed"));
}

// Of 500 messages just two are expired when the purge runs, one with a pending post and one whose
// post arrived but whose file did not. Both must become failed, and the other 498 rows must not be
// written again.
TEST_F(EngineTest, ThePurgeFailsTheExpiredPostsAndRewritesTheirRowsAlone)
{
    PrivateGroup record = group(QStringLiteral("g1"));
    for (int i = 0; i < 500; ++i) {
        // Messages 250 and 251 expire 1000 ms from now. The clock later moves on by 2000, so they
        // are 1000 ms overdue while the rest have almost a day left.
        const std::int64_t expires = i == 250 || i == 251 ? h.nowMs + 1000 : h.nowMs + kDay;
        Json message = groupMessage(QStringLiteral("m%1").arg(i), QStringLiteral("owner"), h.nowMs - 500 + i, expires,
                                    i == 251 ? Json{{"bea", "delivered"}} : Json{{"bea", "pending"}, {"cai", "delivered"}});
        if (i == 251) {
            message["attachmentStatus"] = Json{{"bea", "pending"}}; // only its file is still pending
        }
        record.messages.push_back(std::make_shared<Json>(std::move(message)));
    }
    store(record);
    h.start();
    // Shows that 500 messages are still within the limit; the restore table has the case of 501,
    // which sets the group aside.
    EXPECT_TRUE(h.engine->quarantine().empty());
    const std::size_t commits = h.memory.commits.size();

    h.nowMs += 2000;
    // The purge edits inside a change, so its results are compared with the stored rows and
    // committed like any other edit.
    run(h.engine->_change([&]() -> QCoro::Task<> {
        h.engine->_purge();
        co_return;
    }));
    ASSERT_EQ(h.memory.commits.size(), commits + 1);
    const auto &written = h.memory.commits.back().records;
    // Two rows exactly: the group's own row is not among them, because message states are kept in
    // the message rows.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(json::parse(written.at(QStringLiteral("message|g1|m250"))).at("status").at("bea"), "failed");
    EXPECT_EQ(json::parse(written.at(QStringLiteral("message|g1|m251"))).at("attachmentStatus").at("bea"), "failed");
}

TEST_F(EngineTest, ABadSignatureQuarantinesTheGroupUntilTheStoreIsRepaired)
{
    PrivateGroup good = group(QStringLiteral("g1"));
    good.messages.push_back(std::make_shared<Json>(groupMessage(QStringLiteral("m1"), QStringLiteral("bea"), 1, h.nowMs + kDay)));
    store(good);
    store(group(QStringLiteral("g2")));
    const QString goodText = storedText(QStringLiteral("group|g1"));
    Json broken = json::parse(goodText);
    // Bea signs the unchanged manifest. The signature is well formed and the manifest still
    // parses, so the one thing wrong is who signed.
    broken["signature"] = json::fromString(signText(bea, json::toQString(broken["manifest"])));
    h.memory.held[QStringLiteral("group|g1")] = json::writeString(broken);
    const GroupStore::Records damaged = h.memory.held;

    h.start();
    EXPECT_TRUE(h.engine->quarantinedGroups().contains(QStringLiteral("g1")));
    EXPECT_EQ(h.engine->quarantineReason(QStringLiteral("g1")), u"Invalid group signature");
    EXPECT_TRUE(h.engine->hasQuarantinedData());
    EXPECT_EQ(h.engine->quarantine().size(), 2u) << "the group with its message";
    EXPECT_FALSE(h.engine->groups().contains(QStringLiteral("g1")));

    // A change to the healthy g2 goes through while g1 is set aside, and the commit must leave
    // both of g1's rows exactly as they were, down to the damaged text.
    run(h.engine->_change([&]() -> QCoro::Task<> {
        h.engine->_editGroup(QStringLiteral("g2"))->nextSequence = 5;
        co_return;
    }));
    EXPECT_EQ(storedText(QStringLiteral("group|g1")), damaged.at(QStringLiteral("group|g1")));
    EXPECT_EQ(storedText(QStringLiteral("message|g1|m1")), damaged.at(QStringLiteral("message|g1|m1")));
    // Clearing the history is refused as a whole while any group is in quarantine, since its
    // messages could otherwise be lost before a repair.
    expectError<StateError>([&] { run(h.engine->clearHistory()); }, QStringLiteral("Unavailable group history retained"));
    expectError<StateError>(
        [&] {
            h.receive(bea, signedPacket(bea, Json{{"id", "p"}, {"kind", "post"}, {"group", "g1"}, {"author", "bea"}}));
        },
        QStringLiteral("Group data unavailable; recovery required"));

    // Putting the old text back and starting the same engine again is the whole recovery. The
    // start reads the store afresh, and the message row, which was never touched, comes back with
    // its group.
    h.memory.held[QStringLiteral("group|g1")] = goodText;
    h.start();
    EXPECT_FALSE(h.engine->hasQuarantinedData());
    ASSERT_TRUE(h.engine->groups().contains(QStringLiteral("g1")));
    EXPECT_EQ(h.engine->groups().at(QStringLiteral("g1"))->messages.size(), 1u);
    run(h.engine->clearHistory());
    EXPECT_TRUE(h.engine->groups().at(QStringLiteral("g1"))->messages.empty());
    // The message has to leave the store too, or the next start would bring it back.
    EXPECT_FALSE(h.memory.held.contains(QStringLiteral("message|g1|m1")));
}

// Each case damages one thing in an otherwise valid g1 and names the reason the engine must give.
// An intact g2 beside it shows that the damage stays within its group.
TEST_F(EngineTest, EachRestoreCheckSetsItsGroupAsideWithItsText)
{
    // `damage` gets the stored rows and the key of g1's group row; `error` is the quarantine
    // reason expected after the start.
    struct Case {
        const char *what;
        std::function<void(GroupStore::Records &, const QString &)> damage;
        const char *error;
    };
    // Starts from a valid message under its right key, so the change applied is its only fault.
    // The inner lambda copies `change`, because it is called long after this one has returned.
    const auto messageWith = [](std::function<void(Json &)> change) {
        return [change](GroupStore::Records &records, const QString &) {
            Json message = groupMessage(QStringLiteral("m1"), QStringLiteral("bea"), 1, 2);
            change(message);
            records[QStringLiteral("message|g1|m1")] = json::writeString(message);
        };
    };
    const std::vector<Case> cases = {
        {"group id differs", [&](GroupStore::Records &records, const QString &) {
             // Moves a complete, rightly signed group under g1's key. Its signature holds, so the
             // mismatch of key and manifest id is what must be caught. The original row goes, or
             // "other" would load as a group of its own.
             putGroup(records, group(QStringLiteral("other")));
             records[QStringLiteral("group|g1")] = records.at(QStringLiteral("group|other"));
             records.erase(QStringLiteral("group|other"));
         }, "Invalid stored group"},
        {"no group record", [&](GroupStore::Records &records, const QString &) {
             // With the group row gone, the message key is all that still names g1, and the reason
             // must be filed under that id.
             records.erase(QStringLiteral("group|g1"));
             records[QStringLiteral("message|g1|m1")] = json::writeString(groupMessage(QStringLiteral("m1"), QStringLiteral("bea"), 1, 2));
         }, "Invalid stored group"},
        {"sequence out of range", [&](GroupStore::Records &records, const QString &key) {
             Json stored = json::parse(records.at(key));
             stored["nextSequence"] = PrivateGroup::maxSequence + 1;
             records[key] = json::writeString(stored);
         }, "Invalid stored sequence"},
        {"replay window over 1024 bits", [&](GroupStore::Records &records, const QString &key) {
             Json stored = json::parse(records.at(key));
             // The bits are hexadecimal: a 1 followed by 256 zeros is 16^256 = 2^1024, which needs
             // 1025 bits, one more than the window holds.
             stored["replayWindows"]["bea"] = Json{{"maximum", 3}, {"bits", "1" + std::string(256, '0')}};
             records[key] = json::writeString(stored);
         }, "Invalid replay window"},
        {"message id differs from its key", [&](GroupStore::Records &records, const QString &) {
             records[QStringLiteral("message|g1|m1")] = json::writeString(groupMessage(QStringLiteral("m2"), QStringLiteral("bea"), 1, 2));
         }, "Invalid stored group message"},
        {"unknown status word", [&](GroupStore::Records &records, const QString &) {
             records[QStringLiteral("message|g1|m1")] = json::writeString(
                 groupMessage(QStringLiteral("m1"), QStringLiteral("owner"), 1, 2, Json{{"bea", "lost"}}));
         }, "Invalid stored group message"},
        {"status not a word", [&](GroupStore::Records &records, const QString &) {
             records[QStringLiteral("message|g1|m1")] = json::writeString(
                 groupMessage(QStringLiteral("m1"), QStringLiteral("owner"), 1, 2, Json{{"bea", 1}}));
         }, "Invalid stored group message"},
        {"no author", messageWith([](Json &message) { message.erase("author"); }), "Invalid stored group message"},
        {"text not a text", messageWith([](Json &message) { message["text"] = 1; }), "Invalid stored group message"},
        {"time not an integer", messageWith([](Json &message) { message["time"] = 1.5; }), "Invalid stored group message"},
        {"no expiry", messageWith([](Json &message) { message.erase("expires"); }), "Invalid stored group message"},
        {"message not a map", [&](GroupStore::Records &records, const QString &) {
             records[QStringLiteral("message|g1|m1")] = QStringLiteral("[\"m1\"]");
         }, "Invalid stored group message"},
        {"stop request not boolean", messageWith([](Json &message) { message["attachmentStopRequested"] = "yes"; }),
         "Invalid local attachment state"},
        {"bad descriptor", [&](GroupStore::Records &records, const QString &) {
             Json message = groupMessage(QStringLiteral("m1"), QStringLiteral("bea"), 1, 2);
             message["attachment"] = Json{{"version", 1}, {"fileName", "."}, {"fileSize", 1}, {"fileHash", "x"}};
             records[QStringLiteral("message|g1|m1")] = json::writeString(message);
         }, "Invalid local attachment state"},
        {"attachment flag not boolean", [&](GroupStore::Records &records, const QString &) {
             Json message = groupMessage(QStringLiteral("m1"), QStringLiteral("bea"), 1, 2);
             message["attachmentComplete"] = 1;
             records[QStringLiteral("message|g1|m1")] = json::writeString(message);
         }, "Invalid local attachment state"},
        {"attachment status word", [&](GroupStore::Records &records, const QString &) {
             Json message = groupMessage(QStringLiteral("m1"), QStringLiteral("owner"), 1, 2);
             message["attachmentStatus"] = Json{{"bea", true}};
             records[QStringLiteral("message|g1|m1")] = json::writeString(message);
         }, "Invalid attachment byte status"},
        {"queue entry of another id", [&](GroupStore::Records &records, const QString &) {
             // The key says p2 and the signed packet inside says p1. The entry names g1, so the
             // whole group is set aside, not the entry alone.
             records[QStringLiteral("queue|p2")] = queueEntry(QStringLiteral("g1"), QStringLiteral("p1"), 1);
         }, "Invalid stored group work"},
        {"501 messages", [&](GroupStore::Records &records, const QString &) {
             // m0 to m500 are 501 messages, one more than the purge test loads without trouble.
             for (int i = 0; i < 501; ++i) {
                 const QString id = QStringLiteral("m%1").arg(i);
                 records[QStringLiteral("message|g1|") + id] = json::writeString(groupMessage(id, QStringLiteral("bea"), i, h.nowMs + kDay));
             }
         }, "Group storage limits exceeded"},
        {"the local member with other keys", [&](GroupStore::Records &records, const QString &key) {
             // The same id with fresh keys. The impostor signs its own manifest, so the signature
             // is valid, and only the comparison with the local person's keys can refuse it.
             const GroupPerson impostor = groupPerson(QStringLiteral("owner"));
             Json stored = json::parse(records.at(key));
             PrivateGroup other = signedGroup(impostor, manifestObject(QStringLiteral("g1"), QStringLiteral("n"), impostor, {&impostor}));
             stored["manifest"] = json::fromString(other.manifest);
             stored["signature"] = json::fromString(other.signature);
             records[key] = json::writeString(stored);
         }, "Group identity unavailable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new harness for each case keeps damage from carrying over. It is given h.local, so the
        // groups signed above still belong to its person.
        GroupEngineHarness harness{h.local};
        putGroup(harness.memory.held, group(QStringLiteral("g1")));
        putGroup(harness.memory.held, group(QStringLiteral("g2")));
        c.damage(harness.memory.held, QStringLiteral("group|g1"));
        const GroupStore::Records damaged = harness.memory.held;
        harness.start();
        EXPECT_EQ(harness.engine->quarantineReason(QStringLiteral("g1")), QString::fromLatin1(c.error));
        EXPECT_TRUE(harness.engine->groups().contains(QStringLiteral("g2")));
        EXPECT_EQ(harness.memory.held, damaged) << "nothing of a quarantined group is rewritten";
    }
}

TEST_F(EngineTest, UnboundRecordsAndSeenEntriesAreSortedOrSetAside)
{
    store(group(QStringLiteral("g1")));
    // A seen row holds a time in milliseconds as decimal text. This one is a second ahead and is
    // kept, while "soon" below is no number and is set aside.
    h.memory.held[QStringLiteral("seen|decision")] = QString::number(h.nowMs + 1000);
    h.memory.held[QStringLiteral("seen|g1:1:p")] = QStringLiteral("soon");
    h.memory.held[QStringLiteral("stray")] = QStringLiteral("{}");
    // The part between the bars is empty, so the row names no group that could be set aside with
    // it.
    h.memory.held[QStringLiteral("message||m")] = QStringLiteral("{}");
    h.memory.held[QStringLiteral("queue")] = queueEntry(QStringLiteral("g1"), QStringLiteral("q"), 1); // read by no step
    h.start();
    EXPECT_TRUE(h.engine->seen().contains(QStringLiteral("decision")));
    EXPECT_TRUE(h.engine->quarantine().contains(QStringLiteral("seen|g1:1:p")));
    EXPECT_TRUE(h.engine->quarantine().contains(QStringLiteral("stray")));
    EXPECT_TRUE(h.engine->quarantine().contains(QStringLiteral("message||m")));
    EXPECT_TRUE(h.engine->groups().contains(QStringLiteral("g1"))) << "a bad record of its own leaves the group readable";
    // The bad seen row has g1 in its key, yet it goes to quarantine alone. A bad message or queue
    // row, by contrast, takes its group with it.
    EXPECT_TRUE(h.engine->quarantinedGroups().empty());
}

TEST_F(EngineTest, AMessageIdMatchesItsKeyWholeBeyondAscii)
{
    store(group(QStringLiteral("g1")));
    // An accented letter, a space and a character that takes two UTF-16 units. This row stays in
    // the store through the loop, and the last assertion counts it.
    const QString id = QStringLiteral("caf\u00e9 \U0001F600");
    h.memory.held[QStringLiteral("message|g1|") + id] =
        json::writeString(groupMessage(id, QStringLiteral("bea"), 1, h.nowMs + 1000));
    // Ids that differ from their keys only past the first character, by case or by length.
    const QString others[] = {QStringLiteral("caf\u00c9"), QStringLiteral("caf\u00e9x"), QStringLiteral("caf")};
    // The key always ends in the same four letters. One id differs from it in case, one is longer
    // and one shorter, so neither a comparison that ignores case nor one of prefixes would catch
    // all three.
    for (const QString &other : others) {
        h.memory.held[QStringLiteral("message|g1|caf\u00e9")] =
            json::writeString(groupMessage(other, QStringLiteral("bea"), 1, h.nowMs + 1000));
        h.start();
        SCOPED_TRACE(other.toStdString());
        EXPECT_EQ(h.engine->quarantineReason(QStringLiteral("g1")), u"Invalid stored group message");
    }
    h.memory.held.erase(QStringLiteral("message|g1|caf\u00e9"));
    h.start();
    ASSERT_TRUE(h.engine->groups().contains(QStringLiteral("g1")));
    ASSERT_EQ(h.engine->groups().at(QStringLiteral("g1"))->messages.size(), 1u);
}

TEST_F(EngineTest, QueueEntriesWithoutAnOrderFollowTheHighest)
{
    store(group(QStringLiteral("g1")));
    // The entry without an order comes first by key, so its number can be given only after the
    // others are known: the highest stored is 40, so it becomes 41.
    h.memory.held[QStringLiteral("queue|a")] = queueEntry(QStringLiteral("g1"), QStringLiteral("a"), std::nullopt);
    h.memory.held[QStringLiteral("queue|b")] = queueEntry(QStringLiteral("g1"), QStringLiteral("b"), 40);
    h.memory.held[QStringLiteral("queue|c")] = queueEntry(QStringLiteral("g1"), QStringLiteral("c"), 7);
    h.start();
    EXPECT_EQ(h.engine->queue().at(QStringLiteral("a"))->at("_localQueueOrder"), 41);
    EXPECT_EQ(h.engine->localQueueOrder(), 41);
    EXPECT_EQ(json::parse(storedText(QStringLiteral("queue|a"))).at("_localQueueOrder"), 41) << "written back";
}

TEST_F(EngineTest, ThirtyTwoLiveGroupsLoadAndFinishedOnesDoNotTakeTheirSlots)
{
    for (int i = 0; i < 33; ++i) {
        // The index is padded to two digits, as in live02, so that text order equals number order
        // and live32 is the last of the 33 live groups, the one beyond the limit of 32.
        store(group(QStringLiteral("live%1").arg(i, 2, 10, QChar(u'0'))));
    }
    for (int i = 0; i < 33; ++i) {
        store(group(QStringLiteral("done%1").arg(i, 2, 10, QChar(u'0')), true, true));
    }
    PrivateGroup finishedWithHistory = group(QStringLiteral("kept"), true, true);
    finishedWithHistory.messages.push_back(
        std::make_shared<Json>(groupMessage(QStringLiteral("m1"), QStringLiteral("bea"), 1, h.nowMs + kDay)));
    store(finishedWithHistory);
    // Its time is still a day ahead, so it would stay by itself; it has to go because its group is
    // dropped.
    h.memory.held[QStringLiteral("seen|done00:1:p")] = QString::number(h.nowMs + kDay);
    h.start();

    EXPECT_EQ(h.engine->quarantineReason(QStringLiteral("live32")), u"Invalid stored group");
    EXPECT_FALSE(h.engine->groups().contains(QStringLiteral("done00"))) << "the oldest finished group without messages goes";
    EXPECT_FALSE(h.memory.held.contains(QStringLiteral("group|done00")));
    EXPECT_FALSE(h.memory.held.contains(QStringLiteral("seen|done00:1:p")));
    EXPECT_TRUE(h.engine->groups().contains(QStringLiteral("done32")));
    EXPECT_TRUE(h.engine->groups().contains(QStringLiteral("kept")));
    // 32 live groups, 32 finished ones without messages after done00 is dropped, and "kept", which
    // has a message and takes no slot from either.
    EXPECT_EQ(h.engine->groups().size(), 32u + 32u + 1u);
}

TEST_F(EngineTest, APumpSendsInQueueOrderNotStoredOrderAndSkipsWhatThePeerMayNotHaveOrHad)
{
    store(group(QStringLiteral("g1")));
    auto stored = [&](const QString &id, std::int64_t order, std::optional<QString> recipient, bool hadByBea) {
        // Recipient, order and `sent` lie beside the signed packet in the entry, so they can be
        // altered here without signing again.
        Json entry = json::parse(queueEntry(QStringLiteral("g1"), id, order));
        if (recipient) {
            entry["recipient"] = json::fromString(*recipient);
        }
        if (hadByBea) {
            entry["sent"][bea.profile.id.toStdString()] = true;
        }
        h.memory.held[QStringLiteral("queue|") + id] = json::writeString(entry);
    };
    // Read back in this order; the lowest orders are for another member or already had.
    stored(QStringLiteral("a"), 30, std::nullopt, false);
    stored(QStringLiteral("b"), 10, std::nullopt, false);
    stored(QStringLiteral("c"), 2, cai.profile.id, false);
    stored(QStringLiteral("d"), 1, std::nullopt, true);
    stored(QStringLiteral("e"), 20, std::nullopt, false);
    h.start();
    h.reachable = {bea.profile};
    run(h.engine->flush());
    // By order the queue is d 1, c 2, b 10, e 20, a 30. Bea already had d, and c is for cai, which
    // leaves b, e, a; order of keys would have given a, b, e.
    EXPECT_EQ(h.sentTo(bea.profile.id), (QStringList{QStringLiteral("b"), QStringLiteral("e"), QStringLiteral("a")}));
}
