// The application's local media indicators over each runner they meet: the in-memory runner of the
// tests and the program's own runner core (with a fake tray, through the program's messenger
// bridge). One table, both runners.
#include "app/graph/host_channel_bridge.h"
#include "platform/local_media_indicators.h"
#include "testing/fake_local_media_runner.h"

#include "../../../runner_core/fake_tray.h"
#include "local_media_indicator.h"
#include "recording_permission.h"
#include "runner_messenger.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;
using wendl::test::settle;

// These three values form the binding used by the fixture: `reserve` and `callRunner` both use the
// session and the account, so a direct call to the runner carries the same binding as the
// indicator the test holds.
const QString kSession = QStringLiteral("sessionToken0123456789AB");
const QString kRecording = QStringLiteral("recordToken0123456789ABC");
const QString kAccount = QStringLiteral("account-1");

// What a test does to the runner behind the channel and sees of it.
class RunnerSide {
public:
    // The fixture deletes the runner through this base, and ProgramRunner has to detach its
    // messenger in its own destructor.
    virtual ~RunnerSide() = default;
    virtual platform::InProcessPlatformChannels &channels() = 0;
    // Moves the runner's clock on.
    virtual void advance(std::chrono::milliseconds by) = 0;
    // The user's stop action on the tray.
    virtual void pressStop() = 0;
    // A "stop" to the application with any binding.
    virtual void sendStop(const QString &token, const QString &account) = 0;
    // The "stop" calls the runner sent.
    virtual int stopsSent() = 0;
    virtual bool presenting() = 0;
    // Implies `presenting()` in both runners, since the mark is part of a presentation and is
    // looked up in it.
    virtual bool markShown() = 0;
    // Whether the user is in front of the program on an unlocked desktop.
    virtual void setUserPresent(bool present) = 0;
    virtual std::shared_ptr<RecordingPermissionLookup> recordingPermission() = 0;
};

// Passes each request on to the fake runner, with a manual clock behind it. Where the runner sends
// something, `run` waits for the task, so the application has seen the stop when the method
// returns.
class InMemoryRunner final : public RunnerSide {
public:
    platform::InProcessPlatformChannels &channels() override { return channels_; }
    void advance(std::chrono::milliseconds by) override { time_.advance(by); }
    void pressStop() override { run(runner_.pressStop()); }
    void sendStop(const QString &token, const QString &account) override { run(runner_.sendStop(token, account)); }
    int stopsSent() override { return runner_.stopsSent; }
    bool presenting() override { return runner_.presentation().has_value(); }
    // The check of `presenting()` comes first because the presentation is an optional that may be
    // empty.
    bool markShown() override { return presenting() && runner_.presentation()->recordingToken.has_value(); }
    void setUserPresent(bool present) override { runner_.desktopAvailable = present; }
    std::shared_ptr<RecordingPermissionLookup> recordingPermission() override { return runner_.recordingPermission(); }

private:
    // The clock and the channels stand before the runner because its initializer takes both, and
    // members are built in the order of their declaration.
    wendl::ManualTimeSource time_;
    platform::InProcessPlatformChannels channels_;
    FakeLocalMediaRunner runner_{channels_, time_};
};

// The program's messenger, counting the runner's calls to the application.
class CountingMessenger final : public host::HostMessenger {
public:
    // Keeps a reference, so the wrapped messenger must live longer than this object.
    explicit CountingMessenger(runner::RunnerMessenger &inner) : inner_(inner) {}
    std::vector<std::string> nativeChannels() const override { return inner_.nativeChannels(); }
    void callNative(const std::string &channel, const std::string &method, const host::ChannelValue &arguments,
                    const Reply &reply) override
    {
        inner_.callNative(channel, method, arguments, reply);
    }
    void setApplicationSink(ApplicationSink sink) override
    {
        // An empty sink means detaching and has to arrive as an empty one. Wrapped in the lambda
        // below it would look like a working sink and fail when called.
        if (!sink) {
            inner_.setApplicationSink({});
            return;
        }
        // The sink is copied into the lambda, but the counter is reached through `this`; the owner
        // must detach before this object goes away.
        inner_.setApplicationSink([this, sink](const std::string &channel, const std::string &method,
                                               const host::ChannelValue &arguments) {
            // Counts by the method name alone, before the application sees the call. Stops
            // injected by a test are counted too, and ProgramRunner takes them off again.
            stops += method == "stop" ? 1 : 0;
            sink(channel, method, arguments);
        });
    }
    int stops = 0;

private:
    runner::RunnerMessenger &inner_;
};

// Runs the program's own indicator over a faked tray. The indicator speaks to `messenger_`, while
// the application is attached to `counting_` around it, so stops are counted on their way to the
// application. The clock, the icons and the user's presence are fields of the tray state, which
// the test side reads and writes directly.
class ProgramRunner final : public RunnerSide {
public:
    ProgramRunner()
        : indicator_(runner::LocalMediaIndicator::create(&messenger_, std::make_unique<wendl::test::FakeTray>(tray_),
                                                         &messenger_))
    {
        platform::attachHostMessenger(channels_, counting_);
    }
    ~ProgramRunner() override
    {
        // Detaching comes first, so nothing the indicator does while it is torn down can reach the
        // application's channels.
        platform::detachHostMessenger(*channels_, counting_);
        indicator_.reset();
    }
    platform::InProcessPlatformChannels &channels() override { return *channels_; }
    // The tray's clock is a count of milliseconds, and moving it calls nothing. A passed deadline
    // therefore shows at the next call that reaches the indicator.
    void advance(std::chrono::milliseconds by) override { tray_.now += static_cast<std::uint64_t>(by.count()); }
    void pressStop() override
    {
        // A failed ASSERT leaves this method but not the test. It also protects the `begin()`
        // below, which needs an icon to exist.
        ASSERT_EQ(tray_.icons.size(), 1u);
        // The stop arrives the way the window would deliver it: the event kind in one parameter
        // and the key of the single icon in the other.
        const runner::HostMessage stop{&wendl::test::kFakeHost, wendl::test::kFakeTrayMessage,
                                       static_cast<std::uint64_t>(runner::IndicatorEventKind::stop),
                                       static_cast<std::int64_t>(tray_.icons.begin()->first)};
        indicator_->HandleWindowMessage(stop);
        settle();
    }
    void sendStop(const QString &token, const QString &account) override
    {
        // Counted here because the call below runs through the counting sink like a real one.
        ++injected_;
        messenger_.sendToApplication(runner::LocalMediaIndicator::kChannel, "stop",
                                     host::ChannelMap{{"token", token.toStdString()}, {"account", account.toStdString()}});
        settle();
    }
    // With two injected stops and one press, the messenger has counted 3 and 3 - 2 leaves the one
    // the runner sent itself.
    int stopsSent() override { return counting_.stops - injected_; }
    bool presenting() override { return !tray_.icons.empty(); }
    // Recognises the mark by its text. The tests show it with the body "Recording", while
    // `texts()` presents "Listening"; a mark with another body would read as not shown.
    bool markShown() override { return presenting() && tray_.icons.begin()->second.body == u"Recording"; }
    void setUserPresent(bool present) override { tray_.interactive = present; }
    std::shared_ptr<RecordingPermissionLookup> recordingPermission() override
    {
        // The messenger's address is the same one the indicator was created with, which ties the
        // lookup to this runner's indicator.
        return RecordingPermissionLookup::overExport(&wendl_windows_recording_permission_v1, &messenger_);
    }

private:
    // The order matters for the constructor: the indicator is made from the tray state and the
    // messenger, so both are declared before it. The channels come last and are first used in the
    // constructor's body.
    wendl::test::TrayState tray_;
    runner::RunnerMessenger messenger_;
    CountingMessenger counting_{messenger_};
    int injected_ = 0;
    std::unique_ptr<runner::LocalMediaIndicator> indicator_;
    std::shared_ptr<platform::InProcessPlatformChannels> channels_ =
        std::make_shared<platform::InProcessPlatformChannels>();
};

// The exception leaves through `run`, which is why the task is passed in and not a callable. An
// error of a type other than `Error` is not caught here and fails the test by itself.
template<typename Error = wendl::StateError, typename T>
void expectFailure(QCoro::Task<T> task, const QString &message)
{
    try {
        run(std::move(task));
        ADD_FAILURE() << "no error; expected \"" << message.toStdString() << '"';
    } catch (const Error &error) {
        EXPECT_EQ(error.message(), message);
    }
}

// Checks for the runner's own refusal, which arrives as a channel error with a code, unlike the
// StateError the application raises before it asks the runner.
void expectUnavailable(QCoro::Task<QVariant> task)
{
    try {
        run(std::move(task));
        ADD_FAILURE() << "the runner accepted the call";
    } catch (const platform::PlatformChannelError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("UNAVAILABLE"));
        EXPECT_EQ(error.message(), QStringLiteral("Local media unavailable"));
    }
}

MediaCurrency yes()
{
    return [] { return true; };
}

enum class Runner { inMemory, program };

class LocalMediaPairing : public ::testing::TestWithParam<Runner> {
protected:
    // Both branches are converted to the base pointer by hand because the two derived unique_ptr
    // types have no common type for the conditional operator. `indicators` takes a reference to
    // the runner's channels, so `side` has to be built first.
    LocalMediaPairing()
        : side(GetParam() == Runner::inMemory ? std::unique_ptr<RunnerSide>(std::make_unique<InMemoryRunner>())
                                              : std::unique_ptr<RunnerSide>(std::make_unique<ProgramRunner>())),
          indicators(side->channels(), true)
    {
        indicators.initialize();
    }
    // Disposal needs a running event loop and a living runner, so it happens here and not in the
    // destructors. It also runs after a failed ASSERT.
    void TearDown() override
    {
        run(indicators.dispose());
        settle();
    }

    // The callback counts what the application was told, while `stopsSent()` counts what the
    // runner sent; tests compare the two. The session token is the same on each call, and the
    // result is null while another indicator is held.
    std::shared_ptr<LocalMediaIndicator> reserve(bool monitor = true)
    {
        return indicators.reserve(kAccount, monitor, [this]() -> QCoro::Task<> {
            ++stops;
            co_return;
        }, kSession);
    }
    static LocalMediaPresentation texts(bool camera = false)
    {
        LocalMediaPresentation presentation;
        presentation.title = QStringLiteral("Baby monitor");
        presentation.body = QStringLiteral("Listening");
        presentation.stop = QStringLiteral("Stop");
        presentation.stopping = QStringLiteral("Stopping");
        presentation.camera = camera;
        return presentation;
    }
    // A monitor has to announce its capture between presenting and becoming active. A listener
    // captures nothing and skips that step.
    void makeActive(LocalMediaIndicator &indicator)
    {
        run(indicator.present(texts(), yes()));
        if (indicator.monitor()) {
            run(indicator.beforeCapture(yes()));
        }
        run(indicator.active(yes()));
    }
    // Goes past the indicator object straight to the runner, so the runner's own checks are seen
    // without the application's in front. The token and account overwrite entries of the same name
    // in the arguments.
    QCoro::Task<QVariant> callRunner(const QString &method, QVariantMap arguments)
    {
        arguments.insert(QStringLiteral("token"), kSession);
        arguments.insert(QStringLiteral("account"), kAccount);
        return side->channels().invokeMethod(QString::fromLatin1(LocalMediaIndicators::kChannel), method, arguments);
    }

    std::unique_ptr<RunnerSide> side;
    LocalMediaIndicators indicators;
    int stops = 0;
};

TEST_P(LocalMediaPairing, OneIndicatorAtATimeAndTheReleaseFreesTheRunner)
{
    const std::shared_ptr<LocalMediaIndicator> first = reserve();
    ASSERT_TRUE(first);
    // Asked while `first` is still reserved, even before it is presented: the reservation alone
    // blocks a second one.
    EXPECT_FALSE(reserve());
    makeActive(*first);
    EXPECT_TRUE(side->presenting());
    run(first->releaseAfterMediaStopped());
    EXPECT_FALSE(side->presenting());
    const std::shared_ptr<LocalMediaIndicator> second = reserve(false);
    ASSERT_TRUE(second);
    makeActive(*second);
    EXPECT_TRUE(run(second->refresh()));
}

TEST_P(LocalMediaPairing, RefusalsOfTheApplicationAndOfTheRunnerReachTheCaller)
{
    const std::shared_ptr<LocalMediaIndicator> listener = reserve(false);
    // The camera flag on a listener is refused by the application as a StateError. The blank title
    // below passes the application and is refused by the runner, and the same reservation serves
    // for both attempts.
    expectFailure(listener->present(texts(true), yes()), QStringLiteral("Local media indicator unavailable"));
    LocalMediaPresentation blank = texts();
    blank.title = QStringLiteral("   ");
    try {
        run(listener->present(blank, yes()));
        ADD_FAILURE() << "the runner took a blank title";
    } catch (const platform::PlatformChannelError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("UNAVAILABLE"));
        EXPECT_EQ(error.message(), QStringLiteral("Local media unavailable"));
    }
    EXPECT_FALSE(side->presenting());
}

TEST_P(LocalMediaPairing, TheRunnersStopCountsOnlyForTheExactBinding)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    makeActive(*indicator);
    // First the right token with a foreign account, then the right account with a token that
    // differs in its last two characters. Neither may stop the media.
    side->sendStop(kSession, QStringLiteral("account-2"));
    side->sendStop(QStringLiteral("sessionToken0123456789XY"), kAccount);
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(indicator->stopRequested());
    side->pressStop();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(side->stopsSent(), 1);
    EXPECT_TRUE(indicator->stopRequested());
    EXPECT_FALSE(run(indicator->refresh()));
    // The stop request does not free the runner by itself; the release is still needed once the
    // media has ended.
    run(indicator->releaseAfterMediaStopped());
    EXPECT_FALSE(side->presenting());
}

TEST_P(LocalMediaPairing, NoActiveWithinTwentySecondsEndsThePresentationWithOneStop)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    // The indicator is presented but never made active, so the time limit stays in force.
    run(indicator->present(texts(), yes()));
    // At 19,999 ms the presentation still holds. One more millisecond makes 20,000, which already
    // counts as expired.
    side->advance(std::chrono::milliseconds(19'999));
    EXPECT_TRUE(run(indicator->refresh()));
    side->advance(std::chrono::milliseconds(1));
    // Both requests are started before either result is awaited, so they meet the expiry together.
    // Both must answer false, yet just one stop may come of it.
    QCoro::Task<bool> first = indicator->refresh();
    QCoro::Task<bool> second = indicator->refresh();
    EXPECT_FALSE(run(std::move(first)));
    EXPECT_FALSE(run(std::move(second)));
    settle();
    EXPECT_FALSE(run(indicator->refresh()));
    // Asked again, the runner answers false without another "stop".
    EXPECT_EQ(run(callRunner(QStringLiteral("state"), {})), QVariant(false));
    settle();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(side->stopsSent(), 1);
    expectFailure(indicator->beforeCapture(yes()), QStringLiteral("Local microphone purpose unavailable"));
    run(indicator->releaseAfterMediaStopped());
    EXPECT_FALSE(side->presenting());
}

TEST_P(LocalMediaPairing, AnExpiredPresentationRefusesTheCaptureAndStopsOnce)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    run(indicator->present(texts(), yes()));
    side->advance(std::chrono::seconds(20));
    // No refresh is made before this call, so it is the capture itself that finds the time limit
    // passed.
    expectUnavailable(callRunner(QStringLiteral("capture"), {}));
    settle();
    EXPECT_EQ(stops, 1) << "the runner's refusal ended the presentation";
    EXPECT_FALSE(run(indicator->refresh()));
    settle();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(side->stopsSent(), 1);
}

TEST_P(LocalMediaPairing, ATypedMarkIsAcceptedAndHoldsItsKindUntilItIsHidden)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    makeActive(*indicator);
    EXPECT_EQ(run(callRunner(QStringLiteral("recordingCapabilities"), {})), QVariant(2));
    run(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audioVideo, kRecording));
    EXPECT_TRUE(side->markShown());
    ASSERT_TRUE(indicator->recordingIndication());

    // The mark is up as audio and video; asking for audio under the same recording token is
    // refused in the application.
    expectFailure(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audio, kRecording),
                  QStringLiteral("Recording indicator unavailable"));
    // Three direct calls against the typed mark: showing it without a kind, hiding it without a
    // kind, and showing it with another kind. They all carry the right recording token, so the
    // kind is what the runner objects to.
    for (const QVariantMap &other :
         {QVariantMap{{QStringLiteral("on"), true}, {QStringLiteral("body"), QStringLiteral("Recording")}},
          QVariantMap{{QStringLiteral("on"), false}},
          QVariantMap{{QStringLiteral("on"), true}, {QStringLiteral("body"), QStringLiteral("Recording")},
                      {QStringLiteral("recordingKind"), QStringLiteral("audio")}}}) {
        QVariantMap call = other;
        call.insert(QStringLiteral("recordingToken"), kRecording);
        expectUnavailable(callRunner(QStringLiteral("recording"), call));
    }
    EXPECT_TRUE(side->markShown());

    // A release while the mark is held fails and leaves the indicator reserved. The mark has to be
    // hidden first, after which the same release succeeds.
    expectFailure(toTask(indicator->releaseAfterMediaStopped()), QStringLiteral("Recording still owned"));
    EXPECT_EQ(indicators.current(), indicator);
    run(indicator->hideRecording(kRecording));
    EXPECT_FALSE(side->markShown());
    run(indicator->releaseAfterMediaStopped());
    EXPECT_FALSE(side->presenting());
    EXPECT_FALSE(indicators.current());
}

TEST_P(LocalMediaPairing, TheRecordingPermissionFollowsTheListenersMarkAndTheUsersPresence)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve(false);
    makeActive(*indicator);
    run(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audio, kRecording));
    const std::shared_ptr<RecordingPermissionLookup> lookup = side->recordingPermission();
    ASSERT_TRUE(lookup);
    const std::shared_ptr<LocalRecordingIndication> indication = indicator->recordingIndication();
    ASSERT_TRUE(indication);
    EXPECT_TRUE(lookup->permits(*indication, MonitorRecordingKind::audio));
    // The kind must match exactly: a mark for audio does not cover audio with video.
    EXPECT_FALSE(lookup->permits(*indication, MonitorRecordingKind::audioVideo));
    LocalRecordingIndication other(kSession, QStringLiteral("account-2"), kRecording, MonitorRecordingKind::audio,
                                   [] { return true; });
    EXPECT_FALSE(lookup->permits(other, MonitorRecordingKind::audio));
    // The mark stays up while the user is away, so the refusal comes from the presence alone.
    // Presence is restored before the mark is hidden, so that the last refusal has the hidden mark
    // as its cause.
    side->setUserPresent(false);
    EXPECT_FALSE(lookup->permits(*indication, MonitorRecordingKind::audio));
    side->setUserPresent(true);
    run(indicator->hideRecording(kRecording));
    // Built anew with a guard that answers true, so the indication itself raises no objection and
    // the refusal comes from the lookup.
    LocalRecordingIndication hidden(kSession, kAccount, kRecording, MonitorRecordingKind::audio, [] { return true; });
    EXPECT_FALSE(lookup->permits(hidden, MonitorRecordingKind::audio));
}

// The same mark and kind that permit a listener to record are refused here, the one difference
// being that the indicator was reserved as a monitor.
TEST_P(LocalMediaPairing, NoRecordingPermissionForTheMonitorsOwnMark)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve(true);
    makeActive(*indicator);
    run(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audio, kRecording));
    EXPECT_FALSE(side->recordingPermission()->permits(*indicator->recordingIndication(), MonitorRecordingKind::audio));
    run(indicator->hideRecording(kRecording));
}

INSTANTIATE_TEST_SUITE_P(BothRunners, LocalMediaPairing, ::testing::Values(Runner::inMemory, Runner::program),
                         [](const ::testing::TestParamInfo<Runner> &info) {
                             // The returned text becomes the end of the test's name, so a failure
                             // tells which runner it happened on.
                             return info.param == Runner::inMemory ? "InMemory" : "Program";
                         });

} // namespace
} // namespace wendloper
