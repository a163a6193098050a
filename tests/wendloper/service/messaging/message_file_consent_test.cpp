// Disk-size files between two devices: the recipient's consent, the inventory answer, integrity
// failures, revocation, expiry and the resume notice.
#include "service/attachments/attachment_space_exception.h"
#include "service/transfers/large_file_inbox.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_repository.h"

#include "wendloper/service/messaging/file_transfer_fixture.h"
#include "support/expect_error.h"
#include "support/file_changes.h"
#include "support/pattern_bytes.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using wendl::test::expectError;
using wendl::test::patternBytes;

namespace {

// One byte more than 32 MiB (33,554,432), the largest size that still travels as an ordinary file.
// Tests that need the other side of the limit use kDiskSize - 1, so changing this value moves both
// edges.
constexpr qint64 kDiskSize = 33'554'433;

// Adds the settings for disk-size transfers to the two-device fixture. Both devices get the flags,
// because each test may use either one as sender or recipient.
struct DiskFileTest : FileTransferTest {
    DiskFileTest()
    {
        for (MessagingDevice *device : {&a, &b}) {
            device->transport.diskResume = true;
            device->transport.directFastRoute = true;
        }
    }
    // Reads B's stored record afresh on each call, so a polling condition sees the latest write.
    // No record gives nullopt, which is how the tests recognise an offer that was cancelled or has
    // expired.
    std::optional<wendl::Json> offer(const QString &uniqueId)
    {
        FeatureStore offers(b.database());
        const std::optional<QString> data = run(offers.read(LargeFileInbox::kNamespace, uniqueId));
        return data ? std::optional<wendl::Json>(wendl::json::parse(*data)) : std::nullopt;
    }
    // Moves the clock `step` at a time, letting each step's work run, until `condition` holds.
    bool advanceUntil(const std::function<bool()> &condition, wendl::Micros step, int steps = 60)
    {
        // Each turn first waits for the condition at the present clock and moves the clock only
        // when that wait runs out. With the default 60 steps of 10 s a caller covers at most 600 s
        // of clock time. The check after the loop catches what the last step brought about.
        for (int i = 0; i < steps; ++i) {
            if (pair->waitFor(condition, 3'000)) {
                return true;
            }
            pair->advance(step, step);
        }
        return condition();
    }
    void maintain(MessagingDevice &device)
    {
        // The upkeep needs a file history operation, and the gate hands one out only to work it
        // runs itself, hence the detour through a function object. The lambda returns the task
        // instead of being a coroutine, so its reference to the device is used up before anything
        // suspends.
        std::function<QCoro::Task<>(FileHistoryOperationPtr)> upkeep = [&device](FileHistoryOperationPtr operation) {
            return device.files().maintainLargeFiles(operation);
        };
        run(device.messages().fileHistoryGate().run<void>(upkeep));
    }
};

} // namespace

// Follows one offer through nine unanswered attempts, then acceptance and delivery. The clock
// passes 981 s in total before B accepts, and the sender must still be pending with no content
// sent.
TEST_F(DiskFileTest, AnOfferWaitsForConsentBacksOffAndGoesOnAtOnceWhenAccepted)
{
    const QByteArray bytes = patternBytes(kDiskSize, 11);
    const Message sent = send(bytes, QStringLiteral("big.bin"));
    const QString id = sent.uniqueId;
    EXPECT_EQ(sent.status, MessageStatus::pending);
    EXPECT_EQ(outboxRecord(a, id).value("fileAwaitingAcceptance", false), true);
    EXPECT_EQ(a.files().largeFileAwaitingAcceptance().value(), (MessageFiles::FlagMap{{id, true}}));
    // The recipient's entry is present with the value false, which means an open offer that is not
    // yet accepted. An absent entry would mean that there is no offer at all.
    EXPECT_EQ(b.files().largeFileAccepted().value(), (MessageFiles::FlagMap{{id, false}}));

    // Each retry hears the offer still pending and backs off further, up to 300 s.
    for (const qint64 delay : {3, 6, 12, 24, 48, 96, 192, 300, 300}) {
        SCOPED_TRACE(delay);
        // The new delay must be in the record before the clock moves, otherwise the step could
        // pass before the attempt that sets it. The delays double from 3 to 192; the next would be
        // 384 and is held at 300, and the second 300 shows that the cap stays.
        EXPECT_TRUE(pair->waitFor([&] { return secondsToNextAttempt(outboxRecord(a, id)) == delay; }));
        pair->advance(std::chrono::seconds(delay), std::chrono::seconds(delay));
    }
    pair->waitForDeliveries();
    EXPECT_EQ(statusOf(a, id), MessageStatus::pending);
    EXPECT_EQ(stored(a, id)->retryCount, 0) << "waiting for consent spends no retries";
    EXPECT_TRUE(a.transport.segments.empty());

    // The acceptance tells the sender, which goes on without waiting for its next attempt.
    run(b.files().acceptLargeFile(id));
    // Exactly one notice, addressed to the sender and naming its file. The clock is not moved
    // after this point, so the notice is what brings the transfer on.
    EXPECT_EQ(b.transport.readyNotices, (std::vector<std::pair<QString, QString>>{{a.id, id}}));
    EXPECT_EQ(b.files().largeFileAccepted().value(), (MessageFiles::FlagMap{{id, true}}));
    const Message received = arrived(sent, 240'000);
    EXPECT_EQ(digest(contentOf(received)), digest(bytes));
    // The sender's entry is removed once consent is there, not set to false.
    EXPECT_TRUE(a.files().largeFileAwaitingAcceptance().value().empty());
}

// Two files go through the same steps, one left alone and one altered on disk between admission
// and consent. The digest counter tells whether the sender read its stored copy again.
TEST_F(DiskFileTest, AtAcceptanceTheSenderHashesItsStoredFileOnlyWhenItChangedSinceAdmission)
{
    wendl::test::DigestCount digests;
    // Returns only after B lists the offer, because accepting an identifier without an open offer
    // throws a StateError.
    const auto offered = [&](const QByteArray &bytes, const QString &name) {
        const Message sent = send(bytes, name);
        EXPECT_TRUE(pair->waitFor([&] { return b.files().largeFileAccepted().value().contains(sent.uniqueId); }));
        return sent;
    };

    // Unchanged since its admission digest: sent without hashing it again.
    const QByteArray bytes = patternBytes(kDiskSize, 21);
    const Message kept = offered(bytes, QStringLiteral("kept.bin"));
    const QString keptPath = stored(a, kept.uniqueId)->filePath.value_or(QString());
    run(b.files().acceptLargeFile(kept.uniqueId));
    EXPECT_EQ(digest(contentOf(arrived(kept, 240'000))), digest(bytes));
    // The counter was created before the send, so zero covers the whole way from admission to
    // delivery: no digest was counted for the stored path.
    EXPECT_EQ(digests.of(keptPath), 0);

    // Rewritten in place after admission, size and modification time kept: hashed, and refused.
    const Message changed = offered(patternBytes(kDiskSize, 22), QStringLiteral("changed.bin"));
    const QString changedPath = stored(a, changed.uniqueId)->filePath.value_or(QString());
    // With size and modification time unchanged, comparing those two alone would miss this
    // rewrite. The single digest expected below shows that the change is noticed by other means
    // and then settled by content.
    wendl::test::rewriteInPlace(changedPath, patternBytes(kDiskSize, 23));
    // The first file has already left its segments in this list, so the check compares with a
    // snapshot and not with zero.
    const std::size_t segmentsBefore = a.transport.segments.size();
    run(b.files().acceptLargeFile(changed.uniqueId));
    EXPECT_TRUE(pair->waitFor([&] { return statusOf(a, changed.uniqueId) == MessageStatus::failed; }, 60'000));
    EXPECT_EQ(digests.of(changedPath), 1);
    EXPECT_EQ(a.transport.segments.size(), segmentsBefore) << "nothing of the changed file went out";
}

// Covers a race: the sender is still waiting for an answer given before the consent when the
// notice of the consent reaches it. The outdated "pending" must not put the file back to sleep
// until its next attempt.
TEST_F(DiskFileTest, AReadyNoticeThatMeetsARetryHearingTheOfferPendingStillResumesAtOnce)
{
    const QByteArray bytes = patternBytes(kDiskSize, 12);
    const Message sent = send(bytes, QStringLiteral("late.bin"));
    const QString id = sent.uniqueId;
    // The first attempt has ended once the 3 s delay is recorded. Replacing the control link
    // earlier could catch that attempt's inventory in place of the retry's.
    ASSERT_TRUE(pair->waitFor([&] { return secondsToNextAttempt(outboxRecord(a, id)) == 3; }));

    // The retry's inventory answer, still "pending", is held on its way back to A.
    const FakeMessagingTransport::ControlLink toB = a.transport.controlLink;
    wendl::Completer<void> answerBack;
    int heldAnswers = 0;
    // This lambda is a coroutine that uses its captures after it suspends, so the closure must
    // stay stored in controlLink while an answer is held. It owns a copy of the former link and
    // passes every method on to it.
    a.transport.controlLink = [&, toB](QString fromId, QString method,
                                       wendl::Json body) -> QCoro::Task<std::optional<wendl::Json>> {
        // B is asked before the hold begins, so the answer is fixed as of that moment and B's
        // later acceptance cannot change it. After the completer is completed, further inventories
        // pass straight through.
        std::optional<wendl::Json> answer = co_await toB(fromId, method, body);
        if (method == QLatin1String("fileInventory") && !answerBack.isCompleted()) {
            ++heldAnswers;
            co_await answerBack.future();
        }
        co_return answer;
    };
    pair->advance(3s, 3s);
    ASSERT_TRUE(pair->waitFor([&] { return heldAnswers == 1; }));

    // B accepts; A takes the notice while its retry still waits, then the retry hears "pending".
    run(b.files().acceptLargeFile(id));
    // The emptied map proves that the sender has processed the notice. Only then is the old answer
    // released, which fixes the order the test is about.
    ASSERT_TRUE(pair->waitFor([&] { return a.files().largeFileAwaitingAcceptance().value().empty(); }));
    ASSERT_TRUE(a.transport.segments.empty());
    answerBack.complete();

    // The clock stays where it is: the file goes on without waiting for a later attempt.
    ASSERT_TRUE(pair->waitFor([&] { return !a.transport.segments.empty(); }, 30'000));
    const Message received = arrived(sent, 240'000);
    EXPECT_EQ(digest(contentOf(received)), digest(bytes));
    EXPECT_TRUE(a.files().largeFileAwaitingAcceptance().value().empty());
}

// Acceptance is checked against free space and against the state of the offer. A refusal for lack
// of space leaves the offer open, so the same call can succeed later.
TEST_F(DiskFileTest, AcceptanceNeedsAnOpenOfferAndTheSpaceForIt)
{
    const QString id = QStringLiteral("offer");
    a.transport.controlLink = nullptr; // the sender hears nothing of it
    receive(b, metadata(id, kDiskSize, digest("offer")));

    // One byte short of the file, the smallest shortage that must refuse it.
    b.storage().freeBytes = kDiskSize - 1;
    EXPECT_THROW(run(b.files().acceptLargeFile(id)), AttachmentSpaceException);
    // The default given here is true, so a record without the field would fail the check as well.
    EXPECT_EQ(offer(id)->value("accepted", true), false);
    EXPECT_EQ(b.files().largeFileAccepted().value(), (MessageFiles::FlagMap{{id, false}}));
    EXPECT_TRUE(b.transport.readyNotices.empty());

    // With the space, twice: the second reserves again and reports accepted again.
    b.storage().freeBytes = kDiskSize;
    run(b.files().acceptLargeFile(id));
    run(b.files().acceptLargeFile(id));
    EXPECT_EQ(offer(id)->value("accepted", false), true);
    // The refused call sent no notice and each of the two successful calls sent one, so accepting
    // again is harmless and repeats the notice.
    EXPECT_EQ(b.transport.readyNotices.size(), 2u);

    // A second offer must fit beside what the first still misses.
    const QString second = QStringLiteral("second");
    receive(b, metadata(second, kDiskSize, digest("second")));
    // None of the first file has arrived, so its full 33,554,433 bytes are still reserved. Both
    // together would need 67,108,866 bytes, twice what is free.
    EXPECT_THROW(run(b.files().acceptLargeFile(second)), AttachmentSpaceException);
    // Lifts the fixed figure for free space, so the refusals that follow come from the state of
    // the offer or from the block.
    b.storage().freeBytes.reset();

    run(b.files().cancelFile(id));
    expectError<wendl::StateError>([&] { run(b.files().acceptLargeFile(id)); }, QStringLiteral("Disk offer unavailable"));
    expectError<wendl::StateError>([&] { run(b.files().acceptLargeFile(QStringLiteral("unknown"))); },
                                   QStringLiteral("Disk offer unavailable"));
    b.blocks.blocked.insert(a.id);
    // The second offer was refused only for space and is still open, so here the block on its
    // sender is the sole reason left.
    expectError<wendl::StateError>([&] { run(b.files().acceptLargeFile(second)); },
                                   QStringLiteral("Disk offer unavailable"));
}

// The recipient forgives one failed verification and gives up on the second. The same steps run
// for both cases; they part after the second round, where one file arrives and the other ends
// failed on both devices.
TEST_F(DiskFileTest, OneCorruptRoundIsSentAgainAndASecondFailsTheFileOnBothSides)
{
    struct Case {
        const char *what;
        int corruptRounds;
    };
    for (const Case c : {Case{"one corrupt round", 1}, Case{"two corrupt rounds", 2}}) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = patternBytes(kDiskSize, 20 + c.corruptRounds);
        int rounds = 0;
        // Segment offset 0 marks the start of a round, so the counter is already raised when the
        // segment at 16,384 comes by. With one corrupt round, round 1 is damaged and round 2
        // passes untouched. The lambda refers to locals of this loop turn, and the next turn
        // replaces it.
        a.transport.segmentFault = [&rounds, &c](qint64 offset, QByteArray &segment, bool) {
            if (offset == 0) {
                ++rounds;
            }
            if (offset == 16'384 && rounds <= c.corruptRounds) {
                // XOR with a non-zero value changes the byte whatever it held, so the digest is
                // sure to differ.
                segment[0] = char(segment[0] ^ 0x5a);
            }
        };
        PortableFileOptions background;
        // Lets send return without waiting for the transmission, which cannot finish before the
        // acceptance further down.
        background.waitForTransmission = false;
        const Message sent = send(bytes, QStringLiteral("big.bin"), background);
        const QString id = sent.uniqueId;
        ASSERT_TRUE(pair->waitFor([&] { return offer(id).has_value(); }));
        run(b.files().acceptLargeFile(id));
        // The first verification fails: the bitmap starts over and the next round sends it all.
        ASSERT_TRUE(advanceUntil([&] { return offer(id) && offer(id)->value("corruptions", 0) == 1; }, 10s));
        // The count of rounds alone would be too early, since it rises with the first segment of
        // round 2. A status other than waitingForFile shows that the recipient has judged the
        // whole round.
        ASSERT_TRUE(advanceUntil([&] { return rounds == 2 && statusOf(b, id) != MessageStatus::waitingForFile; }, 10s));
        if (c.corruptRounds == 1) {
            EXPECT_EQ(digest(contentOf(arrived(sent, 60'000))), digest(bytes));
            EXPECT_TRUE(b.files().integrityFailures().value().empty());
            continue;
        }
        EXPECT_EQ(statusOf(b, id), MessageStatus::failed);
        EXPECT_EQ(b.files().integrityFailures().value().count(id), 1u);
        // The sender learns it from its next inventory and stops for good.
        ASSERT_TRUE(advanceUntil([&] { return statusOf(a, id) == MessageStatus::failed; }, 10s));
        EXPECT_EQ(outboxRecord(a, id).value("fileIntegrityFailed", false), true);
        EXPECT_EQ(a.files().integrityFailures().value().count(id), 1u);
        const std::size_t segments = a.transport.segments.size();
        // Ten minutes in steps of one minute give a due retry the chance to run. The unchanged
        // counts show that the failure ended the attempts.
        pair->advance(600s, 60s);
        EXPECT_EQ(a.transport.segments.size(), segments);
        EXPECT_EQ(rounds, 2);
    }
}

// An accepted and an unaccepted offer are recorded at the same clock time and must expire
// together: consent does not exempt an offer from the limit.
TEST_F(DiskFileTest, OffersExpireADayAfterTheyWereRecordedAcceptedOrNot)
{
    a.transport.controlLink = nullptr;
    const QString accepted = QStringLiteral("accepted");
    const QString waiting = QStringLiteral("waiting");
    receive(b, metadata(accepted, kDiskSize, digest("accepted")));
    receive(b, metadata(waiting, kDiskSize, digest("waiting")));
    run(b.files().acceptLargeFile(accepted));

    // One second short of a day. The clock is moved directly and the upkeep called by hand, so the
    // two sides of the limit are checked at exact times.
    pair->time.advance(86'399s);
    maintain(b);
    EXPECT_TRUE(offer(accepted) && offer(waiting));
    EXPECT_EQ(statusOf(b, accepted), MessageStatus::waitingForFile);

    // At exactly 86,400 s the offers go, so the limit itself already counts as expired.
    pair->time.advance(1s);
    maintain(b);
    for (const QString &id : {accepted, waiting}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_FALSE(offer(id));
        EXPECT_EQ(statusOf(b, id), MessageStatus::cancelled);
    }
    EXPECT_TRUE(b.transport.fileCancels.empty()) << "an expired offer is dropped without telling the sender";
}

// Revocation is selective: it ends the disk-size offer of the blocked sender, while an ordinary
// file from the same sender keeps its row and its incoming state.
TEST_F(DiskFileTest, RevokingASenderCancelsItsDiskOffersAndLeavesItsSmallFiles)
{
    a.transport.controlLink = nullptr;
    const QString disk = QStringLiteral("disk");
    const QString small = QStringLiteral("small");
    receive(b, metadata(disk, kDiskSize, digest("disk")));
    receive(b, metadata(small, 1'000, digest("small")));
    b.blocks.blocked.insert(a.id);
    run(b.files().revokeIncomingFiles(a.id));
    EXPECT_EQ(statusOf(b, disk), MessageStatus::cancelled);
    EXPECT_FALSE(offer(disk));
    // Exactly one lane is aborted, the one for the disk file, so the small file's transfer is not
    // touched on the transport either.
    EXPECT_EQ(b.transport.abortedLanes, (std::vector<std::pair<QString, QString>>{{a.id, disk}}));
    EXPECT_EQ(statusOf(b, small), MessageStatus::waitingForFile);
    EXPECT_TRUE(run(b.database().incomingFile(small)).has_value());
}

// The valid question is asked first and answered, so each later refusal can be put down to the one
// thing that was changed. A wrong recipient or a blocked sender gives "Disk transfers
// unavailable"; a digest that does not match the offer gives "Disk offer unavailable".
TEST_F(DiskFileTest, TheInventoryOfADiskFileIsOnlyForMeFromAPermittedSender)
{
    const QString id = QStringLiteral("asked");
    const QString hash = digest("asked");
    receive(b, metadata(id, kDiskSize, hash));
    const wendl::FileChunkInventory pending = run(b.files().incomingFileInventory(hash, id, b.id, a.id, kDiskSize));
    EXPECT_TRUE(pending.awaitingAcceptance());
    expectError<wendl::StateError>([&] { run(b.files().incomingFileInventory(hash, id, QStringLiteral("c"), a.id, kDiskSize)); },
                                   QStringLiteral("Disk transfers unavailable"));
    expectError<wendl::StateError>([&] { run(b.files().incomingFileInventory(digest("other"), id, b.id, a.id, kDiskSize)); },
                                   QStringLiteral("Disk offer unavailable"));
    b.blocks.blocked.insert(a.id);
    expectError<wendl::StateError>([&] { run(b.files().incomingFileInventory(hash, id, b.id, a.id, kDiskSize)); },
                                   QStringLiteral("Disk transfers unavailable"));
}

// The notice comes from a peer, so it may act only on a row that matches in size, status and
// recipient. The first case meets every condition, and each other case breaks exactly one.
TEST_F(DiskFileTest, AReadyNoticeResumesOnlyMyWaitingDiskFileToThatPeer)
{
    // Rows and records as the attempt leaves them while waiting for consent; no lane opens, so a
    // resumed attempt shows in the lane requests.
    a.transport.directFastRoute = false;
    a.transport.lanePreparable = true;
    struct Case {
        const char *what;
        qint64 size;
        MessageStatus status;
        QString notifier;
        bool resumed;
    };
    const Case cases[] = {
        {"my waiting disk file", kDiskSize, MessageStatus::pending, QStringLiteral("b"), true},
        {"a file of the consent limit", kDiskSize - 1, MessageStatus::pending, QStringLiteral("b"), false},
        {"a delivered file", kDiskSize, MessageStatus::delivered, QStringLiteral("b"), false},
        {"another peer", kDiskSize, MessageStatus::pending, QStringLiteral("c"), false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Message message(pair->time.now(), a.id, a.profile.name, true, b.id, b.profile.name);
        message.messageType = MessageType::file;
        // A new identifier for each case keeps rows and records of earlier cases out of the later
        // ones.
        message.uniqueId = QStringLiteral("ready-%1").arg(++n);
        message.fileName = QStringLiteral("big.bin");
        message.fileSize = c.size;
        // Names a file that does not exist, so an attempt that really resumes fails at once and
        // leaves a visible mark in the status.
        message.filePath = QStringLiteral("missing.bin");
        message.status = c.status;
        message.normalize();
        ASSERT_TRUE(run(a.repository().saveMessage(message)));
        // The next attempt lies 60 s ahead and the clock stands still in this test, so a
        // resumption can only come from the notice.
        const wendl::Json waiting{{"started", wendl::json::fromString(pair->time.now().toIsoUtc())},
                                  {"fileAwaitingAcceptance", true},
                                  {"fileAvailabilityRetries", 3},
                                  {"fileNextAttempt", wendl::json::fromString(pair->time.now().plusMicros(60'000'000).toIsoUtc())}};
        putOutboxRecord(a, message.uniqueId, waiting);
        run(a.files().largeFileReadyFromPeer(c.notifier, message.uniqueId));
        pair->waitForDeliveries();
        const wendl::Json record = outboxRecord(a, message.uniqueId);
        // A resumption removes both fields, so the back-off starts anew. A notice that does not
        // apply must leave the record exactly as it was written, which the full comparison below
        // checks.
        EXPECT_EQ(record.contains("fileAwaitingAcceptance"), !c.resumed);
        EXPECT_EQ(record.contains("fileAvailabilityRetries"), !c.resumed);
        if (!c.resumed) {
            EXPECT_EQ(record, waiting);
        }
        // The resumed file was failed by its content check: its stored file is missing.
        EXPECT_EQ(statusOf(a, message.uniqueId), c.resumed ? MessageStatus::failed : c.status);
    }
}

namespace {

// How many descriptors of this process have a disk-size file's partial file open.
int openPartialFiles()
{
    int open = 0;
    // On Linux each entry here is a symbolic link to what a descriptor has open, and the target's
    // ending picks out the partial files. QDir::System also lists entries that are not regular
    // files. The count covers the whole process, so both devices are included.
    for (const QFileInfo &entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
        open += entry.symLinkTarget().endsWith(QStringLiteral(".incoming.part")) ? 1 : 0;
    }
    return open;
}

} // namespace

// Brings B to the middle of a reception, with one segment written, and then closes messaging. A
// descriptor left open would show up in the second count.
TEST_F(DiskFileTest, ClosingMessagingClosesThePartialFileOfADiskFileItWasReceiving)
{
    const QString id = QStringLiteral("partly");
    const QByteArray bytes = patternBytes(kDiskSize, 4);
    receive(b, metadata(id, kDiskSize, digest(bytes)));
    run(b.files().acceptLargeFile(id));
    const QByteArray first = bytes.first(MessageFiles::kSegmentBytes);
    // Points into `first`, which must live until the payload has been built. The vector below then
    // copies the bytes.
    const auto *raw = reinterpret_cast<const std::uint8_t *>(first.constData());
    receive(b, wendl::Json{{"uniqueId", wendl::json::fromString(id)},
                           {"offset", 0},
                           {"fileSegment", wendl::Json::binary(std::vector<std::uint8_t>(raw, raw + first.size()))}});
    // Shows that the partial file is open before the close. Without this the later zero would
    // prove nothing.
    ASSERT_EQ(openPartialFiles(), 1);

    run(b.messages().onClose());
    EXPECT_EQ(openPartialFiles(), 0);
}
