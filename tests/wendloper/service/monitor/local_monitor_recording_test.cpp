// The native recorder over a scripted plug-in: the capabilities check, availability, the start,
// state and stop proofs, and when the output file goes back to its owner.

#include "service/monitor/local_monitor_recording.h"

#include "testing/fake_platform_channels.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::errorText;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Runs the native recorder against scripted answers on one platform channel and checks when it
// accepts a recording and when it gives the output file back. make() builds a recorder with its
// output and target; openWith() also takes it through the capabilities check and the indicator,
// which has to come before openRecording(). The plug-in's answers must repeat the recorder's
// binding, so they are built from the current recorder by bound(), running() and released().
// ScriptedOutput keeps the shared state: claimed and owned from the claim on, and owned until a
// released proof arrives.
const QString kChannel = QStringLiteral("wendloper_native/media");
const QString kCapabilities = QStringLiteral("wendlWindowsRecordingCapabilities");
const QString kStart = QStringLiteral("wendlWindowsRecordingStart");
const QString kState = QStringLiteral("wendlWindowsRecordingState");
const QString kStop = QStringLiteral("wendlWindowsRecordingStop");

// The id and the reserved 5'000'000 bytes come back in the start's arguments as "fileId" and
// "fileBudget".
MonitorRecording pendingRecord(MonitorRecordingKind kind)
{
    return MonitorRecording({.id = QStringLiteral("recordingid0000000000000"),
                             .account = QStringLiteral("me"),
                             .peer = QStringLiteral("baby"),
                             .createdAt = MonitorRecordingTime{std::chrono::microseconds(1'767'000'000'123'000)},
                             .kind = kind,
                             .reservedBytes = 5'000'000,
                             .state = MonitorRecordingState::pending});
}

// An output that hands its path out once and counts the plug-in's releases.
class ScriptedOutput final : public MonitorRecordingOutput {
public:
    explicit ScriptedOutput(MonitorRecording record) : record_(std::move(record)) {}
    const MonitorRecording &recording() const override { return record_; }
    // "claimed" is not reset, so an output can be claimed for one recorder only, even after the
    // plug-in has let the file go.
    bool canAcquireNative() override { return !claimed; }
    QString claimNativeOutput() override
    {
        claimed = true;
        owned = true;
        return QStringLiteral("/recordings/audio.m4a");
    }
    void nativeRecordingLoan() override {}
    // Counted and not just flagged, so that a second release of the same file would show.
    void confirmNativeClosed() override
    {
        owned = false;
        ++confirmations;
    }
    bool isNativeOwned() const override { return owned; }
    // Gives the path whatever the state, so when the recorder's closedFile() is empty in a test,
    // that is the recorder's own decision.
    QString closedFile() override { return QStringLiteral("/recordings/audio.m4a"); }
    void claimNativeRead() override {}
    QCoro::Task<std::int64_t> length() override { co_return 0; }
    QCoro::Task<QString> digest() override { co_return QString(); }
    QCoro::Task<std::int64_t> sealClosedLength() override { co_return 0; }
    QCoro::Task<> remove() override { co_return; }

    bool claimed = false;
    bool owned = false;
    int confirmations = 0;

private:
    MonitorRecording record_;
};

// On a key in both maps the value of "extra" wins. The tests use this to replace one field of a
// correct answer, such as the recorder's id, and leave the rest valid.
QVariantMap with(QVariantMap map, const QVariantMap &extra)
{
    map.insert(extra);
    return map;
}

// The channels last for the whole test, while output, target and recorder are replaced by each
// make(). Answers scripted for one recorder therefore stay in place for the next until they are
// overwritten.
struct RecorderFixture : ::testing::Test {
    FakePlatformChannels channels;
    std::shared_ptr<ScriptedOutput> output;
    std::shared_ptr<platform::LocalAudioRecordingTarget> target;
    std::shared_ptr<LocalRecordingIndication> indication;
    std::shared_ptr<SelectedLocalMonitorRecording> recorder;
    int shows = 0;
    int hides = 0;

    std::shared_ptr<platform::BorrowedAudioTarget> audioTarget(const QString &track)
    {
        return std::make_shared<platform::BorrowedAudioTarget>(QStringLiteral("pc1"), QStringLiteral("rx-") + track,
                                                               track, QStringLiteral("stream"),
                                                               [](const platform::LocalAudioRecordingTarget *) { return true; });
    }

    // Kind and target are chosen apart, so that a test can pair a video output with a target that
    // has only sound.
    void make(MonitorRecordingKind kind, bool videoTarget)
    {
        output = std::make_shared<ScriptedOutput>(pendingRecord(kind));
        if (videoTarget) {
            auto video = std::make_shared<platform::BorrowedVideoTarget>(
                QStringLiteral("pc1"), QStringLiteral("rx-video"), QStringLiteral("video"), QStringLiteral("stream"),
                [](const platform::LocalAudioRecordingTarget *) { return true; });
            target = std::make_shared<platform::BorrowedAudioVideoTarget>(
                audioTarget(QStringLiteral("audio")), video, [](const platform::LocalAudioRecordingTarget *) { return true; });
        } else {
            target = audioTarget(QStringLiteral("audio"));
        }
        // The output is passed as it is now, but the indication and the target are read through
        // callbacks at the time they are needed. The indication does not exist until "show" has
        // made it.
        recorder = createLocalMonitorRecording(channels, {
            .current = [] { return true; },
            .show = [this, kind](std::function<bool()>) {
                ++shows;
                indication = std::make_shared<LocalRecordingIndication>(
                    QStringLiteral("mediatoken"), QStringLiteral("me"), QStringLiteral("recordingtoken"), kind,
                    [] { return true; });
                return wendl::Future<void>::ready();
            },
            .hide = [this] {
                ++hides;
                return wendl::Future<void>::ready();
            },
            .indication = [this] { return indication; },
            .output = output,
            .target = [this] { return target; },
        });
    }

    // Prepared and shown; the start answered as given.
    void openWith(QVariant startAnswer, MonitorRecordingKind kind = MonitorRecordingKind::audio,
                  bool videoTarget = false)
    {
        make(kind, videoTarget);
        channels.answerWith(kChannel, kCapabilities, 5);
        ASSERT_TRUE(run(recorder->initialize()));
        ASSERT_TRUE(recorder->available());
        run(recorder->showRecordingIndicator([] { return true; }));
        // An invalid QVariant means that no start answer is set here. A test whose answer holds
        // the binding has to set it afterwards, because the recorder it belongs to is only made by
        // this call.
        if (startAnswer.isValid()) {
            channels.answerWith(kChannel, kStart, startAnswer);
        }
    }
    // Reads the binding of the recorder of this moment; an answer built before the next make()
    // would carry the old one.
    QVariantMap bound(const QVariantMap &extra = {}) const { return with(recorder->binding(), extra); }
    // The two flags are separate facts: "released" says the plug-in no longer holds the file,
    // "finalized" that the file was completed.
    QVariantMap released(bool finalized, const QVariantMap &extra = {}) const
    {
        return bound(with({{QStringLiteral("released"), true}, {QStringLiteral("finalized"), finalized}}, extra));
    }
    QVariantMap running() const { return bound({{QStringLiteral("started"), true}}); }
    // The error a future failed with, as "<type>: <message>"; empty when it succeeded.
    static QString outcome(const wendl::Future<void> &future)
    {
        // Runs pending work but does not wait for the future, so an operation that hangs shows up
        // as "(pending)" in the comparison and does not block the test.
        settle();
        if (!future.isReady()) {
            return QStringLiteral("(pending)");
        }
        return future.hasError() ? errorText(future.error()) : QString();
    }
};

TEST_F(RecorderFixture, OnlyVersionFiveOfTheRecordingMethodsEnablesTheRecorder)
{
    // Only the integer 5 counts. The text "5", the floating-point 5.0 and true are refused
    // although they could be converted; the invalid QVariant at the end stands for a call that
    // fails.
    const QVariant answers[] = {QVariant(4), QVariant(QStringLiteral("5")), QVariant(5.0), QVariant(true), QVariant()};
    for (const QVariant &answer : answers) {
        make(MonitorRecordingKind::audio, false);
        if (answer.isValid()) {
            channels.answerWith(kChannel, kCapabilities, answer);
        } else {
            channels.failWith(kChannel, kCapabilities, QStringLiteral("MISSING"));
        }
        EXPECT_FALSE(run(recorder->initialize())) << answer.toString().toStdString();
        EXPECT_FALSE(recorder->supportsVideoRecording());
        EXPECT_FALSE(recorder->available());
    }
    // This looks at the recorder of the last round, so the failing call has to stay the last entry
    // of the table.
    EXPECT_TRUE(recorder->lastError()) << "the failed call is kept";
    make(MonitorRecordingKind::audio, false);
    channels.answerWith(kChannel, kCapabilities, 5);
    EXPECT_TRUE(run(recorder->initialize()));
    EXPECT_TRUE(recorder->supportsVideoRecording());
    EXPECT_TRUE(recorder->available());
}

TEST_F(RecorderFixture, AVideoOutputNeedsAnAudioAndVideoTarget)
{
    channels.answerWith(kChannel, kCapabilities, 5);
    make(MonitorRecordingKind::audioVideo, false);
    ASSERT_TRUE(run(recorder->initialize()));
    // The plug-in itself is fit for use, as initialize() has just shown; it is the target without
    // a video track that rules this recording out.
    EXPECT_FALSE(recorder->available());
    make(MonitorRecordingKind::audioVideo, true);
    ASSERT_TRUE(run(recorder->initialize()));
    EXPECT_TRUE(recorder->available());
}

TEST_F(RecorderFixture, TheStartCarriesTheBindingTheBudgetAndBothTracks)
{
    openWith({}, MonitorRecordingKind::audioVideo, true);
    // The answer is built when the call arrives, so it carries the binding of the recorder that
    // openWith() has just made.
    channels.answer(kChannel, kStart, [this](QVariant) -> QCoro::Task<QVariant> { co_return QVariant(running()); });
    EXPECT_EQ(outcome(recorder->openRecording([] { return true; })), QString());
    const QVariantMap arguments = channels.lastArguments(kChannel, kStart).toMap();
    EXPECT_EQ(arguments.value("version"), QVariant(5));
    EXPECT_EQ(arguments.value("recordingKind"), QVariant(QStringLiteral("audioVideo")));
    EXPECT_EQ(arguments.value("fileId"), QVariant(QStringLiteral("recordingid0000000000000")));
    EXPECT_EQ(arguments.value("localMediaToken"), QVariant(QStringLiteral("mediatoken")));
    EXPECT_EQ(arguments.value("localRecordingToken"), QVariant(QStringLiteral("recordingtoken")));
    EXPECT_EQ(arguments.value("fileBudget").toLongLong(), 5'000'000);
    EXPECT_EQ(arguments.value("path"), QVariant(QStringLiteral("/recordings/audio.m4a")));
    EXPECT_EQ(arguments.value("trackId"), QVariant(QStringLiteral("audio")));
    EXPECT_EQ(arguments.value("videoReceiverId"), QVariant(QStringLiteral("rx-video")));
    EXPECT_EQ(arguments.value("videoTrackId"), QVariant(QStringLiteral("video")));
    // A proven start does not return the file: it belongs to the plug-in until the stop's proof.
    EXPECT_TRUE(output->owned);
    EXPECT_EQ(recorder->binding().value("recorderId").toLongLong(), recorder->recorderId());
    // The limit is one below the largest signed 32-bit number, so recorderId() + 1, as used for a
    // foreign recorder in the next test, still fits that type.
    EXPECT_LE(recorder->recorderId(), 2'147'483'646);

    channels.answerWith(kChannel, kStop, released(true));
    EXPECT_EQ(outcome(recorder->closeRecording()), QString());
    EXPECT_EQ(output->confirmations, 1);
    EXPECT_EQ(recorder->closedFile(), QStringLiteral("/recordings/audio.m4a"));
    EXPECT_EQ(outcome(recorder->hideRecordingIndicator()), QString());
    EXPECT_EQ(hides, 1);
}

TEST_F(RecorderFixture, AStartWithoutItsProofKeepsTheFileNativeOwnedUntilAReleasedProof)
{
    // A function and not a table, because bound() needs the recorder of the current round and
    // openWith() makes a new one each time.
    const auto answers = [this]() {
        return std::vector<std::pair<const char *, QVariantMap>>{
            {"another recorder", bound({{"recorderId", qint64(recorder->recorderId() + 1)}, {"started", true}})},
            {"another token", bound({{"wendlToken", QStringLiteral("other")}, {"started", true}})},
            {"no started", bound()},
        };
    };
    for (std::size_t i = 0; i < 3; ++i) {
        openWith({});
        // Copies the pair out of the temporary vector; a reference into it would dangle after this
        // line.
        const auto [what, answer] = answers()[i];
        channels.answerWith(kChannel, kStart, answer);
        EXPECT_EQ(outcome(recorder->openRecording([] { return true; })),
                  "StateError: Recording start proof unavailable") << what;
        // Without a valid proof nobody knows whether the plug-in has the file open, so it stays
        // marked as native-owned.
        EXPECT_TRUE(output->owned) << what;
        // The indicator may not go away while something could still be recording into the file.
        EXPECT_EQ(outcome(recorder->hideRecordingIndicator()), "StateError: Recording output still owned") << what;

        // The right binding without "released" proves nothing about the file. The close fails but
        // can be tried again, and the next answer settles it.
        channels.answerWith(kChannel, kStop, bound());
        EXPECT_EQ(outcome(recorder->closeRecording()), "StateError: Recording closure proof unavailable") << what;
        EXPECT_TRUE(output->owned) << what;
        channels.answerWith(kChannel, kStop, released(true));
        EXPECT_EQ(outcome(recorder->closeRecording()), QString()) << what;
        EXPECT_FALSE(output->owned) << what;
        // The last stop even said "finalized", but the start had failed, and that decides.
        EXPECT_EQ(recorder->closedFile(), std::nullopt) << "a failed recording is never accepted: " << what;
    }
}

TEST_F(RecorderFixture, TheStateAnswerMustBeARunningClosingOrFinishedRecording)
{
    struct Case {
        const char *what;
        QVariantMap state;
        const char *error; // empty: no failure
        std::optional<LocalMonitorRecordingCompletion> completion;
    };
    // The state of a healthy running recording; the rows below change only the fields they are
    // about.
    const QVariantMap base{{"failed", false}, {"closing", false}, {"started", true}, {"active", true},
                           {"released", false}, {"finalized", false}};
    // A finished recording needs "finalized", "active" off and a known limit: "durationLimit"
    // passes, "other" fails. "closing" with "active" off is the stage between, and there neither a
    // completion nor "finalized" may be present yet. A completion while still active is a failure
    // too.
    const Case cases[] = {
        {"running", base, "", std::nullopt},
        {"closing by itself", with(base, {{"closing", true}, {"active", false}}), "", std::nullopt},
        {"closing with a completion",
         with(base, {{"closing", true}, {"active", false}, {"completion", QStringLiteral("byteLimit")}}),
         "StateError: Contradictory received recording closure", std::nullopt},
        {"closing and finalized", with(base, {{"closing", true}, {"active", false}, {"finalized", true}}),
         "StateError: Contradictory received recording closure", std::nullopt},
        {"ended at the duration cap",
         with(base, {{"active", false}, {"finalized", true}, {"completion", QStringLiteral("durationLimit")}}), "",
         LocalMonitorRecordingCompletion::durationLimit},
        {"ended without a known limit",
         with(base, {{"active", false}, {"finalized", true}, {"completion", QStringLiteral("other")}}),
         "StateError: Local received audio recording failed", std::nullopt},
        {"failed", with(base, {{"failed", true}}), "StateError: Local received audio recording failed", std::nullopt},
        {"no failed flag", with(base, {{"failed", QVariant()}}), "StateError: Local received audio recording failed",
         std::nullopt},
        {"running with a completion", with(base, {{"completion", QStringLiteral("queueLimit")}}),
         "StateError: Local received audio recording failed", std::nullopt},
    };
    for (const Case &c : cases) {
        openWith({});
        channels.answer(kChannel, kStart, [this](QVariant) -> QCoro::Task<QVariant> { co_return QVariant(running()); });
        ASSERT_EQ(outcome(recorder->openRecording([] { return true; })), QString()) << c.what;
        QVariantMap state = bound(c.state);
        // with() can add or replace a key but not take one away, so an invalid value in the row
        // marks the key to be left out of the answer.
        if (!c.state.value("failed").isValid()) {
            state.remove("failed");
        }
        channels.answerWith(kChannel, kState, state);
        EXPECT_EQ(outcome(recorder->refresh()), QString::fromLatin1(c.error)) << c.what;
        EXPECT_EQ(recorder->completion(), c.completion) << c.what;
        // The state request carries the binding and nothing more.
        EXPECT_EQ(channels.lastArguments(kChannel, kState).toMap(), recorder->binding()) << c.what;
        // Every row gets the same good stop, so whether the file is accepted below depends only on
        // what refresh() saw before.
        channels.answerWith(kChannel, kStop, released(true));
        run(recorder->closeRecording());
        // An empty error text has the terminating zero as its first character, so this expects a
        // file exactly in the rows without a failure.
        EXPECT_EQ(recorder->closedFile().has_value(), !*c.error) << c.what;
    }
}

TEST_F(RecorderFixture, AStopThatReleasesWithoutFinalizingAcceptsNoFile)
{
    openWith({});
    channels.answer(kChannel, kStart, [this](QVariant) -> QCoro::Task<QVariant> { co_return QVariant(running()); });
    ASSERT_EQ(outcome(recorder->openRecording([] { return true; })), QString());
    channels.answerWith(kChannel, kStop, released(false));
    EXPECT_EQ(outcome(recorder->closeRecording()), QString());
    // Ownership ends with "released" alone; the missing "finalized" only costs the recording its
    // file.
    EXPECT_FALSE(output->owned);
    EXPECT_EQ(recorder->closedFile(), std::nullopt);
}

TEST_F(RecorderFixture, ClosingDuringTheOpenFailsTheRecordingEvenWhenFinalized)
{
    openWith({});
    // Holds the start's answer back until the gate is completed, so that the close falls in the
    // middle of the open.
    wendl::Completer<void> gate;
    channels.answer(kChannel, kStart, [this, gate](QVariant) -> QCoro::Task<QVariant> {
        co_await gate.future();
        co_return QVariant(running());
    });
    const wendl::Future<void> opening = recorder->openRecording([] { return true; });
    settle();
    ASSERT_FALSE(opening.isReady());
    // The best answer a stop can give, finalized and with a known limit, to show that it does not
    // rescue a recording whose start was never proven.
    channels.answerWith(kChannel, kStop, released(true, {{"completion", QStringLiteral("durationLimit")}}));
    const wendl::Future<void> closing = recorder->closeRecording();
    // The gate is still shut here: the close ends the open at once and does not wait for the
    // plug-in's answer.
    EXPECT_EQ(outcome(opening), "StateError: Recording retired");
    EXPECT_EQ(outcome(closing), QString());
    EXPECT_FALSE(output->owned);
    EXPECT_EQ(recorder->closedFile(), std::nullopt);
    gate.complete();
    settle();
    EXPECT_EQ(recorder->closedFile(), std::nullopt) << "the late start answer changes nothing";
}

TEST_F(RecorderFixture, APlatformErrorWithAReleasedProofGivesTheFileBack)
{
    openWith({});
    channels.answer(kChannel, kStart, [this](QVariant) -> QCoro::Task<QVariant> {
        // The released proof travels in the error's details, so the recorder has to read the
        // binding and the flags from there as it would from a stop's answer.
        throw platform::PlatformChannelError(QStringLiteral("FAILED"), QStringLiteral("no track"),
                                             released(false));
        // Not reached, but it makes the lambda a coroutine, so the error above is delivered
        // through the task and not thrown at the caller.
        co_return QVariant();
    });
    EXPECT_EQ(outcome(recorder->openRecording([] { return true; })), "PlatformChannelError: no track");
    EXPECT_FALSE(output->owned);
    // The failed start has given the file back already; the close that follows finds it released
    // and sends no stop.
    EXPECT_EQ(output->confirmations, 1);
    EXPECT_EQ(outcome(recorder->closeRecording()), QString());
    EXPECT_EQ(channels.methods(kChannel).count(kStop), 0) << "nothing left to stop";
}

TEST_F(RecorderFixture, ClosingARecorderThatNeverClaimedTheFileCallsNothing)
{
    make(MonitorRecordingKind::audio, false);
    EXPECT_EQ(outcome(recorder->closeRecording()), QString());
    // Closing without a claim also leaves out the capabilities call, as initialize() has not run
    // yet.
    EXPECT_TRUE(channels.calls.empty());
    EXPECT_FALSE(output->claimed);
    EXPECT_EQ(recorder->closedFile(), std::nullopt);
    EXPECT_FALSE(run(recorder->initialize())) << "a closed recorder never records again";
}

} // namespace
