// The recording store over a real database, real recording directories and this platform's
// native inspector on GStreamer's recordings: leases, recovery after a killed process, reads,
// removal, and the erasure of history through the real message repository.

#include "service/monitor/monitor_recording_store.h"

#include "platform/media/media_plugin_native.h"
#include "service/attachments/platform_attachment_store.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/messaging/message_repository.h"
#include "service/shell/error_handler_service.h"
#include "testing/fake_history_participants.h"

#include "recording_media_files.h"
#include "wendloper/service/storage/database_test_support.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// kMe owns every store in this file and kBaby is the usual peer. kOther is the second peer, and in
// one erasure test also stands for a different account.
const QString kMe = QStringLiteral("me");
const QString kBaby = QStringLiteral("baby");
const QString kOther = QStringLiteral("grandma");
// Carries the test's folder from the recovery test to the child process it starts. The child fails
// at once when the variable is empty, so running the disabled test by hand records nowhere.
constexpr const char *kChildVariable = "WENDL_RECORDING_STORE_CHILD";

// This platform's inspector, with what it found changed when a test asks.
class AlteredInspector final : public MonitorRecordingInspector {
public:
    // The permission check goes straight to the real inspector, so altering a result does not
    // loosen when an inspection may run.
    AlteredInspector(platform::PlatformChannels &channels, std::function<bool()> permitted)
        : real_(channels, MonitorRecordingInspectorMethods::windows(), std::move(permitted))
    {
    }
    QCoro::Task<bool> initialize() override { return real_.initialize(); }
    bool available() const override { return real_.available(); }
    QCoro::Task<MonitorRecordingMedia> inspect(std::shared_ptr<MonitorRecordingOutput> output) override
    {
        ++inspections;
        const MonitorRecordingMedia media = co_await real_.inspect(std::move(output));
        // Copies the real result field by field and changes only the byte count and the duration.
        // Every other value stays what the inspector found, so a refusal by the store can be put
        // down to the altered one.
        MonitorRecordingMediaFields fields{media.fileId(), media.kind(), media.videoFrames(),
            media.bytes() + bytesDelta,
            durationUs.value_or(media.durationUs()), media.sampleRate(), media.channels(), media.firstSampleUs(),
            media.secondSampleUs(), media.endSampleUs()};
        co_return MonitorRecordingMedia(fields);
    }
    // Forwarded like close(), so the store waits on the real inspector's work when it lets go of a
    // file.
    QCoro::Task<> drain(QString fileId) override { return real_.drain(std::move(fileId)); }
    QCoro::Task<> close() override { return real_.close(); }

    // Added to the real size. With -10, a file of 5,000 bytes is reported as 4,990, and the file
    // on disk then looks longer than what was inspected.
    std::int64_t bytesDelta = 0;
    // Replaces the real duration in microseconds while it is set; empty passes the real one
    // through. It stays in force for later inspections until a test changes it.
    std::optional<std::int64_t> durationUs;
    int inspections = 0;

private:
    SelectedMonitorRecordingInspector real_;
};

// The pieces of one store over a folder: its database and its recordings' root.
struct StoreParts {
    // With `nativeSide` false nothing is attached to the channels, so calls on them go unanswered
    // and the store cannot inspect.
    explicit StoreParts(QString folder, bool nativeSide = true) : folder(std::move(folder))
    {
        if (nativeSide) {
            native.emplace(channels);
        }
    }

    QString folder;
    wendl::ManualTimeSource time;
    // The initializer uses the member `folder` and not the constructor's parameter of the same
    // name, which has been moved from by now. The member and `time` are declared first so that
    // they exist here.
    std::unique_ptr<DatabaseService> database{new DatabaseService(connectionIn(folder), time)};
    platform::InProcessPlatformChannels channels;
    std::optional<platform::LinuxMediaPluginNative> native;
    // The answer of every permission check that make() hands out. Setting it to false looks to the
    // store like a change of account.
    bool current = true;
    // Points into the store made last, which owns the inspector, so it may be used only while that
    // store lives. A second make() redirects it.
    AlteredInspector *inspector = nullptr;

    QString root() const { return folder + QStringLiteral("/support"); }

    // Builds a store over this folder and the given guards. It can be called again on the same
    // parts, which gives a second store over the same database and directories, as after a
    // restart. The first store has to be closed by then, because it holds the lock.
    std::shared_ptr<MonitorRecordingStore> make(MessageHistoryGuards &guards)
    {
        run(database->database());
        // Captures `this`, so the parts have to outlive the store and must not be moved.
        const auto check = [this] { return current; };
        auto altered = std::make_unique<AlteredInspector>(channels, check);
        // Taken before the move below, after which `altered` is null.
        inspector = altered.get();
        const QString base = root();
        return std::make_shared<MonitorRecordingStore>(
            std::make_unique<MonitorRecordingCatalog>(kMe, check, *database),
            std::make_unique<NativeMonitorRecordingFiles>(kMe, check,
                                                          [base]() -> QCoro::Task<QString> { co_return base; }),
            std::move(altered), guards, check);
    }
};

// Binds the lease's native stop to the output's closure and writes GStreamer's recording into it.
QString record(const MonitorRecordingStore::LeasePtr &lease)
{
    // The stop below keeps its own reference to the output, so it can confirm the closure without
    // going through the lease.
    const std::shared_ptr<MonitorRecordingOutput> output = lease->output();
    // Bound before the file is claimed, so there is no moment at which the recorder has the file
    // and the store has no way to stop it.
    lease->bindNativeStop([output]() -> QCoro::Task<> {
        output->confirmNativeClosed();
        co_return;
    });
    // From here until confirmNativeClosed() the file counts as owned by the recorder, and the
    // store refuses to complete it.
    const QString path = output->claimNativeOutput();
    EXPECT_TRUE(writeRecording(MediaWriter::gstreamer, lease->kind() == MonitorRecordingKind::audioVideo, path));
    return path;
}

// Does no work, for two uses: a native stop that never gives up its file, and the body of an
// erasure in which only the guards act.
QCoro::Task<> nothing()
{
    co_return;
}

// One store with its own guards in a temporary folder. The helpers go through the store where its
// view matters, and through a separate connection or catalogue where a test needs the state on
// disk.
class MonitorRecordingStoreTest : public ::testing::Test {
protected:
    wendl::test::TempDir dir;
    StoreParts parts{dir.path()};
    MessageHistoryGuards guards;
    // Built from `parts` and `guards`, so it has to be declared after them.
    std::shared_ptr<MonitorRecordingStore> store = parts.make(guards);
    bool capture = true;

    // The store closes before the guards it was built on. A test that replaces `store` must have
    // closed the old one itself, because only the current one is closed here.
    ~MonitorRecordingStoreTest() override
    {
        run(store->onClose());
        run(guards.close());
    }

    MonitorRecordingStore::LeasePtr prepare(const QString &peer = kBaby,
                                            MonitorRecordingKind kind = MonitorRecordingKind::audio)
    {
        // `capture` is read each time the store asks, so a test can withdraw the permission after
        // the call has begun as well as before it.
        return run(store->prepare(kind, peer, [this] { return capture; }));
    }
    // A ready recording of `peer`.
    MonitorRecording finished(const QString &peer = kBaby)
    {
        // Goes through the whole life of a recording and gives the use back, so several calls can
        // follow each other. It fails while another lease or read is open.
        const MonitorRecordingStore::LeasePtr lease = prepare(peer);
        record(lease);
        return run(store->complete(lease));
    }
    // Reads the raw rows over a separate connection, in any state, so it also shows rows that the
    // store's own list hides.
    QStringList rows()
    {
        return test::rows(*SqliteConnection::open(dir.file(DatabaseService::fileName())),
                          QStringLiteral("SELECT data FROM feature_records WHERE namespace LIKE 'monitor_recordings%' "
                                         "ORDER BY id"));
    }
    // Uses a catalogue of its own whose check answers true, so a row can still be read after the
    // store has closed.
    std::optional<MonitorRecording> stored(const QString &id)
    {
        MonitorRecordingCatalog catalog(kMe, [] { return true; }, *parts.database);
        return run(catalog.find(id, true));
    }
    QString directoryOf(const MonitorRecording &recording) const
    {
        // The files object is built only to compute the account's directory name, so it is given
        // no function for the base folder.
        return parts.root() + QStringLiteral("/WendloperRecordings/") + NativeMonitorRecordingFiles(kMe, [] {
                   return true;
               }, {}).accountHash() + QLatin1Char('/') + recording.id();
    }
    // The list as the store shows it, which can be shorter than rows(): a recording being removed
    // disappears here first.
    QStringList listed()
    {
        QStringList ids;
        for (const MonitorRecording &recording : run(store->recentPage()).recordings) {
            ids.append(recording.id());
        }
        return ids;
    }
};

TEST_F(MonitorRecordingStoreTest, ARecordingIsCompletedPreviewedAndKept)
{
    // The helpers elsewhere prepare without this call, so a preparation does not depend on it.
    // Here its own answer is checked.
    ASSERT_TRUE(run(store->initialize()));
    const MonitorRecordingStore::LeasePtr lease = prepare(kBaby, MonitorRecordingKind::audioVideo);
    ASSERT_TRUE(lease->recording());
    // Nothing is stored yet, so the new recording may reserve the whole budget. Earlier files
    // reduce this, as the tests on partials show.
    EXPECT_EQ(lease->recording()->reservedBytes(), kMonitorRecordingBudget);
    const QString path = record(lease);
    const MonitorRecording ready = run(store->complete(lease));

    EXPECT_EQ(ready.state(), MonitorRecordingState::ready);
    EXPECT_EQ(ready.bytes(), QFileInfo(path).size());
    // SHA-256 gives 32 bytes, which are 64 hexadecimal digits.
    EXPECT_EQ(ready.sha256()->size(), 64);
    EXPECT_GT(*ready.durationMs(), 900);
    // The returned value has to equal the row read back, so nothing was changed in memory without
    // being stored.
    EXPECT_EQ(stored(ready.id()), ready);
    EXPECT_EQ(listed(), QStringList{ready.id()});
    // Completing uses the lease up; a second completion is refused and does not inspect the file
    // again.
    expectError<wendl::StateError>([&] { run(store->complete(lease)); }, QStringLiteral("Recording lease unavailable"));

    int withdrawn = 0;
    // The callback runs when the read is withdrawn, so the user of the file can let go of it. Here
    // that happens in the close() below, which takes the counter from 0 to 1.
    const MonitorRecordingStore::ReadPtr read = run(store->openRead(ready, [&]() -> QCoro::Task<> {
        ++withdrawn;
        co_return;
    }));
    EXPECT_TRUE(read->current());
    // Compared in canonical form, because the two paths may name the same file in different ways.
    EXPECT_EQ(QFileInfo(read->file()).canonicalFilePath(), QFileInfo(path).canonicalFilePath());
    // This platform's lock lends nothing to a native reader.
    EXPECT_THROW(read->claimNativeRead(), StorageOwnershipUnavailable);
    run(read->close());
    EXPECT_EQ(withdrawn, 1);
    expectError<wendl::StateError>([&] { read->file(); }, QStringLiteral("Recording read retired"));

    // Keeping changes the state from ready to retained, and a retained recording can still be
    // opened.
    const MonitorRecording kept = run(store->keep(ready));
    EXPECT_EQ(kept.state(), MonitorRecordingState::retained);
    run(store->openRead(kept))->close();
}

TEST_F(MonitorRecordingStoreTest, DurationsRoundUpToWholeMilliseconds)
{
    // Pairs of microseconds and the expected milliseconds. 1,001 must give 2, where cutting off
    // would give 1, and 999 must give 1 and not 0. 1,000 and 2,000,000 divide evenly and must not
    // be rounded further.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{1'000, 1}, {1'001, 2}, {999, 1}, {2'000'000, 2000}};
    for (const auto &[micros, millis] : cases) {
        SCOPED_TRACE(micros);
        // Stays set through the opening below as well, so completion and preview work from the
        // same reported duration.
        parts.inspector->durationUs = micros;
        const MonitorRecording ready = finished();
        EXPECT_EQ(ready.durationMs(), millis);
        // The preview checks the same rounding.
        run(run(store->openRead(ready))->close());
    }
}

TEST_F(MonitorRecordingStoreTest, OneLeaseOrOneReadHoldsTheUse)
{
    // Leases and reads share a single use. The test holds it first with a read and then with a
    // lease, and tries to take it a second time each way.
    const MonitorRecording ready = finished();
    const MonitorRecordingStore::ReadPtr read = run(store->openRead(ready));
    expectError<wendl::StateError>([&] { prepare(); }, QStringLiteral("Another recording use remains owned"));
    // The one row is the finished recording, so the refusal came before any row was written.
    EXPECT_EQ(rows().size(), 1) << "nothing created";
    run(read->close());

    const MonitorRecordingStore::LeasePtr lease = prepare();
    expectError<wendl::StateError>([&] { prepare(kOther); }, QStringLiteral("Another recording use remains owned"));
    expectError<wendl::StateError>([&] { run(store->openRead(ready)); },
                                   QStringLiteral("Another recording use remains owned"));
    // The finished recording and the pending one of the live lease. The two refused calls added
    // nothing.
    EXPECT_EQ(rows().size(), 2);
    // A capture callback that already answers false is refused the same way.
    run(store->discard(lease));
    capture = false;
    expectError<wendl::StateError>([&] { prepare(); }, QStringLiteral("Another recording use remains owned"));
    EXPECT_EQ(rows().size(), 1);
}

TEST_F(MonitorRecordingStoreTest, APreparationRetiredAtAnyCheckLeavesNoRowAndNoDirectory)
{
    // How many times a whole preparation asks the capture callback.
    int asked = 0;
    // Answers true every time and counts the calls on the way, which gives the number of points at
    // which a preparation can be withdrawn.
    const MonitorRecordingStore::LeasePtr first =
        run(store->prepare(MonitorRecordingKind::audio, kBaby, [&] { return ++asked > 0; }));
    const int checks = asked;
    run(store->discard(first));
    ASSERT_TRUE(rows().isEmpty());
    // Makes sure that the loop below has several turns to run. With too few checks it would pass
    // without testing much.
    ASSERT_GT(checks, 3);

    // Turning false at each of them, the last one after the allocation and the output included.
    for (int turn = 2; turn <= checks; ++turn) {
        // The callback first answers false on call number `turn`. With `turn` 3, calls 1 and 2
        // give true (1 < 3, 2 < 3) and call 3 gives false. The loop starts at 2 because a false on
        // the first call is refused before anything exists, which another test covers.
        SCOPED_TRACE(turn);
        int calls = 0;
        std::exception_ptr failure;
        try {
            run(store->prepare(MonitorRecordingKind::audio, kBaby, [&] { return ++calls < turn; }));
        } catch (...) {
            // Any exception is accepted here, because the message depends on how far the
            // preparation got. Only the message of the last check is fixed.
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        EXPECT_TRUE(rows().isEmpty());
        const QDir account(parts.root() + QStringLiteral("/WendloperRecordings/")
                           + NativeMonitorRecordingFiles(kMe, [] { return true; }, {}).accountHash());
        // Lists hidden entries too, so a leftover lock or temporary file would also fail the test.
        EXPECT_TRUE(account.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
        if (turn == checks) {
            expectError<wendl::StateError>([&] { std::rethrow_exception(failure); },
                                           QStringLiteral("Recording preparation retired"));
        }
    }
    // The use was given back every time.
    run(store->discard(prepare()));
}

TEST_F(MonitorRecordingStoreTest, TheNativeStopIsBoundOnceAndMustReleaseTheFile)
{
    const MonitorRecordingStore::LeasePtr lease = prepare();
    // This stop returns without confirming the closure. The binding itself is valid, which is why
    // a second one is refused.
    lease->bindNativeStop(nothing);
    expectError<wendl::StateError>([&] { lease->bindNativeStop(nothing); },
                                   QStringLiteral("Recording native owner unavailable"));
    // The recorder took the file and its stop never lets go.
    const QString path = lease->output()->claimNativeOutput();
    ASSERT_TRUE(writeRecording(MediaWriter::gstreamer, false, path));
    // The stop has run, but the file still counts as claimed. Completing now could hash a file
    // that is still being written.
    expectError<wendl::StateError>([&] { run(store->complete(lease)); },
                                   QStringLiteral("Native recording still owned"));
    // After the late confirmation the same lease can be discarded, so the failed completion did
    // not use it up. Row and file both go.
    lease->output()->confirmNativeClosed();
    run(store->discard(lease));
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(MonitorRecordingStoreTest, AFileLongerThanInspectedStaysAClosedPartial)
{
    const MonitorRecordingStore::LeasePtr lease = prepare();
    const QString path = record(lease);
    parts.inspector->bytesDelta = -10;
    // The reported size is 10 bytes below the real one, which the store takes as a file that grew
    // after its inspection.
    expectError<wendl::StateError>([&] { run(store->complete(lease)); },
                                   QStringLiteral("Recording changed during finalization"));
    const std::optional<MonitorRecording> partial = stored(lease->recording()->id());
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->state(), MonitorRecordingState::pending);
    // The length kept is that of the real file and not the altered figure from the inspector.
    EXPECT_EQ(partial->closedBytes(), QFileInfo(path).size());
    EXPECT_EQ(listed(), QStringList{partial->id()});

    // Kept as it is, it cannot be previewed or kept, and its use is free again.
    run(store->keepClosedPartial(lease));
    expectError<wendl::StateError>([&] { run(store->openRead(*partial)); },
                                   QStringLiteral("Recording cannot be previewed"));
    expectError<wendl::StateError>([&] { run(store->keep(*partial)); },
                                   QStringLiteral("Only validated closed recordings can be kept"));
}

TEST_F(MonitorRecordingStoreTest, ClosingDuringARecordingKeepsAClosedPartialAndReleasesTheLock)
{
    const MonitorRecordingStore::LeasePtr lease = prepare();
    const QString path = record(lease);
    // Closes with the lease still open. The stop bound in record() confirms the closure, so the
    // file's final length can go into the row.
    run(store->onClose());
    EXPECT_TRUE(store->closed());

    // Read through a separate catalogue, because the closed store no longer answers.
    const std::optional<MonitorRecording> partial = stored(lease->recording()->id());
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->state(), MonitorRecordingState::pending);
    EXPECT_EQ(partial->closedBytes(), QFileInfo(path).size());
    expectError<wendl::StateError>([&] { prepare(); }, QStringLiteral("Recording storage retired"));
    expectError<wendl::StateError>([&] { run(store->remove(*partial)); }, QStringLiteral("Recording storage retired"));
    expectError<wendl::StateError>([&] { run(store->recentPage()); }, QStringLiteral("Recording account retired"));
    EXPECT_FALSE(run(store->initialize()));

    // The lock is free: a new store over the same folders records.
    store = parts.make(guards);
    const MonitorRecordingStore::LeasePtr next = prepare();
    // The partial still takes up space, so its length comes off the new reservation: a partial of
    // 20,000 bytes leaves the budget less 20,000.
    EXPECT_EQ(next->recording()->reservedBytes(), kMonitorRecordingBudget - QFileInfo(path).size());
    run(store->discard(next));
}

TEST_F(MonitorRecordingStoreTest, ReadsProveTheFileAgainstItsRecord)
{
    const MonitorRecording ready = finished();
    // A deleting row, as a removal interrupted by a crash leaves it.
    const MonitorRecording second = finished(kOther);
    MonitorRecordingCatalog catalog(kMe, [] { return true; }, *parts.database);
    // Marks the row as deleting directly in the catalogue, without the store. The files stay in
    // place, as they would after a crash between the two steps.
    const MonitorRecording deleting = run(catalog.beginDelete(second.id(), second));
    expectError<wendl::StateError>([&] { run(store->openRead(deleting)); },
                                   QStringLiteral("Recording cannot be previewed"));

    // One byte of the media data flipped, the length unchanged.
    const QString path = directoryOf(ready) + QStringLiteral("/audio.m4a");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray bytes = file.readAll();
    // "mdat" is the type of the MP4 box that holds the media data. Its position must be above 0,
    // because the box's size field and other boxes come before it.
    const qsizetype media = bytes.indexOf("mdat");
    ASSERT_GT(media, 0);
    // Halfway between the box's type and the end of the file: with the type at 200 in a file of
    // 1,000 bytes, this is 600.
    const qint64 at = media + (bytes.size() - media) / 2;
    // readAll() left the position at the end, where putChar() would make the file longer instead
    // of changing it.
    ASSERT_TRUE(file.seek(at));
    ASSERT_TRUE(file.putChar(char(bytes[at] ^ 0x01)));
    file.close();
    // The size still matches the record, so a check of the length alone would let this file
    // through. The content has to be compared.
    ASSERT_EQ(QFileInfo(path).size(), *ready.bytes());

    int withdrawn = 0;
    expectError<wendl::StateError>([&] {
        run(store->openRead(ready, [&]() -> QCoro::Task<> {
            ++withdrawn;
            co_return;
        }));
    }, QStringLiteral("Recording integrity unavailable"));
    EXPECT_EQ(withdrawn, 1) << "the failed read was closed";
    // The use is free again.
    run(store->discard(prepare()));

    // The interrupted removal finishes.
    run(store->remove(deleting));
    EXPECT_FALSE(stored(second.id()));
    EXPECT_FALSE(QFileInfo::exists(directoryOf(second)));
}

TEST_F(MonitorRecordingStoreTest, RemovingTwiceSharesOneRunThatHidesTheRecordingAtOnce)
{
    const MonitorRecording ready = finished();
    // Holds the read's withdrawal open, so the test can look at the store in the middle of a
    // removal.
    wendl::Completer<void> withdrawing;
    int withdrawn = 0;
    const MonitorRecordingStore::ReadPtr read = run(store->openRead(ready, [&]() -> QCoro::Task<> {
        ++withdrawn;
        co_await withdrawing.future();
    }));

    const wendl::Future<void> first = wendl::share(store->remove(ready));
    const wendl::Future<void> second = wendl::share(store->remove(ready));
    // Checked while the removal is still waiting: the read is no longer valid and the recording
    // has left the list, although its row and file have not been deleted yet.
    EXPECT_FALSE(read->current());
    EXPECT_TRUE(listed().isEmpty());
    expectError<wendl::StateError>([&] { run(store->keep(ready)); }, QStringLiteral("Recording removal remains owned"));
    // A removal has to wait for the reader to let go, so that the file is not deleted while it is
    // in use.
    EXPECT_FALSE(first.isReady());
    withdrawing.complete();
    run(first);
    run(second);
    // Both calls joined one run; a second run would have withdrawn the read again.
    EXPECT_EQ(withdrawn, 1);
    EXPECT_FALSE(stored(ready.id()));
    EXPECT_FALSE(QFileInfo::exists(directoryOf(ready)));
    // A recording that is already gone is removed again without a failure.
    run(store->remove(ready));
}

TEST_F(MonitorRecordingStoreTest, RemovingTheRecordingOfALiveLeaseDiscardsTheLease)
{
    const MonitorRecordingStore::LeasePtr lease = prepare();
    record(lease);
    // A copy, because the lease's own recording is not to be relied on once the lease is retired.
    const MonitorRecording pending = *lease->recording();
    // Goes by the recording and not by the lease. The store has to find the live lease itself,
    // stop the recorder and retire the lease before it deletes.
    run(store->remove(pending));
    EXPECT_TRUE(lease->retired());
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(directoryOf(pending)));
    expectError<wendl::StateError>([&] { run(store->complete(lease)); }, QStringLiteral("Recording lease unavailable"));
    // Preparing again shows that the removal also gave the use back.
    run(store->discard(prepare()));
}

TEST_F(MonitorRecordingStoreTest, ADiscardWaitsForTheRunningCompletionAndDeletesWhatItLeft)
{
    const MonitorRecordingStore::LeasePtr lease = prepare();
    record(lease);
    const wendl::Future<MonitorRecording> completing = wendl::share(store->complete(lease));
    // Asked for while the completion is still running. Deleting at once would take the file away
    // from the inspection, so the discard has to queue behind it.
    const wendl::Future<void> discarding = wendl::share(store->discard(lease));
    EXPECT_FALSE(discarding.isReady());
    run(discarding);
    // Only that the completion has ended is checked, not whether it succeeded. Whatever it left
    // behind must be gone.
    EXPECT_TRUE(completing.isReady());
    EXPECT_TRUE(lease->retired());
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(directoryOf(*lease->recording())));
}

TEST_F(MonitorRecordingStoreTest, OpeningARecordingWhoseLastReadIsStillClosingWaitsForThatClose)
{
    const MonitorRecording ready = finished();
    wendl::Completer<void> withdrawing;
    // The callback waits on `withdrawing`, so the close below stays unfinished until the test lets
    // it go.
    const MonitorRecordingStore::ReadPtr first =
        run(store->openRead(ready, [&]() -> QCoro::Task<> { co_await withdrawing.future(); }));
    const wendl::Future<void> closing = wendl::share(first->close());
    // An open read would refuse this with an owned use. A read that is already closing makes the
    // new opening wait instead, so reopening a recording quickly does not fail.
    const wendl::Future<MonitorRecordingStore::ReadPtr> again = wendl::share(store->openRead(ready));
    EXPECT_FALSE(first->current());
    EXPECT_FALSE(again.isReady());
    withdrawing.complete();
    const MonitorRecordingStore::ReadPtr second = run(again);
    EXPECT_TRUE(closing.isReady());
    EXPECT_TRUE(second->current());
    run(second->close());
}

TEST_F(MonitorRecordingStoreTest, NewWorkIsRefusedOnceTheAccountChangesOrNoNativeSideAnswers)
{
    const MonitorRecording ready = finished();
    // The finished recording exists already, so the refusals below come from the changed account
    // and not from missing data.
    parts.current = false;
    EXPECT_FALSE(run(store->initialize()));
    expectError<wendl::StateError>([&] { prepare(); }, QStringLiteral("Recording storage retired"));
    expectError<wendl::StateError>([&] { run(store->recentPage()); }, QStringLiteral("Recording account retired"));
    expectError<wendl::StateError>([&] { run(store->openRead(ready)); }, QStringLiteral("Recording storage retired"));
    expectError<wendl::StateError>([&] { run(store->keep(ready)); }, QStringLiteral("Recording storage retired"));

    // A store whose channels no native side answers records nothing.
    wendl::test::TempDir other;
    // A second set of parts in its own folder, because the first already has a native side. The
    // fixture's helpers use the fixture's store, so this one is prepared directly.
    StoreParts silent(other.path(), false);
    MessageHistoryGuards otherGuards;
    const std::shared_ptr<MonitorRecordingStore> mute = silent.make(otherGuards);
    EXPECT_FALSE(run(mute->initialize()));
    expectError<wendl::StateError>(
        [&] { run(mute->prepare(MonitorRecordingKind::audio, kBaby, [] { return true; })); },
        QStringLiteral("Recording inspection unavailable"));
    // The refused preparation must not leave a row that nobody would complete.
    EXPECT_TRUE(run(MonitorRecordingCatalog(kMe, [] { return true; }, *silent.database).page()).recordings.empty());
    // The fixture closes only its own store and guards, so these are closed here, in the same
    // order.
    run(mute->onClose());
    run(otherGuards.close());
}

// A child that records into the test's folder and hangs until it is killed.
TEST(MonitorRecordingStoreChild, DISABLED_RecordsAndHangs)
{
    const QString folder = qEnvironmentVariable(kChildVariable);
    ASSERT_FALSE(folder.isEmpty());
    StoreParts parts(folder);
    MessageHistoryGuards guards;
    const std::shared_ptr<MonitorRecordingStore> store = parts.make(guards);
    const MonitorRecordingStore::LeasePtr lease =
        run(store->prepare(MonitorRecordingKind::audio, kBaby, [] { return true; }));
    // Written but never completed, so the row stays without a length. That is the state the parent
    // test needs.
    record(lease);
    // The marker is created only after the recording has been written, so the parent cannot kill
    // the child halfway through the file.
    QFile ready(folder + QStringLiteral("/recorded"));
    ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
    ready.close();
    // Never returns. The lease and the lock are still held when the process is killed, and no
    // destructor tidies them up.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Runs the recorder in a second process, because a lease abandoned within this one would be closed
// by its destructors and its lock would not be freed by the system.
TEST(MonitorRecordingStoreRecovery, TheNextPreparationRecordsTheLengthAKilledRecorderLeft)
{
    wendl::test::TempDir dir;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kChildVariable), dir.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // Starts this same test program again. Both arguments are needed: the filter picks the child's
    // test, and the second lets a disabled test run.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=MonitorRecordingStoreChild.DISABLED_RecordsAndHangs"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForStarted(30000));
    // The result is kept and checked only after the kill, because a failing assertion here would
    // leave the child running.
    const bool recorded =
        QTest::qWaitFor([&] { return QFileInfo::exists(dir.file(QStringLiteral("recorded"))); }, 120000);
    child.kill();
    // The lock is released when the process has really ended, so the store below must not be used
    // before that.
    ASSERT_TRUE(child.waitForFinished(30000));
    ASSERT_TRUE(recorded) << "the child never recorded";

    StoreParts parts(dir.path());
    MessageHistoryGuards guards;
    const std::shared_ptr<MonitorRecordingStore> store = parts.make(guards);
    MonitorRecordingCatalog catalog(kMe, [] { return true; }, *parts.database);
    const std::vector<MonitorRecording> left = run(catalog.page()).recordings;
    ASSERT_EQ(left.size(), 1u);
    // Making a store does not repair anything yet: the killed recorder's row still has no length.
    ASSERT_FALSE(left[0].closedBytes());
    const QString media = QDir(parts.root()).filePath(
        QStringLiteral("WendloperRecordings/%1/%2/audio.m4a")
            .arg(NativeMonitorRecordingFiles(kMe, [] { return true; }, {}).accountHash(), left[0].id()));
    const std::int64_t length = QFileInfo(media).size();
    ASSERT_GT(length, 0);

    // This preparation does the recovery. It finds the abandoned row, measures its file and stores
    // the length before it reserves space for the new recording.
    const MonitorRecordingStore::LeasePtr lease =
        run(store->prepare(MonitorRecordingKind::audio, kBaby, [] { return true; }));
    const std::optional<MonitorRecording> recovered = run(catalog.find(left[0].id()));
    ASSERT_TRUE(recovered);
    // A recovered recording stays pending. Its length is known, but it was not inspected and is
    // not offered as ready.
    EXPECT_EQ(recovered->state(), MonitorRecordingState::pending);
    EXPECT_EQ(recovered->closedBytes(), length);
    // The reservation is right only if the length was recovered first; otherwise the abandoned
    // file would not be counted.
    EXPECT_EQ(lease->recording()->reservedBytes(), kMonitorRecordingBudget - length);
    run(store->discard(lease));
    run(store->onClose());
    run(guards.close());
}

// The store beside the real message repository: the conversation's erasure goes through its guard.
class MonitorRecordingErasureTest : public ::testing::Test {
protected:
    wendl::test::TempDir dir;
    StoreParts parts{dir.path()};
    LoggingService logging{false};
    AppServices services;
    // Owned by `services` and valid until they are reset.
    MessageRepository *repository = nullptr;
    std::shared_ptr<MonitorRecordingStore> store;
    // Raised with each saved message, so no two messages have the same time.
    int clock = 0;

    MonitorRecordingErasureTest()
    {
        run(parts.database->database());
        // The database belongs to `parts`, so the services refer to it without owning it.
        services.add(unowned(*parts.database));
        services.add(std::make_shared<ErrorHandlerService>(services, logging, parts.time));
        auto files = std::make_shared<PlatformAttachmentStore>(*parts.database, [this](std::function<bool()> current) {
            auto resolver = [this]() -> QCoro::Task<AttachmentDirectories> {
                co_return AttachmentDirectories{dir.file(QStringLiteral("support/WendloperFiles")),
                                                dir.file(QStringLiteral("documents/WendloperFiles"))};
            };
            return std::make_unique<AttachmentStoragePreparation>(*parts.database, std::move(current), resolver);
        });
        services.add(files);
        // The same object again under its interface, so that lookups by either type find one
        // store.
        services.add<AttachmentStore>(files);
        services.add<ProfileGate>(std::make_shared<FakeLoginController>(kMe));
        repository = &services.add(std::make_shared<MessageRepository>(services));
        // Built on the repository's own guards and not on separate ones. This is what brings the
        // repository's erasures to the recordings, and why the repository has to exist first.
        store = parts.make(repository->historyGuards());
        services.add(store);
    }
    ~MonitorRecordingErasureTest() override { run(services.reset()); }

    void save(const QString &uniqueId, const QString &peer)
    {
        // Times are in microseconds, so each message is one second later than the one before.
        Message m(wendl::Timestamp::fromMicros(1'769'846'700'000'000 + 1'000'000 * ++clock), kMe, QStringLiteral("Me"),
                  true, peer, QStringLiteral("Peer"));
        m.uniqueId = uniqueId;
        m.message = QStringLiteral("text");
        ASSERT_TRUE(run(repository->saveMessage(m)));
    }
    int messages(const QString &peer)
    {
        // Counts messages in both directions. arg() replaces both places marked %1 with the same
        // peer.
        const QString sql =
            QStringLiteral("SELECT COUNT(*) FROM messages WHERE toDeviceId = '%1' OR fromDeviceId = '%1'");
        return test::scalar(*SqliteConnection::open(dir.file(DatabaseService::fileName())), sql.arg(peer)).toInt();
    }
    // Counts rows of every peer and in every state, so the open lease of a test is included.
    int recordings()
    {
        return test::scalar(*SqliteConnection::open(dir.file(DatabaseService::fileName())),
                            QStringLiteral("SELECT COUNT(*) FROM feature_records WHERE namespace LIKE 'monitor%'"))
            .toInt();
    }
    // Completes the recording and so frees the use. In a test with an open lease this has to come
    // first.
    MonitorRecording finished(const QString &peer)
    {
        const MonitorRecordingStore::LeasePtr lease =
            run(store->prepare(MonitorRecordingKind::audio, peer, [] { return true; }));
        record(lease);
        return run(store->complete(lease));
    }
};

TEST_F(MonitorRecordingErasureTest, ErasingTheConversationDeletesItsRecordingsBeforeTheMessages)
{
    const MonitorRecording other = finished(kOther);
    const MonitorRecording earlier = finished(kBaby);
    save(QStringLiteral("m1"), kBaby);
    save(QStringLiteral("m2"), kOther);
    // Prepared last, since the finished recordings above needed the single use. The conversation
    // now has one finished and one running recording, and the erasure must handle both.
    const MonitorRecordingStore::LeasePtr lease =
        run(store->prepare(MonitorRecordingKind::audio, kBaby, [] { return true; }));
    record(lease);

    // Innermost after the store's guard: sees the state just before the messages go.
    QStringList probe;
    repository->historyGuards().add(
        std::make_shared<const MessageHistoryGuard>([&](MessageHistoryScope, MessageHistoryNext next) -> QCoro::Task<> {
            // `retired` is a bool and is printed as a number, so a retired lease reads "retired
            // 1".
            probe << QStringLiteral("retired %1").arg(lease->retired())
                  << QStringLiteral("recordings %1").arg(recordings())
                  << QStringLiteral("messages %1").arg(messages(kBaby));
            // Without this call the erasure would stop here and the messages would stay.
            co_await next();
        }),
        true);
    run(repository->deleteConversation(kMe, kBaby));

    // When the messages are about to go, the lease is retired and only the other peer's recording
    // is left, while the message is still there. Recordings therefore go first, and a failure
    // among them cannot leave them without their conversation.
    EXPECT_EQ(probe, QStringList({"retired 1", "recordings 1", "messages 1"}));
    EXPECT_EQ(messages(kBaby), 0);
    EXPECT_EQ(messages(kOther), 1);
    EXPECT_EQ(recordings(), 1);
    EXPECT_FALSE(QFileInfo::exists(parts.root() + QStringLiteral("/WendloperRecordings/")
                                   + NativeMonitorRecordingFiles(kMe, [] { return true; }, {}).accountHash()
                                   + QLatin1Char('/') + earlier.id()));
    EXPECT_EQ(run(store->recentPage()).recordings.size(), 1u);
    EXPECT_EQ(run(store->recentPage()).recordings.front().id(), other.id());
}

TEST_F(MonitorRecordingErasureTest, OnlyErasuresOfTheAccountsPrivateConversationsTouchRecordings)
{
    const MonitorRecording baby = finished(kBaby);
    finished(kOther);
    save(QStringLiteral("m1"), kBaby);
    int withdrawn = 0;
    // Held open through all the erasures, to show which of them withdraw a read.
    const MonitorRecordingStore::ReadPtr read = run(store->openRead(baby, [&]() -> QCoro::Task<> {
        ++withdrawn;
        co_return;
    }));

    run(repository->deleteMessage(QStringLiteral("m1")));
    EXPECT_EQ(recordings(), 2) << "one message";
    run(repository->historyGuards().run<void>(MessageHistoryScope{false, true, false, std::nullopt, std::nullopt,
                                                                  std::nullopt},
                                              nothing));
    run(repository->historyGuards().run<void>(MessageHistoryScope::publicAreaOnly(), nothing));
    // The peer matches but the account does not, so the recordings of kMe must stay.
    run(repository->historyGuards().run<void>(MessageHistoryScope::conversation(kOther, kBaby), nothing));
    EXPECT_EQ(recordings(), 2) << "groups, the public area, someone else's conversation";

    // The erasures so far did not touch the open read either, not just the rows.
    EXPECT_TRUE(read->current());
    EXPECT_EQ(withdrawn, 0);

    // Erasing everything covers all private conversations of the account, so both peers'
    // recordings go, including the one being read.
    EXPECT_TRUE(run(repository->deleteAllMessages()));
    EXPECT_EQ(recordings(), 0);
    EXPECT_FALSE(read->current());
    EXPECT_EQ(withdrawn, 1) << "the open read was closed first";
    EXPECT_TRUE(QDir(parts.root() + QStringLiteral("/WendloperRecordings/")
                     + NativeMonitorRecordingFiles(kMe, [] { return true; }, {}).accountHash())
                    .isEmpty());
}

TEST_F(MonitorRecordingErasureTest, AnUnreadableRowKeepsTheConversation)
{
    finished(kBaby);
    save(QStringLiteral("m1"), kBaby);
    MonitorRecordingCatalog catalog(kMe, [] { return true; }, *parts.database);
    // Writes past the catalogue, into its namespace, a row whose data is cut-off JSON. The
    // catalogue cannot read it, so the store cannot tell which conversation it belongs to.
    SqliteConnection::open(dir.file(DatabaseService::fileName()))
        ->run(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, ?)"),
              {catalog.nameSpace(), QStringLiteral("zzzzzzzzzzzzzzzzzzzzzzzz"), QStringLiteral("{"), 1});

    // The store fails the erasure instead of passing over the row, which could belong to this very
    // conversation.
    expectError<wendl::StateError>([&] { run(repository->deleteConversation(kMe, kBaby)); },
                                   QStringLiteral("Unreadable recordings retained"));
    // The guard failed before the repository's own deletion ran, so the message is still there and
    // the erasure can be tried again.
    EXPECT_EQ(messages(kBaby), 1);
}

} // namespace
