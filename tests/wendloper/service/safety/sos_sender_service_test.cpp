// The SOS sender over a real SQLite file: loading, the standalone jobs, the recipient selection,
// pruning and erasure, and its lifecycle. Device A sends; B is a real receiving device.
#include "sos_sender_fixture.h"

using namespace sostest;

namespace {

// ---- loading -------------------------------------------------------------------------------

TEST_F(SosSenderTest, RecordsOfAnotherOwnerAreCountedAndNeverSent)
{
    // Both the job and the selection name an owner other than A, so one of each gives the count of
    // 2.
    putJob(token('j'), contactB(), pair->time.now(), QStringLiteral("someone-else"));
    put(kPrivate, QStringLiteral("selection"),
        Json{{"owner", "someone-else"}, {"keys", Json::array({str(contactB().key())})}, {"nearby", false}});
    open();
    EXPECT_EQ(sender->unreadableCount(), 2);
    EXPECT_TRUE(sender->pending().isEmpty());
    EXPECT_TRUE(sender->selectionUnreadable());
    EXPECT_TRUE(sender->initialTargets().isEmpty());
    run(sender->resume());
    EXPECT_TRUE(chatOf(b).empty());
    // Records of a foreign owner stay in the store; loading and resuming delete neither of them.
    EXPECT_EQ(ids(kPrivate).size(), 2);
}

// Each bad selection overwrites the one before under the same record id, so the count stays at 1
// and does not add up over the cases. reopen() starts a new sender, which loads the record afresh.
TEST_F(SosSenderTest, MalformedSelectionsAreCounted)
{
    QStringList tooMany;
    for (int i = 0; i < 1001; ++i) {
        tooMany.append(QStringLiteral("contact:%1").arg(i));
    }
    const struct {
        const char *name;
        Json record;
    } cases[] = {
        {"1001 keys", Json{{"keys", [&] {
                               Json keys = Json::array();
                               for (const QString &key : tooMany) {
                                   keys.push_back(str(key));
                               }
                               return keys;
                           }()}}},
        {"141-character key", Json{{"keys", Json::array({std::string(141, 'k')})}}},
        {"nearby yes", Json{{"keys", Json::array()}, {"nearby", "yes"}}},
        {"keys not texts", Json{{"keys", Json::array({1})}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Json record = c.record;
        // The owner is right in every case, so the refusal can only come from the keys or the
        // nearby value.
        record["owner"] = str(a.id);
        put(kPrivate, QStringLiteral("selection"), record);
        reopen();
        EXPECT_EQ(sender->unreadableCount(), 1);
        EXPECT_TRUE(sender->selectionUnreadable());
        EXPECT_FALSE(sender->selectionRemembered());
    }
    // The counterpart that must load: a key of 140 characters is accepted where 141 was refused,
    // and a null nearby reads as false instead of making the record unreadable.
    put(kPrivate, QStringLiteral("selection"),
        Json{{"owner", str(a.id)}, {"keys", Json::array({std::string(140, 'k')})}, {"nearby", nullptr}});
    reopen();
    EXPECT_EQ(sender->unreadableCount(), 0);
    EXPECT_EQ(sender->nearbyChoice(), false);
}

// 1002 records are stored, 1001 valid jobs and one whose ids disagree. 1000 jobs are listed, so
// the count of 2 is one job over the limit and the mismatched record.
TEST_F(SosSenderTest, TheThousandAndFirstStandaloneJobIsCounted)
{
    const wendl::Timestamp created = pair->time.now();
    FeatureStore::Records records;
    for (int i = 0; i < 1001; ++i) {
        // Padding the number to 21 digits gives ids of 24 characters, the length of token(), and
        // makes their text order equal their number order.
        const QString id = QStringLiteral("job%1").arg(i, 21, 10, QLatin1Char('0'));
        const PrivateTarget target{QStringLiteral("peer-%1").arg(i), QStringLiteral("P"), std::nullopt};
        records.insert_or_assign(
            id, wendl::json::writeString(Json{{"owner", str(a.id)}, {"work", job(id, target, created)}}));
    }
    run(store->commit(kPrivate, records, {}));
    // A record whose job id differs from its record id.
    put(kPrivate, token('x'), Json{{"owner", str(a.id)}, {"work", job(token('y'), contactB(), created)}});
    open();
    EXPECT_EQ(sender->pending().size(), 1000);
    EXPECT_EQ(sender->unreadableCount(), 2);
}

// The batches are numbered 0 to 128, so the limit of 128 leaves out number 128. The feedback
// follows the last loaded batch, not the one left out.
TEST_F(SosSenderTest, BatchesAreLoadedWithinTheirLimits)
{
    const wendl::Timestamp created = pair->time.now();
    FeatureStore::Records records;
    for (int i = 0; i < 129; ++i) {
        const QString id = QStringLiteral("batch%1").arg(i, 19, 10, QLatin1Char('0'));
        records.insert_or_assign(id, wendl::json::writeString(Json{{"owner", str(transport.meshId)},
                                                                   {"batch", batch(id, created, token('j', i))}}));
    }
    run(store->commit(kBatches, records, {}));
    open();
    EXPECT_EQ(sender->batches().size(), 128);
    EXPECT_EQ(sender->unreadableBatchIds(), QStringList{QStringLiteral("batch%1").arg(128, 19, 10, QLatin1Char('0'))});
    EXPECT_EQ(sender->unreadableCount(), 1);
    ASSERT_TRUE(sender->feedback());
    EXPECT_EQ(sender->feedback()->batchId(), sender->batches().last().id());
    EXPECT_TRUE(sender->feedback()->partialFailure());
    // Each loaded batch adds its one open job. token('j', i) repeats after ten batches, so equal
    // job ids in different batches are not merged.
    EXPECT_EQ(sender->pending().size(), 128);
}

// The batches are written under the old mesh identity and the sender then opens under a new one.
// The stored owner no longer matches, so neither batch is listed, gives feedback or is sent.
TEST_F(SosSenderTest, AnotherMeshIdentityMakesEveryBatchUnreadable)
{
    putBatch(batch(token('B'), pair->time.now(), token('j')));
    putBatch(batch(token('C'), pair->time.now(), token('k')));
    transport.meshId = QStringLiteral("another-identity");
    open();
    EXPECT_TRUE(sender->batches().isEmpty());
    EXPECT_EQ(sender->unreadableCount(), 2);
    EXPECT_FALSE(sender->feedback());
    run(sender->resume());
    EXPECT_TRUE(chatOf(b).empty());
}

TEST_F(SosSenderTest, PointTokensMustBeTheOwnDerivedIds)
{
    // The first open() only provides a sender to derive the id with; the batches are stored after
    // it and loaded by the reopen() below.
    open();
    const QString batchId = token('B');
    const QString pointId = token('U');
    const QString jobId = token('j');
    Json point{{"version", 1}, {"id", str(pointId)}, {"created", str(pair->time.now().toIsoUtc())}, {"text", "here"},
               {"location", Json{{"latitudeE7", 1}, {"longitudeE7", 2}}},
               {"tokens", {{str(jobId), str(sender->_pointUid(batchId, pointId, jobId))}}},
               {"admitted", Json::array()}, {"unavailable", Json::array()}};
    Json own = batch(batchId, pair->time.now(), jobId);
    own["pointUpdate"] = point;
    putBatch(own);
    Json foreign = batch(token('C'), pair->time.now(), jobId);
    // Sixty-four hexadecimal digits have the form of a SHA-256 id, but not the value derived for
    // this batch, point and job. The whole batch becomes unreadable, not just its point update.
    point["tokens"][str(jobId)] = std::string(64, 'a');
    foreign["pointUpdate"] = point;
    putBatch(foreign);
    reopen();
    ASSERT_EQ(sender->batches().size(), 1);
    EXPECT_EQ(sender->batches()[0].id(), batchId);
    EXPECT_EQ(sender->unreadableBatchIds(), QStringList{token('C')});
}

// The id is a SHA-256 over compact JSON text, written out by hand here. The order of the five
// parts and the absence of spaces belong to the result: changing either gives other ids, and
// batches stored with the old ones would no longer load.
TEST_F(SosSenderTest, PointIdsHashTheLabelMeshIdentityBatchPointAndJob)
{
    open();
    const QString text = QStringLiteral(R"(["%1","%2","B1","U1","J1"])")
                             .arg(QString::fromLatin1(wendl::labels::sosPointUpdate.data(),
                                                      qsizetype(wendl::labels::sosPointUpdate.size())),
                                  transport.meshId);
    const QString expected =
        QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(sender->_pointUid(QStringLiteral("B1"), QStringLiteral("U1"), QStringLiteral("J1")), expected);
}

TEST_F(SosSenderTest, FeedbackIsTheLastOpenBatch)
{
    // Job k was neither admitted nor failed, yet the closure takes its batch out of both the
    // feedback and the pending jobs.
    Json closed = batch(token('C'), pair->time.now(), token('k'));
    closed["closure"] = Json{{"status", "falseAlarm"}, {"text", "ok"}, {"created", str(pair->time.now().toIsoUtc())},
                             {"tokens", {{str(token('k')), str(token('t'))}}}, {"admitted", Json::array()},
                             {"unavailable", Json::array()}, {"publicAdmitted", false}, {"publicUnavailable", false}};
    putBatch(closed);
    open();
    EXPECT_FALSE(sender->feedback());
    EXPECT_TRUE(sender->pending().isEmpty());
    close();
    // Around the closed C there are now two open batches, B and D; the later one, D, supplies the
    // feedback.
    putBatch(batch(token('B'), pair->time.now(), token('j')));
    putBatch(batch(token('D'), pair->time.now(), token('l')));
    open();
    ASSERT_TRUE(sender->feedback());
    EXPECT_EQ(sender->feedback()->batchId(), token('D'));
}

// ---- standalone jobs -----------------------------------------------------------------------

TEST_F(SosSenderTest, AJobUnderADayOldIsHandedOverOnce)
{
    // One minute short of 24 hours is still within the job's day. The message carries the job's id
    // and its creation time, not the time of the hand-over, and the second resume() must not add
    // another message.
    const wendl::Timestamp created = pair->time.now();
    putJob(token('j'), contactB(), created);
    pair->advance(23h + 59min, 1h);
    open();
    run(sender->resume());
    pair->waitForDeliveries();
    run(sender->resume());
    pair->waitForDeliveries();
    EXPECT_TRUE(ids(kPrivate).isEmpty());
    EXPECT_TRUE(sender->pending().isEmpty());
    EXPECT_FALSE(sender->sendProblem());
    const std::vector<Message> sent = chatOf(a);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].uniqueId, token('j'));
    EXPECT_EQ(sent[0].dateTime, created);
    EXPECT_TRUE(sent[0].sos);
    // Delivery to B can still be under way after the pass, so its chat is waited for.
    ASSERT_TRUE(pair->waitFor([&] { return chatOf(b).size() == 1; }));
}

TEST_F(SosSenderTest, JobsOutsideTheirDayOrToBlockedContactsFail)
{
    const wendl::Timestamp now = pair->time.now();
    // The accepted age starts at 0 and ends just below 24 hours: o is exactly 24 hours old and f
    // lies one microsecond in the future, so both fail. Job c is fresh and fails only through the
    // block.
    putJob(token('o'), contactB(), now.plusMicros(-std::chrono::microseconds(24h).count()));
    putJob(token('f'), contactB(), now.plusMicros(1));
    putJob(token('c'), PrivateTarget{QStringLiteral("peer-c"), QStringLiteral("Cid"), std::nullopt}, now);
    transport.blocked.insert(QStringLiteral("peer-c"));
    open();
    run(sender->resume());
    pair->waitForDeliveries();
    EXPECT_TRUE(chatOf(b).empty());
    const QList<PendingSos> pending = sender->pending();
    ASSERT_EQ(pending.size(), 3);
    for (const PendingSos &job : pending) {
        EXPECT_TRUE(job.failed()) << job.id().toStdString();
    }
    // Stored as failed: a restart lists them failed and sends nothing.
    reopen();
    run(sender->resume());
    ASSERT_EQ(sender->pending().size(), 3);
    EXPECT_TRUE(sender->pending()[0].failed());
    // The flag is read from the stored text itself, where it sits in the work object beside the
    // owner.
    const std::optional<QString> stored = run(store->read(kPrivate, token('o')));
    ASSERT_TRUE(stored);
    EXPECT_EQ(wendl::json::parse(*stored)["work"]["failed"], true);
}

// A message with the job's own unique id is already in A's database and marked failed. The job
// takes over that status instead of sending a second time, and the pass reports no send problem.
TEST_F(SosSenderTest, AJobWhoseStoredMessageFailedFails)
{
    const wendl::Timestamp created = pair->time.now();
    Message message(created, a.id, QStringLiteral("Ann"), true, b.id, QStringLiteral("Bea"), token('j'));
    message.message = QStringLiteral("SOS\nhelp");
    message.sos = true;
    run(a.database().messageRows().insertMessage(message, {}, std::nullopt));
    run(a.database().updateMessageByUniqueId(token('j'), MessageStatus::failed));
    putJob(token('j'), contactB(), created);
    open();
    run(sender->resume());
    pair->waitForDeliveries();
    ASSERT_EQ(sender->pending().size(), 1);
    EXPECT_TRUE(sender->pending()[0].failed());
    EXPECT_FALSE(sender->sendProblem());
    EXPECT_TRUE(chatOf(b).empty());
}

TEST_F(SosSenderTest, GroupJobsGoThroughTheGroupPost)
{
    transport.addGroup(QStringLiteral("group-1"), QStringLiteral("Hikers"), 4, {QStringLiteral("peer-d")});
    const wendl::Timestamp created = pair->time.now();
    putJob(token('g'), PrivateTarget{QStringLiteral("group-1"), QStringLiteral("Hikers"), 4}, created);
    putJob(token('h'), PrivateTarget{QStringLiteral("group-2"), QStringLiteral("Unknown"), 1}, created);
    // The refusal lasts for one post, so the first pass fails on g and the second gets it through.
    transport.failNextPost = QStringLiteral("Group queue full");
    open();
    run(sender->resume());
    // The refused post stays for the next pass; the unknown group is revoked.
    EXPECT_TRUE(sender->sendProblem());
    EXPECT_EQ(sender->pending().size(), 2);
    run(sender->resume());
    EXPECT_FALSE(sender->sendProblem());
    ASSERT_EQ(transport.groupPosts.size(), 1u);
    // The post id joins the mesh identity and the job id, so a repeated attempt for the same job
    // carries the same id.
    EXPECT_EQ(transport.groupPosts[0].postId, transport.meshId + QStringLiteral(":") + token('g'));
    EXPECT_EQ(transport.groupPosts[0].post.sosToken, token('g'));
    EXPECT_EQ(transport.groupPosts[0].post.actionTime, created);
    EXPECT_EQ(transport.groupPosts[0].post.expectedEpoch, 4);
    ASSERT_EQ(sender->pending().size(), 1);
    EXPECT_TRUE(sender->pending()[0].failed());
}

// A pass without permission leaves the job as it was: still stored, not marked failed and with no
// message in A's chat.
TEST_F(SosSenderTest, NothingChangesWhileCommunicationIsNotAllowed)
{
    putJob(token('j'), contactB(), pair->time.now());
    transport.failNextPost = QStringLiteral("unused");
    communication = false;
    open();
    run(sender->resume());
    EXPECT_EQ(ids(kPrivate), QStringList{token('j')});
    EXPECT_FALSE(sender->pending()[0].failed());
    EXPECT_TRUE(chatOf(a).empty());
}

TEST_F(SosSenderTest, TwoResumesRunOnePass)
{
    transport.addGroup(QStringLiteral("group-1"), QStringLiteral("Hikers"), 1, {QStringLiteral("peer-d")});
    putJob(token('g'), PrivateTarget{QStringLiteral("group-1"), QStringLiteral("Hikers"), 1}, pair->time.now());
    int posts = 0;
    // Holds the pass inside its group post, so the second resume() arrives while the first is
    // still running.
    wendl::Completer<void> release;
    transport.beforePost = [&]() -> QCoro::Task<> {
        ++posts;
        co_await release.future();
    };
    open();
    QCoro::Task<> first = sender->resume();
    QCoro::Task<> second = sender->resume();
    // The release has to come before run(), which would otherwise wait for a pass that cannot go
    // on.
    release.complete();
    run(std::move(first));
    run(std::move(second));
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(transport.groupPosts.size(), 1u);
}

TEST_F(SosSenderTest, TheRetryTimerResumesEveryThirtySeconds)
{
    open();
    // Only this test calls onInit(); the others start their passes themselves through resume().
    sender->onInit();
    run(wendl::toTask(sender->ready()));
    putJob(token('j'), contactB(), pair->time.now());
    // The first pass already ran; a job stored behind the service's back needs a reload.
    run(sender->_ordered<void>([this]() -> QCoro::Task<> { co_await sender->_load(); }));
    // No resume() is called here, so the job can only leave the store through the timer's pass at
    // 30 seconds.
    pair->advance(30s);
    pair->waitForDeliveries();
    EXPECT_TRUE(ids(kPrivate).isEmpty());
    EXPECT_EQ(chatOf(a).size(), 1u);
}

// ---- the selection -------------------------------------------------------------------------

TEST_F(SosSenderTest, TheSelectionIsRememberedAndSurvivesARestart)
{
    transport.addGroup(QStringLiteral("group-1"), QStringLiteral("Hikers"), 2, {QStringLiteral("peer-d")});
    transport.addGroup(QStringLiteral("group-2"), QStringLiteral("Alone"), 1, {});
    safetyGroups = {QStringLiteral("group-1"), QStringLiteral("group-2")};
    open();
    // Nothing stored: the verified contacts and the safety groups that can be reached.
    QStringList keys;
    for (const PrivateTarget &target : sender->initialTargets()) {
        keys.append(target.key());
    }
    // B is not preselected because it was added without the flag that peer-c carries, but it can
    // still be chosen: three targets are available and two are preselected.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("contact:peer-c"), QStringLiteral("group:group-1")}));
    EXPECT_EQ(sender->availableTargets().size(), 3);

    // Under restriction a nearby choice of true is remembered as false, while the contact is
    // stored as given; both read the same after the restart.
    transport.restricted = true;
    run(sender->rememberSelection(true, {contactB()}));
    EXPECT_EQ(sender->nearbyChoice(), false);
    reopen();
    EXPECT_TRUE(sender->selectionRemembered());
    EXPECT_EQ(sender->nearbyChoice(), false);
    ASSERT_EQ(sender->initialTargets().size(), 1);
    EXPECT_EQ(sender->initialTargets()[0].key(), contactB().key());
}

TEST_F(SosSenderTest, AnUnavailableSelectionKeepsTheOldOne)
{
    open();
    run(sender->rememberSelection(true, {contactB()}));
    QList<PrivateTarget> many;
    for (int i = 0; i < 1001; ++i) {
        many.append(PrivateTarget{b.id, QStringLiteral("Bea"), std::nullopt});
    }
    // Blocking peer-c makes the first selection below unavailable; the other two are a list of
    // 1001 targets and the same contact twice.
    transport.blocked.insert(QStringLiteral("peer-c"));
    const QList<QList<PrivateTarget>> refused = {
        {PrivateTarget{QStringLiteral("peer-c"), QStringLiteral("Cid"), std::nullopt}},
        many,
        {contactB(), contactB()},
    };
    // Each refused call passes false for nearby, where the remembered choice is true, so a
    // half-applied selection would show in nearbyChoice() even if the keys were kept.
    for (const QList<PrivateTarget> &targets : refused) {
        wendl::test::expectError<wendl::StateError>([&] { run(sender->rememberSelection(false, targets)); },
                                                    QStringLiteral("SOS selection unavailable"));
    }
    EXPECT_EQ(sender->selectionKeys(), QStringList{contactB().key()});
    EXPECT_EQ(sender->nearbyChoice(), true);
    reopen();
    EXPECT_EQ(sender->selectionKeys(), QStringList{contactB().key()});
}

// ---- pruning and erasure -------------------------------------------------------------------

struct SosBatchErasureTest : SosSenderTest {
    // Taken when the test object is built, before any advance(), so it is the zero point for the
    // ages in these tests.
    wendl::Timestamp created = pair->time.now();
    const QString jobB = token('b');
    const QString jobC = token('c');
    const QString jobG = token('g');

    // Jobs to B, to C and to a group, the group known as "group-ref".
    Json threeJobs(const QString &id)
    {
        // All three jobs are admitted and none has failed, so the batch is settled as it stands;
        // tests change single fields to give it failed, closed or pending parts.
        return Json{{"id", str(id)},
                    {"text", "SOS"},
                    {"authorName", "Ann"},
                    {"created", str(created.toIsoUtc())},
                    {"jobs", Json::array({Json{{"id", str(jobB)}, {"target", contactB().toJson()}},
                                          Json{{"id", str(jobC)}, {"target", Json{{"id", "peer-c"}, {"name", "Cid"}}}},
                                          Json{{"id", str(jobG)},
                                               {"target", Json{{"id", "group-1"}, {"name", "G"}, {"epoch", 1}}}}})},
                    {"references", {{str(jobB), str(jobB)}, {str(jobC), str(jobC)}, {str(jobG), "group-ref"}}},
                    {"admitted", Json::array({str(jobB), str(jobC), str(jobG)})},
                    {"failed", Json::array()},
                    {"publicAdmitted", false},
                    {"publicFailed", false}};
    }
    void prune()
    {
        // As the retry pass does: prune, then publish.
        run(sender->_ordered<void>([this]() -> QCoro::Task<> {
            co_await sender->_pruneBatches();
            sender->_publish();
        }));
    }
    void erase(std::optional<QString> messageId, std::optional<QString> contactId = std::nullopt)
    {
        // The empty body stands for the deletion itself. The argument order differs:
        // duringHistoryErasure() takes the contact before the message, this helper the message
        // first. With neither given, the scope is the whole history.
        run(sender->duringHistoryErasure([]() -> QCoro::Task<> { co_return; }, contactId, messageId));
    }
    // Returns a marker for a batch that is not listed, because an empty list is a valid answer for
    // a batch that has lost all its jobs.
    QStringList jobsOf(const QString &batchId)
    {
        for (const SosBatch &batch : sender->batches()) {
            if (batch.id() == batchId) {
                QStringList out;
                for (const PendingSos &job : batch.jobs()) {
                    out.append(job.id());
                }
                return out;
            }
        }
        return {QStringLiteral("<gone>")};
    }
};

// At 25 hours the batch is past its day, but the failed job c holds it. abandon() takes c out and
// leaves the admitted b and g, and the next prune then removes the batch from the list and the
// store.
TEST_F(SosBatchErasureTest, AFailedJobKeepsItsBatchUntilAbandoned)
{
    Json value = threeJobs(token('B'));
    value["admitted"] = Json::array({str(jobB), str(jobG)});
    value["failed"] = Json::array({str(jobC)});
    putBatch(value);
    open();
    pair->advance(25h, 1h);
    prune();
    EXPECT_EQ(sender->batches().size(), 1);
    ASSERT_EQ(sender->pending().size(), 1);
    EXPECT_TRUE(sender->pending()[0].failed());
    run(sender->abandon(jobC));
    EXPECT_EQ(jobsOf(token('B')), (QStringList{jobB, jobG}));
    prune();
    EXPECT_TRUE(sender->batches().isEmpty());
    EXPECT_TRUE(ids(kBatches).isEmpty());
}

// A, C and P are created at 0 h, and C is closed at 2 h. At 25 h only A is due; at 26 h the
// closure is exactly 24 h old, so C goes as well.
TEST_F(SosBatchErasureTest, SettledBatchesGoADayAfterCreationOrClosure)
{
    putBatch(threeJobs(token('A')));
    Json closed = threeJobs(token('C'));
    pair->advance(2h, 1h);
    closed["closure"] = Json{{"status", "resolved"}, {"text", "ok"}, {"created", str(pair->time.now().toIsoUtc())},
                             {"tokens", {{str(jobB), str(token('x'))}, {str(jobC), str(token('y'))},
                                         {str(jobG), str(token('z'))}}},
                             {"admitted", Json::array({str(jobB), str(jobC)})}, {"unavailable", Json::array({str(jobG)})},
                             {"publicAdmitted", false}, {"publicUnavailable", false}};
    putBatch(closed);
    Json pointed = threeJobs(token('P'));
    // The sender is needed before P is stored, because it derives P's token; the reopen() then
    // loads all three batches.
    open();
    pointed["pointUpdate"] = Json{{"version", 1}, {"id", str(token('U'))}, {"created", str(created.toIsoUtc())},
                                  {"text", "here"}, {"location", Json{{"latitudeE7", 1}, {"longitudeE7", 2}}},
                                  {"tokens", {{str(jobB), str(sender->_pointUid(token('P'), token('U'), jobB))}}},
                                  {"admitted", Json::array()}, {"unavailable", Json::array()}};
    // The token of job b is neither admitted nor unavailable, so the update is unfinished and P
    // survives the prunes at 25 h and 26 h.
    putBatch(pointed);
    reopen();
    ASSERT_EQ(sender->batches().size(), 3);
    pair->advance(23h, 1h);
    prune();
    // 25 h after creation, 23 h after the closure; a pending position update keeps its batch.
    EXPECT_EQ(ids(kBatches), (QStringList{token('C'), token('P')}));
    pair->advance(1h);
    prune();
    EXPECT_EQ(ids(kBatches), QStringList{token('P')});
}

// Erasing device B ends differently for three batches: batch B keeps the jobs c and g, O had no
// other job and disappears, and Q stays without jobs because it also has a public part.
TEST_F(SosBatchErasureTest, AContactErasureDropsThatContactsJobsEverywhere)
{
    Json value = threeJobs(token('B'));
    value["failed"] = Json::array();
    value["closure"] = Json{{"status", "resolved"}, {"text", "ok"}, {"created", str(created.toIsoUtc())},
                            {"tokens", {{str(jobB), str(token('x'))}, {str(jobC), str(token('y'))},
                                        {str(jobG), str(token('z'))}}},
                            {"admitted", Json::array({str(jobB)})}, {"unavailable", Json::array({str(jobC)})},
                            {"publicAdmitted", false}, {"publicUnavailable", false}};
    putBatch(value);
    Json onlyB = batch(token('O'), created, token('o'));
    putBatch(onlyB);
    Json publicB = batch(token('Q'), created, token('q'));
    publicB["publicId"] = str(token('p'));
    publicB["alias"] = "alias";
    putBatch(publicB);
    putJob(token('s'), contactB(), created);
    open();
    erase(std::nullopt, b.id);
    EXPECT_EQ(jobsOf(token('B')), (QStringList{jobC, jobG}));
    EXPECT_EQ(jobsOf(token('O')), QStringList{QStringLiteral("<gone>")});
    EXPECT_TRUE(jobsOf(token('Q')).isEmpty());
    EXPECT_FALSE(ids(kPrivate).contains(token('s')));
    // The reload shows that the reduced batch was stored and is accepted by the loader, with its
    // references, admitted list and closure all cut down to the two remaining jobs.
    reopen();
    // The list is kept in a variable because both iterators must come from the same object and
    // found points into it.
    const QList<SosBatch> all = sender->batches();
    const auto found =
        std::find_if(all.cbegin(), all.cend(), [](const SosBatch &batch) { return batch.id() == token('B'); });
    ASSERT_NE(found, all.cend());
    const Json stored = found->toJson();
    EXPECT_FALSE(stored["references"].contains(str(jobB)));
    EXPECT_EQ(stored["admitted"], Json::array({str(jobC), str(jobG)}));
    EXPECT_EQ(stored["closure"]["admitted"], Json::array());
    EXPECT_EQ(stored["closure"]["unavailable"], Json::array({str(jobC)}));
    EXPECT_FALSE(stored["closure"]["tokens"].contains(str(jobB)));
    QStringList remaining = ids(kBatches);
    remaining.sort();
    EXPECT_EQ(remaining, (QStringList{token('B'), token('Q')}));
}

// A job can be named by its own id, by its group reference or by its closure token, and a match on
// any of them drops the whole job. So y, the closure token of c, leaves b and g.
TEST_F(SosBatchErasureTest, AMessageErasureMatchesIdsReferencesAndClosureTokens)
{
    const struct {
        const char *name;
        QString messageId;
        QStringList kept;
    } cases[] = {
        {"job id", token('b'), {token('c'), token('g')}},
        {"group reference with its prefix", QStringLiteral("group:group-1:group-ref"), {token('b'), token('c')}},
        {"closure token", token('y'), {token('b'), token('g')}},
        {"unrelated", QStringLiteral("another"), {token('b'), token('c'), token('g')}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The sender of the previous case must be gone before the batch is stored again; the new
        // one then loads all three jobs afresh.
        close();
        Json value = threeJobs(token('B'));
        value["closure"] = Json{{"status", "resolved"}, {"text", "ok"}, {"created", str(created.toIsoUtc())},
                                {"tokens", {{str(jobB), str(token('x'))}, {str(jobC), str(token('y'))},
                                            {str(jobG), str(token('z'))}}},
                                {"admitted", Json::array()}, {"unavailable", Json::array()},
                                {"publicAdmitted", false}, {"publicUnavailable", false}};
        putBatch(value);
        open();
        erase(c.messageId);
        EXPECT_EQ(jobsOf(token('B')), c.kept);
    }
}

// Unlike a closure token, a position token does not take its SOS job with it. After uidB the
// update keeps one token and loses its admitted entry for b; after uidC no token is left and the
// update itself goes.
TEST_F(SosBatchErasureTest, APositionMessageErasureDropsOnlyItsToken)
{
    open();
    Json value = threeJobs(token('B'));
    const QString uidB = sender->_pointUid(token('B'), token('U'), jobB);
    const QString uidC = sender->_pointUid(token('B'), token('U'), jobC);
    value["pointUpdate"] = Json{{"version", 1}, {"id", str(token('U'))}, {"created", str(created.toIsoUtc())},
                                {"text", "here"}, {"location", Json{{"latitudeE7", 1}, {"longitudeE7", 2}}},
                                {"tokens", {{str(jobB), str(uidB)}, {str(jobC), str(uidC)}}},
                                {"admitted", Json::array({str(jobB)})}, {"unavailable", Json::array()}};
    // Job g has no token here, so an update may cover fewer jobs than its batch.
    putBatch(value);
    reopen();
    erase(uidB);
    ASSERT_EQ(sender->batches().size(), 1);
    EXPECT_EQ(sender->batches()[0].jobs().size(), 3u);
    ASSERT_TRUE(sender->batches()[0].pointUpdate());
    EXPECT_EQ(sender->batches()[0].pointUpdate()->tokens().size(), 1u);
    EXPECT_TRUE(sender->batches()[0].pointUpdate()->admitted().isEmpty());
    erase(uidC);
    EXPECT_FALSE(sender->batches()[0].pointUpdate());
}

// An unreadable record does not show whether it belongs to the given message or contact, so a
// partial erasure is refused and changes nothing. An erasure without a scope needs no such answer
// and clears everything, the foreign record included.
TEST_F(SosBatchErasureTest, UnreadableBatchesBlockPartialErasures)
{
    putBatch(threeJobs(token('B')));
    // This batch is a text and not an object; together with the foreign record Y in the other name
    // space it makes the count of 2.
    put(kBatches, token('X'), Json{{"owner", str(transport.meshId)}, {"batch", "garbage"}});
    put(kPrivate, token('Y'), Json{{"owner", "someone-else"}});
    open();
    EXPECT_EQ(sender->unreadableCount(), 2);
    for (const auto &scope : std::vector<std::pair<std::optional<QString>, std::optional<QString>>>{
             {token('b'), std::nullopt}, {std::nullopt, b.id}}) {
        wendl::test::expectError<wendl::StateError>([&] { erase(scope.first, scope.second); },
                                                    QStringLiteral("Unreadable SOS intent scope"));
    }
    EXPECT_EQ(sender->pauseCount(), 0);
    EXPECT_EQ(ids(kBatches).size(), 2);
    erase(std::nullopt);
    EXPECT_TRUE(ids(kBatches).isEmpty());
    EXPECT_TRUE(ids(kPrivate).isEmpty());
    EXPECT_EQ(sender->unreadableCount(), 0);
}

TEST_F(SosBatchErasureTest, ConversationDeletionErasesTheContactsJobs)
{
    putBatch(threeJobs(token('B')));
    putJob(token('s'), contactB(), created);
    // No pass hands the job over first.
    communication = false;
    open();
    // The registration lets deleteConversation() reach the sender, so it has to come before the
    // deletion.
    a.services().add<SosHistoryParticipant>(sender);
    run(a.repository().deleteConversation(a.id, b.id));
    EXPECT_EQ(jobsOf(token('B')), (QStringList{jobC, jobG}));
    EXPECT_TRUE(ids(kPrivate).isEmpty());
}

// The pass is held in the post for g when the erasure begins. Once released it finishes that job,
// then stops before s, and only after that does the erasure body run. The last resume() sends s
// after all.
TEST_F(SosBatchErasureTest, APassAcrossAnErasureStopsAtItsNextJob)
{
    transport.addGroup(QStringLiteral("group-1"), QStringLiteral("Hikers"), 1, {QStringLiteral("peer-d")});
    putJob(token('g'), PrivateTarget{QStringLiteral("group-1"), QStringLiteral("Hikers"), 1}, created);
    putJob(token('s'), contactB(), created);
    wendl::Completer<void> release;
    transport.beforePost = [&]() -> QCoro::Task<> { co_await release.future(); };
    open();
    QCoro::Task<> pass = sender->resume();
    bool erasing = false;
    QCoro::Task<> erasure = sender->duringHistoryErasure(
        [&]() -> QCoro::Task<> {
            erasing = true;
            // The pass stopped before the contact job.
            EXPECT_TRUE(chatOf(a).empty());
            co_return;
        },
        std::nullopt, QStringLiteral("unrelated"));
    // The erasure raises the pause count at once, while it still waits for the running pass.
    EXPECT_EQ(sender->pauseCount(), 1);
    release.complete();
    run(std::move(pass));
    run(std::move(erasure));
    EXPECT_TRUE(erasing);
    EXPECT_EQ(sender->pauseCount(), 0);
    EXPECT_EQ(ids(kPrivate), QStringList{token('s')});
    run(sender->resume());
    EXPECT_TRUE(ids(kPrivate).isEmpty());
}

// The error reaches the caller and the pause is lifted all the same; a count left at 1 would keep
// stopping later passes.
TEST_F(SosBatchErasureTest, AFailingErasureRestoresThePauseCount)
{
    open();
    wendl::test::expectError<wendl::StateError>(
        [&] {
            run(sender->duringHistoryErasure(
                []() -> QCoro::Task<> {
                    // The co_return below is not reached, but without it the lambda would not be a
                    // coroutine, and the error would be thrown at the call instead of inside the
                    // awaited task.
                    wendl::raise<wendl::StateError>("Erase failed");
                    co_return;
                },
                std::nullopt, std::nullopt));
        },
        QStringLiteral("Erase failed"));
    EXPECT_EQ(sender->pauseCount(), 0);
}

// ---- lifecycle -----------------------------------------------------------------------------

TEST_F(SosSenderTest, ClosedSenderRefusesWorkAndWaitsForTheRunningBody)
{
    // Three pieces of work overlap: a body that has begun, a selection queued behind it and the
    // closing. Closing waits for the first, and the queued one is refused although it was called
    // before onClose().
    open();
    wendl::Completer<void> release;
    bool finished = false;
    QCoro::Task<> running = sender->_ordered<void>([&]() -> QCoro::Task<> {
        co_await release.future();
        finished = true;
    });
    QCoro::Task<> queued = sender->rememberSelection(false, {});
    bool closedDone = false;
    // The lambda captures nothing, because its temporary object dies at the end of this statement
    // while the coroutine runs on; parameters are kept in the coroutine itself.
    QCoro::Task<> closing = [](SosSenderService &s, bool &done) -> QCoro::Task<> {
        co_await s.onClose();
        done = true;
    }(*sender, closedDone);
    EXPECT_FALSE(closedDone);
    release.complete();
    run(std::move(closing));
    EXPECT_TRUE(finished);
    run(std::move(running));
    wendl::test::expectError<wendl::StateError>([&] { run(std::move(queued)); }, QStringLiteral("SOS sender closed"));
    wendl::test::expectError<wendl::StateError>([&] { run(sender->abandon(token('j'))); },
                                                QStringLiteral("SOS sender closed"));
    wendl::test::expectError<wendl::StateError>([&] { run(sender->rememberSelection(false, {})); },
                                                QStringLiteral("SOS sender closed"));
    // With the sender reset, the fixture's destructor does not call onClose() a second time.
    sender.reset();
}

} // namespace
