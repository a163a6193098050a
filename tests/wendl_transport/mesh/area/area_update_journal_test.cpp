/*
 * Checks how a journal of signed author updates admits, attaches, evicts, reloads and deletes
 * them, comparing what it holds in memory with what the store holds. The fixture wires one journal
 * to a manual clock, a wrapped memory store and a hash of originals, which the journal reads
 * through a lookup callback. A test builds a post, signs an update to it as a frame and passes
 * that to retain; a post left out of the hash makes the update an orphan, which a later link
 * attaches or drops. Reopening closes the journal and starts another on the same records, so
 * whatever survives was read back from stored text. Tasks are run to completion one by one, except
 * in the close test, which leaves several pending on purpose.
 */
#include "core/errors.h"
#include "core/time_source.h"
#include "mesh/area/area_update_journal.h"
#include "identity/mesh_identity.h"
#include "mesh/memory_mesh_store.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <QHash>

#include <functional>

using namespace wendl;

namespace {

// Durations here are microseconds, because they are passed to plusMicros. The body field
// lifetimeMs is in milliseconds, so a test that fills it from these constants divides by 1000: 4 *
// kHour / 1000 gives 14'400'000.
constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kHour = 60 * kMinute;

// A memory store whose guarded commit can be raced by the caller, and whose clearing can fail to
// reach every record.
class RacingStore final : public FeatureBackedMeshStore {
public:
    // Public so that tests can compare the stored texts and their order directly, without going
    // through the journal.
    MemoryMeshStore records;
    // Runs at the start of putGuarded, before the guard can be evaluated, so a state change made
    // here is one the guard will see. Leave it empty for a commit without a race.
    std::function<void()> beforeCommit;
    bool clearKeepsRecords = false;

    QCoro::Task<QStringList> load() override { return records.load(); }
    QCoro::Task<> put(QString id, QString text) override { return records.put(std::move(id), std::move(text)); }
    QCoro::Task<> remove(QString id) override { return records.remove(std::move(id)); }
    QCoro::Task<> clear() override
    {
        // Reports success while deleting nothing, so the journal can only notice by looking at the
        // store afterwards. The lambda captures nothing, so its coroutine does not depend on the
        // temporary closure, which is gone once the return statement ends.
        if (clearKeepsRecords) {
            return []() -> QCoro::Task<> { co_return; }();
        }
        return records.clear();
    }
    QCoro::Task<bool> putGuarded(QString id, QString text, Guard canCommit, QSet<QString> evictions) override
    {
        // Called synchronously, before the inner store's task even exists; moving it after the
        // delegation would let the guard pass first and the race would no longer be tested.
        if (beforeCommit) {
            beforeCommit();
        }
        return records.putGuarded(std::move(id), std::move(text), std::move(canCommit), std::move(evictions));
    }
};

class AreaUpdateJournalTest : public ::testing::Test {
protected:
    ManualTimeSource time;
    RacingStore store;
    // The router's retained originals.
    QHash<QString, AreaPost> originals;
    std::unique_ptr<MeshIdentity> ana = test::run(MeshIdentity::create());
    std::unique_ptr<MeshIdentity> ben = test::run(MeshIdentity::create());
    // Must stay the last member: open() hands the journal references to the store and the clock
    // and a callback into originals, so these have to be constructed before it and destroyed after
    // it.
    std::unique_ptr<AreaUpdateJournal> journal = open();

    std::unique_ptr<AreaUpdateJournal> open()
    {
        // The callback captures the fixture and looks at originals and the clock on each call, so
        // a test changes the journal's view by editing the hash or advancing time. A deadline
        // equal to the current time already counts as gone.
        return std::make_unique<AreaUpdateJournal>(store, time, [this](const QString &id) -> std::optional<AreaPost> {
            const auto found = originals.constFind(id);
            if (found == originals.constEnd() || found->localDeadline() <= time.now()) {
                return std::nullopt;
            }
            return *found;
        });
    }

    // A restart: a new journal over the same records.
    void reopen()
    {
        // The old journal is closed before it is replaced, so two journals never work on the store
        // at once. The store, the clock and originals stay as they are, and the new journal takes
        // up the records in start().
        test::run(journal->close());
        journal = open();
        test::run(journal->start());
    }

    // Builds a post from the current clock, with a lifetime in microseconds. With known false the
    // post is returned but not put into originals, so updates to it are admitted as orphans until
    // a test inserts it. The author's id and keys follow the author argument, ana by default,
    // while the name stays "Ana".
    AreaPost original(const QString &id, bool alert = false, bool known = true, std::int64_t lifetime = 3 * kHour,
                      const MeshIdentity *author = nullptr)
    {
        const MeshIdentity &by = author ? *author : *ana;
        const AreaPostContent content{.id = id, .authorId = by.id(), .authorName = "Ana",
                                      .identity = by.publicKeys(), .text = "post", .alert = alert};
        const AreaPost post = AreaPost::parse(AreaPost::originalBody(content), time.now(), time.now().plusMicros(lifetime));
        if (known) {
            originals.insert(id, post);
        }
        return post;
    }

    // The change is applied before signing, so the signature covers the edited body and a refusal
    // is due to its content, not to a broken signature. Passing a signer without also changing the
    // profile gives a frame whose key does not belong to its author.
    Json updateFrame(const AreaPost &of, AuthorUpdateStatus status, const QString &id,
                     const std::function<void(Json &)> &change = {}, const MeshIdentity *signer = nullptr)
    {
        Json body = AreaPost::updateBody(of, "news", status, time.now(), id);
        if (change) {
            change(body);
        }
        return test::run(MeshWire::sign(json::writeString(body), signer ? *signer : *ana));
    }

    // relayFor counts from the current time, so 0 gives a deadline that is already reached and the
    // same frame retained later gets a later deadline. An empty ingress sets no condition on the
    // commit.
    AreaUpdateAdmission retain(const Json &frame, std::int64_t relayFor = kHour, AreaUpdateJournal::Ingress ingress = {})
    {
        return test::run(journal->retain(frame, time.now().plusMicros(relayFor), std::move(ingress)));
    }

    // Keeps the store's own order, which makes it comparable with journal->ids() when eviction or
    // restart order matters.
    QStringList storedIds() const
    {
        QStringList ids;
        for (const auto &[id, text] : store.records.records()) {
            ids.append(id);
        }
        return ids;
    }

    // Asks the journal and not the post, because a post built by original() does not itself carry
    // the updates admitted later.
    QStringList updateIds(const AreaPost &post) const
    {
        QStringList ids;
        for (const AreaPost &update : journal->updatesFor(post)) {
            ids.append(update.id());
        }
        return ids;
    }
};

} // namespace

TEST(MemoryMeshStoreTest, KeepsInsertionOrderAndCommitsGuardedWritesWhole)
{
    MemoryMeshStore store;
    test::run(store.put("a", "1"));
    test::run(store.put("b", "2"));
    // Writing an existing id replaces its text but keeps its place, hence "3" before "2" and not
    // after it.
    test::run(store.put("a", "3"));
    EXPECT_EQ(test::run(store.load()), (QStringList{"3", "2"}));

    // A guard that returns false stops the eviction as well as the write: "a" is still there and
    // "c" was not added.
    EXPECT_FALSE(test::run(store.putGuarded("c", "4", [] { return false; }, {"a"})));
    EXPECT_EQ(test::run(store.load()), (QStringList{"3", "2"}));
    // An eviction id that has no record is ignored. "a" goes and "c" is appended, which leaves "2"
    // and "4".
    EXPECT_TRUE(test::run(store.putGuarded("c", "4", [] { return true; }, {"a", "missing"})));
    EXPECT_EQ(test::run(store.load()), (QStringList{"2", "4"}));

    test::run(store.remove("missing"));
    test::run(store.clear());
    EXPECT_TRUE(test::run(store.load()).isEmpty());
}

TEST_F(AreaUpdateJournalTest, AttachesAMatchingUpdateAndHoldsItUnderItsId)
{
    test::run(journal->start());
    const AreaPost post = original("post-1", true);
    // Four hours is under the six-hour limit for a lifetime but outlasts the original's three, so
    // the relay deadline has to be cut to the original's.
    const Json frame4h = updateFrame(post, AuthorUpdateStatus::info, "update-1",
                                     [](Json &b) { b["lifetimeMs"] = 4 * kHour / 1000; });
    const AreaUpdateAdmission admission = retain(frame4h, 4 * kHour);
    ASSERT_TRUE(admission.accepted);
    ASSERT_TRUE(admission.post);
    EXPECT_EQ(admission.post->updates().size(), 1);
    EXPECT_EQ(journal->ids(), QStringList{"update-1"});
    EXPECT_EQ(storedIds(), QStringList{"update-1"});
    // The relay deadline is the original's when that comes first.
    EXPECT_EQ(journal->relayDeadline("update-1"), post.localDeadline());

    const Json &frame = journal->frames().at("update-1");
    EXPECT_EQ(frame["_localAssociated"], true);
    // Admission numbers start at 0; they are kept in the record because they restore the order
    // after a restart.
    EXPECT_EQ(frame["_localUpdateOrder"], 0);
    EXPECT_EQ(json::toQString(frame["_localDeadline"]), post.localDeadline().toIsoUtc());
    EXPECT_TRUE(frame.contains("_canonicalBody"));
    // The local fields are part of the stored text, so a restart can recover the association, the
    // order and the deadline from the record alone.
    EXPECT_EQ(json::parse(store.records.records().at("update-1")), frame);
    // An info update leaves the post open, even on an alert; resolved is the status these tests
    // use to end one.
    EXPECT_FALSE(journal->decorate(post).ended());
}

TEST_F(AreaUpdateJournalTest, RepeatIsAcceptedUnwrittenAndAnotherBodyUnderTheSameIdRefused)
{
    const AreaPost post = original("post-1");
    const Json frame = updateFrame(post, AuthorUpdateStatus::info, "update-1");
    ASSERT_TRUE(retain(frame).accepted);
    const QString stored = store.records.records().at("update-1");

    // The repeat now comes with a relay deadline five seconds later. Had the journal written it
    // again, the stored text would differ, so the comparison below does detect a rewrite.
    time.advance(std::chrono::seconds(5));
    const AreaUpdateAdmission repeat = retain(frame);
    EXPECT_TRUE(repeat.accepted);
    // Accepted without a post tells the caller that nothing new was attached; a first admission to
    // a known original does return the post.
    EXPECT_FALSE(repeat.post);
    EXPECT_EQ(store.records.records().at("update-1"), stored);

    // The id is bound to the first body admitted under it. If this frame replaced the old one, the
    // post would be ended, which the last check rules out.
    EXPECT_FALSE(retain(updateFrame(post, AuthorUpdateStatus::resolved, "update-1")).accepted);
    EXPECT_EQ(store.records.records().at("update-1"), stored);
    EXPECT_FALSE(journal->decorate(post).ended());
}

TEST_F(AreaUpdateJournalTest, LifetimeAndDeadlineBoundsRefuseTheUpdate)
{
    const AreaPost alert = original("post-1", true);
    struct Case {
        const char *name;
        std::function<void(Json &)> change;
        std::int64_t relayFor;
        bool forged = false;
    };
    // The limits are tested one step past the edge. Six hours are 21'600'000 ms, so 21'600'001 is
    // the first lifetime refused. A deadline of kMinute + 1000 is 60'001 ms away, one more than
    // the 60'000 ms of lifetime, and a deadline equal to the current time counts as passed.
    const std::vector<Case> cases{
        {"no lifetime left", [](Json &b) { b["lifetimeMs"] = 0; }, kHour},
        {"more than 6 h", [](Json &b) { b["lifetimeMs"] = 21'600'001; }, kHour},
        {"deadline beyond the lifetime", [](Json &b) { b["lifetimeMs"] = 60'000; }, kMinute + 1000},
        {"deadline passed", {}, 0},
        {"another protocol version", [](Json &b) { b["version"] = 5; }, kHour},
        {"id of 129 characters", [](Json &b) { b["id"] = std::string(129, 'u'); }, kHour},
        {"no update object", [](Json &b) { b.erase("update"); }, kHour},
        {"malformed update object", [](Json &b) { b["update"]["status"] = "closed"; }, kHour},
        {"signed with another key", {}, kHour, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own number, so no refusal can come from an id already in use. The
        // case that tests the id length overwrites this one in its change.
        const Json frame = updateFrame(alert, AuthorUpdateStatus::info, QStringLiteral("update-%1").arg(++n), c.change,
                                       c.forged ? ben.get() : nullptr);
        EXPECT_FALSE(retain(frame, c.relayFor).accepted);
    }
    // The deadline is 60'000'999 microseconds away, which is 60'000 whole milliseconds and so
    // still within the lifetime. One more microsecond would give 60'001 and be refused.
    EXPECT_TRUE(retain(updateFrame(alert, AuthorUpdateStatus::info, "update-ok", [](Json &b) { b["lifetimeMs"] = 60'000; }),
                       kMinute + 999)
                    .accepted)
        << "a deadline within the whole milliseconds of the lifetime passes";
    EXPECT_EQ(storedIds(), QStringList{"update-ok"});

    // A frame that is no envelope, or whose body is no public post, fails the call.
    test::expectError([&] { retain(Json::array()); }, QStringLiteral("Invalid mesh envelope"));
    // Blank text makes the body unparsable as a post, so the call throws; the cases above are well
    // enough formed to be answered with accepted set to false.
    const Json blank = updateFrame(alert, AuthorUpdateStatus::info, "update-blank", [](Json &b) { b["text"] = " "; });
    test::expectError([&] { retain(blank); }, QStringLiteral("Invalid public post"));
}

TEST_F(AreaUpdateJournalTest, LinkAttachesAWaitingOrphanWithTheEarlierDeadline)
{
    const AreaPost post = original("post-1", false, false, 2 * kHour);
    const Json frame = updateFrame(post, AuthorUpdateStatus::resolved, "update-1");
    // The orphan is accepted with 90 minutes of its own, half an hour more than the rebuilt
    // original below will have, so linking must shorten it.
    const AreaUpdateAdmission admission = retain(frame, kHour + 30 * kMinute);
    EXPECT_TRUE(admission.accepted);
    EXPECT_FALSE(admission.post);
    EXPECT_TRUE(updateIds(post).isEmpty()) << "an orphan is not attached";

    // The router rebuilt the original with less time left than the orphan's own.
    const AreaPost rebuilt = AreaPost::parse(AreaPost::originalBody({.id = "post-1", .authorId = ana->id(),
                                                                     .authorName = "Ana",
                                                                     .identity = ana->publicKeys(),
                                                                     .text = "post"}),
                                             time.now(), time.now().plusMicros(kHour));
    originals.insert("post-1", rebuilt);
    // link returns the post with its updates applied, so the waiting resolved update ends it at
    // once. The earlier deadline wins: 60 minutes of the original against 90 of the orphan.
    const AreaPost linked = test::run(journal->link(rebuilt));
    EXPECT_TRUE(linked.ended());
    EXPECT_EQ(updateIds(rebuilt), QStringList{"update-1"});
    EXPECT_EQ(journal->relayDeadline("update-1"), rebuilt.localDeadline());
    EXPECT_EQ(journal->frames().at("update-1")["_localAssociated"], true);

    // Linked against a longer-lived original, the orphan keeps its own deadline.
    const AreaPost other = original("post-2", false, false, 2 * kHour);
    ASSERT_TRUE(retain(updateFrame(other, AuthorUpdateStatus::info, "update-2"), kHour).accepted);
    // Copied before link, to be compared with the value afterwards. The orphan has one hour and
    // the original two, so the minimum leaves it unchanged.
    const Timestamp own = *journal->relayDeadline("update-2");
    originals.insert("post-2", other);
    EXPECT_EQ(test::run(journal->link(other)).updates().size(), 1);
    EXPECT_EQ(journal->relayDeadline("update-2"), own);
}

// Runs each mismatch along both paths: against a known original, retain refuses it; against an
// unknown one, there is nothing to compare with, so it is held as an orphan and the same check
// removes it in link.
TEST_F(AreaUpdateJournalTest, ForeignOrChangedUpdatesAreRefusedOrDroppedAtLink)
{
    struct Case {
        const char *name;
        bool alert;
        std::function<void(Json &)> change;
        bool byBen;
    };
    // The whole profile is swapped and ben also signs, so the frame is consistent in itself. What
    // fails is that its author is not the author of the original.
    const auto benProfile = [this](Json &b) {
        b["profile"] = {{"id", ben->id().toStdString()}, {"name", "Ben"}, {"identity", ben->publicKeys()}};
    };
    const std::vector<Case> cases{
        {"another author", false, benProfile, true},
        {"a changed reach", false, [](Json &b) { b["reach"] = 7; }, false},
        {"an alert turned into an SOS", true, [](Json &b) { b["sos"] = true; }, false},
        {"a location", true, [](Json &b) { b["location"] = {{"latitude", 1.5}, {"longitude", 2.5}}; }, false},
        {"an express code", false, [](Json &b) { b["express"] = 1; }, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MeshIdentity *signer = c.byBen ? ben.get() : nullptr;
        const AreaPost known = original(QStringLiteral("known-%1").arg(++n), c.alert);
        EXPECT_FALSE(retain(updateFrame(known, AuthorUpdateStatus::info, QStringLiteral("update-%1").arg(n), c.change,
                                        signer))
                         .accepted);

        const AreaPost later = original(QStringLiteral("later-%1").arg(n), c.alert, false);
        const QString orphanId = QStringLiteral("orphan-%1").arg(n);
        // Acceptance here is expected: the mismatch cannot show before the original is there.
        // Asserting it makes sure that the later absence comes from link and not from an earlier
        // refusal.
        ASSERT_TRUE(retain(updateFrame(later, AuthorUpdateStatus::info, orphanId, c.change, signer)).accepted);
        ASSERT_TRUE(journal->ids().contains(orphanId));
        originals.insert(later.id(), later);
        EXPECT_TRUE(test::run(journal->link(later)).updates().isEmpty());
        EXPECT_FALSE(journal->ids().contains(orphanId));
    }
    // A drop in link has to delete the record too, or the update would come back with the next
    // start.
    EXPECT_TRUE(storedIds().isEmpty());
}

TEST_F(AreaUpdateJournalTest, AnOriginalHasRoomForThreeUpdatesAndNoneAfterItEnded)
{
    using S = AuthorUpdateStatus;
    struct Case {
        const char *name;
        bool alert;
        bool aid;
        std::vector<S> statuses;
        std::vector<bool> accepted;
    };
    // A post takes three updates in all. On an alert or an aid post info may fill only two of
    // them, so the last place stays free for a status that ends the post: the falseAlarm is
    // accepted after the third info was refused, which also shows that a refused update uses no
    // room. After resolved nothing more is accepted, not even another ending status.
    const std::vector<Case> cases{
        {"fourth update", false, false, {S::info, S::info, S::info, S::info}, {true, true, true, false}},
        {"info after resolved", false, false, {S::resolved, S::info, S::falseAlarm}, {true, false, false}},
        {"third info on an alert", true, false, {S::info, S::info, S::info, S::falseAlarm}, {true, true, false, true}},
        {"third info on an aid post", false, true, {S::info, S::info, S::info}, {true, true, false}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("post-%1").arg(++n);
        // Built here and not with original(), which has no parameter for the aid field.
        const AreaPostContent content{.id = id, .authorId = ana->id(), .authorName = "Ana",
                                      .identity = ana->publicKeys(), .text = "post",
                                      .aid = c.aid ? std::optional(MutualAid{}) : std::nullopt, .alert = c.alert};
        const AreaPost post =
            AreaPost::parse(AreaPost::originalBody(content), time.now(), time.now().plusMicros(3 * kHour));
        originals.insert(id, post);
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            const QString updateId = QStringLiteral("%1-update-%2").arg(id).arg(i);
            EXPECT_EQ(retain(updateFrame(post, c.statuses[i], updateId)).accepted, c.accepted[i]) << i;
        }
    }
}

TEST_F(AreaUpdateJournalTest, OrphanBoundsEvictTheOldestOrRefuse)
{
    // The post is not put into originals, so each update stays an orphan. The same author both
    // owns the post and signs, which makes the bounds the only ground for a refusal.
    const auto orphan = [this](const MeshIdentity &author, const QString &ref, const QString &id) {
        const AreaPost post = original(ref, false, false, 3 * kHour, &author);
        return retain(updateFrame(post, AuthorUpdateStatus::info, id, {}, &author)).accepted;
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(orphan(*ana, "gone-0", QStringLiteral("ana-%1").arg(i)));
    }
    // The bound for one original refuses the newcomer and evicts nothing, unlike the bounds for
    // one author and for the journal, which make room by dropping the oldest.
    EXPECT_FALSE(orphan(*ana, "gone-0", "ana-3")) << "a fourth orphan for one original";
    ASSERT_TRUE(orphan(*ana, "gone-1", "ana-4"));
    ASSERT_TRUE(orphan(*ana, "gone-2", "ana-5"));
    EXPECT_EQ(journal->ids().size(), 5);

    // ana already holds five orphans, the most for one author, so her sixth pushes out ana-0.
    // ana-3 is missing from the list because it was refused earlier.
    ASSERT_TRUE(orphan(*ana, "gone-3", "ana-6"));
    EXPECT_EQ(journal->ids(), (QStringList{"ana-1", "ana-2", "ana-4", "ana-5", "ana-6"}));
    EXPECT_EQ(storedIds(), journal->ids());

    // 100 orphans in all: the next one, of a new author, evicts the oldest of anyone's.
    std::vector<std::unique_ptr<MeshIdentity>> authors;
    // 19 authors with 5 orphans each make 95, and ana's 5 bring the total to 100. Each orphan
    // refers to a post of its own, so the limit of three for one original does not interfere.
    for (int a = 0; a < 19; ++a) {
        authors.push_back(test::run(MeshIdentity::create()));
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(orphan(*authors.back(), QStringLiteral("gone-%1-%2").arg(a).arg(i),
                               QStringLiteral("other-%1-%2").arg(a).arg(i)));
        }
    }
    ASSERT_EQ(journal->ids().size(), 100);
    // ben holds nothing yet, so his own limit is not reached and the total forces the eviction.
    // ana-0 went earlier, which makes ana-1 the oldest; ana-2 must stay, as one place is enough.
    ASSERT_TRUE(orphan(*ben, "gone-ben", "ben-0"));
    EXPECT_EQ(journal->ids().size(), 100);
    EXPECT_FALSE(journal->ids().contains("ana-1"));
    EXPECT_TRUE(journal->ids().contains("ana-2"));
    EXPECT_EQ(storedIds().size(), 100);
}

TEST_F(AreaUpdateJournalTest, GuardedWriteWhoseIngressTurnsFalseChangesNothing)
{
    // Five orphans for five different posts fill the author's allowance, so a sixth can be stored
    // only together with an eviction. That is the pair which must succeed or fail as a whole.
    for (int i = 0; i < 5; ++i) {
        const AreaPost post = original(QStringLiteral("gone-%1").arg(i), false, false);
        ASSERT_TRUE(retain(updateFrame(post, AuthorUpdateStatus::info, QStringLiteral("orphan-%1").arg(i))).accepted);
    }
    const auto before = store.records.records();
    const QStringList held = journal->ids();

    bool current = true;
    // Reads the flag when called, not when retain starts. It is still true as the journal begins
    // and turns false inside putGuarded, so the check must be repeated at the commit.
    const auto ingress = [&current] { return current; };
    store.beforeCommit = [&current] { current = false; };
    const AreaPost post = original("gone-5", false, false);
    EXPECT_FALSE(retain(updateFrame(post, AuthorUpdateStatus::info, "orphan-5"), kHour, ingress).accepted);
    EXPECT_EQ(store.records.records(), before);
    // The held list must wait for the result of the commit: had the journal dropped orphan-0 from
    // memory beforehand, memory and store would now disagree.
    EXPECT_EQ(journal->ids(), held);

    const AreaPost known = original("post-1");
    // The hook cleared the flag in the first attempt. It is set again so that this attempt, which
    // attaches to a known original, also fails at the commit and not before.
    current = true;
    EXPECT_FALSE(retain(updateFrame(known, AuthorUpdateStatus::info, "update-1"), kHour, ingress).accepted);
    EXPECT_TRUE(updateIds(known).isEmpty());
    EXPECT_EQ(store.records.records(), before);

    // With the channel still current, the eviction commits with the write.
    store.beforeCommit = {};
    current = true;
    EXPECT_TRUE(retain(updateFrame(post, AuthorUpdateStatus::info, "orphan-5"), kHour, ingress).accepted);
    EXPECT_EQ(journal->ids(), (QStringList{"orphan-1", "orphan-2", "orphan-3", "orphan-4", "orphan-5"}));
    EXPECT_EQ(storedIds(), journal->ids());
}

TEST_F(AreaUpdateJournalTest, RestartKeepsTheAttachedOrderAndAssociatedUpdatesOfLiveOriginals)
{
    test::run(journal->start());
    const AreaPost post = original("post-1");
    const AreaPost waiting = original("post-2", false, false);
    // The ids are chosen so that admission order, zeta, alpha, mid, differs from alphabetical
    // order; a journal that sorted by id after a restart would fail below.
    ASSERT_TRUE(retain(updateFrame(post, AuthorUpdateStatus::info, "zeta"), 10 * kMinute).accepted);
    ASSERT_TRUE(retain(updateFrame(waiting, AuthorUpdateStatus::info, "orphan"), 10 * kMinute).accepted);
    ASSERT_TRUE(retain(updateFrame(post, AuthorUpdateStatus::info, "alpha"), kHour).accepted);
    ASSERT_TRUE(retain(updateFrame(post, AuthorUpdateStatus::resolved, "mid"), kHour).accepted);

    // Passes the 10-minute deadlines of zeta and the orphan, but neither the one-hour deadlines
    // nor the original's three hours.
    time.advance(std::chrono::minutes(20));
    reopen();
    // "zeta" is past its relay deadline but stays while its original lives; the orphan goes.
    EXPECT_EQ(journal->ids(), (QStringList{"zeta", "alpha", "mid"}));
    EXPECT_EQ(updateIds(post), (QStringList{"zeta", "alpha", "mid"}));
    EXPECT_TRUE(journal->decorate(post).ended());
    EXPECT_EQ(storedIds(), (QStringList{"zeta", "alpha", "mid"}));

    // Stored out of order and restarted again: the admission numbers decide.
    const QString first = store.records.records().at("zeta");
    // Removing and putting the record again moves it to the end of the store, which now reads
    // alpha, mid, zeta. The next journal must sort by the stored order numbers to give the old
    // sequence.
    test::run(store.remove("zeta"));
    test::run(store.put("zeta", first));
    test::run(store.put("garbage", "not json"));
    reopen();
    EXPECT_EQ(journal->ids(), (QStringList{"zeta", "alpha", "mid"}));
    EXPECT_TRUE(storedIds().contains("garbage")) << "a record without a readable id stays";

    test::run(journal->prune());
    EXPECT_EQ(journal->ids().size(), 3);
    // Together with the 20 minutes before, 3 h 20 min have passed, so the original's three hours
    // are over, the lookup finds nothing and its updates go as well.
    time.advance(std::chrono::hours(3));
    test::run(journal->prune());
    EXPECT_TRUE(journal->ids().isEmpty());
    EXPECT_EQ(storedIds(), QStringList{"garbage"});
}

TEST_F(AreaUpdateJournalTest, PruneRemovesLapsedOrphansAndUpdatesOfGoneOriginals)
{
    const AreaPost post = original("post-1");
    const AreaPost waiting = original("post-2", false, false);
    ASSERT_TRUE(retain(updateFrame(post, AuthorUpdateStatus::info, "attached")).accepted);
    ASSERT_TRUE(retain(updateFrame(waiting, AuthorUpdateStatus::info, "orphan"), 10 * kMinute).accepted);
    // Exactly the orphan's 10 minutes: a deadline equal to the current time has lapsed. The
    // attached update has an hour and a live original.
    time.advance(std::chrono::minutes(10));
    test::run(journal->prune());
    EXPECT_EQ(journal->ids(), QStringList{"attached"});
    // The lookup now returns nothing although the update's own deadline is still 50 minutes away,
    // so prune removes it because its original is gone.
    originals.remove("post-1");
    test::run(journal->prune());
    EXPECT_TRUE(journal->ids().isEmpty());
    EXPECT_TRUE(storedIds().isEmpty());
}

TEST_F(AreaUpdateJournalTest, CustodyClearAndClose)
{
    const AreaPost post = original("post-1", true);
    ASSERT_TRUE(retain(updateFrame(post, AuthorUpdateStatus::resolved, "update-1")).accepted);
    const auto before = store.records.records();
    // An id the journal does not hold gives no frame and causes no write, so custody cannot create
    // a record.
    EXPECT_EQ(test::run(journal->recordCustody("unknown", Json::object())), std::nullopt);
    EXPECT_EQ(store.records.records(), before);

    const Json accepted = {{"peer-1", true}};
    const std::optional<Json> frame = test::run(journal->recordCustody("update-1", accepted));
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["_accepted"], accepted);
    // The returned frame, the one in memory and the stored text must be the same; otherwise the
    // recorded custody would be lost or changed by a restart.
    EXPECT_EQ(journal->frames().at("update-1"), *frame);
    EXPECT_EQ(json::parse(store.records.records().at("update-1")), *frame);

    store.clearKeepsRecords = true;
    test::expectError<StateError>([&] { test::run(journal->clear()); },
                                  QStringLiteral("Unreadable public update records remain"));
    // Memory is emptied even though the call throws, so no update is served any more while its
    // record may remain. A second clear can then finish the work on the store.
    EXPECT_TRUE(journal->ids().isEmpty());
    store.clearKeepsRecords = false;
    test::run(journal->clear());
    EXPECT_TRUE(storedIds().isEmpty());

    // Work queued before close still runs; work queued after it is refused.
    QCoro::Task<AreaUpdateAdmission> queued = journal->retain(updateFrame(post, AuthorUpdateStatus::info, "update-2"),
                                                              time.now().plusMicros(kHour));
    QCoro::Task<> closing = journal->close();
    QCoro::Task<AreaUpdateAdmission> late = journal->retain(updateFrame(post, AuthorUpdateStatus::info, "update-3"),
                                                            time.now().plusMicros(kHour));
    EXPECT_TRUE(test::run(std::move(queued)).accepted);
    test::run(std::move(closing));
    // The refusal arrives as an exception when the task is awaited; making the call on a closing
    // journal does not throw.
    test::expectError<StateError>([&] { test::run(std::move(late)); },
                                  QStringLiteral("Public update journal closed"));
    test::expectError<StateError>([&] { test::run(journal->prune()); },
                                  QStringLiteral("Public update journal closed"));
    // Closing leaves the held updates readable, and update-3 has left no trace.
    EXPECT_EQ(journal->ids(), QStringList{"update-2"});
}
