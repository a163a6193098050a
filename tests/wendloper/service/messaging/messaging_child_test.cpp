// A device killed mid-transfer and started again on its database and directory: it runs in a
// child process (this program, started again on the child's entry below) and talks to a device
// of this process through a pipe.
#include "platform/database_platform.h"
#include "service/messaging/file_control_calls.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_repository.h"
#include "testing/messaging_child.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "files/file_transfer_layout.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <set>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::test::run;

// The child's entry: runs only when a parent starts this program for it.
TEST(MessagingChildProcess, DISABLED_Serve)
{
    const QString id = qEnvironmentVariable(MessagingChild::kIdVariable);
    // The environment variable separates a child from an ordinary run: without an id the entry
    // skips, even if someone runs the disabled tests by hand.
    if (id.isEmpty()) {
        GTEST_SKIP() << "started by the kill tests only";
    }
    // The child stays inside this call for as long as it serves its parent. A non-zero result
    // fails the child's own test run, not the parent's.
    EXPECT_EQ(serveMessagingChild(id, qEnvironmentVariable(MessagingChild::kDirectoryVariable)), 0);
}

namespace {

// Hex text, so that it can be compared directly with the `sha256` string a child reports through
// `stat`.
QString digest(const QByteArray &bytes)
{
    return wendl::hexEncode(wendl::crypto::sha256(bytes));
}

// Every device, local or child, lives in a subdirectory of `dir` named after its id. A child
// started again therefore finds the database and files its killed predecessor left, while two
// devices of one test never share a directory.
struct KilledDeviceTest : ::testing::Test {
    wendl::test::TempDir dir;
    // Drives the local devices only. A child is another process with its own clock, which is moved
    // by sending it the `advance` call.
    wendl::ManualTimeSource time;
    std::shared_ptr<const DatabaseFactory> factory = run(initializeDatabasePlatform());

    std::unique_ptr<MessagingDevice> local(const QString &id)
    {
        auto device = std::make_unique<MessagingDevice>(id, QDir(dir.path()).filePath(id), time);
        device->open(factory);
        return device;
    }
    // Takes the peer by reference, so the tests declare the local device before the child; locals
    // are destroyed in reverse order and the device outlives it.
    std::unique_ptr<MessagingChild> child(MessagingDevice &peer, const QString &id)
    {
        // Both flags are needed: the filter keeps the child from running the kill tests itself,
        // and without the second one GoogleTest would pass over the entry because of its DISABLED_
        // prefix.
        const QStringList arguments{QStringLiteral("--gtest_filter=MessagingChildProcess.DISABLED_Serve"),
                                    QStringLiteral("--gtest_also_run_disabled_tests")};
        auto started = std::make_unique<MessagingChild>(peer, id, QDir(dir.path()).filePath(id),
                                                        QCoreApplication::applicationFilePath(), arguments);
        // EXPECT rather than ASSERT, because the fatal form needs a function returning void.
        EXPECT_TRUE(started->start());
        return started;
    }
    // Polls the condition while running this process's event loop, which the local device and its
    // end of the pipe depend on; a plain sleep would stall them. The condition is tested first, so
    // one that already holds returns without handling any event. The limit is real time,
    // independent of the manual clock.
    bool waitFor(const std::function<bool()> &condition, int limitMs = 120'000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > limitMs) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }
    // Moves the local clock a second at a time, letting the work of each second run.
    void advance(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            time.advance(1s);
            // A condition that never holds turns the wait into a pause of just over 5 ms with
            // events running, so 61 simulated seconds cost about a third of a real one.
            waitFor([] { return false; }, 5);
        }
    }
    wendl::Json stat(MessagingChild &remote, const QString &uniqueId)
    {
        return run(remote.call(QStringLiteral("stat"), wendl::Json{{"uniqueId", wendl::json::fromString(uniqueId)}}))
            .value_or(wendl::Json());
    }
    // A missing row counts as not delivered, so this can be polled before the message exists on
    // that device.
    bool delivered(MessagingDevice &device, const QString &uniqueId)
    {
        const std::optional<Message> row = run(device.repository().getMessageByUniqueId(uniqueId));
        return row && row->status == MessageStatus::delivered;
    }
    // The offsets the latest inventory answer for `uniqueId` lacks.
    std::set<qint64> missingOffsets(MessagingDevice &sender, const QString &uniqueId, qint64 size,
                                    const QString &hash)
    {
        const wendl::Json request = FileControlCalls::inventoryRequest(uniqueId, size, hash);
        // Searched from the newest answer back, because older answers for the same file describe
        // what the recipient held before the kill. With no answer at all the result is empty,
        // which looks the same as nothing missing, so the caller first checks that a new answer
        // arrived.
        for (auto answer = sender.transport.inventoryAnswers.rbegin(); answer != sender.transport.inventoryAnswers.rend();
             ++answer) {
            if (answer->second.value("uniqueId", wendl::Json("")) == wendl::json::fromString(uniqueId)) {
                const wendl::FileChunkInventory inventory = FileControlCalls::readInventory(request, answer->second);
                std::set<qint64> missing;
                for (const qint64 offset : inventory.missingOffsets()) {
                    missing.insert(offset);
                }
                return missing;
            }
        }
        return {};
    }
};

// The chunk offsets of the small-file envelopes `sender` handed over since `from`.
std::set<qint64> chunkOffsets(const MessagingDevice &sender, std::size_t from)
{
    // A set, so a chunk sent twice counts once. Envelopes without a `chunks` entry add nothing.
    std::set<qint64> offsets;
    for (std::size_t i = from; i < sender.transport.sent.size(); ++i) {
        const wendl::Json payload = sender.transport.sent[i].json()["payload"];
        for (const wendl::Json &entry : payload.value("chunks", wendl::Json::array())) {
            offsets.insert(entry["offset"].get<qint64>());
        }
    }
    return offsets;
}

} // namespace

TEST_F(KilledDeviceTest, AKilledRecipientRestartsOnItsDirectoryAndOnlyWhatItLacksIsSentAgain)
{
    const std::unique_ptr<MessagingDevice> a = local(QStringLiteral("a"));
    const std::unique_ptr<MessagingChild> b = child(*a, QStringLiteral("b"));
    PortableFileOptions background;
    // Lets the send return while the file is still on its way; the kill has to land in the middle
    // of the transfer.
    background.waitForTransmission = false;

    struct Case {
        const char *what;
        qint64 size;
        bool consent;
    };
    for (const Case c : {Case{"10 MB in chunks", 10'000'000, false}, Case{"40 MB in disk segments", 40'000'000, true}}) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = MessagingChild::content(c.size, int(c.size % 97));
        const QString hash = digest(bytes);
        const Message sent = run(a->files().sendPortableFile(std::make_shared<NamedMemoryFile>(bytes, QStringLiteral("f.bin")),
                                                             b->id, QStringLiteral("B"), background));
        const QString id = sent.uniqueId;
        if (c.consent) {
            // The recipient can only accept a file that has been offered, so the offer must be out
            // before the call.
            ASSERT_TRUE(waitFor([&] { return a->files().largeFileAwaitingAcceptance().value().contains(id); }));
            run(b->call(QStringLiteral("accept"), wendl::Json{{"uniqueId", wendl::json::fromString(id)}}));
        }
        // Killed once it has taken about half of the file's pieces.
        const qint64 unit = c.consent ? wendl::FileTransferLayout(c.size).blockBytes() : 6'144;
        // Pieces are counted as the pipe carries them: disk segments rounded up, or whole batches
        // of chunks. For 10,000,000 bytes that is 1627 full chunks divided by the batch size.
        const std::int64_t pieces = c.consent ? (c.size + wendl::kDiskSegmentSize - 1) / wendl::kDiskSegmentSize
                                              : (c.size / 6'144) / MessageFiles::kBatchChunks;
        // The counter runs on across both cases, so progress is measured from here and not from
        // zero.
        const std::int64_t mark = b->pipe().peerHandled();
        ASSERT_TRUE(waitFor([&] { return b->pipe().peerHandled() - mark >= pieces / 2; }));
        b->kill();
        // The attempt cut off by the kill has to drain first; otherwise its leftovers would land
        // behind the marks taken below and pass for resent data.
        waitFor([&] { return a->transport.held() == 0 && !a->files().holdsFileAttempts(); }, 60'000);
        // Had the file already arrived, the restart would have nothing left to fetch and the
        // comparison below would prove nothing.
        ASSERT_FALSE(delivered(*a, id));

        ASSERT_TRUE(b->start());
        const std::size_t sentMark = a->transport.sent.size();
        const std::size_t segmentMark = a->transport.segments.size();
        const std::size_t answersMark = a->transport.inventoryAnswers.size();
        // The outbox check of the next minute brings the next attempt.
        for (int minute = 0; minute < 5 && !delivered(*a, id); ++minute) {
            // 61 seconds carry the clock past a whole minute wherever it stood. Five rounds
            // without delivery end in the assertion below.
            advance(61);
            waitFor([&] { return delivered(*a, id); }, 30'000);
        }
        ASSERT_TRUE(delivered(*a, id));
        ASSERT_GT(a->transport.inventoryAnswers.size(), answersMark);
        const std::set<qint64> missing = missingOffsets(*a, id, c.size, hash);
        std::set<qint64> resent;
        if (c.consent) {
            for (std::size_t i = segmentMark; i < a->transport.segments.size(); ++i) {
                const qint64 offset = a->transport.segments[i].first;
                // Segments may start inside a block while the inventory speaks of whole blocks, so
                // each offset is rounded down to its block: with blocks of U bytes, 2U + 100
                // becomes 2U.
                resent.insert(offset - offset % unit);
            }
        } else {
            resent = chunkOffsets(*a, sentMark);
        }
        // Equality checks both directions: nothing the recipient held was sent again, and nothing
        // it lacked was left out.
        EXPECT_EQ(resent, missing);
        // One stored chunk is enough to pass: all 1628 chunks give 10,002,432, which is over the
        // size, while 1627 give 9,996,288.
        EXPECT_LT(qint64(missing.size()) * unit, c.size)
            << "what the killed device had stored is not sent again";
        const wendl::Json received = stat(*b, id);
        EXPECT_EQ(received.value("status", -1), int(MessageStatus::delivered));
        EXPECT_EQ(wendl::json::toQString(received.value("sha256", wendl::Json(""))), hash);
    }
    run(a->close());
}

TEST_F(KilledDeviceTest, AKilledSenderRestartedResumesFromItsOutboxRecord)
{
    const std::unique_ptr<MessagingDevice> b = local(QStringLiteral("b"));
    const std::unique_ptr<MessagingChild> a = child(*b, QStringLiteral("a"));
    std::set<qint64> arrived;
    // Set before the send so that no chunk goes unseen. It also has to go on reporting after the
    // child is started again, since it is not set a second time.
    a->pipe().onEnvelope = [&arrived](const wendl::Json &envelope) {
        for (const wendl::Json &entry : envelope["payload"].value("chunks", wendl::Json::array())) {
            arrived.insert(entry["offset"].get<qint64>());
        }
    };
    const qint64 size = 10'000'000;
    // The same size and seed as in the `send` call below, so both processes build identical bytes
    // without passing them through the pipe.
    const QByteArray bytes = MessagingChild::content(size, 5);
    const std::optional<wendl::Json> started = run(a->call(
        QStringLiteral("send"), wendl::Json{{"size", size}, {"seed", 5}, {"to", "b"}, {"name", "f.bin"}}));
    ASSERT_TRUE(started);
    const QString id = wendl::json::toQString((*started)["uniqueId"]);
    // Half of the 1627 full chunks, so the kill comes after 813 distinct offsets.
    ASSERT_TRUE(waitFor([&] { return arrived.size() >= std::size_t(size / 6'144 / 2); }));
    a->kill();
    // What was already read is handled before the recipient's holdings are looked at.
    for (std::int64_t seen = -1; seen != a->pipe().handled();) {
        // Repeats until 300 ms pass without the count moving: 40, then 42, then 42 again ends the
        // loop. Starting from -1 guarantees at least one pass.
        seen = a->pipe().handled();
        waitFor([] { return false; }, 300);
    }
    // Taken from the stored rows, not from `arrived`, because the resumed transfer is measured
    // against what the recipient really kept.
    std::set<qint64> held;
    for (const IncomingChunkRow &row : run(b->database().incomingChunks(id))) {
        held.insert(row.offset);
    }
    ASSERT_FALSE(held.empty());
    // The size rounded up to chunks is 1628; holding all of them would leave nothing to resume.
    ASSERT_LT(held.size(), std::size_t((size + 6'143) / 6'144));

    // Emptied before the restart, so that it ends up with the second run's offsets only.
    arrived.clear();
    ASSERT_TRUE(a->start());
    // The restarted sender's outbox check finds the file due and sends what the inventory lacks.
    run(a->call(QStringLiteral("advance"), wendl::Json{{"seconds", 61}}));
    ASSERT_TRUE(waitFor([&] { return delivered(*b, id); }));
    std::set<qint64> missing;
    // Rebuilds the full grid of offsets, 0 to 9,996,288; the last chunk carries the remaining
    // 3,712 bytes.
    for (qint64 offset = 0; offset < size; offset += 6'144) {
        if (!held.contains(offset)) {
            missing.insert(offset);
        }
    }
    EXPECT_EQ(arrived, missing);
    const std::optional<Message> received = run(b->repository().getMessageByUniqueId(id));
    QFile file(received->filePath.value_or(QString()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(digest(file.readAll()), digest(bytes));
    run(b->close());
}

// The file was renamed into place and the inbox let go of it before the message held its path:
// killed between the two, the restarted device had the bytes but no message that owned them.
TEST_F(KilledDeviceTest, ARecipientKilledAsItsInboxLetsGoOfAWholeDiskFileStillHoldsItAfterRestart)
{
    const std::unique_ptr<MessagingDevice> a = local(QStringLiteral("a"));
    const std::unique_ptr<MessagingChild> b = child(*a, QStringLiteral("b"));
    PortableFileOptions background;
    background.waitForTransmission = false;
    // Just above the small-file limit, so the file takes the path that waits for acceptance.
    const qint64 size = MessageFiles::kSmallFileBytes + 500'000;
    const QByteArray bytes = MessagingChild::content(size, 13);
    const QString hash = digest(bytes);
    const Message sent = run(a->files().sendPortableFile(std::make_shared<NamedMemoryFile>(bytes, QStringLiteral("f.bin")),
                                                         b->id, QStringLiteral("B"), background));
    const QString id = sent.uniqueId;
    const wendl::Json which{{"uniqueId", wendl::json::fromString(id)}};
    ASSERT_TRUE(waitFor([&] { return a->files().largeFileAwaitingAcceptance().value().contains(id); }));
    // Armed before the acceptance, since the transfer may run to its end as soon as the file is
    // accepted.
    ASSERT_TRUE(run(b->call(QStringLiteral("dieWhenFinished"), which)));
    run(b->call(QStringLiteral("accept"), which));
    ASSERT_TRUE(waitFor([&] { return !b->running(); }, 300'000)) << "the file never became whole";
    b->kill();
    waitFor([&] { return a->transport.held() == 0 && !a->files().holdsFileAttempts(); }, 60'000);

    ASSERT_TRUE(b->start());
    // Asked before the sender's clock moves, so the answer shows what the restart alone recovered,
    // not the effect of another attempt.
    const wendl::Json received = stat(*b, id);
    EXPECT_EQ(received.value("status", -1), int(MessageStatus::delivered));
    EXPECT_EQ(wendl::json::toQString(received.value("sha256", wendl::Json(""))), hash);
    // The sender's next attempt finds the file stored there and learns it was delivered.
    for (int minute = 0; minute < 5 && !delivered(*a, id); ++minute) {
        advance(61);
        waitFor([&] { return delivered(*a, id); }, 30'000);
    }
    EXPECT_TRUE(delivered(*a, id));
    run(a->close());
}
