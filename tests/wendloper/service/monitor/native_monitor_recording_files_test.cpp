/*
 * Exercises the on-disk side of monitor recordings in a temporary folder: reserving a directory
 * with an ownership marker, handing out the media path, sealing, digesting, restoring after a
 * restart, and removing. The tests play the native recorder themselves by writing the media file
 * directly. Work runs from prepare or restore, through an optional claim and the closing of the
 * file, to length, digest and remove, and ends with close. The account's lock is still held after
 * a close that failed, so reopening the same folders goes through a successful close first.
 * Refusals are matched by error type and exact text.
 */
#include "service/monitor/native_monitor_recording_files.h"

#include "core/json.h"
#include "crypto/crypto.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace wendloper;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// The marker test repeats this id literally inside its bound JSON, so the two must change
// together.
const QString kId = QStringLiteral("RRRRRRRRRRRRRRRRRRRRRRRR");
// Microseconds since the epoch, with a non-zero millisecond part so that the formatted fraction is
// tested: 1'767'000'000'123'000 is 2025-12-29T09:20:00.123Z, the text the marker test expects.
const MonitorRecordingTime kCreated{std::chrono::microseconds(1'767'000'000'123'000)};

// Id, account, peer, creation time and reserved bytes go into the marker's binding. Keeping them
// fixed here lets a record built by a later call match a marker written for an earlier one.
MonitorRecording recording(MonitorRecordingState state = MonitorRecordingState::pending,
                           MonitorRecordingKind kind = MonitorRecordingKind::audio, QString id = kId)
{
    return MonitorRecording({.id = id, .account = QStringLiteral("me"), .peer = QStringLiteral("baby"),
                             .createdAt = kCreated, .kind = kind, .reservedBytes = 1000, .state = state});
}

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits as well, so a comparison with 0700 also fails when one of those is set. A
// failed query is recorded and yields 0.
unsigned modeOf(const QString &path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status.st_mode & 07777;
}

// Replaces earlier content. The file is closed, and so flushed, when the helper returns. A failed
// ASSERT leaves only this helper, not the calling test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The lock's errors carry fixed texts and take no message.
template<typename Error, typename Call>
void expectStorageError(Call &&call, const QString &message)
{
    try {
        call();
        // Reached only when the call returned normally. The error is default-constructed just for
        // its type name; an exception of another type passes through and fails the test in gtest.
        ADD_FAILURE() << "no error; expected " << Error().typeName();
    } catch (const Error &error) {
        EXPECT_EQ(error.message(), message);
    }
}

class NativeMonitorRecordingFilesTest : public ::testing::Test {
protected:
    wendl::test::TempDir dir;
    // Read through the lambda in make() each time the account is checked, so changing it also
    // affects file objects that already exist.
    bool current = true;
    // Declared after dir because its initialiser calls make(), which needs the temp folder.
    // Destruction runs in reverse, so this object goes before the folder does.
    std::unique_ptr<NativeMonitorRecordingFiles> files = make();

    // Each call builds a separate owner over the same folder, which is how the tests get a
    // restarted application or a competing instance.
    std::unique_ptr<NativeMonitorRecordingFiles> make()
    {
        const QString base = dir.file(QStringLiteral("support"));
        return std::make_unique<NativeMonitorRecordingFiles>(
            QStringLiteral("me"), [this] { return current; }, [base]() -> QCoro::Task<QString> { co_return base; });
    }
    // Only the temp directory is resolved; "support" is appended as text, because
    // canonicalFilePath() gives an empty string for a path that does not exist yet. The resolved
    // form matters since the claimed path is compared with this one as a string.
    QString root() const { return QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/support"); }
    QString accountDirectory() const { return root() + QStringLiteral("/WendloperRecordings/") + files->accountHash(); }
    QString recordingDirectory(const QString &id = kId) const { return accountDirectory() + QLatin1Char('/') + id; }
    QString marker() const { return recordingDirectory() + QStringLiteral("/.owner"); }
    QString media() const { return recordingDirectory() + QStringLiteral("/audio.m4a"); }

    std::shared_ptr<MonitorRecordingOutput> prepare(const MonitorRecording &record = recording())
    {
        return run(files->prepare(record, [] { return true; }));
    }
    // The files of a restarted application over the same folders.
    void restart()
    {
        // Closing comes first because the assignment builds the new object while the old one still
        // exists. If close() throws, the old object stays in place.
        run(wendl::toTask(files->close()));
        files = make();
    }
};

// Rebuilds the marker by hand and compares it byte for byte, so key order, spacing and the hashed
// binding are all part of the format.
TEST_F(NativeMonitorRecordingFilesTest, PreparingMakesAPrivateDirectoryWithItsDurableMarker)
{
    std::shared_ptr<MonitorRecordingOutput> output = prepare();
    const QString hash = QString::fromLatin1(wendl::crypto::sha256("me").toHex());
    EXPECT_EQ(files->accountHash(), hash);
    // The binding is the SHA-256 of this compact array: id, account, peer, creation time in UTC
    // milliseconds, reserved bytes. The marker stores only the hash, so the peer, time and size do
    // not appear in it as text.
    const QByteArray bound =
        QByteArrayLiteral(R"(["RRRRRRRRRRRRRRRRRRRRRRRR","me","baby","2025-12-29T09:20:00.123Z",1000])");
    EXPECT_EQ(readFile(marker()),
              QStringLiteral(R"({"version":1,"account":"%1","id":"%2","binding":"%3"})")
                  .arg(hash, kId, QString::fromLatin1(wendl::crypto::sha256(bound).toHex()))
                  .toUtf8());
    for (const QString &folder : {root() + QStringLiteral("/WendloperRecordings"), accountDirectory(),
                                  recordingDirectory()}) {
        EXPECT_EQ(modeOf(folder), 0700u) << folder.toStdString();
    }
    EXPECT_EQ(modeOf(marker()), 0600u);
    // The lock file sits beside the WendloperRecordings folder, not inside it, and carries the
    // account hash, so each account has a lock of its own.
    EXPECT_EQ(modeOf(root() + QStringLiteral("/.WendloperRecordings_") + hash + QStringLiteral(".lock")), 0600u);

    // Video uses marker version 2 and puts kind and container just before the binding, while the
    // audio marker above stays at version 1 without them. A different id is needed because kId is
    // already reserved.
    const MonitorRecording video = recording(MonitorRecordingState::pending, MonitorRecordingKind::audioVideo,
                                             QStringLiteral("VVVVVVVVVVVVVVVVVVVVVVVV"));
    EXPECT_TRUE(files->markerText(video).contains(QStringLiteral(R"("version":2,)")));
    EXPECT_TRUE(
        files->markerText(video).contains(QStringLiteral(R"("kind":"audioVideo","container":"mp4","binding")")));
    std::shared_ptr<MonitorRecordingOutput> videoOutput = run(files->prepare(video, [] { return true; }));
    EXPECT_TRUE(videoOutput->claimNativeOutput().endsWith(QStringLiteral("/video.mp4")));

    expectError<wendl::StateError>([&] { prepare(); }, QStringLiteral("Recording output already reserved"));
    // kId is still reserved here, yet the error is about the state: the state is checked before
    // the reservation.
    expectError<wendl::StateError>([&] { prepare(recording(MonitorRecordingState::deleting)); },
                                   QStringLiteral("Recording intent is not pending"));
}

// Follows one output from claim to removal, asking at each stage for what is not allowed yet or no
// longer allowed.
TEST_F(NativeMonitorRecordingFilesTest, TheOutputIsHandedOutOnceAndMeasuredOnlyWhenClosed)
{
    std::shared_ptr<MonitorRecordingOutput> output = prepare();
    EXPECT_TRUE(output->canAcquireNative());
    EXPECT_EQ(output->claimNativeOutput(), media());
    EXPECT_FALSE(output->canAcquireNative());
    expectError<wendl::StateError>([&] { output->claimNativeOutput(); },
                                   QStringLiteral("Recording output already used"));
    expectStorageError<StorageOwnershipUnavailable>([&] { output->nativeRecordingLoan(); },
                                             QStringLiteral("Storage ownership could not be established"));
    // Once the path has been claimed, sealing is refused until the native side confirms its close.
    // Tests that never claim can seal at once.
    expectError<wendl::StateError>([&] { run(output->sealClosedLength()); },
                                   QStringLiteral("Recording closure unavailable"));
    expectError<wendl::StateError>([&] { output->closedFile(); }, QStringLiteral("Native recording not closed"));
    writeFile(media(), QByteArray(10, 'x'));
    // This confirmation is what makes length() and digest() available below. It counts once; a
    // second one finds no native owner.
    output->confirmNativeClosed();
    expectError<wendl::StateError>([&] { output->confirmNativeClosed(); },
                                   QStringLiteral("Native recording owner unavailable"));
    expectStorageError<StorageOwnershipUnavailable>([&] { output->claimNativeRead(); },
                                             QStringLiteral("Storage ownership could not be established"));
    EXPECT_EQ(run(output->length()), 10);
    EXPECT_EQ(run(output->digest()), QString::fromLatin1(wendl::crypto::sha256(QByteArray(10, 'x')).toHex()));
    run(output->remove());
    EXPECT_FALSE(QFileInfo::exists(recordingDirectory()));
    run(wendl::toTask(files->close()));
    // The same call said "not closed" earlier. After close() the retirement of the whole storage
    // is reported instead.
    expectError<wendl::StateError>([&] { output->closedFile(); }, QStringLiteral("Recording storage retired"));
}

// A directory that was there before prepare() may hold an earlier recording, so it is neither
// reused nor marked, and its content stays as it was.
TEST_F(NativeMonitorRecordingFilesTest, AnExistingDirectoryIsLeftForRestore)
{
    ASSERT_TRUE(QDir().mkpath(recordingDirectory()));
    writeFile(media(), "old");
    expectError<wendl::StateError>([&] { prepare(); }, QStringLiteral("Existing recording directory is not adopted"));
    EXPECT_EQ(readFile(media()), QByteArray("old"));
    EXPECT_FALSE(QFileInfo::exists(marker()));
    // The refused attempt keeps its reservation, so the second call stops there and never gets to
    // the directory check.
    expectError<wendl::StateError>([&] { prepare(); }, QStringLiteral("Recording output already reserved"));
}

// Edits the marker between restarts to find out which differences restore() tolerates. Each
// attempt gets a new files object, so nothing remembered from the one before can decide the
// result.
TEST_F(NativeMonitorRecordingFilesTest, TheMarkerProvesKeysOrderAndValuesNotWhitespace)
{
    std::shared_ptr<MonitorRecordingOutput> output = prepare();
    const QString text = QString::fromUtf8(readFile(marker()));
    output.reset();
    restart();
    const wendl::Json json = wendl::Json::parse(text.toStdString());
    // Indents by four spaces but keeps the keys in their order: version, account, id, binding.
    // This needs a JSON type that keeps insertion order; sorted keys would put account first and
    // the restore would fail.
    writeFile(marker(), QByteArray::fromStdString(json.dump(4)));
    std::shared_ptr<MonitorRecordingOutput> restored = run(files->restore(recording()));
    // A restored output can be measured and removed but never recorded into again. Its length is 0
    // because no media file was written before the restart.
    expectError<wendl::StateError>([&] { restored->claimNativeOutput(); }, QStringLiteral("Recording output retired"));
    EXPECT_EQ(run(restored->sealClosedLength()), 0);

    restored.reset();
    restart();
    wendl::Json reordered = wendl::Json::object();
    // Same keys and values, but account now precedes version, which is enough for refusal.
    for (const char *key : {"account", "version", "id", "binding"}) {
        reordered[key] = json[key];
    }
    writeFile(marker(), QByteArray::fromStdString(reordered.dump()));
    expectError<wendl::StateError>([&] { run(files->restore(recording())); },
                                   QStringLiteral("Recording ownership marker unavailable"));
    restart();
    // The original marker text is put back and only the peer differs. As the marker does not name
    // the peer, the mismatch can show only in the recomputed binding.
    const MonitorRecording otherPeer(
        {.id = kId, .account = QStringLiteral("me"), .peer = QStringLiteral("other"), .createdAt = kCreated,
         .reservedBytes = 1000});
    writeFile(marker(), text.toUtf8());
    expectError<wendl::StateError>([&] { run(files->restore(otherPeer)); },
                                   QStringLiteral("Recording ownership marker unavailable"));
}

// Whatever kind of entry is foreign, removal must refuse before it deletes anything, and must work
// again on the same output once the entry has gone. Every round ends with the directory removed
// and the files closed, so the next can reuse kId.
TEST_F(NativeMonitorRecordingFilesTest, AForeignEntryStopsTheDeletionAndTheClose)
{
    enum class Foreign { file, directory, link };
    for (Foreign foreign : {Foreign::file, Foreign::directory, Foreign::link}) {
        SCOPED_TRACE(int(foreign));
        files = make();
        std::shared_ptr<MonitorRecordingOutput> output = prepare();
        writeFile(media(), "abc");
        ASSERT_EQ(run(output->sealClosedLength()), 3);
        const QString extra = recordingDirectory() + QStringLiteral("/extra");
        switch (foreign) {
        case Foreign::file: writeFile(extra, "x"); break;
        case Foreign::directory: ASSERT_TRUE(QDir().mkdir(extra)); break;
        // The target does not exist, so a check that follows links would miss this entry; it has
        // to be noticed as a directory entry.
        case Foreign::link: ASSERT_EQ(::symlink("/nonexistent", QFile::encodeName(extra).constData()), 0); break;
        }
        expectError<wendl::StateError>([&] { run(output->remove()); },
                                       QStringLiteral("Unexpected recording directory content retained"));
        // The media file survives, which shows that the directory is inspected before the first
        // deletion.
        EXPECT_TRUE(QFileInfo::exists(media()));
        expectError<wendl::StateError>([&] { output->closedFile(); }, QStringLiteral("Native recording not closed"));
        expectError<wendl::StateError>([&] { run(wendl::toTask(files->close())); },
                                       QStringLiteral("Recording still owns native or cleanup work"));
        // The lock is still held: a second owner of the account cannot prepare.
        std::unique_ptr<NativeMonitorRecordingFiles> second = make();
        // A different id is used so that the refusal can come only from the account's lock, not
        // from an existing directory or reservation.
        expectStorageError<StorageAlreadyOwned>(
            [&] { run(second->prepare(recording(MonitorRecordingState::pending, MonitorRecordingKind::audio,
                                                QStringLiteral("SSSSSSSSSSSSSSSSSSSSSSSS")),
                                      [] { return true; })); },
            QStringLiteral("Attachment storage is active in another instance"));
        if (foreign == Foreign::directory) {
            ASSERT_TRUE(QDir().rmdir(extra));
        } else {
            ASSERT_EQ(::unlink(QFile::encodeName(extra).constData()), 0);
        }
        run(output->remove());
        EXPECT_FALSE(QFileInfo::exists(recordingDirectory()));
        run(wendl::toTask(files->close()));
    }
}

// The marker's text is still valid when read through the link, so only a check of the entry's own
// type can refuse it. Neither the link nor its target is touched.
TEST_F(NativeMonitorRecordingFilesTest, AMarkerThatIsALinkIsNeverDeleted)
{
    std::shared_ptr<MonitorRecordingOutput> output = prepare();
    const QString elsewhere = dir.file(QStringLiteral("elsewhere"));
    QFile::rename(marker(), elsewhere);
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(marker()).constData()), 0);
    expectError<wendl::StateError>([&] { run(output->remove()); },
                                   QStringLiteral("Recording marker is not a regular file"));
    EXPECT_TRUE(QFileInfo::exists(elsewhere));
    EXPECT_TRUE(QFileInfo(marker()).isSymLink());
}

TEST_F(NativeMonitorRecordingFilesTest, AFileChangedBetweenTheTwoStatusQueriesIsNotSealed)
{
    std::shared_ptr<MonitorRecordingOutput> output = prepare();
    writeFile(media(), "abc");
    // The hook runs between the two status queries that sealing compares. Joining the thread makes
    // sure the append is on disk before the second query, so the size goes from 3 to 7 every time.
    files->setBetweenSealQueries([this] {
        std::thread writer([path = media()] {
            QFile file(path);
            if (file.open(QIODevice::Append)) {
                file.write("more");
            }
        });
        writer.join();
    });
    expectError<wendl::StateError>([&] { run(output->sealClosedLength()); },
                                   QStringLiteral("Closed recording changed during checkpoint"));
    files->setBetweenSealQueries({});
    // The failed seal is not final: with the hook cleared, the retry measures 3 + 4 = 7 bytes.
    EXPECT_EQ(run(output->sealClosedLength()), 7);
    // Never claimed, but sealing has used the output up, so no recorder can get the path
    // afterwards.
    expectError<wendl::StateError>([&] { output->claimNativeOutput(); },
                                   QStringLiteral("Recording output already used"));
}

// A pending record without a directory comes back as an empty output whose removal succeeds with
// nothing to delete.
TEST_F(NativeMonitorRecordingFilesTest, ARecordingThatNeverReachedTheDiskRestoresAsAbsent)
{
    std::shared_ptr<MonitorRecordingOutput> absent = run(files->restore(recording()));
    EXPECT_EQ(run(absent->sealClosedLength()), 0);
    EXPECT_EQ(run(absent->length()), 0);
    EXPECT_FALSE(absent->canAcquireNative());
    run(absent->remove());
    EXPECT_FALSE(QFileInfo::exists(recordingDirectory()));
    // Only a pending or deleting record may be missing from the disk.
    const MonitorRecording vanished =
        recording(MonitorRecordingState::pending, MonitorRecordingKind::audio,
                  QStringLiteral("SSSSSSSSSSSSSSSSSSSSSSSS"))
            .withState(MonitorRecordingState::ready,
                       {.bytes = 5, .durationMs = 1, .sha256 = QString(64, QLatin1Char('c'))});
    expectError<wendl::StateError>([&] { run(files->restore(vanished)); },
                                   QStringLiteral("Recording directory ownership unavailable"));
    // The state is as in the case above, but this object has already restored kId, so the refusal
    // comes before the disk is considered.
    expectError<wendl::StateError>([&] { run(files->restore(recording().withState(
                                       MonitorRecordingState::ready,
                                       {.bytes = 5, .durationMs = 1, .sha256 = QString(64, QLatin1Char('c'))}))); },
                                   QStringLiteral("Recording is not available for recovery"));
}

// Without a marker nothing proves who owns the files inside, so a deleting record gets its
// directory back only when there is nothing in it to lose.
TEST_F(NativeMonitorRecordingFilesTest, AnUnmarkedDeletingDirectoryIsRestoredOnlyWhenEmpty)
{
    run(files->restore(recording(MonitorRecordingState::pending, MonitorRecordingKind::audio,
                                 QStringLiteral("SSSSSSSSSSSSSSSSSSSSSSSS"))));
    ASSERT_TRUE(QDir().mkpath(recordingDirectory()));
    writeFile(media(), "left");
    expectError<wendl::StateError>([&] { run(files->restore(recording(MonitorRecordingState::deleting))); },
                                   QStringLiteral("Unmarked recording directory is not empty"));
    ASSERT_TRUE(QFile::remove(media()));
    // The earlier refusal does not block the id, unlike a refused prepare(), so the same object
    // can try again.
    std::shared_ptr<MonitorRecordingOutput> output = run(files->restore(recording(MonitorRecordingState::deleting)));
    run(output->remove());
    EXPECT_FALSE(QFileInfo::exists(recordingDirectory()));
}

TEST_F(NativeMonitorRecordingFilesTest, TheDigestOfALargeFileMatchesSha256sum)
{
    std::shared_ptr<MonitorRecordingOutput> output = prepare();
    {
        // The inner scope closes the file, so buffered bytes are written before the seal measures
        // it.
        QFile file(media());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(1 << 20, '\0');
        for (int index = 0; index < 64; ++index) {
            // The values differ for all 64 blocks: they start at 1, 8, 15 and wrap modulo 256, and
            // 7 shares no factor with 256. A skipped, repeated or swapped block therefore changes
            // the digest.
            block.fill(char(index * 7 + 1));
            ASSERT_EQ(file.write(block), block.size());
        }
    }
    EXPECT_EQ(run(output->sealClosedLength()), 64 << 20);
    QProcess sum;
    // Needs the sha256sum tool on the PATH. It prints the digest, spaces and the file name, so the
    // text before the first space is the digest; the length check below catches empty output.
    sum.start(QStringLiteral("sha256sum"), {media()});
    ASSERT_TRUE(sum.waitForFinished(-1));
    const QString expected = QString::fromLatin1(sum.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
    EXPECT_EQ(expected.size(), 64);
    EXPECT_EQ(run(output->digest()), expected);
}

// The same refusal as between two objects in one process, this time across a fork while the parent
// holds the lock.
TEST_F(NativeMonitorRecordingFilesTest, AnotherProcessCannotOwnTheSameAccountsFiles)
{
    std::shared_ptr<MonitorRecordingOutput> output = prepare();
    const pid_t child = fork();
    if (child == 0) {
        // The exit code tells the parent what happened: 0 for the expected refusal, 2 when prepare
        // went through, 3 for another text, 4 for another exception.
        int code = 1;
        try {
            std::unique_ptr<NativeMonitorRecordingFiles> other = make();
            run(other->prepare(recording(MonitorRecordingState::pending, MonitorRecordingKind::audio,
                                         QStringLiteral("SSSSSSSSSSSSSSSSSSSSSSSS")),
                               [] { return true; }));
            code = 2;
        } catch (const StorageAlreadyOwned &error) {
            code = error.message() == QStringLiteral("Attachment storage is active in another instance") ? 0 : 3;
        } catch (...) {
            code = 4;
        }
        // _exit skips destructors and gtest's own shutdown. Otherwise the child would delete the
        // temp folder the parent still uses and go on running tests.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(NativeMonitorRecordingFilesTest, AnAccountThatIsNoLongerCurrentRetiresNormalWork)
{
    expectError<wendl::ArgumentError>(
        [&] { NativeMonitorRecordingFiles(QString(), [] { return true; }, {}); },
        QStringLiteral("Invalid recording account"));
    std::shared_ptr<MonitorRecordingOutput> output = prepare();
    // After the switch, reading the length is refused, but sealing and removal still work, so a
    // recording of the former account can be finished and cleaned up. The sealed length is 0
    // because no media was written.
    current = false;
    expectError<wendl::StateError>([&] { run(output->length()); }, QStringLiteral("Recording storage retired"));
    EXPECT_EQ(run(output->sealClosedLength()), 0);
    run(output->remove());
}

} // namespace
