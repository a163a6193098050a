/*
 * Drives whole file transfers between GroupMediaTransfer nodes over simulated links and checks
 * what each node stores, sends, refuses and recovers from. A test posts at A, then alternates
 * flushes, which put parcels in the outbox, with deliveries; probes, inventories, blocks,
 * completions and acknowledgements travel that way, B relaying between A and C. Each node keeps
 * its jobs in memory and in a journal, and tests make that journal fail, wait or hold altered
 * records to see the two agree again. Budget tests bypass the network and hand jobs straight to
 * _save. A flush waits for its sends, so the outbox has to be delivered or dropped before the
 * flush is awaited.
 */
#include "support/expect_error.h"
#include "support/group_media_world.h"

#include "codec/canonical_cbor.h"

#include <QCborArray>

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// The chain A - B - C: p1 authors, the owner sits between, p2 is the far recipient. With three
// members, p3 (D) hangs off B as well.
constexpr int kB = 0;
// The numbers do not follow the chain: B is 0 because the owner comes first in the group. A loop
// over 0, 1, 2 therefore visits B, A, C.
constexpr int kA = 1;
constexpr int kC = 2;
constexpr int kD = 3;

QByteArray cbor(const QCborArray &array)
{
    return CanonicalCbor::encode(array);
}

// Gives a route id of the usual 64 characters made of one repeated character, so route('1') and
// route('2') are two different routes and lead to parcels with different ids.
QString route(char fill)
{
    return QString(64, QChar::fromLatin1(fill));
}

// A parcel sealed by `from`'s own send scope, admitted as if over a fast link to `linkPeer`.
GroupMediaParcel sealAs(GroupMediaWorld &w, int from, int to, const QString &kind, const QString &reference,
                        QByteArray payload, const QString &routeId, std::int64_t revision = 0,
                        std::optional<QString> acknowledged = {}, int linkPeer = -1)
{
    const std::int64_t epoch = w.harness(from).engine->groups().at(w.group)->epoch();
    const GroupMediaHeader header(1, w.group, epoch, w.profile(from).id, w.profile(to).id, reference, kind,
                                  std::move(acknowledged), routeId, revision);
    // Without an explicit linkPeer the neighbour follows from the chain: B sends straight to its
    // target, and the others send through B. So A to C is admitted over the link to B, and B to C
    // over the link to C.
    const auto scope =
        w.harness(from).engine->mediaSendScope(header, w.profile(linkPeer >= 0 ? linkPeer : from == kB ? to : kB), true);
    if (!scope) {
        ADD_FAILURE() << "no send scope for " << kind.toStdString();
        return GroupMediaParcel::parse(QByteArray());
    }
    return run(scope->seal(std::move(payload)));
}

// A parcel that names `from` as its sender but is signed by another identity.
GroupMediaParcel forged(GroupMediaWorld &w, int from, int to, const QString &kind, const QString &reference,
                        const QString &routeId)
{
    // The profile keeps the other person's keys and takes only the id of `from`, so the header
    // looks right and the signature does not match the keys the group knows for that id. It is
    // sealed directly, without asking an engine for a scope.
    const GroupPerson other = groupPerson(QStringLiteral("other"));
    PeerProfile claimed = other.profile;
    claimed.id = w.profile(from).id;
    const std::int64_t epoch = w.harness(from).engine->groups().at(w.group)->epoch();
    return run(GroupMediaParcel::seal(std::nullopt, claimed, epoch, w.group, other.identity, kind, cbor({1}),
                                      reference, routeId, 0, w.profile(to)));
}

// Holds node i's journal commits until released.
struct HeldJournal {
    MemoryGroupMediaJournal &journal;
    // Installing the gate makes later commits of this journal wait. The journal is held by
    // reference, so it has to outlive this object.
    explicit HeldJournal(MemoryGroupMediaJournal &held) : journal(held) { journal.gate.emplace(); }
    void release()
    {
        // The gate is taken out of the journal before it is completed, so a commit started by the
        // resumed code finds no gate and does not wait again. A second release, such as the
        // destructor's after an explicit one, does nothing.
        if (journal.gate) {
            Completer<void> gate = *journal.gate;
            journal.gate.reset();
            gate.complete();
            test::settle();
        }
    }
    ~HeldJournal() { release(); }
};

// The pointers lead into the transfer's own jobs and keep their order. Copy what is needed from
// them before the next flush or save, which may replace or erase the jobs.
std::vector<const GroupMediaWork *> jobsOf(GroupMediaTransfer &transfer, const QString &mode, const QString &kind)
{
    std::vector<const GroupMediaWork *> found;
    for (const auto &[id, job] : transfer.jobs()) {
        if (job.mode == mode && job.packet.header().kind() == kind) {
            found.push_back(&job);
        }
    }
    return found;
}

// Runs a task that must not fail.
void runNoThrow(QCoro::Task<> task)
{
    try {
        run(std::move(task));
    } catch (const std::exception &error) {
        ADD_FAILURE() << typeid(error).name() << " " << exceptionMessage(std::current_exception()).toStdString();
    }
}

// One flush of node i whose sends all fail, as over links that went away.
void flushOnce(GroupMediaWorld &w, int i)
{
    // The flush is started first and left to reach its sends; dropping the outbox then makes those
    // fail, and only after that can it be awaited. Awaiting it before the drop would wait for
    // sends that nobody answers.
    const Future<void> flush = share(w.node(i).flush());
    test::settle();
    w.dropOutbox();
    run(flush);
}

} // namespace

TEST(GroupMediaTransfer, AFileCrossesAChainAndTheReadAcknowledgementComesBack)
{
    GroupMediaWorld w;
    const QByteArray content = patternBytes(20000);
    const QString reference = w.post(kA, content);
    w.settle();
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join(u'\n').toStdString();
    ASSERT_TRUE(w.at(kC).files.completed(w.group, reference));
    ASSERT_TRUE(w.at(kB).files.completed(w.group, reference));
    for (const int at : {kB, kC}) {
        // Counts writes for each offset: whatever was repeated on the way, a block must reach the
        // file exactly once, at the relay B as well as at C.
        for (const auto &[offset, writes] : w.at(at).files.incoming(w.group, reference)->writes.asKeyValueRange()) {
            EXPECT_EQ(writes, 1) << "offset " << offset;
        }
    }
    EXPECT_EQ(w.attachmentStatus(kA, reference, kC), "delivered");
    // "delivered" keeps the author's completion until the read acknowledgement.
    EXPECT_EQ(w.jobCount(kA, QStringLiteral("delivered"), QStringLiteral("complete")), 2);

    run(w.node(kC).markRead(w.group, reference));
    w.settle();
    EXPECT_EQ(w.attachmentStatus(kA, reference, kC), "read");
    EXPECT_EQ(w.attachmentStatus(kA, reference, kB), "delivered");
    EXPECT_EQ(w.jobCount(kA, QStringLiteral("delivered"), QStringLiteral("complete")), 1);
    EXPECT_EQ(w.jobCount(kC, QStringLiteral("read"), QStringLiteral("complete")), 1);
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join(u'\n').toStdString();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(w.at(i).warnings.isEmpty()) << w.at(i).warnings.join(u'\n').toStdString();
    }
}

namespace {

// Flushes and deliveries a second apart, as the transport's maintenance runs them, until both
// recipients hold the file or two minutes passed.
bool deliveredOverTime(GroupMediaWorld &w, const QString &reference)
{
    for (int second = 0; second < 120; ++second) {
        w.settle();
        // Holding the file is not enough. A lost acknowledgement leaves both files complete and
        // the author's status behind, so the loop goes on until A has "delivered" for both
        // recipients.
        if (w.at(kB).files.completed(w.group, reference) && w.at(kC).files.completed(w.group, reference) &&
            w.attachmentStatus(kA, reference, kC) == u"delivered" && w.attachmentStatus(kA, reference, kB) == u"delivered") {
            return true;
        }
        // Time has to move between rounds, because repeats wait for their moment: settling again
        // at the same instant would not bring a retry. 120 rounds of 1,000 ms make the two
        // minutes.
        w.advance(1000);
    }
    return false;
}

QString warningsOf(GroupMediaWorld &w)
{
    QStringList all = w.errors;
    for (int i = 0; i < 3; ++i) {
        for (const QString &warning : w.at(i).warnings) {
            all.append(w.profile(i).id + QStringLiteral(": ") + warning);
        }
    }
    return all.join(u'\n');
}

} // namespace

TEST(GroupMediaTransfer, AFileStillArrivesAfterOneFailedSendOrOneLostParcelAnywhere)
{
    for (const bool lost : {false, true}) {
        for (const int at : {kA, kB, kC}) {
            for (const char *kind : {"query", "inventory", "block", "complete", "ack"}) {
                SCOPED_TRACE(std::string(lost ? "lost at " : "failed send at ") + std::to_string(at) + " " + kind);
                // A world for each combination: 2 ways to lose a parcel, 3 nodes and 5 kinds give
                // 30 runs. The fault is armed before the post, with a count of one, so what
                // follows it goes through.
                GroupMediaWorld w;
                (lost ? w.losses : w.failingSends)[{at, QString::fromLatin1(kind)}] = 1;
                const QString reference = w.post(kA, patternBytes(20000));
                EXPECT_TRUE(deliveredOverTime(w, reference)) << warningsOf(w).toStdString();
            }
        }
    }
}

TEST(GroupMediaTransfer, AFileStillArrivesAfterOneFailedSaveAnywhere)
{
    // Commits of a clean run, per node: each one of them fails once in a run of its own.
    std::array<int, 3> commits{};
    {
        GroupMediaWorld w;
        std::array<int, 3> before{};
        for (int i = 0; i < 3; ++i) {
            // Commits made while the group was set up are taken off, so that the number counts
            // from the post onwards. That is where the counting of failIn starts in the runs
            // below.
            before[std::size_t(i)] = w.at(i).journal.commits;
        }
        const QString reference = w.post(kA, patternBytes(8000));
        ASSERT_TRUE(deliveredOverTime(w, reference));
        for (int i = 0; i < 3; ++i) {
            commits[std::size_t(i)] = w.at(i).journal.commits - before[std::size_t(i)];
        }
    }
    for (const int at : {kA, kB, kC}) {
        for (int failing = 1; failing <= commits[std::size_t(at)]; ++failing) {
            SCOPED_TRACE(std::to_string(at) + " commit " + std::to_string(failing));
            GroupMediaWorld w;
            // Fails the commit with this number, counted from here. If a clean run made 12 commits
            // at a node, that node gets 12 runs, the first failing at its first commit and the
            // last at its twelfth.
            w.at(at).journal.failIn = failing;
            const QString reference = w.post(kA, patternBytes(8000));
            EXPECT_TRUE(deliveredOverTime(w, reference)) << warningsOf(w).toStdString();
        }
    }
}

TEST(GroupMediaTransfer, ARestartRebuildsEqualJobsAndKeepsUnreadableRecordsAside)
{
    GroupMediaWorld w;
    const QString reference = w.post(kA, patternBytes(20000));
    // mesh.settle() carries the post itself, and flushAll then creates the jobs for its file.
    // Nothing is delivered, so A is restarted with its transfer still under way.
    w.mesh.settle();
    w.flushAll();
    ASSERT_GT(w.node(kA).jobs().size(), 0u);
    auto texts = [](const GroupMediaTransfer &transfer) {
        QStringList all;
        for (const auto &[id, job] : transfer.jobs()) {
            all.append(id + u'=' + json::writeString(job.toJson()));
        }
        return all;
    };
    const QStringList before = texts(w.node(kA));
    // A record under another job's id is kept aside, and blocks a write of that id.
    const auto &[someId, someJob] = *w.node(kA).jobs().begin();
    const GroupMediaWork moved = someJob;
    w.at(kA).journal.held[QString(64, u'0')] = json::writeString(moved.toJson());
    w.restart(kA);
    // Compares text and order, since texts() walks jobs() as it stands. The misplaced record must
    // not show up among the jobs, only in unreadable().
    EXPECT_EQ(texts(w.node(kA)), before);
    ASSERT_TRUE(w.node(kA).unreadable().contains(QString(64, u'0')));
    (void)someId;

    const GroupMediaParcel parcel = sealAs(w, kA, kC, QStringLiteral("query"), reference, cbor({1}), route('9'), 0,
                                           std::nullopt, kB);
    EXPECT_NE(parcel.id(), QString(64, u'0'));
    // Writing under the unreadable id: the job's id is its parcel's, so write it through a map
    // entry of that id.
    GroupMediaTransfer::Jobs writes;
    writes.insert({QString(64, u'0'), GroupMediaWork(parcel, w.mesh.nowMs + 60000, QStringLiteral("query"))});
    expectError<StateError>([&] { run(w.node(kA).start()); run(w.node(kA)._save(writes)); },
                            QStringLiteral("Stored group media needs an update"));
}

TEST(GroupMediaTransfer, SavesMergeNoticesAndHoldTheStorageBudgets)
{
    GroupMediaWorld w;
    const QString reference = w.post(kA, patternBytes(20000));
    w.mesh.settle();
    GroupMediaTransfer &c = w.node(kC);
    const std::int64_t expiry = w.mesh.nowMs + 3600000;

    // A stop notice merges its neighbours with the stored copy; a send save replaces them.
    GroupMediaWork notice(sealAs(w, kC, kA, QStringLiteral("stop"), reference, cbor({1}), route('1')), expiry,
                          QStringLiteral("notice"));
    notice.forwarded = {QStringLiteral("x")};
    run(c._save({{notice.id(), notice}}));
    notice.forwarded = {QStringLiteral("y")};
    run(c._save({{notice.id(), notice}}));
    // What is written comes first and the stored neighbours follow, so saving y over a stored x
    // gives y, x. If a notice replaced the list, the stop would forget that x already had it.
    EXPECT_EQ(c.jobs().at(notice.id()).forwarded, QStringList({QStringLiteral("y"), QStringLiteral("x")}));
    notice.mode = QStringLiteral("send");
    notice.forwarded = {QStringLiteral("z")};
    run(c._save({{notice.id(), notice}}));
    EXPECT_EQ(c.jobs().at(notice.id()).forwarded, QStringList({QStringLiteral("z")}));
    // Removed so that it does not count towards the budgets measured below. The second argument of
    // _save names the ids to delete.
    run(c._save({}, {notice.id()}));

    // Acknowledgements of C, as many as a budget needs, each on a route of its own.
    int made = 0;
    auto ack = [&](const QString &mode, std::optional<QString> via = {}) {
        // The counter makes each route id unique, 63 'a's and a 1 for the first. With equal routes
        // the acknowledgements could share a parcel id, and the map would hold fewer jobs than the
        // test counts.
        const QString routeId = QString::number(++made).rightJustified(64, u'a');
        GroupMediaWork job(sealAs(w, kC, kA, QStringLiteral("ack"), reference, GroupMediaAck(GroupMediaAckState::stored).encode(),
                                  routeId, 0, QString(64, u'b')),
                           expiry, mode);
        job.via = std::move(via);
        return job;
    };
    // 512 queued jobs from 16 neighbours; one more is refused, one more beside a deletion passes.
    GroupMediaTransfer::Jobs queued;
    // 512 jobs over 16 neighbours are 32 for each, the most one neighbour may have. The extra job
    // comes from n99, which has none queued, so only the total can be what refuses it.
    for (int i = 0; i < 512; ++i) {
        GroupMediaWork job = ack(QStringLiteral("send"), QStringLiteral("n%1").arg(i % 16));
        queued.insert({job.id(), job});
    }
    run(c._save(queued));
    EXPECT_EQ(c.pending(), 512);
    const GroupMediaWork extra = ack(QStringLiteral("send"), QStringLiteral("n99"));
    expectError<StateError>([&] { run(c._save({{extra.id(), extra}})); }, QStringLiteral("Group media storage busy"));
    // Deletions count before the bound is checked: 512 less one plus one is 512, which fits.
    // Otherwise a full store could never exchange a job.
    run(c._save({{extra.id(), extra}}, {queued.begin()->first}));
    EXPECT_EQ(c.pending(), 512);
    // A neighbour's 33rd queued job.
    QSet<QString> all;
    for (const auto &[id, job] : c.jobs()) {
        all.insert(id);
    }
    run(c._save({}, all));
    GroupMediaTransfer::Jobs fromOne;
    for (int i = 0; i < 33; ++i) {
        GroupMediaWork job = ack(QStringLiteral("send"), QStringLiteral("n1"));
        fromOne.insert({job.id(), job});
    }
    expectError<StateError>([&] { run(c._save(fromOne)); }, QStringLiteral("Group media sender busy"));
    // A save is all or nothing. The first 32 of these jobs would have fitted by themselves, yet
    // none of them is kept.
    EXPECT_EQ(c.jobs().size(), 0u);

    // Receipt cache entries of one owner (A, whom the acknowledgements answer): past 512 the
    // oldest goes, never the one written.
    GroupMediaTransfer::Jobs cache;
    for (int i = 0; i < 512; ++i) {
        GroupMediaWork job = ack(QStringLiteral("inbound"));
        cache.insert({job.id(), job});
    }
    run(c._save(cache));
    const GroupMediaWork newest = ack(QStringLiteral("inbound"));
    run(c._save({{newest.id(), newest}}));
    EXPECT_EQ(c.jobs().size(), 512u);
    // The first entry inserted is the oldest, and with 513 entries exactly one has to go: the
    // first is missing, the second is still there. The journal must lose the same record, or a
    // restart would bring it back.
    EXPECT_FALSE(c.jobs().contains(cache.begin()->first));
    EXPECT_TRUE(c.jobs().contains(std::next(cache.begin())->first));
    EXPECT_TRUE(c.jobs().contains(newest.id()));
    EXPECT_FALSE(w.at(kC).journal.held.contains(cache.begin()->first));
    // Records of an owner that are not receipts are refused past the bound.
    GroupMediaWork stray = ack(QStringLiteral("inbound"));
    stray.mode = QStringLiteral("route");
    all.clear();
    for (const auto &[id, job] : c.jobs()) {
        all.insert(id);
    }
    run(c._save({}, all));
    GroupMediaTransfer::Jobs routes;
    // The same acknowledgements in mode "route" are not cache entries that can be dropped, so with
    // 513 of them the save fails instead of evicting one.
    for (int i = 0; i < 513; ++i) {
        GroupMediaWork job = ack(QStringLiteral("route"));
        routes.insert({job.id(), job});
    }
    expectError<StateError>([&] { run(c._save(routes)); }, QStringLiteral("Group media sender storage busy"));
}

TEST(GroupMediaTransfer, QueuedBlocksAreBoundedInAllAndPerNeighbour)
{
    GroupMediaWorld w;
    const QString reference = w.post(kA, patternBytes(20000));
    w.mesh.settle();
    GroupMediaTransfer &b = w.node(kB);
    int made = 0;
    // Builds a block from A to C as B would hold it while relaying: `via` is the neighbour it came
    // from, which the budget counts by, and `child` is the one it goes on to. The names given for
    // `via` need not be members.
    auto block = [&](const QString &via) {
        const QString routeId = QString::number(++made).rightJustified(64, u'c');
        GroupMediaWork job(sealAs(w, kA, kC, QStringLiteral("block"), reference, QByteArray(16, 'x'), routeId, 0,
                                  std::nullopt, kB),
                           w.mesh.nowMs + 3600000, QStringLiteral("relay"));
        job.via = via;
        job.child = w.profile(kC).id;
        return job;
    };
    GroupMediaTransfer::Jobs eight;
    for (int i = 0; i < 8; ++i) {
        GroupMediaWork job = block(QStringLiteral("n1"));
        eight.insert({job.id(), job});
    }
    run(b._save(eight));
    // Blocks have a tighter bound per neighbour than other queued jobs: 8 are accepted above and
    // the ninth from n1 is refused, where acknowledgements go up to 32.
    const GroupMediaWork ninth = block(QStringLiteral("n1"));
    expectError<StateError>([&] { run(b._save({{ninth.id(), ninth}})); }, QStringLiteral("Group media sender busy"));

    GroupMediaTransfer::Jobs many;
    // i / 8 fills m0 to m46 with 8 blocks each and gives m47 a single one, so no neighbour is over
    // its own bound. With the 8 from n1 that makes 385, one past the total; erasing one leaves
    // 384, which passes.
    for (int i = 0; i < 377; ++i) {
        GroupMediaWork job = block(QStringLiteral("m%1").arg(i / 8));
        many.insert({job.id(), job});
    }
    expectError<StateError>([&] { run(b._save(many)); }, QStringLiteral("Group media storage busy"));
    many.erase(many.begin());
    run(b._save(many));
    EXPECT_EQ(b.pending(), 384);
}

TEST(GroupMediaTransfer, CloseCancelsQueuedSavesAndAFailedCommitReloads)
{
    GroupMediaWorld w;
    const QString reference = w.post(kA, patternBytes(20000));
    w.mesh.settle();
    GroupMediaTransfer &c = w.node(kC);
    auto job = [&](char fill) {
        return GroupMediaWork(sealAs(w, kC, kA, QStringLiteral("stop"), reference, cbor({1}), route(fill)),
                              w.mesh.nowMs + 3600000, QStringLiteral("inbound"));
    };
    const GroupMediaWork kept = job('1');
    run(c._save({{kept.id(), kept}}));

    // A failed commit: the save fails with the journal's error and memory is the journal again.
    w.at(kC).journal.failNext = true;
    const GroupMediaWork lost = job('2');
    expectError<StateError>([&] { run(c._save({{lost.id(), lost}})); }, QStringLiteral("Journal failed"));
    // Awaited before looking at the jobs, because memory is read again from the journal after the
    // failed commit. The equal sizes then show that nothing of the lost job is left on either
    // side.
    run(c.start());
    EXPECT_TRUE(c.jobs().contains(kept.id()));
    EXPECT_FALSE(c.jobs().contains(lost.id()));
    EXPECT_EQ(c.jobs().size(), w.at(kC).journal.held.size());

    // Close while saves wait: both are cancelled and nothing is committed.
    const int commits = w.at(kC).journal.commits;
    HeldJournal held(w.at(kC).journal);
    const GroupMediaWork first = job('3');
    const GroupMediaWork second = job('4');
    const Future<void> one = share(c._save({{first.id(), first}}));
    const Future<void> two = share(c._save({{second.id(), second}}));
    test::settle();
    // The order matters: close has to arrive while both saves are held, and the gate is opened
    // only afterwards. Opened earlier, the saves would simply commit and there would be nothing to
    // cancel.
    const Future<void> closed = share(c.close());
    test::settle();
    held.release();
    run(closed);
    for (const Future<void> &save : {one, two}) {
        ASSERT_TRUE(save.isReady());
        EXPECT_THROW(save.result(), GroupAdmissionCancelled);
    }
    EXPECT_EQ(w.at(kC).journal.commits, commits);
    EXPECT_FALSE(w.at(kC).journal.held.contains(first.id()));
    expectError<StateError>([&] { run(c.start()); }, QStringLiteral("Group media closed"));
    // A fresh transfer over the same journal starts.
    w.build(kC);
}

TEST(GroupMediaTransfer, PreparationServesTwoMessagesPerPassAndWaitsForThePost)
{
    GroupMediaWorld w;
    // A post still pending for its recipients gets no probe.
    const QString early = w.post(kA, patternBytes(1000, 1));
    // The post has not settled, so its recipients do not hold the message yet and a probe would
    // name something they do not know. The pass leaves the file for later.
    flushOnce(w, kA);
    EXPECT_EQ(w.jobCount(kA, QStringLiteral("query")), 0);
    w.mesh.settle();
    const QString second = w.post(kA, patternBytes(1000, 2));
    const QString third = w.post(kA, patternBytes(1000, 3));
    w.mesh.settle();
    auto probed = [&](const QString &reference) {
        for (const auto &[id, job] : w.node(kA).jobs()) {
            if (job.packet.header().kind() == u"query" && job.packet.header().reference() == reference) {
                return true;
            }
        }
        return false;
    };
    // Three files now wait in the order they were posted. This pass takes `early` and `second`,
    // the next one takes `third`. The sends of both passes fail, so no answer from another node
    // can add jobs in between.
    flushOnce(w, kA);
    EXPECT_TRUE(probed(early));
    EXPECT_TRUE(probed(second));
    EXPECT_FALSE(probed(third));
    flushOnce(w, kA);
    EXPECT_TRUE(probed(third));
}

TEST(GroupMediaTransfer, AtMostEightBlocksAreInFlightAndAStaleRouteGetsTheNextRevision)
{
    GroupMediaWorld w;
    // With this link down only B can fetch the file. The number of blocks in flight then belongs
    // to one recipient, and the probe for C stays unanswered for the second half of the test.
    w.linkState(kB, kC)->up = false;
    const QString reference = w.post(kA, patternBytes(30 * 6144));
    int most = 0;
    for (int round = 0; round < 200; ++round) {
        w.mesh.settle();
        w.flushAll();
        int blocks = 0;
        for (const auto &[id, job] : w.node(kA).jobs()) {
            // Counted after the flush and before the delivery, when the blocks are queued and no
            // acknowledgement has removed them yet. Counting after the delivery would miss the
            // peak.
            blocks += job.queued() && job.packet.header().kind() == u"block" ? 1 : 0;
        }
        most = std::max(most, blocks);
        if (!w.deliver() && w.outbox.empty()) {
            break;
        }
    }
    EXPECT_TRUE(w.at(kB).files.completed(w.group, reference));
    // Equality says two things: there are never more than eight, and the window does fill up
    // instead of sending block by block.
    EXPECT_EQ(most, 8);

    // C is cut off: its probe waits unanswered; 10 s later a new probe of the next revision with a
    // new route id replaces it.
    const std::vector<const GroupMediaWork *> before = jobsOf(w.node(kA), QStringLiteral("query"), QStringLiteral("query"));
    ASSERT_EQ(before.size(), 1u);
    // A copy of the header, since the flushes below may change the jobs that `before` points into.
    const GroupMediaHeader first = before.front()->packet.header();
    EXPECT_EQ(first.target(), w.profile(kC).id);
    EXPECT_EQ(first.route()->size(), 64);
    w.flushAll();
    w.dropOutbox();
    EXPECT_EQ(jobsOf(w.node(kA), QStringLiteral("query"), QStringLiteral("query")).size(), 1u);
    w.advance(10000);
    w.flushAll();
    w.dropOutbox();
    const std::vector<const GroupMediaWork *> after = jobsOf(w.node(kA), QStringLiteral("query"), QStringLiteral("query"));
    // The unanswered probe is still stored beside the new one, which comes last in the order of
    // the jobs. A first probe of revision r is followed by r + 1 on another route, so a late
    // answer can be told from a current one.
    ASSERT_EQ(after.size(), 2u);
    const GroupMediaHeader renewed = after.back()->packet.header();
    EXPECT_EQ(renewed.routeRevision(), first.routeRevision() + 1);
    EXPECT_NE(renewed.route(), first.route());
}

TEST(GroupMediaTransfer, ARelayedProbeFloodsUntilBoundAndAStopGoesOnceToEachNeighbour)
{
    GroupMediaWorld w(3);
    const QString reference = w.post(kA, patternBytes(2000));
    w.settle();
    ASSERT_TRUE(w.at(kC).files.completed(w.group, reference));
    ASSERT_TRUE(w.at(kD).files.completed(w.group, reference));
    // A's probe for C went from B to C and D, never back to A.
    auto probesFor = [&](int target, int from, int to) {
        int count = 0;
        for (const auto &parcel : w.carried) {
            if (parcel.kind == u"query" && parcel.from == from && parcel.to == to &&
                GroupMediaParcel::parse(parcel.bytes).header().target() == w.profile(target).id) {
                ++count;
            }
        }
        return count;
    };
    EXPECT_GE(probesFor(kC, kB, kC), 1);
    EXPECT_GE(probesFor(kC, kB, kD), 1);
    EXPECT_EQ(probesFor(kC, kB, kA), 0);
    // By now the route to C is bound. Two more rounds must not add to this number, or each pass
    // would flood the neighbours again for a file that has long arrived.
    const int bound = probesFor(kC, kB, kD);
    w.settle();
    w.settle();
    EXPECT_EQ(probesFor(kC, kB, kD), bound);

    // C stops its reception: the stop reaches A through B and goes on to D once, never back.
    run(w.node(kC).stopFile(w.group, reference));
    w.settle();
    w.settle();
    EXPECT_EQ(w.carriedCount(QStringLiteral("stop"), kC, kB), 1);
    EXPECT_EQ(w.carriedCount(QStringLiteral("stop"), kB, kA), 1);
    EXPECT_EQ(w.carriedCount(QStringLiteral("stop"), kB, kD), 1);
    EXPECT_EQ(w.carriedCount(QStringLiteral("stop"), kB, kC), 0);
    // C stopped after it had completed the file, so its stop travels to A and still does not turn
    // "delivered" into "failed".
    EXPECT_EQ(w.attachmentStatus(kA, reference, kC), "delivered");
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join(u'\n').toStdString();
}

TEST(GroupMediaTransfer, TheAuthorsStopGoesToThePendingRecipientsOnly)
{
    GroupMediaWorld w(3);
    w.linkState(kB, kC)->up = false;
    w.linkState(kB, kD)->up = false;
    const QString reference = w.post(kA, patternBytes(2000));
    w.settle();
    ASSERT_EQ(w.attachmentStatus(kA, reference, kB), "delivered");
    ASSERT_EQ(w.attachmentStatus(kA, reference, kC), "pending");
    // Both links beyond B are down, so B has the file while C and D are pending. The stop creates
    // a notice for each of those two and fails them at once, without waiting for the notices to be
    // carried.
    run(w.node(kA).stopFile(w.group, reference));
    const auto stops = jobsOf(w.node(kA), QStringLiteral("notice"), QStringLiteral("stop"));
    ASSERT_EQ(stops.size(), 2u);
    QStringList targets;
    for (const GroupMediaWork *stop : stops) {
        targets.append(stop->packet.header().target());
    }
    targets.sort();
    EXPECT_EQ(targets, QStringList({w.profile(kC).id, w.profile(kD).id}));
    EXPECT_EQ(w.attachmentStatus(kA, reference, kC), "failed");
    EXPECT_EQ(w.attachmentStatus(kA, reference, kD), "failed");
    EXPECT_EQ(w.attachmentStatus(kA, reference, kB), "delivered");
    // Nobody is pending any more: a second stop adds nothing.
    run(w.node(kA).stopFile(w.group, reference));
    EXPECT_EQ(jobsOf(w.node(kA), QStringLiteral("notice"), QStringLiteral("stop")).size(), 2u);
}

TEST(GroupMediaTransfer, DuplicatesAreAnsweredFromWhatWasStored)
{
    GroupMediaWorld w(3);
    const QString reference = w.post(kA, patternBytes(2000));
    w.settle();
    // Searches from the newest parcel backwards; the target is compared only when one is given.
    // Callers copy the bytes straight away, because the result refers into w.carried and later
    // deliveries add to it.
    auto lastCarried = [&](const QString &kind, int from, int to, int target = -1) -> const GroupMediaWorld::Parcel & {
        for (auto it = w.carried.rbegin(); it != w.carried.rend(); ++it) {
            if (it->kind == kind && it->from == from && it->to == to &&
                (target < 0 || GroupMediaParcel::parse(it->bytes).header().target() == w.profile(target).id)) {
                return *it;
            }
        }
        ADD_FAILURE() << "nothing carried";
        return w.carried.front();
    };
    // The same block again: its acknowledgement goes out again, the files port is not asked.
    const QByteArray block = lastCarried(QStringLiteral("block"), kB, kC).bytes;
    const int stores = w.at(kC).files.receiveCalls;
    const int acks = w.carriedCount(QStringLiteral("ack"), kC, kB);
    SCOPED_TRACE("block");
    runNoThrow(w.node(kC).receive(w.link(kC, kB), block));
    w.settle();
    EXPECT_EQ(w.at(kC).files.receiveCalls, stores);
    EXPECT_EQ(w.carriedCount(QStringLiteral("ack"), kC, kB), acks + 1);

    // The probe for C again: a fresh inventory each time.
    const QByteArray probe = lastCarried(QStringLiteral("query"), kB, kC, kC).bytes;
    const int inventories = w.carriedCount(QStringLiteral("inventory"), kC, kB);
    SCOPED_TRACE("probe");
    runNoThrow(w.node(kC).receive(w.link(kC, kB), probe));
    w.settle();
    EXPECT_EQ(w.carriedCount(QStringLiteral("inventory"), kC, kB), inventories + 1);

    // The same probe at B from D, a second neighbour: dropped.
    const QByteArray relayed = lastCarried(QStringLiteral("query"), kA, kB, kC).bytes;
    // B already holds this probe from A. Its second arrival, over D, must neither add a job nor be
    // an error, since a flood brings repeats as a matter of course.
    const auto jobs = w.node(kB).jobs().size();
    const int sent = int(w.carried.size());
    SCOPED_TRACE("relayed");
    runNoThrow(w.node(kB).receive(w.link(kB, kD), relayed));
    w.settle();
    EXPECT_EQ(w.node(kB).jobs().size(), jobs);
    (void)sent;

    // An acknowledgement of a block A no longer holds is dropped.
    const QByteArray ack = lastCarried(QStringLiteral("ack"), kB, kA).bytes;
    SCOPED_TRACE("ack");
    runNoThrow(w.node(kA).receive(w.link(kA, kB), ack));
    // A block going down from a neighbour other than the route's origin side.
    const QByteArray down = lastCarried(QStringLiteral("block"), kA, kB).bytes;
    EXPECT_THROW(run(w.node(kB).receive(w.link(kB, kD), down)), GroupAdmissionCancelled);
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join(u'\n').toStdString();
}

TEST(GroupMediaTransfer, AStoppedReceptionAnswersProbesWithAStopAndCompletionsWithNothing)
{
    GroupMediaWorld w;
    const QString reference = w.post(kA, patternBytes(2000));
    w.mesh.settle();
    // The reception was stopped on this device's side (the files say so).
    w.at(kC).files.files[w.group + u'|' + reference].stopped = true;
    const GroupMediaParcel complete =
        sealAs(w, kA, kC, QStringLiteral("complete"), reference, cbor({1}), route('7'), 0, std::nullopt, kB);
    // Reads the outbox, which the flushes fill. Nothing is delivered in this test, so whatever C
    // sends stays there to be counted.
    auto fromC = [&] {
        std::vector<GroupMediaWorld::Parcel> sent;
        for (const auto &parcel : w.outbox) {
            if (parcel.from == kC) {
                sent.push_back(parcel);
            }
        }
        return sent;
    };
    run(w.node(kC).receive(w.link(kC, kB), complete.bytes()));
    w.flushAll();
    EXPECT_TRUE(fromC().empty());
    // No job may remain either: a stored completion would be answered by a later pass. The probe
    // below is different and brings exactly one stop, sent to B, the neighbour it came over.
    EXPECT_EQ(w.node(kC).jobs().size(), 0u);
    const GroupMediaParcel probe =
        sealAs(w, kA, kC, QStringLiteral("query"), reference, cbor({1}), route('8'), 0, std::nullopt, kB);
    run(w.node(kC).receive(w.link(kC, kB), probe.bytes()));
    w.flushAll();
    ASSERT_EQ(fromC().size(), 1u);
    EXPECT_EQ(fromC().front().kind, "stop");
    EXPECT_EQ(fromC().front().to, kB);
}

TEST(GroupMediaTransfer, AReadAcknowledgementWaitsForTheCompletion)
{
    GroupMediaWorld w;
    w.linkState(kB, kC)->up = false;
    const QString reference = w.post(kA, patternBytes(2000));
    w.settle();
    // Nothing of the file reached C yet: marking it read sends nothing.
    run(w.node(kC).markRead(w.group, reference));
    w.settle();
    // Marking as read needs a stored completion to acknowledge, and C has none while it is cut
    // off. The mark is not lost work for the transfer: once the link is back, the file goes
    // through as usual.
    EXPECT_EQ(w.carriedCount(QStringLiteral("ack"), kC), 0);
    w.linkState(kB, kC)->up = true;
    w.settle();
    ASSERT_EQ(w.attachmentStatus(kA, reference, kC), "delivered");
    ASSERT_EQ(w.jobCount(kC, QStringLiteral("complete"), QStringLiteral("complete")), 1);
    // The user opened the file elsewhere: the next pass sends the read acknowledgement.
    w.at(kC).files.files[w.group + u'|' + reference].read = true;
    // Nobody calls markRead this time. A pass finds the flag on the file, sends the read
    // acknowledgement and moves C's stored completion from mode "complete" to "read".
    w.settle();
    EXPECT_EQ(w.attachmentStatus(kA, reference, kC), "read");
    EXPECT_EQ(w.jobCount(kC, QStringLiteral("read"), QStringLiteral("complete")), 1);
}

TEST(GroupMediaTransfer, MalformedOrUnboundParcelsAreRefusedWithTheirErrors)
{
    GroupMediaWorld w;
    const QString reference = w.post(kA, patternBytes(2000));
    w.settle();
    const GroupMediaWork *query = nullptr;
    for (const auto &[id, job] : w.node(kA).jobs()) {
        if (job.packet.header().kind() == u"query" && job.packet.header().target() == w.profile(kC).id) {
            query = &job;
        }
    }
    ASSERT_TRUE(query);
    // Route and revision are copied from the probe that A holds for C, so the cases below can stay
    // on a live route and be wrong in one point only.
    const QString bound = *query->packet.header().route();
    const std::int64_t revision = query->packet.header().routeRevision();
    // An inventory of a 2,000-byte file with no offsets in it, encoded correctly. The case on an
    // unknown route uses it so that the payload cannot be what is refused.
    const QByteArray bitmap = FileChunkInventory::fromOffsets(
        QString::fromLatin1(crypto::sha256(patternBytes(2000)).toHex()), {}, 2000).encode();
    struct Case {
        const char *what;
        int at;
        int from;
        std::function<GroupMediaParcel()> parcel;
        QString error;
    };
    // All but the last are sealed by the sender's own scope and so carry a good signature; each
    // error must come from the one thing its case names. `at` receives the parcel over its link to
    // `from`, which need not be the member that sealed it.
    const std::vector<Case> cases = {
        {"a probe whose payload is no control", kC, kB,
         [&] { return sealAs(w, kA, kC, QStringLiteral("query"), reference, cbor({2}), route('3'), 0, std::nullopt, kB); },
         QStringLiteral("Invalid group control")},
        {"an inventory without a bitmap", kA, kB,
         [&] {
             return sealAs(w, kC, kA, QStringLiteral("inventory"), reference, cbor({1, QStringLiteral("x")}), bound,
                           revision);
         },
         QStringLiteral("Invalid group inventory")},
        {"an inventory on no route of mine", kA, kB,
         [&] {
             return sealAs(w, kC, kA, QStringLiteral("inventory"), reference, cbor({1, bitmap}), route('4'), 0);
         },
         QStringLiteral("Unbound group inventory")},
        {"a block on a route of another revision", kB, kA,
         [&] {
             return sealAs(w, kA, kC, QStringLiteral("block"), reference, QByteArray(8, 'b'), bound, revision + 5,
                           std::nullopt, kB);
         },
         QStringLiteral("Unbound group route")},
        {"a parcel not signed by its sender", kC, kB,
         [&] { return forged(w, kA, kC, QStringLiteral("query"), reference, route('6')); },
         QStringLiteral("Invalid group media signature")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const GroupMediaParcel parcel = c.parcel();
        expectError<FormatError>([&] { run(w.node(c.at).receive(w.link(c.at, c.from), parcel.bytes())); }, c.error);
    }

    // A stored probe of mine that the local identity did not sign: never sent, and an inventory
    // answering it is refused.
    const GroupMediaParcel fake = forged(w, kA, kC, QStringLiteral("query"), reference, route('f'));
    // Stored under its own parcel id, so the record is read as a normal job and not set aside as
    // unreadable. Only its signature is wrong.
    w.at(kA).journal.held[fake.id()] =
        json::writeString(GroupMediaWork(fake, w.mesh.nowMs + 3600000, QStringLiteral("query")).toJson());
    w.restart(kA);
    // Cleared after the restart, so that the warning looked for can only come from the flush.
    w.at(kA).warnings.clear();
    flushOnce(w, kA);
    EXPECT_TRUE(w.at(kA).warnings.contains(QStringLiteral("Invalid stored media signature")))
        << w.at(kA).warnings.join(u'\n').toStdString();
    // Uses the route of the stored probe, so the lookup succeeds and the refusal is about the
    // saved request. On another route the error would be "Unbound group inventory", as in the
    // cases above.
    const GroupMediaParcel answer =
        sealAs(w, kC, kA, QStringLiteral("inventory"), reference, cbor({1, bitmap}), route('f'), 0);
    expectError<FormatError>([&] { run(w.node(kA).receive(w.link(kA, kB), answer.bytes())); },
                             QStringLiteral("Invalid saved inventory request"));

    // A stored stop of mine that the local identity did not sign stops the start.
    const GroupMediaParcel stop = forged(w, kA, kC, QStringLiteral("stop"), reference, route('e'));
    w.at(kA).journal.held[stop.id()] =
        json::writeString(GroupMediaWork(stop, w.mesh.nowMs + 3600000, QStringLiteral("notice")).toJson());
    // Here the restart itself throws, whereas the forged probe was loaded and merely never sent. A
    // stop is checked as the journal is read.
    expectError<FormatError>([&] { w.restart(kA); }, QStringLiteral("Invalid local stop intent"));
}

TEST(GroupMediaTransfer, ALateInventoryThroughASecondNeighbourIsIgnored)
{
    GroupMediaWorld w(3);
    const QString reference = w.post(kA, patternBytes(2000));
    w.settle();
    // The new link has to be made twice, once for the group's own traffic in the mesh and once for
    // the media parcels in w.links.
    w.mesh.link(kA, kD);
    w.links[{kA, kD}] = GroupMediaWorld::Link{};
    QByteArray inventory;
    for (const auto &parcel : w.carried) {
        if (parcel.kind == u"inventory" && parcel.from == kB && parcel.to == kA &&
            GroupMediaParcel::parse(parcel.bytes).header().sender() == w.profile(kC).id) {
            inventory = parcel.bytes;
        }
    }
    ASSERT_FALSE(inventory.isEmpty());
    const QString routeId = *GroupMediaParcel::parse(inventory).header().route();
    // The neighbour through which A reaches the target of this route, as kept in its probe. An
    // empty string means that no probe is on the route or that it is not bound yet.
    auto child = [&] {
        for (const auto &[id, job] : w.node(kA).jobs()) {
            if (job.packet.header().kind() == u"query" && job.packet.header().route() == routeId) {
                return job.child.value_or(QString());
            }
        }
        return QString();
    };
    ASSERT_EQ(child(), w.profile(kB).id);
    // The same bytes as before, now over D. The route was bound to B by the first answer, and a
    // later copy must not move it, or blocks would change their path in the middle of a transfer.
    run(w.node(kA).receive(w.link(kA, kD), inventory));
    EXPECT_EQ(child(), w.profile(kB).id);
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join(u'\n').toStdString();
    (void)reference;
}

TEST(GroupMediaTransfer, ANeighboursThirtyThirdConcurrentParcelIsRefused)
{
    GroupMediaWorld w;
    const QString reference = w.post(kA, patternBytes(2000));
    w.mesh.settle();
    std::vector<GroupMediaParcel> probes;
    for (int i = 0; i < 33; ++i) {
        // Each probe has a route of its own, so the 33 are different parcels and none can be
        // dropped as a repeat of another.
        probes.push_back(sealAs(w, kA, kB, QStringLiteral("query"), reference, cbor({1}),
                                QString::number(i).rightJustified(64, u'd'), 0));
    }
    std::vector<Future<void>> running;
    {
        // While the journal is held, each reception waits for its commit and counts as running.
        // The inner block ends before they are awaited, since the destructor is what lets them go
        // on.
        HeldJournal held(w.at(kB).journal);
        for (int i = 0; i < 32; ++i) {
            running.push_back(share(w.node(kB).receive(w.link(kB, kA), probes[std::size_t(i)].bytes())));
        }
        test::settle();
        // The refusal has to come without a commit: the gate is still closed here, so a 33rd
        // reception that was taken in would not finish.
        EXPECT_THROW(run(w.node(kB).receive(w.link(kB, kA), probes.back().bytes())), GroupAdmissionCancelled);
    }
    for (const Future<void> &one : running) {
        EXPECT_NO_THROW(run(one));
    }
    // Offered again once the others ended and their answers went out, it is taken.
    w.flushAll();
    w.deliver();
    EXPECT_NO_THROW(run(w.node(kB).receive(w.link(kB, kA), probes.back().bytes())));
    EXPECT_TRUE(w.node(kB).jobs().contains(probes.back().id()));
}

TEST(GroupMediaTransfer, AnOwnAckWhoseNextHopLostItsLinkTakesAnyOtherNeighbour)
{
    // Every pair linked: C has A and B as neighbours.
    GroupMediaWorld w(2, false);
    const QString reference = w.post(kA, patternBytes(20000));
    w.mesh.settle();
    // Runs the transfer only until C has an acknowledgement in the outbox and notes which
    // neighbour it is meant for. That parcel is left undelivered, so it can be lost together with
    // its link.
    int hop = -1;
    for (int round = 0; round < 200 && hop < 0; ++round) {
        w.flushAll();
        w.deliver();
        w.mesh.settle();
        for (const auto &parcel : w.outbox) {
            if (parcel.from == kC && parcel.kind == u"ack") {
                hop = parcel.to;
            }
        }
    }
    ASSERT_GE(hop, 0) << "C acknowledges a block";
    const int other = hop == kA ? kB : kA;
    // C may have sent acknowledgements over this link earlier, so the final check asks for more
    // than this number and not just for one.
    const int before = w.carriedCount(QStringLiteral("ack"), kC, other);
    // The link to C's next hop goes with the acknowledgement still in flight.
    w.linkState(kC, hop)->up = false;
    w.dropOutbox();
    w.settle();
    EXPECT_GT(w.carriedCount(QStringLiteral("ack"), kC, other), before) << "the ack left over the other neighbour";
}

TEST(GroupMediaTransfer, TheKeptBudgetsEqualAWalkOfTheJobsAfterEverySaveAFailedCommitAndAReload)
{
    GroupMediaWorld w;
    const QString reference = w.post(kA, patternBytes(20000));
    w.mesh.settle();
    GroupMediaTransfer &c = w.node(kC);
    const std::int64_t expiry = w.mesh.nowMs + 3600000;
    // The transfer keeps its counters up to date from save to save. They are compared here with a
    // fresh count over all jobs, and the step's name is printed to show after which save they
    // drifted apart.
    auto same = [&](const char *step) {
        EXPECT_TRUE(c.budgets() == GroupMediaBudgets::count(c.jobs())) << step;
        EXPECT_EQ(c.pending(), std::count_if(c.jobs().begin(), c.jobs().end(),
                                             [](const auto &entry) { return entry.second.queued(); }))
            << step;
    };
    int made = 0;
    // Only an acknowledgement names the parcel it answers, so that field stays empty for other
    // kinds. The counter keeps the route ids apart, as each job needs a parcel id of its own.
    auto job = [&](const QString &kind, const QString &mode, std::optional<QString> via = {}, std::int64_t revision = 0,
                   QByteArray payload = cbor({1})) {
        const QString routeId = QString::number(++made).rightJustified(64, u'd');
        GroupMediaWork work(sealAs(w, kC, kA, kind, reference, std::move(payload), routeId, revision,
                                   kind == u"ack" ? std::optional<QString>(QString(64, u'b')) : std::nullopt),
                            expiry, mode);
        work.via = std::move(via);
        return work;
    };
    auto ack = [&](const QString &mode, std::optional<QString> via = {}) {
        return job(QStringLiteral("ack"), mode, std::move(via), 0, GroupMediaAck(GroupMediaAckState::stored).encode());
    };

    // Queued jobs over several neighbours, then one of them re-written as not queued, one
    // deleted and written again in the same save, one deleted.
    GroupMediaTransfer::Jobs queued;
    for (int i = 0; i < 40; ++i) {
        GroupMediaWork one = ack(QStringLiteral("send"), QStringLiteral("n%1").arg(i % 5));
        queued.insert({one.id(), one});
    }
    run(c._save(queued));
    same("queued");
    EXPECT_EQ(c.budgets().neighbours().size(), 5);
    GroupMediaWork settled = queued.begin()->second;
    settled.mode = QStringLiteral("inbound");
    const GroupMediaWork moved = std::next(queued.begin())->second;
    // From 40 queued jobs, `settled` leaves the queue by its new mode, `moved` is deleted and
    // written again, and a third is deleted: 40 - 1 - 1 = 38.
    run(c._save({{settled.id(), settled}, {moved.id(), moved}}, {moved.id(), std::next(queued.begin(), 2)->first}));
    same("re-written, moved and deleted");
    EXPECT_EQ(c.pending(), 38);
    // The delete is applied before the write, so `moved` comes back as the newest job instead of
    // keeping its old place. Eviction goes by this order.
    EXPECT_EQ(c.jobs().back().first, moved.id());

    // A notice merging its neighbours, probes of two revisions for one pair, then the older gone.
    GroupMediaWork notice = job(QStringLiteral("stop"), QStringLiteral("notice"));
    notice.forwarded = {QStringLiteral("x")};
    run(c._save({{notice.id(), notice}}));
    auto probe = [&](std::int64_t revision) {
        return GroupMediaWork(sealAs(w, kA, kC, QStringLiteral("query"), reference, cbor({1}),
                                     QString::number(++made).rightJustified(64, u'e'), revision, std::nullopt, kB),
                              expiry, QStringLiteral("route"));
    };
    const GroupMediaWork older = probe(1);
    const GroupMediaWork newer = probe(2);
    run(c._save({{older.id(), older}, {newer.id(), newer}}));
    same("probes");
    // True as long as two revisions are stored for one sender, target and file. It has to fall
    // back once the older is gone, which a flag that is only ever set would not do.
    EXPECT_TRUE(c.budgets().olderProbes());
    run(c._save({}, {older.id()}));
    same("older probe deleted");
    EXPECT_FALSE(c.budgets().olderProbes());

    // Receipt cache entries past their owner's bound: the oldest are evicted.
    for (const int count : {460, 40}) {
        GroupMediaTransfer::Jobs cache;
        for (int i = 0; i < count; ++i) {
            GroupMediaWork one = ack(QStringLiteral("inbound"));
            cache.insert({one.id(), one});
        }
        run(c._save(cache));
        same("receipts");
    }
    EXPECT_FALSE(c.jobs().contains(settled.id())) << "the oldest receipt is evicted";
    EXPECT_EQ(c.jobs().size(), w.at(kC).journal.held.size());

    // A refused save changes nothing.
    const GroupMediaBudgets before = c.budgets();
    GroupMediaTransfer::Jobs overNeighbour;
    // All 33 name n9, which had nothing queued. With the 38 already there the total stays far
    // below 512, so the neighbour's own bound is what refuses them.
    for (int i = 0; i < 33; ++i) {
        GroupMediaWork one = ack(QStringLiteral("send"), QStringLiteral("n9"));
        overNeighbour.insert({one.id(), one});
    }
    expectError<StateError>([&] { run(c._save(overNeighbour)); }, QStringLiteral("Group media sender busy"));
    EXPECT_TRUE(c.budgets() == before);
    same("refused");

    // A failed commit reloads: the journal, changed behind the transfer's back, is counted afresh.
    const QString behind = std::next(c.jobs().begin(), 3)->first;
    const QString text = w.at(kC).journal.held.at(behind);
    // The record is deleted through a save and then put back into the journal alone, which leaves
    // the journal one job ahead of memory. Counters that were merely rolled back after the failure
    // would miss it; only a new count finds it.
    run(c._save({}, {behind}));
    w.at(kC).journal.held[behind] = text;
    w.at(kC).journal.failNext = true;
    const GroupMediaWork lost = ack(QStringLiteral("send"), QStringLiteral("n1"));
    expectError<StateError>([&] { run(c._save({{lost.id(), lost}})); }, QStringLiteral("Journal failed"));
    run(c.start());
    EXPECT_TRUE(c.jobs().contains(behind));
    EXPECT_FALSE(c.jobs().contains(lost.id()));
    same("reloaded");
    // Saves go on from the rebuilt counters.
    run(c._save({{lost.id(), lost}}, {behind}));
    same("after the reload");
}
