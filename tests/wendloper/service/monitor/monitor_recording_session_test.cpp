// The listener's recording session over the real store, real recording directories and this
// platform's inspector, with the plug-in's recording methods scripted: they write GStreamer's
// recording into the path they are given.

#include "service/monitor/monitor_recording_session.h"

#include "platform/media/gst_monitor_recorder.h"
#include "platform/media/media_plugin_native.h"
#include "platform/recording_permission_lookup.h"
#include "service/messaging/message_history_guards.h"
#include "service/monitor/monitor_recording_examiner.h"
#include "testing/fake_platform_channels.h"

#include "recording_media_files.h"
#include "wendloper/service/storage/database_test_support.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::errorText;
using wendl::test::run;
using wendl::test::settle;

namespace {

// kMe is the account behind the store's catalogue and directories, and kBaby is the session's
// peer. An erasure reaches the session's recording when its scope names both, so a changed value
// here must also change the scopes built below.
const QString kMe = QStringLiteral("me");
const QString kBaby = QStringLiteral("baby");
const QString kChannel = QStringLiteral("wendloper_native/media");

// Answers a plugin call by echoing its arguments and laying the answer's fields over them. A key
// present in both takes its value from `extra`.
QVariantMap with(QVariant arguments, const QVariantMap &extra)
{
    QVariantMap map = arguments.toMap();
    map.insert(extra);
    return map;
}

// The session under test runs on real storage but takes its answers from the fields below. The
// callbacks read those fields through `this` at call time, so a test can change an answer between
// two steps without rebuilding the session.
class MonitorRecordingSessionTest : public ::testing::Test {
protected:
    wendl::test::TempDir dir;
    wendl::ManualTimeSource time;
    // Declared after `dir` and `time` because its initializer uses both, and members are built in
    // declaration order.
    std::unique_ptr<DatabaseService> database{new DatabaseService(connectionIn(dir.path()), time)};
    // Two separate channel objects are in play: the store's inspector talks to the real Linux side
    // through this one, while the session's recorder talks to the scripted `plugin`. A scripted
    // recording is therefore still inspected for real.
    platform::InProcessPlatformChannels inspection;
    platform::LinuxMediaPluginNative native{inspection};
    MessageHistoryGuards guards;
    std::shared_ptr<MonitorRecordingStore> store;
    FakePlatformChannels plugin;
    // This platform's native recorder, whose tray-mark check refuses; used when `linuxNative` is set.
    platform::InProcessPlatformChannels linuxChannels;
    platform::LinuxMediaPluginNative linuxNative{
        linuxChannels, std::make_shared<platform::GstMonitorRecorder>(platform::GstMonitorRecorderOptions{
                           .permission = std::make_shared<RecordingPermissionLookup>(
                               [](const LocalRecordingIndication &, MonitorRecordingKind) { return false; })})};
    // Read when the session asks for a recorder, not when the fixture is built. Setting it at the
    // top of a test, before startLocally(), is early enough.
    bool useLinuxNative = false;
    std::unique_ptr<MonitorRecordingSession> session;

    std::shared_ptr<platform::LocalAudioRecordingTarget> audio;
    std::shared_ptr<LocalRecordingIndication> indication;
    bool allowed = true;
    bool videoAllowed = false;
    // The monitor's answer: given at once unless held.
    bool consents = true;
    // Empty until the session asks for consent while `holdConsent` is set, so its presence also
    // proves that the request was made.
    std::optional<wendl::Completer<bool>> heldConsent;
    bool holdConsent = false;
    // Session callbacks and the plugin's start and stop append here in call order. Capability and
    // state queries are left out, so the exact comparisons do not depend on how often the session
    // polls.
    std::vector<QString> log;
    // The default describes a capture in progress: started and active, neither released nor
    // finalized. A test that ends the capture from the native side replaces the whole map.
    QVariantMap stateAnswer{{"failed", false}, {"closing", false}, {"started", true}, {"active", true},
                            {"released", false}, {"finalized", false}};
    // What the scripted stop reports as `finalized`. The file is reported as released either way,
    // so false gives a closed file that was not accepted.
    bool finalize = true;

    MonitorRecordingSessionTest()
    {
        // Waits for the database before the catalogue below is built on it.
        run(database->database());
        const QString base = dir.file(QStringLiteral("support"));
        store = std::make_shared<MonitorRecordingStore>(
            std::make_unique<MonitorRecordingCatalog>(kMe, [] { return true; }, *database),
            std::make_unique<NativeMonitorRecordingFiles>(kMe, [] { return true; },
                                                          [base]() -> QCoro::Task<QString> { co_return base; }),
            std::make_unique<SelectedMonitorRecordingInspector>(inspection, MonitorRecordingInspectorMethods::windows(),
                                                                [] { return true; }),
            guards, [] { return true; });
        // An EXPECT and not an ASSERT, because GoogleTest's fatal assertions return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(run(store->initialize()));
        // A target made of plain identifiers with no real track behind it. Its check answers true
        // throughout, so no test here fails because the target went away.
        audio = std::make_shared<platform::BorrowedAudioTarget>(
            QStringLiteral("pc1"), QStringLiteral("rx1"), QStringLiteral("track1"), QStringLiteral("stream"),
            [](const platform::LocalAudioRecordingTarget *) { return true; });

        plugin.answerWith(kChannel, QStringLiteral("wendlWindowsRecordingCapabilities"), 5);
        // Writes the complete recording at the moment of the start, so the file is already whole
        // when the stop arrives. The false asks for audio without a picture, which fits these
        // tests because no video recording gets as far as a start.
        plugin.answer(kChannel, QStringLiteral("wendlWindowsRecordingStart"),
                      [this](QVariant arguments) -> QCoro::Task<QVariant> {
                          log.push_back(QStringLiteral("start"));
                          EXPECT_TRUE(writeRecording(MediaWriter::gstreamer, false,
                                                     arguments.toMap().value("path").toString()));
                          co_return with(arguments, {{"started", true}});
                      });
        plugin.answer(kChannel, QStringLiteral("wendlWindowsRecordingState"),
                      [this](QVariant arguments) -> QCoro::Task<QVariant> { co_return with(arguments, stateAnswer); });
        // `released` is true even when `finalized` is false. That difference lets the failing
        // finish below still learn the length of the closed file.
        plugin.answer(kChannel, QStringLiteral("wendlWindowsRecordingStop"),
                      [this](QVariant arguments) -> QCoro::Task<QVariant> {
                          log.push_back(QStringLiteral("stop"));
                          co_return with(arguments, {{"released", true}, {"finalized", finalize}});
                      });

        session = std::make_unique<MonitorRecordingSession>(MonitorRecordingSession::Options{
            .store = store.get(),
            .guards = &guards,
            .peer = kBaby,
            .allowed = [this] { return allowed; },
            .canRecord = [] { return true; },
            .videoAllowed = [this] { return videoAllowed; },
            .targetFor = [this](MonitorRecordingKind kind) {
                // Only audio has a target. The null pointer for the other kind is what refuses a
                // video recording even after `videoAllowed` is set.
                return kind == MonitorRecordingKind::audio ? audio
                                                           : std::shared_ptr<platform::LocalAudioRecordingTarget>();
            },
            .request = [this](const QString &, MonitorRecordingKind, std::function<bool()>) {
                log.push_back(QStringLiteral("consent"));
                if (holdConsent) {
                    // A new completer for each request, so the future handed out belongs to this
                    // request alone.
                    heldConsent = wendl::Completer<bool>();
                    return heldConsent->future();
                }
                return wendl::Future<bool>::ready(consents);
            },
            .release = [this](const QString &) { log.push_back(QStringLiteral("release")); },
            .showRecording = [this](const QString &token, MonitorRecordingKind kind, std::function<bool()>) {
                log.push_back(QStringLiteral("show"));
                // Set before the ready future is returned, so the `indication` callback already
                // has the mark when the session continues. It carries the token and kind the
                // session passed in.
                indication = std::make_shared<LocalRecordingIndication>(QStringLiteral("media"), kMe, token, kind,
                                                                        [] { return true; });
                return wendl::Future<void>::ready();
            },
            .hideRecording = [this](const QString &) {
                log.push_back(QStringLiteral("hide"));
                // The mark is retired but the pointer stays, so the `indication` callback returns
                // a retired mark after a hide and not null. The check covers a hide without an
                // earlier show.
                if (indication) {
                    indication->retire();
                }
                return wendl::Future<void>::ready();
            },
            .indication = [this] { return indication; },
            .recorderFactory = [this](LocalMonitorRecordingOptions options) {
                if (useLinuxNative) {
                    return createLocalMonitorRecording(linuxChannels, std::move(options));
                }
                return createLocalMonitorRecording(plugin, std::move(options));
            },
            .time = &time,
        });
    }
    // Closes from the user downwards: the session works on the store, and both work with the
    // guards. Closing the session can still call back into `log` and `indication`, which are
    // declared after it and destroyed before it, so this has to happen here in the body. One test
    // has already closed the session, which makes this its second onClose().
    ~MonitorRecordingSessionTest() override
    {
        run(session->onClose());
        run(store->onClose());
        run(guards.close());
    }

    // Searches below the recordings' base folder, hidden files included, and leaves out the
    // ownership and lock files. The database lies outside that folder and is not counted. A
    // missing folder gives an empty list.
    QStringList mediaFiles() const
    {
        QStringList found;
        QDirIterator it(dir.file(QStringLiteral("support")), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.endsWith(QStringLiteral(".owner")) && !path.endsWith(QStringLiteral(".lock"))) {
                found << path;
            }
        }
        return found;
    }
    // The recordings' own directories, below the account's.
    QStringList recordingDirectories() const
    {
        // Entries have the form account/recording, from two directory levels. If the root was
        // never created, entryList() is empty and so is the result.
        QStringList found;
        const QDir root(dir.file(QStringLiteral("support/WendloperRecordings")));
        for (const QString &account : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QString &recording : QDir(root.filePath(account)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                found << account + QLatin1Char('/') + recording;
            }
        }
        return found;
    }
    // Counts over a connection of its own, so it sees what was written to the database file and
    // not what the session or the store holds in memory.
    int rows()
    {
        return test::scalar(*SqliteConnection::open(dir.file(DatabaseService::fileName())),
                            QStringLiteral("SELECT COUNT(*) FROM feature_records WHERE namespace LIKE 'monitor%'"))
            .toInt();
    }
};

TEST_F(MonitorRecordingSessionTest, ARecordingWaitsForConsentAndEndsAsAVerifiedRecord)
{
    holdConsent = true;
    wendl::Future<bool> started = session->startLocally(MonitorRecordingKind::audio);
    // Lets the start run as far as it can. It then has to be waiting for the held answer, with no
    // file written.
    settle();
    ASSERT_TRUE(heldConsent);
    EXPECT_FALSE(started.isReady());
    EXPECT_TRUE(mediaFiles().isEmpty()) << "nothing is written before the monitor consents";
    EXPECT_FALSE(session->canStart()) << "one recording at a time";
    heldConsent->complete(true);
    ASSERT_TRUE(run(started));
    EXPECT_EQ(session->state(), wendl::BabyMonitorCaptureState::active);
    EXPECT_EQ(log, (std::vector<QString>{"consent", "show", "start"}));
    // The session's clock is the manual one, so the elapsed time is exactly the three seconds
    // added here, whatever the length of the media file.
    time.advance(std::chrono::seconds(3));
    EXPECT_EQ(session->elapsed(), std::chrono::seconds(3));

    const std::optional<MonitorRecording> finished = run(session->stopLocally());
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->state(), MonitorRecordingState::ready);
    EXPECT_EQ(session->completed()->id(), finished->id());
    EXPECT_FALSE(session->attempt());
    EXPECT_EQ(log, (std::vector<QString>{"consent", "show", "start", "stop", "hide", "release"}));
    ASSERT_EQ(mediaFiles().size(), 1);
    EXPECT_EQ(QFileInfo(mediaFiles()[0]).size(), finished->bytes());
    EXPECT_EQ(session->elapsed(), std::chrono::seconds(3)) << "the stopwatch stops with the capture";
}

TEST_F(MonitorRecordingSessionTest, ARefusedConsentLeavesNoRowAndNoDirectory)
{
    consents = false;
    // A refusal is an ordinary result: the start gives false and does not throw, and the reason is
    // read from lastError().
    EXPECT_FALSE(run(session->startLocally(MonitorRecordingKind::audio)));
    EXPECT_EQ(errorText(session->lastError()), "StateError: Recording indicator not authorized");
    EXPECT_FALSE(session->attempt());
    EXPECT_EQ(rows(), 0);
    // Directories are checked as well as rows, because an empty directory left behind would not
    // show up in mediaFiles().
    EXPECT_TRUE(recordingDirectories().isEmpty());
    EXPECT_EQ(log, (std::vector<QString>{"consent", "release"})) << "no mark was shown, so none is hidden";
    EXPECT_TRUE(session->canStart());
}

TEST_F(MonitorRecordingSessionTest, ANativeStartWithoutTheTrayMarkWritesNothing)
{
    // The session's own show callback still succeeds here. The refusal comes from the native
    // recorder, whose lookup answers false, so consent and mark are already in place and both have
    // to be undone.
    useLinuxNative = true;
    EXPECT_FALSE(run(session->startLocally(MonitorRecordingKind::audio)));
    EXPECT_EQ(errorText(session->lastError()), "PlatformChannelError: Recording mark not shown");
    EXPECT_FALSE(session->attempt());
    EXPECT_TRUE(mediaFiles().isEmpty());
    EXPECT_EQ(rows(), 0);
    // This recorder does not write to `log`, so a missing "start" proves nothing here. The empty
    // file list above is the proof that nothing was recorded.
    EXPECT_EQ(log, (std::vector<QString>{"consent", "show", "hide", "release"}));
}

// Each step removes the obstacle of the one before, so a different condition refuses each time:
// not allowed, no video permission, no video target. The empty log shows that the monitor was not
// even asked for consent.
TEST_F(MonitorRecordingSessionTest, AStartThatCannotRunNowGivesFalseWithoutTouchingTheStore)
{
    allowed = false;
    EXPECT_FALSE(run(session->startLocally(MonitorRecordingKind::audio))) << "in the background";
    allowed = true;
    EXPECT_FALSE(run(session->startLocally(MonitorRecordingKind::audioVideo))) << "without video permission";
    videoAllowed = true;
    EXPECT_FALSE(run(session->startLocally(MonitorRecordingKind::audioVideo))) << "without a picture target";
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(session->lastError());
}

TEST_F(MonitorRecordingSessionTest, TheDurationCapEndsTheRecordingAtTheNextRefresh)
{
    ASSERT_TRUE(run(session->startLocally(MonitorRecordingKind::audio)));
    // With the default answer a refresh must change nothing. This makes sure that the next refresh
    // ends the recording because of the new answer and not because of the refresh itself.
    run(session->refresh());
    EXPECT_EQ(session->state(), wendl::BabyMonitorCaptureState::active) << "still running";
    // The native side reports a capture that ended by itself: no longer active, finalized, with a
    // reason. The session has to finish the recording from this answer, as the test never calls
    // stopLocally().
    stateAnswer = {{"failed", false}, {"closing", false}, {"started", true}, {"active", false},
                   {"released", false}, {"finalized", true}, {"completion", QStringLiteral("durationLimit")}};
    run(session->refresh());
    ASSERT_TRUE(session->completed());
    EXPECT_EQ(session->completed()->state(), MonitorRecordingState::ready);
    EXPECT_EQ(session->completion(), LocalMonitorRecordingCompletion::durationLimit);
    EXPECT_FALSE(session->lastError());
    EXPECT_TRUE(session->canStart()) << "listening goes on";
}

TEST_F(MonitorRecordingSessionTest, AFinishWithoutAnAcceptedFileKeepsTheClosedPartial)
{
    finalize = false;
    ASSERT_TRUE(run(session->startLocally(MonitorRecordingKind::audio)));
    const wendl::Future<std::optional<MonitorRecording>> finishing = session->stopLocally();
    settle();
    // Unlike a refused start, a failed finish throws from the future. The same error stays in
    // lastError().
    EXPECT_THROW(run(finishing), wendl::StateError);
    EXPECT_EQ(errorText(session->lastError()), "StateError: Recording output was not successfully closed");
    ASSERT_TRUE(session->attempt());
    ASSERT_TRUE(session->attempt()->lease->recording());
    // The stop reported the file as released, so its length could be recorded although the file
    // was not accepted.
    EXPECT_TRUE(session->attempt()->lease->recording()->closedBytes());
    // With the native side gone, the attempt holds no resources, and the partial may be kept.
    // Keeping it ends the attempt but leaves its row.
    EXPECT_FALSE(session->ownsResources());
    EXPECT_TRUE(session->canKeepInterrupted());
    run(session->keepInterruptedLocally());
    EXPECT_FALSE(session->attempt());
    EXPECT_EQ(rows(), 1);
}

TEST_F(MonitorRecordingSessionTest, ErasingTheConversationClearsTheFinishedRecording)
{
    ASSERT_TRUE(run(session->startLocally(MonitorRecordingKind::audio)));
    ASSERT_TRUE(run(session->stopLocally()));
    int notices = 0;
    QObject::connect(session.get(), &AppLifecycle::changed, [&] { ++notices; });
    // The body erases nothing, so whatever changes comes from the guards around it. The first
    // scope has the right account but another peer and must leave the recording alone.
    run(guards.run<void>(MessageHistoryScope::conversation(kMe, QStringLiteral("grandma")),
                         []() -> QCoro::Task<> { co_return; }));
    EXPECT_TRUE(session->completed()) << "another conversation";
    run(guards.run<void>(MessageHistoryScope::conversation(kMe, kBaby), []() -> QCoro::Task<> { co_return; }));
    EXPECT_FALSE(session->completed());
    // At least one notice, because the number of signals for one change is not fixed.
    EXPECT_GE(notices, 1);
}

TEST_F(MonitorRecordingSessionTest, ErasingDuringARecordingRetiresItsLease)
{
    ASSERT_TRUE(run(session->startLocally(MonitorRecordingKind::audio)));
    // The erasure runs while the capture is still active. The later stop gives no recording and
    // does not throw, and no row remains.
    run(guards.run<void>(MessageHistoryScope::conversation(kMe, kBaby), []() -> QCoro::Task<> { co_return; }));
    EXPECT_EQ(run(session->stopLocally()), std::nullopt);
    EXPECT_FALSE(session->completed());
    EXPECT_FALSE(session->attempt());
    EXPECT_EQ(rows(), 0);
}

TEST_F(MonitorRecordingSessionTest, ClosingTheSessionFinishesTheRecordingFirst)
{
    ASSERT_TRUE(run(session->startLocally(MonitorRecordingKind::audio)));
    // There is no stopLocally() before this: closing has to stop the capture, inspect the file and
    // complete the record itself. Afterwards a new start gives false.
    run(session->onClose());
    ASSERT_TRUE(session->completed());
    EXPECT_EQ(session->completed()->state(), MonitorRecordingState::ready);
    EXPECT_FALSE(run(session->startLocally(MonitorRecordingKind::audio)));
}

} // namespace
