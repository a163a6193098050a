// SOS dispatch over the real messaging pair: the admission rules of a new SOS, the retry engine
// that hands its jobs and its public copy over, ending it, and position updates.
#include "sos_sender_fixture.h"

#include "service/safety/sos_batch_coordinator.h"

#include "identity/mesh_identity.h"

using namespace sostest;

namespace {

// A token that differs by `n`.
QString tokenN(QChar c, int n)
{
    // One letter and 23 digits, the 24 characters of a token: 7 with 'B' gives a B, 22 zeros and a
    // 7.
    return QString(c) + QStringLiteral("%1").arg(n, 23, 10, QLatin1Char('0'));
}

// A group target carries the epoch at which it was chosen, while the contacts in these tests have
// none. The fixture adds the group to the transport with this same epoch.
const PrivateTarget kGroup{QStringLiteral("group-1"), QStringLiteral("Hikers"), 3};

struct SosDispatchTest : SosSenderTest {
    const wendl::SharedLocation here{525000000, 134000000, 25};

    SosDispatchTest()
    {
        // Public posts are signed under a real identity's keys.
        const std::unique_ptr<wendl::MeshIdentity> identity = run(wendl::MeshIdentity::create());
        // The alias and the group post references are checked against meshId, so it must come from
        // the same keys that the public posts are signed with.
        transport.identityKeys = identity->publicKeys();
        transport.meshId = wendl::MeshIdentity::publicId(*transport.identityKeys);
        transport.addGroup(kGroup.id, kGroup.name, *kGroup.epoch, {QStringLiteral("peer-d"), QStringLiteral("peer-e")});
    }

    // Stores the SOS and returns the batch as it was at dispatch. The default text has blanks at
    // both ends and a line break inside: the ends are trimmed and the break stays.
    SosBatch send(QList<PrivateTarget> targets, bool publicCopy = false, QString text = QStringLiteral(" SOS\nhelp "))
    {
        return run(sender->dispatch(here, publicCopy, std::move(targets), std::move(text)));
    }
    // A retry pass, then the deliveries it started.
    void pass()
    {
        // Waits for the deliveries too, so that B's database can be checked right after a pass.
        run(sender->resume());
        pair->waitForDeliveries();
    }
    // Batches are values: the one returned by send() does not follow later passes. Fetch it again
    // through this before checking what was admitted, failed or closed.
    SosBatch current(const QString &id) const
    {
        for (const SosBatch &batch : sender->batches()) {
            if (batch.id() == id) {
                return batch;
            }
        }
        throw std::runtime_error("no batch " + id.toStdString());
    }
    // Looks in the database of the given device: on A it shows whether the message service took
    // the message, on B whether it arrived.
    std::optional<Message> rowOf(MessagingDevice &device, const QString &uniqueId)
    {
        return run(device.database().getPrivateMessageByUniqueId(uniqueId));
    }
    // The result refers to a job of `batch`, so pass a named batch that outlives it.
    const PendingSos &jobTo(const SosBatch &batch, const QString &id) const
    {
        for (const PendingSos &job : batch.jobs()) {
            if (job.target().id == id) {
                return job;
            }
        }
        throw std::runtime_error("no job");
    }
    // Another message under `uniqueId`: the messaging service refuses a control message there.
    void occupy(const QString &uniqueId)
    {
        // Written straight into A's table, past the messaging service. A plain message under the
        // job's id keeps that SOS from being handed over for as long as a test needs.
        Message other(pair->time.now(), a.id, QStringLiteral("Ann"), true, b.id, QStringLiteral("Bea"), uniqueId);
        other.message = QStringLiteral("hello");
        run(a.database().messageRows().insertMessage(other, {}, std::nullopt));
    }
    // The SOS `jobId` to B ended in its conversation.
    void endInConversation(const QString &jobId)
    {
        // The row alone marks the end; the sender's batch knows nothing of it and has no closure.
        // The fixed id 'E' allows one such row in a test.
        Message end(pair->time.now(), a.id, QStringLiteral("Ann"), true, b.id, QStringLiteral("Bea"), token('E'));
        end.message = QStringLiteral("Update: safe");
        end.sosUpdate = wendl::AuthorUpdate{jobId, wendl::AuthorUpdateStatus::resolved};
        run(a.database().messageRows().insertMessage(end, {}, std::nullopt));
    }
    template<typename Error = wendl::StateError, typename Call>
    void refused(Call &&call, const char *message)
    {
        wendl::test::expectError<Error>([&] { call(); }, QString::fromLatin1(message));
    }
};

// ---- dispatch ------------------------------------------------------------------------------

TEST_F(SosDispatchTest, AnSosWithoutAnAudienceIsRefused)
{
    open();
    // Same id under another name: repeated recipients are recognised by id.
    const PrivateTarget otherB{b.id, QStringLiteral("B again"), std::nullopt};
    // A repeated recipient refuses the whole SOS, even where a public copy was asked for as well.
    // Without communication nothing goes out, however valid the recipient.
    const struct {
        const char *name;
        QList<PrivateTarget> targets;
        bool publicCopy;
        bool communication;
    } cases[] = {
        {"nothing to send", {}, false, true},
        {"one contact twice", {contactB(), otherB}, false, true},
        {"one group twice", {kGroup, kGroup}, true, true},
        {"no communication", {contactB()}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        communication = c.communication;
        refused([&] { run(sender->dispatch(here, c.publicCopy, c.targets, QStringLiteral("SOS"))); },
                SosSenderService::kAudienceUnavailable);
    }
    EXPECT_TRUE(ids(kBatches).isEmpty());
    // A refusal has to free the sender again, or the next SOS would be turned away as busy.
    EXPECT_FALSE(sender->busy());
}

TEST_F(SosDispatchTest, OneHundredTwentyEightBatchesCountTheUnreadableOne)
{
    for (int i = 0; i < 127; ++i) {
        Json stored = batch(tokenN(u'B', i), pair->time.now(), tokenN(u'j', i));
        // The one job of each batch is already admitted, so a pass has nothing to hand over and
        // the 127 batches just take up room.
        stored["admitted"] = Json::array({str(tokenN(u'j', i))});
        putBatch(stored);
    }
    put(kBatches, QStringLiteral("unreadable"), Json{{"owner", "someone"}});
    open();
    // 127 readable batches and the unreadable record make 128, the limit. The record counts
    // although it belongs to nobody the sender knows, since it still takes a place in the store.
    refused([&] { send({}, true); }, SosSenderService::kAudienceUnavailable);
    close();
    run(store->remove(kBatches, QStringLiteral("unreadable")));
    open();
    // With the unreadable record gone there is room for one more. A public SOS has no private
    // jobs, so the list is empty.
    EXPECT_EQ(send({}, true).jobs().size(), 0u);
    EXPECT_EQ(ids(kBatches).size(), 128);
}

TEST_F(SosDispatchTest, ARecipientWithAHundredPendingJobsIsFull)
{
    // Failed jobs stay listed until abandoned, so the count holds while passes run.
    for (int i = 0; i < 100; ++i) {
        // Stored as single jobs, outside any batch, and the limit of 100 for one recipient counts
        // them too.
        const PendingSos failed = PendingSos(tokenN(u'p', i), QStringLiteral("SOS"), QStringLiteral("Ann"), contactB(),
                                             pair->time.now())
                                      .asFailed();
        put(kPrivate, failed.id(), Json{{"owner", str(a.id)}, {"work", failed.toJson()}});
    }
    open();
    EXPECT_EQ(sender->pending().size(), 100);
    refused([&] { send({contactB()}); }, SosSenderService::kRecipientQueueFull);
    // Other recipients are not held up by B's queue.
    EXPECT_EQ(send({kGroup}).jobs().size(), 1u);
    // One job less, 99, makes room for exactly the next SOS to B.
    run(sender->abandon(tokenN(u'p', 0)));
    EXPECT_EQ(send({contactB()}).jobs().size(), 1u);
}

TEST_F(SosDispatchTest, ADispatchDuringAnotherOrAnErasureIsBusy)
{
    // A pass held inside a group post keeps the queue busy.
    putJob(token('g'), kGroup, pair->time.now());
    wendl::Completer<void> release;
    transport.beforePost = [&]() -> QCoro::Task<> { co_await release.future(); };
    open();
    QCoro::Task<> held = sender->resume();
    // The first dispatch is accepted and queues behind the held pass. The sender is busy from here
    // until that dispatch is done.
    QCoro::Task<SosBatch> first = sender->dispatch(here, false, {contactB()}, QStringLiteral("SOS"));
    EXPECT_TRUE(sender->busy());
    // Refused at once instead of queued, so a second tap during a slow pass cannot send another
    // SOS later.
    refused([&] { send({kGroup}); }, SosSenderService::kBusy);
    release.complete();
    run(std::move(held));
    run(std::move(first));
    EXPECT_FALSE(sender->busy());

    wendl::Completer<void> erased;
    // An erasure shuts out new SOS in the same way, even with no pass running, so that none is
    // stored while the history is being deleted.
    QCoro::Task<> erasure = sender->duringHistoryErasure(
        [&]() -> QCoro::Task<> { co_await erased.future(); }, std::nullopt, QStringLiteral("unrelated"));
    refused([&] { send({kGroup}); }, SosSenderService::kBusy);
    erased.complete();
    run(std::move(erasure));
    EXPECT_EQ(send({kGroup}).jobs().size(), 1u);
}

TEST_F(SosDispatchTest, ARefusedAdmissionStoresNothing)
{
    open();
    // The last argument is asked before anything is stored. A "no" ends the dispatch with its own
    // error type, and leaves neither a batch nor feedback.
    refused<FeatureAdmissionCancelled>(
        [&] { run(sender->dispatch(here, true, {contactB()}, QStringLiteral("SOS"), [] { return false; })); },
        "Feature admission cancelled");
    EXPECT_TRUE(ids(kBatches).isEmpty());
    EXPECT_TRUE(sender->batches().isEmpty());
    EXPECT_FALSE(sender->feedback());
    EXPECT_FALSE(sender->busy());
}

TEST_F(SosDispatchTest, AFailedSaveSetsTheSendProblemAndTheNextCallReloads)
{
    open();
    refused([&] {
        // Throwing from the admission check stands for a save that fails. The error reaches the
        // caller unchanged, and unlike a refusal it raises the send problem.
        run(sender->dispatch(here, false, {contactB()}, QStringLiteral("SOS"),
                             []() -> bool { wendl::raise<wendl::StateError>("disk full"); }));
    }, "disk full");
    EXPECT_TRUE(sender->sendProblem());
    EXPECT_TRUE(ids(kBatches).isEmpty());
    // Stored behind the sender's back: only a reload finds it.
    putBatch(batch(token('S'), pair->time.now(), token('s')));
    send({kGroup});
    // The new SOS and the batch planted in the store. After a failed save the memory may differ
    // from the disk, so the next call starts from what is stored.
    EXPECT_EQ(sender->batches().size(), 2);
}

TEST_F(SosDispatchTest, ARevokedRecipientStartsFailedAndIsNeverSent)
{
    transport.blocked.insert(QStringLiteral("peer-c"));
    open();
    const PrivateTarget contactC{QStringLiteral("peer-c"), QStringLiteral("Cid"), std::nullopt};
    const SosBatch batch = send({contactB(), contactC});
    // The batch keeps the blocked contact as a failed job instead of refusing the whole SOS, so B
    // still gets it and the user sees who did not.
    EXPECT_EQ(batch.failed(), QStringList{jobTo(batch, QStringLiteral("peer-c")).id()});
    EXPECT_EQ(batch.text(), QStringLiteral("SOS\nhelp"));
    EXPECT_TRUE(sender->feedback()->partialFailure());
    pass();
    // Not even a row on A: the job was not offered to the message service at all.
    EXPECT_FALSE(rowOf(a, jobTo(batch, QStringLiteral("peer-c")).id()));
    EXPECT_TRUE(rowOf(b, jobTo(batch, b.id).id()));
    EXPECT_TRUE(sender->feedback()->partialFailure());
}

TEST_F(SosDispatchTest, APublicOnlySosIsPartialUntilItsCopyIsAdmitted)
{
    open();
    transport.publicAvailable = false;
    const SosBatch batch = send({}, true);
    EXPECT_TRUE(batch.jobs().empty());
    // The id of the public copy is fixed at dispatch, before anything is published, so a later
    // pass can publish under the id already stored.
    ASSERT_TRUE(batch.publicId());
    EXPECT_EQ(batch.alias(), transport.meshId);
    pass();
    EXPECT_TRUE(sender->feedback()->jobs().empty());
    // With no private jobs the waiting public copy alone decides, so an SOS that has reached
    // nobody yet does not look complete.
    EXPECT_TRUE(sender->feedback()->partialFailure());
    EXPECT_TRUE(sender->sendProblem());
    transport.publicAvailable = true;
    pass();
    EXPECT_TRUE(current(batch.id()).publicAdmitted());
    EXPECT_FALSE(sender->feedback()->partialFailure());
    ASSERT_EQ(transport.published.size(), 1);
    EXPECT_EQ(transport.published[0].id(), *batch.publicId());
}

// ---- the retry engine ----------------------------------------------------------------------

TEST_F(SosDispatchTest, JobsReachContactsAndGroupsUnderTheirIds)
{
    open();
    const SosBatch batch = send({contactB(), kGroup});
    // Puts five seconds between dispatch and hand-over. The checks against created() below would
    // fail if the time of the hand-over were used.
    pair->advance(5s);
    pass();
    const PendingSos &toB = jobTo(batch, b.id);
    const std::optional<Message> row = rowOf(b, toB.id());
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->sos);
    // The message bears the time of the SOS, not that of the pass that sent it, so a late retry
    // does not look like a fresh alarm.
    EXPECT_EQ(row->dateTime, batch.created());
    EXPECT_EQ(row->message.value_or(QString()), QStringLiteral("SOS\nhelp"));
    ASSERT_TRUE(row->location);
    EXPECT_EQ(wendl::json::write(row->location->toJson()), wendl::json::write(here.toJson()));
    EXPECT_EQ(transport.localActivity.back().first, b.id);
    EXPECT_EQ(transport.localActivity.back().second, batch.created());

    const PendingSos &toGroup = jobTo(batch, kGroup.id);
    ASSERT_EQ(transport.groupPosts.size(), 1u);
    // The job id goes along as the token of the group post, so a repeated hand-over can be
    // recognised.
    EXPECT_EQ(transport.groupPosts[0].post.sosToken, toGroup.id());
    EXPECT_EQ(transport.groupPosts[0].post.expectedEpoch, kGroup.epoch);
    EXPECT_EQ(transport.groupPosts[0].post.actionTime, batch.created());
    // The reference of a group job is the author's mesh id, a colon and the job id. It is known
    // before the post exists and must equal the id the post gets.
    EXPECT_EQ(batch.references().at(toGroup.id()), transport.meshId + QLatin1Char(':') + toGroup.id());
    EXPECT_EQ(transport.groupPosts[0].postId, batch.references().at(toGroup.id()));
    EXPECT_EQ(current(batch.id()).admitted().size(), 2);
    EXPECT_FALSE(sender->sendProblem());
}

TEST_F(SosDispatchTest, ARestartBetweenAHandOverAndItsSaveSendsNothingTwice)
{
    open();
    const SosBatch batch = send({contactB(), kGroup});
    // The stored form of the batch with nothing admitted yet, kept to be put back after the
    // hand-over.
    const QString before = sender->_batchSaved(batch);
    pass();
    // The saves after the hand-overs are lost.
    close();
    // Turns the record back to the moment before the hand-over, while the message rows and the
    // group post remain, as after a stop between sending and saving.
    run(store->put(kBatches, batch.id(), before));
    open();
    pass();
    // Both jobs end up admitted again because their messages are found under the job ids, while
    // the counts below stay at one.
    EXPECT_EQ(current(batch.id()).admitted().size(), 2);
    EXPECT_EQ(chatOf(b).size(), 1u);
    EXPECT_EQ(chatOf(a).size(), 1u);
    EXPECT_EQ(transport.groupPosts.size(), 1u);
}

TEST_F(SosDispatchTest, ThePublicCopyWaitsOutTheRateLimitAndFailsAtSixHours)
{
    open();
    send({}, true);
    pass();
    // Within two minutes of the first alert post the router refuses the next.
    pair->time.advance(60s);
    const SosBatch batch = send({}, true);
    pass();
    EXPECT_TRUE(sender->sendProblem());
    // Neither admitted nor failed: the rate limit means waiting, and the next pass tries again.
    EXPECT_FALSE(current(batch.id()).publicAdmitted());
    EXPECT_FALSE(current(batch.id()).publicFailed());
    // The two minutes are long over after the next step, so the copy would go out. Keeping the
    // public side unavailable leaves its age as the one thing that settles it.
    transport.publicAvailable = false;
    // The clock has not moved since the second SOS, so its copy is exactly six hours old, which
    // already counts as too late.
    pair->time.advance(6h);
    pass();
    EXPECT_TRUE(current(batch.id()).publicFailed());
    // Nothing is left to retry, so the problem clears even though the copy failed.
    EXPECT_FALSE(sender->sendProblem());
    EXPECT_EQ(transport.published.size(), 1);
}

TEST_F(SosDispatchTest, AJobThatCannotBeHandedOverIsRetriedUntilItsDayEnds)
{
    putBatch(batch(token('R'), pair->time.now(), token('r')));
    // Another message already holds the job's id: the messaging service refuses the SOS.
    occupy(token('r'));
    open();
    // The steps add up to ages of 0 seconds, 30 seconds and 23 hours 30 seconds, all within the
    // day. Each pass reports the problem and leaves the job waiting.
    for (const wendl::Micros step : {wendl::Micros(0), wendl::Micros(30s), wendl::Micros(23h)}) {
        pair->time.advance(step);
        pass();
        EXPECT_TRUE(sender->sendProblem());
        EXPECT_EQ(sender->pending().size(), 1);
        EXPECT_FALSE(sender->pending()[0].failed());
    }
    // Now 24 hours and 30 seconds old. The job fails for good and stays listed as pending until it
    // is abandoned.
    pair->time.advance(1h);
    pass();
    EXPECT_FALSE(sender->sendProblem());
    EXPECT_EQ(current(token('R')).failed(), QStringList{token('r')});
    EXPECT_TRUE(sender->pending()[0].failed());
}

TEST_F(SosDispatchTest, ABatchDatedAfterTheClockFailsItsWaitingWork)
{
    Json ahead = batch(token('F'), pair->time.now().plusMicros(std::chrono::microseconds(1h).count()), token('f'));
    // Gives the batch a public copy as well, so that both kinds of waiting work are tested against
    // a date one hour ahead of the clock.
    ahead["publicId"] = str(token('P'));
    ahead["alias"] = str(transport.meshId);
    putBatch(ahead);
    open();
    pass();
    const SosBatch settled = current(token('F'));
    // A date in the future gives no usable age, so the work is given up at once instead of being
    // sent or tried until the clock catches up.
    EXPECT_EQ(settled.failed(), QStringList{token('f')});
    EXPECT_TRUE(settled.publicFailed());
    EXPECT_FALSE(sender->sendProblem());
    EXPECT_TRUE(chatOf(b).empty());
    EXPECT_TRUE(transport.published.isEmpty());
}

TEST_F(SosDispatchTest, BatchesAreFoundByEachRecipientsReference)
{
    open();
    const SosBatch batch = send({contactB(), kGroup}, true);
    const SosBatch other = send({}, true);
    const QString groupPost = batch.references().at(jobTo(batch, kGroup.id).id());
    // The reference is what each kind of recipient knows the SOS by: the job id for a contact, the
    // post id for a group, the public id for the public copy.
    for (const QString &reference : {jobTo(batch, b.id).id(), groupPost, *batch.publicId()}) {
        const std::optional<SosBatch> found = SosBatchCoordinator::batchForReference(*sender, reference);
        ASSERT_TRUE(found) << reference.toStdString();
        EXPECT_EQ(found->id(), batch.id());
    }
    EXPECT_EQ(sender->batchForReference(*other.publicId())->id(), other.id());
    EXPECT_FALSE(sender->batchForReference(batch.id()));
    // The bare job id works for a contact but not for a group, whose members know the post by the
    // author's id together with the job id.
    EXPECT_FALSE(sender->batchForReference(jobTo(batch, kGroup.id).id()));
    EXPECT_FALSE(sender->batchForReference(QStringLiteral("unknown")));
}

// ---- ending --------------------------------------------------------------------------------

TEST_F(SosDispatchTest, AnSosEndsOnceWithOneStatusAndText)
{
    open();
    const SosBatch batch = send({contactB()});
    // An "info" status is an update on a running SOS and cannot end it.
    refused([&] { run(sender->closeBatch(batch.id(), wendl::AuthorUpdateStatus::info, QStringLiteral("x"))); },
            SosSenderService::kClosureUnavailable);
    refused([&] { run(sender->closeBatch(token('u'), wendl::AuthorUpdateStatus::resolved, QStringLiteral("x"))); },
            SosSenderService::kClosureUnavailable);
    run(SosBatchCoordinator::closeBatch(*sender, batch.id(), wendl::AuthorUpdateStatus::resolved,
                                        QStringLiteral("Update: I no longer need help ")));
    const SosBatchClosure closure = *current(batch.id()).closure();
    // Differs from the first call just in the blanks at the ends, so it counts as the same ending.
    // It succeeds and keeps the tokens; new ones would send the end a second time.
    run(sender->closeBatch(batch.id(), wendl::AuthorUpdateStatus::resolved,
                           QStringLiteral(" Update: I no longer need help")));
    EXPECT_EQ(current(batch.id()).closure()->tokens(), closure.tokens());
    // Same text with another status, and below the same status with another text: either one makes
    // it a different ending.
    refused([&] { run(sender->closeBatch(batch.id(), wendl::AuthorUpdateStatus::falseAlarm,
                                         QStringLiteral("Update: I no longer need help"))); },
            SosSenderService::kAlreadyEnded);
    refused([&] { run(sender->closeBatch(batch.id(), wendl::AuthorUpdateStatus::resolved, QStringLiteral("other"))); },
            SosSenderService::kAlreadyEnded);
}

TEST_F(SosDispatchTest, TheEndReachesAdmittedContactsAndMarksTheirSosResolved)
{
    open();
    const SosBatch batch = send({contactB()});
    pass();
    run(sender->closeBatch(batch.id(), wendl::AuthorUpdateStatus::resolved, QStringLiteral("Update: safe")));
    pass();
    const SosBatch closed = current(batch.id());
    const QString job = batch.jobs()[0].id();
    // The end goes to each job under a token of its own, fixed in the closure, so a repeated pass
    // sends it under the same id.
    const QString token = closed.closure()->tokens().at(job);
    EXPECT_EQ(closed.closure()->admitted(), QStringList{job});
    const std::optional<Message> update = rowOf(b, token);
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->sosUpdate);
    EXPECT_EQ(update->sosUpdate->ref, job);
    EXPECT_EQ(update->sosUpdate->status, wendl::AuthorUpdateStatus::resolved);
    EXPECT_EQ(update->dateTime, closed.closure()->created());
    // B marks the original SOS after the update has arrived, so the row of the update alone does
    // not prove it. Hence the wait.
    ASSERT_TRUE(pair->waitFor([&] { return rowOf(b, job)->sosFinalStatus.has_value(); }));
    EXPECT_EQ(rowOf(b, job)->sosFinalStatus, wendl::AuthorUpdateStatus::resolved);
    EXPECT_TRUE(sender->pending().isEmpty());
}

TEST_F(SosDispatchTest, AfterTheEndJobsNeverSentAreUnavailable)
{
    // Stored and never handed over: no pass ran before the end.
    Json waiting = batch(token('W'), pair->time.now(), token('w'));
    putBatch(waiting);
    open();
    // The end overtakes the SOS. Sending the alarm now would frighten B about something already
    // over, and an end without its SOS would refer to nothing.
    run(sender->closeBatch(token('W'), wendl::AuthorUpdateStatus::falseAlarm, QStringLiteral("Update: False alarm")));
    pass();
    // The job is settled as unavailable and neither message is sent.
    EXPECT_EQ(current(token('W')).closure()->unavailable(), QStringList{token('w')});
    EXPECT_TRUE(chatOf(b).empty());
    EXPECT_TRUE(sender->feedback()->partialFailure());
}

TEST_F(SosDispatchTest, GroupEndsWaitForTheGroupsAndThePublicCopyGetsItsUpdate)
{
    open();
    const SosBatch batch = send({kGroup}, true);
    pass();
    ASSERT_EQ(transport.published.size(), 1);
    EXPECT_TRUE(current(batch.id()).publicAdmitted());
    transport.available = false;
    run(sender->closeBatch(batch.id(), wendl::AuthorUpdateStatus::resolved, QStringLiteral("Update: safe")));
    pass();
    const QString job = batch.jobs()[0].id();
    EXPECT_TRUE(sender->sendProblem());
    // Neither admitted nor unavailable: with the groups out of reach the end stays open for a
    // later pass, and the problem stays raised.
    EXPECT_TRUE(current(batch.id()).closure()->admitted().isEmpty());
    EXPECT_TRUE(current(batch.id()).closure()->unavailable().isEmpty());
    // The public update does not wait for the groups; it went out in the same pass that could not
    // reach them.
    EXPECT_TRUE(current(batch.id()).closure()->publicAdmitted());
    ASSERT_EQ(transport.published[0].updates().size(), 1);
    EXPECT_EQ(transport.published[0].updates()[0].id(), *current(batch.id()).closure()->publicId());

    transport.available = true;
    pass();
    const SosBatchClosure closure = *current(batch.id()).closure();
    EXPECT_EQ(closure.admitted(), QStringList{job});
    ASSERT_EQ(transport.groupPosts.size(), 2u);
    const FakeSafetyTransport::GroupPostRecord &end = transport.groupPosts[1];
    EXPECT_EQ(end.post.sosUpdateToken, closure.tokens().at(job));
    ASSERT_TRUE(end.post.sosUpdate);
    // The end refers to the post id of the group SOS, not to the job id, as that is the name under
    // which the members hold it.
    EXPECT_EQ(end.post.sosUpdate->ref, batch.references().at(job));
    EXPECT_EQ(end.post.expectedEpoch, kGroup.epoch);
    EXPECT_FALSE(sender->sendProblem());
}

TEST_F(SosDispatchTest, AnEndOfAPublicCopyNoLongerHeldIsUnavailable)
{
    open();
    const SosBatch batch = send({}, true);
    pass();
    // The public post is gone from the transport, as after its expiry there, so there is nothing
    // left to attach an update to.
    transport.published.clear();
    run(sender->closeBatch(batch.id(), wendl::AuthorUpdateStatus::resolved, QStringLiteral("Update: safe")));
    pass();
    // Settled as unavailable instead of being retried, and the feedback tells the user that this
    // part of the end went nowhere.
    EXPECT_TRUE(current(batch.id()).closure()->publicUnavailable());
    EXPECT_TRUE(sender->feedback()->partialFailure());
}

// ---- position updates ----------------------------------------------------------------------

struct SosPointTest : SosDispatchTest {
    const wendl::SharedLocation there{481000000, 116000000};
    const PrivateTarget contactC{QStringLiteral("peer-c"), QStringLiteral("Cid"), std::nullopt};

    // The fixed default id makes two calls with the same arguments the same action. Pass another
    // `pointId` for a second update.
    SosBatchPoint append(const QString &batchId, QStringList recipients, QString text = QStringLiteral("Lost"),
                         QString pointId = token('U'))
    {
        return run(sender->appendPoint(pointId, batchId, [] { return true; }, pair->time.now(), there,
                                       std::move(recipients), std::move(text)));
    }
    // A stored batch to B whose SOS cannot be handed over, so its updates stay pending.
    void stuckBatch(const QString &id, const QString &jobId)
    {
        putBatch(batch(id, pair->time.now(), jobId));
        occupy(jobId);
    }
    // The stored record of `batchId` with a pending update `pointId` to every job in `jobs`.
    void storePoint(const QString &batchId, const QString &pointId, const QStringList &jobs)
    {
        // Edits the store behind the sender, which keeps its batches in memory: call reopen()
        // afterwards, or the update goes unseen. The sender must be open here, since it derives
        // the ids.
        Json record = wendl::json::parse(*run(store->read(kBatches, batchId)));
        Json tokens = Json::object();
        for (const QString &job : jobs) {
            // Uses the sender's own derivation from batch, update and job, so the planted ids
            // equal those that the sender would have stored.
            tokens[str(job)] = str(sender->_pointUid(batchId, pointId, job));
        }
        record["batch"]["pointUpdate"] =
            Json{{"version", 1}, {"id", str(pointId)}, {"created", str(pair->time.now().toIsoUtc())},
                 {"text", "Lost"}, {"location", there.toJson()}, {"tokens", tokens}, {"admitted", Json::array()},
                 {"unavailable", Json::array()}};
        run(store->put(kBatches, batchId, wendl::json::writeString(record)));
    }
};

TEST_F(SosPointTest, AnUpdateNeedsAnOpenFreshBatchAndRecipients)
{
    open();
    const SosBatch open = send({contactB()});
    const SosBatch ended = send({kGroup});
    run(sender->closeBatch(ended.id(), wendl::AuthorUpdateStatus::resolved, QStringLiteral("Update: safe")));
    refused([&] { append(open.id(), {}); }, SosSenderService::kPointUnavailable);
    // One character short of the 24 that an id needs.
    refused([&] { append(open.id(), {b.id}, QStringLiteral("Lost"), token('U').left(23)); },
            SosSenderService::kPointUnavailable);
    refused([&] { append(ended.id(), {b.id}); }, SosSenderService::kPointUnavailable);
    refused([&] { append(token('x'), {b.id}); }, SosSenderService::kPointUnavailable);
    // Neither the group nor peer-c received this SOS, and an update cannot widen its audience. The
    // blocked B below was a recipient and is refused all the same.
    refused([&] { append(open.id(), {kGroup.id}); }, SosSenderService::kPointAudienceUnavailable);
    refused([&] { append(open.id(), {QStringLiteral("peer-c")}); }, SosSenderService::kPointAudienceUnavailable);
    transport.blocked.insert(b.id);
    refused([&] { append(open.id(), {b.id}); }, SosSenderService::kPointAudienceUnavailable);
    transport.blocked.clear();
    // The block is lifted first, so the age of exactly 24 hours is the one reason left for the
    // refusal.
    pair->time.advance(24h);
    refused([&] { append(open.id(), {b.id}); }, SosSenderService::kPointUnavailable);
}

TEST_F(SosPointTest, APendingUpdateIsRepeatableButNotReplaceable)
{
    stuckBatch(token('S'), token('s'));
    open();
    const SosBatchPoint point = append(token('S'), {b.id});
    // The same id, text and recipients give back the update already pending, so a repeated call
    // does no harm.
    EXPECT_EQ(append(token('S'), {b.id}).toJson(), point.toJson());
    // The same id with another text is a different update. It may not replace one that some
    // recipients might already have.
    refused([&] { append(token('S'), {b.id}, QStringLiteral("Other")); }, SosSenderService::kPointAlreadyPending);
    // The position is also written into the text, as a link on a line of its own after the words.
    EXPECT_EQ(point.text(), QStringLiteral("Lost\n") + there.uri().toString());
    pass();
    // The SOS itself cannot be handed over, so its update has to wait with it.
    EXPECT_TRUE(sender->sendProblem());
    EXPECT_TRUE(current(token('S')).pointUpdate());
}

TEST_F(SosPointTest, AnUpdateReachesEachContactWithItsPositionUnderItsOwnId)
{
    transport.addContact(QStringLiteral("peer-c"), QStringLiteral("Cid"));
    open();
    const SosBatch batch = send({contactB(), contactC, kGroup}, true);
    pass();
    // Names the two contacts and leaves out the group, which the checks at the end of the test
    // rely on.
    const SosBatchPoint point = append(batch.id(), {b.id, QStringLiteral("peer-c")});
    const QString toB = point.tokens().at(jobTo(batch, b.id).id());
    const QString toC = point.tokens().at(jobTo(batch, QStringLiteral("peer-c")).id());
    EXPECT_NE(toB, toC);
    pass();
    const std::optional<Message> row = rowOf(b, toB);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->message.value_or(QString()), QStringLiteral("Lost\n") + there.uri().toString());
    ASSERT_TRUE(row->location);
    EXPECT_EQ(wendl::json::write(row->location->toJson()), wendl::json::write(there.toJson()));
    // Refers to the job of this recipient, the id under which B holds the SOS. The "info" status
    // leaves that SOS open.
    EXPECT_EQ(row->sosUpdate->ref, jobTo(batch, b.id).id());
    EXPECT_EQ(row->sosUpdate->status, wendl::AuthorUpdateStatus::info);
    // The pair has no device for C, so the row on A's side is what shows that the update was
    // handed over.
    EXPECT_TRUE(rowOf(a, toC));
    // Finished: cleared, and neither the group nor the public copy received anything more.
    EXPECT_FALSE(current(batch.id()).pointUpdate());
    EXPECT_EQ(transport.groupPosts.size(), 1u);
    EXPECT_TRUE(transport.published[0].updates().isEmpty());

    // Another update id gives another message id for the same recipient, so a second position is
    // not taken for a repeat of the first.
    const SosBatchPoint second = append(batch.id(), {b.id}, QStringLiteral("Lost"), token('V'));
    EXPECT_NE(second.tokens().at(jobTo(batch, b.id).id()), toB);
}

TEST_F(SosPointTest, UpdatesAlreadyHeldByEveryRecipientStoreNothing)
{
    open();
    const SosBatch sent = send({contactB()});
    pass();
    // The record after the SOS went out and before any update, which is the state a lost save
    // would leave behind.
    const QString before = sender->_batchSaved(current(sent.id()));
    append(sent.id(), {b.id});
    pass();
    // The save after the messages is lost.
    close();
    run(store->put(kBatches, sent.id(), before));
    open();
    const SosBatchPoint again = append(sent.id(), {b.id});
    // B's message is found under the derived id, so the update comes back finished without being
    // stored. The record stays the same to the last character.
    EXPECT_TRUE(again.done());
    EXPECT_FALSE(current(sent.id()).pointUpdate());
    EXPECT_EQ(*run(store->read(kBatches, sent.id())), before);

    // Another message under the next update's id is a conflict.
    occupy(sender->_pointUid(sent.id(), token('V'), sent.jobs()[0].id()));
    // The id is taken by a message with other content. Counting it as delivered would hide that B
    // never got the position, so the call fails.
    refused([&] { append(sent.id(), {b.id}, QStringLiteral("Lost"), token('V')); },
            SosSenderService::kConflictingPointAction);
}

TEST_F(SosPointTest, AnUpdateWaitsForItsSosHandOver)
{
    putBatch(batch(token('W'), pair->time.now(), token('w')));
    // Opened first because storePoint() needs a running sender to derive the ids; the reopen below
    // then loads the planted update.
    open();
    storePoint(token('W'), token('U'), {token('w')});
    reopen();
    refused([&] {
        // Runs the update step on its own, in the sender's queue, without the hand-over of jobs
        // that a pass does first. That is the one way to meet an update whose SOS has not gone
        // out.
        run(sender->_ordered<void>([this] { return sender->_resumeBatchPoint(current(token('W'))); }));
    }, SosSenderService::kPointHandoffIncomplete);
    // The refused step sent nothing, not even the SOS it was waiting for.
    EXPECT_TRUE(chatOf(a).empty());
    // The pass hands the SOS over first, then its update.
    pass();
    EXPECT_FALSE(sender->sendProblem());
    EXPECT_TRUE(rowOf(b, sender->_pointUid(token('W'), token('U'), token('w'))));
    EXPECT_FALSE(current(token('W')).pointUpdate());
}

TEST_F(SosPointTest, EndedConversationsAndRevokedContactsGetNoUpdate)
{
    transport.addContact(QStringLiteral("peer-c"), QStringLiteral("Cid"));
    open();
    const SosBatch sent = send({contactB(), contactC});
    pass();
    const QStringList jobs{jobTo(sent, b.id).id(), jobTo(sent, QStringLiteral("peer-c")).id()};
    storePoint(sent.id(), token('U'), jobs);
    // B's conversation already holds an end of the SOS, though the batch itself is still open. A
    // new position after that end would contradict it.
    endInConversation(jobs[0]);
    transport.blocked.insert(QStringLiteral("peer-c"));
    reopen();
    pass();
    // With no recipient left the update counts as finished and is cleared, instead of being tried
    // again in each pass.
    EXPECT_FALSE(current(sent.id()).pointUpdate());
    for (const QString &job : jobs) {
        EXPECT_FALSE(rowOf(a, sender->_pointUid(sent.id(), token('U'), job)));
    }
}

TEST_F(SosPointTest, EndingOrAgeingDropsAPendingUpdate)
{
    // Two batches that cannot be handed over, so the updates to both are still pending when one
    // batch is ended and the other grows old.
    stuckBatch(token('S'), token('s'));
    stuckBatch(token('T'), token('t'));
    open();
    append(token('S'), {b.id});
    append(token('T'), {b.id});
    run(sender->closeBatch(token('S'), wendl::AuthorUpdateStatus::resolved, QStringLiteral("Update: safe")));
    // Gone with the ending itself, before any pass has run, while the update of the other batch is
    // untouched.
    EXPECT_FALSE(current(token('S')).pointUpdate());
    EXPECT_TRUE(current(token('T')).pointUpdate());
    // At 24 hours the SOS is past its day. The next pass drops the update without sending it, as
    // the missing row on A shows.
    pair->time.advance(24h);
    pass();
    EXPECT_FALSE(current(token('T')).pointUpdate());
    EXPECT_FALSE(rowOf(a, sender->_pointUid(token('T'), token('U'), token('t'))));
}

} // namespace
