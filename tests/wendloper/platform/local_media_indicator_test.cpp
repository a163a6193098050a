// The local media indicator against a runner that answers by the runner's rules, on a manual
// clock for the runner's 20-second window.
#include "platform/local_media_indicators.h"

#include "testing/fake_local_media_runner.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

const QString kSession = QStringLiteral("sessionToken0123456789AB");
const QString kRecording = QStringLiteral("recordToken0123456789ABC");
const QString kOtherRecording = QStringLiteral("recordToken0123456789XYZ");
const QString kAccount = QStringLiteral("account-1");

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

MediaCurrency yes()
{
    return [] { return true; };
}

class LocalMediaIndicatorTest : public ::testing::Test {
protected:
    void SetUp() override { indicators.initialize(); }
    void TearDown() override { wendl::test::settle(); }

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
    // Presented, shown and active, as a session reaches it.
    void makeActive(LocalMediaIndicator &indicator)
    {
        run(indicator.present(texts(), yes()));
        if (indicator.monitor()) {
            run(indicator.beforeCapture(yes()));
        }
        run(indicator.active(yes()));
    }

    wendl::ManualTimeSource time;
    platform::InProcessPlatformChannels channels;
    FakeLocalMediaRunner runner{channels, time};
    LocalMediaIndicators indicators{channels, true};
    int stops = 0;
};

TEST_F(LocalMediaIndicatorTest, OneIndicatorAtATimeUntilItIsReleased)
{
    const std::shared_ptr<LocalMediaIndicator> first = reserve();
    ASSERT_TRUE(first);
    EXPECT_FALSE(reserve());
    makeActive(*first);
    ASSERT_TRUE(runner.presentation());
    run(first->releaseAfterMediaStopped());
    EXPECT_FALSE(runner.presentation()) << "the release reached the runner";
    EXPECT_TRUE(reserve());
}

TEST_F(LocalMediaIndicatorTest, ReserveChecksTheTokenAndTheAccount)
{
    try {
        indicators.reserve(kAccount, true, {}, QStringLiteral("short"));
        ADD_FAILURE() << "a bad token was taken";
    } catch (const wendl::FormatError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Invalid inventory ID"));
    }
    for (const QString &account : {QString(), QString(257, QLatin1Char('a'))}) {
        SCOPED_TRACE(account.size());
        try {
            indicators.reserve(account, true, {}, kSession);
            ADD_FAILURE() << "a bad account was taken";
        } catch (const wendl::ArgumentError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid local media account binding"));
        }
    }
    EXPECT_TRUE(indicators.reserve(QString(256, QLatin1Char('a')), true, {}, kSession));
}

TEST_F(LocalMediaIndicatorTest, StepsOutOfOrderAreRefusedBeforeAnyCall)
{
    const std::shared_ptr<LocalMediaIndicator> listener = reserve(false);
    ASSERT_TRUE(listener);
    expectFailure(listener->active(yes()), QStringLiteral("Local media purpose unavailable"));
    expectFailure(listener->present(texts(true), yes()), QStringLiteral("Local media indicator unavailable"));
    expectFailure(listener->present(texts(), [] { return false; }), QStringLiteral("Local media indicator unavailable"));
    EXPECT_TRUE(runner.calls.isEmpty());
    run(listener->present(texts(), yes()));
    expectFailure(listener->beforeCapture(yes()), QStringLiteral("Local microphone purpose unavailable"));
    expectFailure(listener->present(texts(), yes()), QStringLiteral("Local media indicator unavailable"));
    EXPECT_EQ(runner.calls, QStringList{QStringLiteral("present")});
}

TEST_F(LocalMediaIndicatorTest, OnlyTheReplyTrueConfirmsAPresentation)
{
    runner.replies.insert(QStringLiteral("present"), QStringLiteral("true"));
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    expectFailure(indicator->present(texts(), yes()), QStringLiteral("Local media presentation retired"));
    expectFailure(indicator->beforeCapture(yes()), QStringLiteral("Local microphone purpose unavailable"));
}

TEST_F(LocalMediaIndicatorTest, TheRunnersErrorReachesTheCallerAsItIs)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    LocalMediaPresentation blank = texts();
    blank.title = QStringLiteral("   ");
    try {
        run(indicator->present(blank, yes()));
        ADD_FAILURE() << "the runner took a blank title";
    } catch (const platform::PlatformChannelError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("UNAVAILABLE"));
        EXPECT_EQ(error.message(), QStringLiteral("Local media unavailable"));
    }
}

TEST_F(LocalMediaIndicatorTest, TheRunnersStopCountsOnlyForTheExactBinding)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    makeActive(*indicator);
    run(runner.sendStop(kSession, QStringLiteral("account-2")));
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(indicator->stopRequested());
    run(runner.pressStop());
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(indicator->stopRequested());
    EXPECT_FALSE(run(indicator->refresh()));
}

TEST_F(LocalMediaIndicatorTest, NoActiveWithinTwentySecondsEndsThePresentationAndStopsOnce)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    run(indicator->present(texts(), yes()));
    EXPECT_TRUE(run(indicator->refresh()));
    time.advance(std::chrono::seconds(20));
    QCoro::Task<bool> first = indicator->refresh();
    QCoro::Task<bool> second = indicator->refresh();
    EXPECT_FALSE(run(std::move(first)));
    EXPECT_FALSE(run(std::move(second)));
    wendl::test::settle();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(runner.calls.filter(QStringLiteral("state")).size(), 2) << "the second refresh asked nothing";
    EXPECT_EQ(runner.stopsSent, 1);
}

TEST_F(LocalMediaIndicatorTest, ARecordingMarkIsShownForOneTokenAndMustBeHiddenBeforeTheRelease)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    expectFailure(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audio, kRecording),
                  QStringLiteral("Recording indicator unavailable"));
    makeActive(*indicator);
    run(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audio, kRecording));
    const std::shared_ptr<LocalRecordingIndication> indication = indicator->recordingIndication();
    ASSERT_TRUE(indication);
    EXPECT_EQ(indication->fields(), (QVariantMap{{QStringLiteral("localMediaToken"), kSession},
                                                 {QStringLiteral("localMediaAccount"), kAccount},
                                                 {QStringLiteral("localRecordingToken"), kRecording}}));
    EXPECT_EQ(runner.presentation()->recordingToken, std::optional<QString>(kRecording));

    expectFailure(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audio,
                                           kOtherRecording),
                  QStringLiteral("Recording indicator unavailable"));
    expectFailure(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audioVideo,
                                           kRecording),
                  QStringLiteral("Recording indicator unavailable"));
    run(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audio, kRecording));
    EXPECT_EQ(runner.calls.filter(QStringLiteral("recording")).size(), 2) << "the same mark is sent again";
    EXPECT_EQ(indicator->recordingIndication(), indication);

    expectFailure(toTask(indicator->releaseAfterMediaStopped()), QStringLiteral("Recording still owned"));
    EXPECT_EQ(indicators.current(), indicator);
    EXPECT_FALSE(indication->current()) << "a release retires the indication";
    run(indicator->hideRecording(kRecording));
    EXPECT_FALSE(runner.presentation()->recordingToken);
    run(indicator->releaseAfterMediaStopped());
    EXPECT_FALSE(indicators.current());
}

TEST_F(LocalMediaIndicatorTest, ARefusedMarkKeepsItsTokenForTheHide)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    makeActive(*indicator);
    runner.replies.insert(QStringLiteral("recording"), false);
    expectFailure(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audio, kRecording),
                  QStringLiteral("Recording indicator not confirmed"));
    EXPECT_FALSE(indicator->recordingIndication());
    expectFailure(indicator->hideRecording(kRecording), QStringLiteral("Recording indicator release uncertain"));
    runner.replies.clear();
    run(indicator->hideRecording(kRecording));
    run(indicator->releaseAfterMediaStopped());
    EXPECT_FALSE(indicators.current());
}

TEST_F(LocalMediaIndicatorTest, ATypedMarkNeedsTheRunnersCapability)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    makeActive(*indicator);
    runner.replies.insert(QStringLiteral("recordingCapabilities"), 1);
    expectFailure(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audioVideo,
                                           kRecording),
                  QStringLiteral("Typed recording indication unavailable"));
    runner.replies.clear();
    run(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audioVideo, kRecording));
    EXPECT_EQ(runner.presentation()->recordingKind, QStringLiteral("audioVideo"));
    EXPECT_EQ(indicator->recordingIndication()->kind(), MonitorRecordingKind::audioVideo);
    run(indicator->hideRecording(kRecording));
}

TEST_F(LocalMediaIndicatorTest, AMarkIsStillHiddenAfterTheStopWasRequested)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    makeActive(*indicator);
    run(indicator->showRecording(QStringLiteral("Recording"), yes(), MonitorRecordingKind::audio, kRecording));
    run(runner.pressStop());
    EXPECT_FALSE(indicator->recordingIndication());
    run(indicator->hideRecording(kRecording));
    EXPECT_FALSE(runner.presentation()->recordingToken);
    run(indicator->releaseAfterMediaStopped());
    EXPECT_FALSE(runner.presentation());
}

TEST_F(LocalMediaIndicatorTest, DisposeStopsAndReleasesTheIndicatorAndEndsReservations)
{
    const std::shared_ptr<LocalMediaIndicator> indicator = reserve();
    makeActive(*indicator);
    run(indicators.dispose());
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(runner.presentation());
    EXPECT_FALSE(indicators.current());
    EXPECT_FALSE(reserve());
    EXPECT_THROW(run(channels.callApplication(QString::fromLatin1(LocalMediaIndicators::kChannel),
                                              QStringLiteral("stop"), QVariant())),
                 platform::MissingChannelHandlerError);
}

} // namespace
} // namespace wendloper
