/*
 * Follows a recording from start() to its end, with a recorder whose steps complete at once and a
 * consent that the test completes by hand. Consent and recorder steps go into one shared list, so
 * their order can be compared directly. start() asks for consent, then shows the indicator and
 * opens the recorder; stop() undoes this in reverse. Released tokens are kept in a list of their
 * own.
 */
#include "monitor/baby_monitor_recording.h"

#include "core/async.h"
#include "core/errors.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace wendl;
using namespace std::chrono_literals;
using wendl::test::errorText;
using wendl::test::settle;

namespace {

// A recorder that logs the steps its capture takes.
struct StepRecorder final : BabyMonitorRecorder {
    // Owned by the fixture, whose authorize callback writes to the same list; it must outlive the
    // recorder.
    std::vector<QString> *steps;
    explicit StepRecorder(std::vector<QString> *log) : steps(log) {}
    bool available() override { return true; }
    Future<void> showRecordingIndicator(Check) override { return step(QStringLiteral("show")); }
    Future<void> openRecording(Check) override { return step(QStringLiteral("open")); }
    Future<void> closeRecording() override { return step(QStringLiteral("close")); }
    Future<void> hideRecordingIndicator() override { return step(QStringLiteral("hide")); }
    Future<void> step(QString name)
    {
        // The future is already finished, which leaves consent as the step a test can hold back.
        steps->push_back(std::move(name));
        return Future<void>::ready();
    }
};

struct RecordingFixture : ::testing::Test {
    // The recordings are given a pointer to it. Time stands still until a test calls advance().
    ManualTimeSource time;
    std::vector<QString> steps;
    // Empty until authorize runs and replaced for the next recording, so a test settles after
    // start() before using it.
    std::optional<Completer<bool>> consent;
    std::vector<QString> released;

    std::unique_ptr<BabyMonitorRecording> make()
    {
        return std::make_unique<BabyMonitorRecording>(BabyMonitorRecording::Options{
            .recorder = std::make_shared<StepRecorder>(&steps),
            .confirm = [] { return true; },
            .current = [] { return true; },
            .release = [this](const QString &token) { released.push_back(token); },
            .authorize = [this](const QString &, std::function<bool()>) {
                steps.push_back(QStringLiteral("consent"));
                consent = Completer<bool>();
                return consent->future();
            },
            .time = &time,
        });
    }
};

TEST_F(RecordingFixture, ConsentComesBeforeTheMarkAndTheRecorderAndIsReleasedLast)
{
    auto recording = make();
    Future<bool> started = recording->start();
    settle();
    EXPECT_EQ(steps, (std::vector<QString>{"consent"})) << "nothing is shown or opened before consent";
    consent->complete(true);
    settle();
    ASSERT_TRUE(started.isReady());
    EXPECT_TRUE(started.result());
    EXPECT_TRUE(recording->ownsResources());
    // Close comes before hide, so the indicator is up for the whole time the recorder is open.
    recording->stop();
    settle();
    EXPECT_EQ(steps, (std::vector<QString>{"consent", "show", "open", "close", "hide"}));
    EXPECT_EQ(released, (std::vector<QString>{recording->token()}));
    EXPECT_EQ(recording->token().size(), 24);
    EXPECT_FALSE(recording->ownsResources());
}

TEST_F(RecordingFixture, ARefusedLateOrCancelledConsentShowsNothingAndReleasesTheRequest)
{
    enum class End { refused, timeout, stopped };
    for (End end : {End::refused, End::timeout, End::stopped}) {
        steps.clear();
        released.clear();
        auto recording = make();
        Future<bool> started = recording->start();
        settle();
        if (end == End::refused) {
            consent->complete(false);
        } else if (end == End::timeout) {
            // The limit is 20 s from the start: at 19 s the answer is still open, one second later
            // it is false.
            time.advance(19s);
            EXPECT_FALSE(started.isReady());
            time.advance(1s);
        } else {
            recording->stop();
        }
        settle();
        ASSERT_TRUE(started.isReady()) << int(end);
        EXPECT_FALSE(started.result());
        // Nothing was shown, so nothing is closed or hidden. The token is still released, and once
        // only, because the request had already been made.
        EXPECT_EQ(steps, (std::vector<QString>{"consent"})) << int(end);
        EXPECT_EQ(released, (std::vector<QString>{recording->token()})) << int(end);
        EXPECT_EQ(recording->state(), BabyMonitorCaptureState::closed);
        if (end == End::refused) {
            EXPECT_EQ(errorText(recording->lastError()), "StateError: Recording indicator not authorized");
        } else if (end == End::timeout) {
            EXPECT_EQ(errorText(recording->lastError()), "TimeoutError: Recording consent timed out");
        }
    }
}

} // namespace
