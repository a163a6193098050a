// The file attempt between two devices: its retry schedule, the content check and the lane stage.
#include "service/storage/file_history_gate.h"
#include "service/transfers/file_transfer_errors.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_repository.h"
#include "service/storage/database_service.h"

#include "wendloper/service/messaging/file_transfer_fixture.h"
#include "support/pattern_bytes.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using wendl::test::patternBytes;

namespace {

// One byte more than 32 MiB (33,554,432 bytes).
constexpr qint64 kDiskSize = 33'554'433;

// Lets a test run single attempts from a known state: queueFile or makeDue sets up the row and
// record, attempt runs it to its end, and the row and record then show the decision. Only receipts
// are dropped, so the files themselves still reach B.
struct FileAttemptTest : FileTransferTest {
    FileAttemptTest()
    {
        // Receipts never come back: every file stays in the outbox for its next attempt.
        b.transport.dropIf = [](const FakeMessagingTransport::Sent &sent) { return sent.type() == QLatin1String("ack"); };
    }
    // An outgoing file as admission leaves it: the stored content, its row and its outbox record
    // with `extra` keys. `size` defaults to the content's length.
    Message queueFile(const QString &name, const QByteArray &bytes, wendl::Json extra = wendl::Json::object(),
                      std::optional<qint64> size = std::nullopt)
    {
        // The steps are ordered: normalize() comes before uniqueId is first read, because the
        // stored content, the row and the outbox record are all filed under that id.
        Message message(pair->time.now(), a.id, a.profile.name, true, b.id, b.profile.name);
        message.messageType = MessageType::file;
        message.fileName = name;
        message.fileSize = size.value_or(bytes.size());
        message.status = MessageStatus::pending;
        message.normalize();
        message.filePath = run(a.attachments().store(message.uniqueId, name, bytes));
        // The hash is of the bytes really stored, even when another size is declared, so a wrong
        // size is the only thing wrong in such a case.
        message.fileHash = digest(bytes);
        EXPECT_TRUE(run(a.repository().saveMessage(message)));
        extra["started"] = wendl::json::fromString(pair->time.now().toIsoUtc());
        putOutboxRecord(a, message.uniqueId, extra);
        return message;
    }
    MessageStatus statusOf(const QString &uniqueId) { return FileTransferTest::statusOf(a, uniqueId); }
    // Throws if the file has no row, which ends the test.
    int countOf(const QString &uniqueId) { return stored(a, uniqueId).value().retryCount; }
    // One attempt of the file, as a retry or a resume starts it; its failure is raised.
    Message attempt(const Message &message, bool userInitiated = false)
    {
        // An exception from the attempt passes through to the test. Otherwise the deliveries it
        // set off are finished before the row is read, so the status returned is the settled one.
        run(a.files().hooks().retryFile(message, userInitiated));
        pair->waitForDeliveries();
        return stored(a, message.uniqueId).value_or(message);
    }
    // A due next attempt and the retry count before it.
    void makeDue(const QString &uniqueId, int count, wendl::Json record)
    {
        // One microsecond in the past is enough to be due, with no need to move the clock.
        record["fileNextAttempt"] = wendl::json::fromString(pair->time.now().plusMicros(-1).toIsoUtc());
        putOutboxRecord(a, uniqueId, record);
        run(a.database().updateRetryCount(uniqueId, count));
        // An earlier case may have left the row sent or failed, so it is put back to pending for
        // the next attempt.
        run(a.repository().updateMessageStatus(uniqueId, MessageStatus::pending));
    }
};

} // namespace

// ---- the schedule --------------------------------------------------------------------------

TEST_F(FileAttemptTest, APlainFileWithoutReceiptsGoesThreeTimesAndFailsAtTheFourthAttempt)
{
    const Message sent = send(patternBytes(1'000, 1));
    EXPECT_EQ(sent.status, MessageStatus::sent);
    // Counts payloads with "done", which close a transmission, so each complete pass over the file
    // counts once however many chunks it took.
    const auto transmissions = [&] {
        int done = 0;
        for (const wendl::Json &payload : filePayloads()) {
            done += payload.contains("done") ? 1 : 0;
        }
        return done;
    };
    struct Step {
        int count;
        qint64 delay;
    };
    // The first attempt keeps count 0 and records +30 s; each retry counts one more.
    for (const Step step : {Step{0, 30}, Step{1, 60}, Step{2, 90}}) {
        SCOPED_TRACE(step.count);
        if (step.count > 0) {
            // The first step is skipped because send() has already made that attempt.
            attempt(sent);
        }
        // The outbox check may have started the same attempt meanwhile.
        EXPECT_TRUE(pair->waitFor([&] {
            return countOf(sent.uniqueId) == step.count && statusOf(sent.uniqueId) == MessageStatus::sent
                   && secondsToNextAttempt(outboxRecord(a, sent.uniqueId)) == step.delay;
        }));
        // The delays are 30, 60 and 90 s, 30 s more with each count. Advancing by exactly the
        // recorded delay makes the next attempt due.
        pair->time.advance(std::chrono::seconds(step.delay));
    }
    EXPECT_EQ(transmissions(), 3);
    // Three transmissions are spent by now. This attempt marks the file failed, and the count is
    // taken again to show that it did so without sending.
    attempt(sent);
    EXPECT_TRUE(pair->waitFor([&] { return statusOf(sent.uniqueId) == MessageStatus::failed; }));
    EXPECT_EQ(transmissions(), 3) << "the fourth attempt sends nothing";
}

TEST_F(FileAttemptTest, FastLaneModeSpendsSevenRetriesAndBacksOffFromItsBase)
{
    const QByteArray bytes = patternBytes(2'000, 2);
    const Message queued = queueFile(QStringLiteral("data.bin"), bytes);
    // The delays fit 3 s doubled once for each step from the base to the new count. From count 2
    // the new count is 3: base 1 gives 3 × 2² = 12, base 3 gives 3, no base gives 3 × 2³ = 24. New
    // count 7 would give 384 and is held at 300. A base that is negative, above the count or not
    // an integer acts like none.
    struct Case {
        const char *what;
        int count;
        wendl::Json base; // "fileFastRetryBase"; null for none
        bool fails;
        qint64 delay;
    };
    const Case cases[] = {
        {"count 7 is spent", 7, nullptr, true, 0},
        {"count 6 goes on as 7", 6, nullptr, false, 300},
        {"no base", 2, nullptr, false, 24},
        {"base 1", 2, 1, false, 12},
        {"base 3, the count itself", 2, 3, false, 3},
        {"base above the count", 2, 5, false, 24},
        {"negative base", 2, -1, false, 24},
        {"base not an integer", 2, "1", false, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wendl::Json record{{"started", wendl::json::fromString(pair->time.now().toIsoUtc())}, {"fastLaneAttempt", true}};
        // A null base leaves the key out altogether instead of storing null.
        if (!c.base.is_null()) {
            record["fileFastRetryBase"] = c.base;
        }
        // The same file serves all the cases; record, count and status are overwritten here, so
        // nothing carries over from the case before.
        makeDue(queued.uniqueId, c.count, record);
        const Message after = attempt(queued);
        // A failed file has no next attempt, so the count and delay below do not apply.
        if (c.fails) {
            EXPECT_EQ(after.status, MessageStatus::failed);
            continue;
        }
        EXPECT_EQ(after.status, MessageStatus::sent);
        EXPECT_EQ(after.retryCount, c.count + 1);
        EXPECT_EQ(secondsToNextAttempt(outboxRecord(a, queued.uniqueId)), c.delay);
    }
}

TEST_F(FileAttemptTest, ANextAttemptNotYetDueEndsTheAttemptAndArmsTheTimerOnlyInFastLaneMode)
{
    const Message queued = queueFile(QStringLiteral("data.bin"), patternBytes(2'000, 3));
    for (const bool fastLane : {false, true}) {
        SCOPED_TRACE(fastLane);
        wendl::Json record{{"started", wendl::json::fromString(pair->time.now().toIsoUtc())},
                           {"fileNextAttempt", wendl::json::fromString(pair->time.now().plusMicros(10'000'000).toIsoUtc())}};
        if (fastLane) {
            record["fastLaneAttempt"] = true;
        }
        putOutboxRecord(a, queued.uniqueId, record);
        // Counts attempted sends, so a send counts even if it does not arrive.
        const std::size_t before = a.transport.attempts.size();
        EXPECT_EQ(attempt(queued).status, MessageStatus::pending);
        // The early end leaves the record exactly as it was: no new delay is written.
        EXPECT_EQ(outboxRecord(a, queued.uniqueId), record);
        // The armed timer brings the attempt at the recorded time; without it nothing comes
        // before the outbox check.
        pair->advance(10s, 10s);
        // The result is not checked here because without the timer this wait is meant to run out;
        // the next line compares both outcomes with the mode.
        pair->waitFor([&] { return a.transport.attempts.size() > before; }, 500);
        EXPECT_EQ(a.transport.attempts.size() > before, fastLane);
        run(a.repository().updateMessageStatus(queued.uniqueId, MessageStatus::pending));
    }
}

// ---- the content check ---------------------------------------------------------------------

TEST_F(FileAttemptTest, ContentThatIsMissingChangedOrUnpreparedFailsTheFile)
{
    for (MessagingDevice *device : {&a, &b}) {
        device->transport.diskResume = true;
    }
    const QByteArray small = patternBytes(3'000, 4);
    const QByteArray disk = patternBytes(kDiskSize, 5);
    const QString smallHash = digest(small);
    const QString diskHash = digest(disk);
    struct Case {
        // The bytes are held by reference. The shortened copy made in the table below is a
        // temporary, and the brace initialisation keeps it alive as long as the array.
        const char *what;
        QString name;
        const QByteArray &bytes;
        wendl::Json record;
        std::optional<qint64> size;
        MessageStatus after;
    };
    const auto hashed = [](const QString &hash) { return wendl::Json{{"preparedFileHash", wendl::json::fromString(hash)}}; };
    // Small images and videos need a matching prepared digest and videos a safety mark too, while
    // a small data.bin goes without. The short-content row declares 3,001 bytes for 3,000 stored.
    // The capitals row has the right digest in the wrong letter case. The last row ends pending,
    // not failed: its content is accepted, but the file does not count as sent.
    const Case cases[] = {
        {"an image without a prepared digest", QStringLiteral("photo.png"), small, wendl::Json::object(), {},
         MessageStatus::failed},
        {"an image with another prepared digest", QStringLiteral("photo.png"), small, hashed(digest("other")), {},
         MessageStatus::failed},
        {"an image as prepared", QStringLiteral("photo.png"), small, hashed(smallHash), {}, MessageStatus::sent},
        {"another file without a prepared digest", QStringLiteral("data.bin"), small, wendl::Json::object(), {},
         MessageStatus::sent},
        {"a video without its safety mark", QStringLiteral("clip.mp4"), small, hashed(smallHash), {},
         MessageStatus::failed},
        {"a video marked unsafe while contacts are unrestricted", QStringLiteral("clip.mp4"), small,
         wendl::Json{{"preparedFileHash", wendl::json::fromString(smallHash)}, {"preparedVideoSafe", false}}, {},
         MessageStatus::sent},
        {"content shorter than its size", QStringLiteral("data.bin"), small, wendl::Json::object(), small.size() + 1,
         MessageStatus::failed},
        {"a disk-size digest in capitals", QStringLiteral("big.bin"), disk, hashed(diskHash.toUpper()), {},
         MessageStatus::failed},
        {"a disk-size file one byte short", QStringLiteral("big.bin"), disk.first(kDiskSize - 1), hashed(diskHash),
         kDiskSize, MessageStatus::failed},
        {"a disk-size file as prepared", QStringLiteral("big.bin"), disk, hashed(diskHash), {}, MessageStatus::pending},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case queues a file of its own, so an earlier failure cannot affect a later one.
        const Message queued = queueFile(c.name, c.bytes, c.record, c.size);
        EXPECT_EQ(attempt(queued).status, c.after);
    }
    // Name, content and record are the same as in the unsafe-video row that was sent above; only
    // the contact restriction differs.
    a.contacts.restricted = true;
    const Message unsafe = queueFile(QStringLiteral("clip.mp4"), small,
                                     wendl::Json{{"preparedFileHash", wendl::json::fromString(smallHash)},
                                                 {"preparedVideoSafe", false}});
    EXPECT_EQ(attempt(unsafe).status, MessageStatus::failed) << "restricted contacts get safe videos only";
}

// ---- lanes ---------------------------------------------------------------------------------

struct FileLaneTest : FileAttemptTest {
    // Lanes can be prepared but do not connect, so each attempt reaches the lane stage and then
    // has to back off.
    FileLaneTest()
    {
        a.transport.lanePreparable = true;
        a.transport.lane = false;
    }
    // Returns without waiting for the transmission. The tests hold the lane or the metadata send,
    // and a send that waited would not return to the code that releases them.
    Message sendInBackground(const QByteArray &bytes)
    {
        PortableFileOptions background;
        background.waitForTransmission = false;
        return send(bytes, QStringLiteral("data.bin"), background);
    }
    // Filters by file, since the transport's list collects the requests of all files sent in the
    // test.
    std::vector<FileLaneRequest> requestsOf(const QString &uniqueId) const
    {
        std::vector<FileLaneRequest> out;
        for (const FileLaneRequest &request : a.transport.laneRequests) {
            if (request.uniqueId == uniqueId) {
                out.push_back(request);
            }
        }
        return out;
    }
    // Nothing of an attempt is left once all have ended.
    void expectNothingHeld()
    {
        // Attempts end asynchronously, so their end is awaited before the leases are counted.
        EXPECT_TRUE(pair->waitFor([&] { return !a.files().holdsFileAttempts(); }));
        EXPECT_EQ(a.transport.leasesHeld, 0);
    }
};

TEST_F(FileLaneTest, ASecondFileOfThePeerWaitsForTheFirstsLaneStageAndTheBackOffResumesIt)
{
    // Parks the first file in its lane stage, so that the second meets a peer whose turn is taken.
    a.transport.holdLanes = true;
    const Message first = sendInBackground(patternBytes(300'000, 6));
    ASSERT_TRUE(pair->waitFor([&] { return a.transport.heldLanes() == 1; }));
    const Message second = sendInBackground(patternBytes(300'001, 7));
    EXPECT_EQ(second.status, MessageStatus::pending);
    const wendl::Json before = outboxRecord(a, second.uniqueId);
    // The retry returns without effect: status and record stay the same and no second lane is
    // requested, so waiting for a turn costs the file nothing.
    run(a.files().hooks().retryFile(second, false));
    EXPECT_EQ(stored(a, second.uniqueId)->status, MessageStatus::pending);
    EXPECT_EQ(outboxRecord(a, second.uniqueId), before);
    ASSERT_EQ(a.transport.laneRequests.size(), 1u);

    // The first lane is not connected: released once, backed off, and the second gets its turn.
    a.transport.releaseLanes();
    // The test does not start the second file again; the end of the first file's lane stage is
    // what lets it go on.
    ASSERT_TRUE(pair->waitFor([&] { return a.transport.laneRequests.size() == 2; }));
    EXPECT_EQ(a.transport.laneRequests[1].uniqueId, second.uniqueId);
    pair->waitForDeliveries();
    EXPECT_EQ(a.transport.laneReleases, 2);
    EXPECT_EQ(statusOf(first.uniqueId), MessageStatus::pending);
    // 3 s is the shortest step of the fast-lane back-off. The mark checked next is what puts later
    // attempts on that schedule instead of the 30 s one.
    EXPECT_EQ(secondsToNextAttempt(outboxRecord(a, first.uniqueId)), 3);
    EXPECT_EQ(outboxRecord(a, first.uniqueId).value("fastLaneAttempt", false), true);
    expectNothingHeld();
}

TEST_F(FileLaneTest, ASecondStartOfARunningFilePassesOnOnlyAUsersWishToPrompt)
{
    struct Case {
        const char *what;
        bool userInitiated;
    };
    int n = 0;
    for (const Case c : {Case{"a resume", false}, Case{"a user's retry", true}}) {
        SCOPED_TRACE(c.what);
        // The running attempt waits on its metadata send in the lane stage.
        a.transport.mode = FakeMessagingTransport::SendMode::hold;
        // The growing n gives each round a file of another size: 300,001 bytes, then 300,002.
        const Message file = sendInBackground(patternBytes(300'000 + ++n, 8));
        ASSERT_TRUE(pair->waitFor([&] { return a.transport.held() == 1; }));
        // Moves past a next attempt recorded less than 100 s ahead, so the second start cannot be
        // turned back merely as not yet due.
        pair->time.advance(100s);
        const Message running = stored(a, file.uniqueId).value();
        run(a.files().hooks().retryFile(running, c.userInitiated));
        // The mode changes before the release; otherwise the sends that follow the metadata would
        // be held in turn.
        a.transport.mode = FakeMessagingTransport::SendMode::deliver;
        a.transport.release();
        ASSERT_TRUE(pair->waitFor([&] { return !requestsOf(file.uniqueId).empty(); }));
        const FileLaneRequest request = requestsOf(file.uniqueId).front();
        // The running attempt was begun by the background send in both rounds, so a user's wish
        // seen in its request must come from the second start.
        EXPECT_EQ(request.userInitiated, c.userInitiated);
        EXPECT_EQ(request.networkPromptId.has_value(), c.userInitiated);
        pair->waitForDeliveries();
        expectNothingHeld();
        // Ends the file before the next round, so its back-off cannot bring another attempt in the
        // middle of that one.
        run(a.files().cancelFile(file.uniqueId));
    }
}

TEST_F(FileLaneTest, DeferredAndThrottledLanesDeferTheFileWithoutSpendingRetries)
{
    const Message queued = queueFile(QStringLiteral("data.bin"), patternBytes(300'000, 9));
    // `fault` is thrown by the fake's lane request. A deferral carries no time and gives 3 s; a
    // throttle carries its own, here 45 s, and that is the delay recorded.
    struct Case {
        const char *what;
        std::function<void()> fault;
        qint64 delay;
    };
    const Case cases[] = {
        {"deferred", [] { throw FastLaneDeferred(); }, 3},
        {"throttled", [] { throw PrivateTransferControlThrottled(45s); }, 45},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        a.transport.laneFault = c.fault;
        // The current record is passed back in, so only the next attempt's time changes between
        // the cases.
        makeDue(queued.uniqueId, 1, outboxRecord(a, queued.uniqueId));
        const Message after = attempt(queued);
        EXPECT_EQ(after.status, MessageStatus::pending);
        // The count is still the 1 set by makeDue: neither fault uses up a retry.
        EXPECT_EQ(after.retryCount, 1);
        EXPECT_EQ(secondsToNextAttempt(outboxRecord(a, queued.uniqueId)), c.delay);
        expectNothingHeld();
    }
}

TEST_F(FileLaneTest, AStopDuringTheLaneStageEndsTheAttemptAndSchedulesNothing)
{
    a.transport.holdLanes = true;
    const Message file = sendInBackground(patternBytes(300'000, 10));
    ASSERT_TRUE(pair->waitFor([&] { return a.transport.heldLanes() == 1; }));
    // A user's retry while it runs joins nothing; the stop below ends the running attempt.
    bool stopped = false;
    std::optional<wendl::Json> recordAtStop;
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine. Captures would vanish with the temporary lambda while the coroutine might still
    // be suspended.
    wendl::runDetached(
        [](FileLaneTest *self, Message file, bool *stopped) -> QCoro::Task<> {
            try {
                co_await self->a.files().hooks().retryFile(file, false);
            } catch (const FileTransferStoppedException &) {
                *stopped = true;
            }
        }(this, file, &stopped),
        QStringLiteral("retry"));
    // Taken before the stop, so a next attempt scheduled because of the stop would show up as a
    // difference.
    recordAtStop = outboxRecord(a, file.uniqueId);
    run(a.files().cancelFile(file.uniqueId));
    pair->waitForDeliveries();
    EXPECT_EQ(statusOf(file.uniqueId), MessageStatus::cancelled);
    expectNothingHeld();
    EXPECT_EQ(outboxRecord(a, file.uniqueId)["fileNextAttempt"], (*recordAtStop)["fileNextAttempt"]);
    a.transport.releaseLanes();
    // 10 s is well past the 3 s back-off, so a resume left scheduled would have made a second lane
    // request by now.
    pair->advance(10s);
    EXPECT_EQ(a.transport.laneRequests.size(), 1u) << "no resume follows a stop";
    EXPECT_FALSE(stopped) << "the second start returned at once";

    // A stop while the caller waits on the lane raises the stop to it.
    a.transport.holdLanes = true;
    // Queued and not sent, so no attempt is running yet. The retry below becomes the running
    // attempt itself, and its caller is the one to receive the stop.
    const Message waiting = queueFile(QStringLiteral("data.bin"), patternBytes(300'000, 11));
    wendl::runDetached(
        [](FileLaneTest *self, Message file, bool *stopped) -> QCoro::Task<> {
            try {
                co_await self->a.files().hooks().retryFile(file, false);
            } catch (const FileTransferStoppedException &) {
                *stopped = true;
            }
        }(this, waiting, &stopped),
        QStringLiteral("attempt"));
    // Waits until the lane is held, so the record read next already contains what the attempt
    // wrote on its way there.
    ASSERT_TRUE(pair->waitFor([&] { return a.transport.heldLanes() == 1; }));
    const wendl::Json scheduled = outboxRecord(a, waiting.uniqueId);
    run(a.files().cancelFile(waiting.uniqueId));
    EXPECT_TRUE(pair->waitFor([&] { return stopped; }));
    EXPECT_EQ(outboxRecord(a, waiting.uniqueId), scheduled) << "nothing scheduled after the stop";
    expectNothingHeld();
    // Lets go of the parked lane request, so it is not left held when the fixture closes the pair.
    a.transport.releaseLanes();
}
