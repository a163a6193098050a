// The preview controller on real catalogue reads of GStreamer's recordings in a real store, with
// a scripted player: openings that share or refuse, a length that cannot be played, the claim
// released when the permission goes or the conversation is being erased, and play again after the
// end.
#include "service/monitor/monitor_recording_preview.h"

#include "core/errors.h"

#include "wendloper/service/monitor/recording_store_test_support.h"
#include "wendloper/service/monitor/scripted_preview_output.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// The store inspects on its workers: waits on the real loop, with a generous limit.
bool settledUntil(const std::function<bool()> &done)
{
    return wendl::test::waitInEventLoop(done, 120'000);
}

class MonitorRecordingPreviewTest : public RecordingStoreTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(openStore());
        first = finished();
        second = finished();
        preview = std::make_shared<MonitorRecordingPreview>(
            store, &guards, [this] { return allowed.value(); }, [] { return true; },
            [this]() -> std::shared_ptr<RecordingPreviewOutput> {
                outputs.push_back(std::make_shared<ScriptedOutput>());
                return outputs.back();
            });
        preview->onInit();
    }
    void TearDown() override
    {
        run(preview->onClose());
        closeStore();
    }

    // Opens `recording` on a player that reports `length`.
    void load(const MonitorRecording &recording, wendl::Micros length)
    {
        const wendl::Future<void> opening = wendl::share(preview->open(recording));
        ASSERT_TRUE(settledUntil([&] { return !outputs.empty() && !outputs.back()->attach.isCompleted(); }));
        outputs.back()->attach.complete(length);
        run(wendl::toTask(opening));
        ASSERT_TRUE(preview->loaded());
    }
    // Whether the store lends a read of `recording` now (it lends one at a time).
    bool storeFree(const MonitorRecording &recording)
    {
        try {
            run(run(store->openRead(recording))->close());
            return true;
        } catch (const wendl::StateError &) {
            return false;
        }
    }

    std::optional<MonitorRecording> first;
    std::optional<MonitorRecording> second;
    QProperty<bool> allowed{true};
    std::vector<std::shared_ptr<ScriptedOutput>> outputs;
    std::shared_ptr<MonitorRecordingPreview> preview;
};

} // namespace

TEST_F(MonitorRecordingPreviewTest, OpeningTheSameRecordingSharesTheOpeningAndAnotherIsRefused)
{
    const wendl::Future<void> opening = wendl::share(preview->open(*first));
    const wendl::Future<void> again = wendl::share(preview->open(*first));
    expectError<wendl::StateError>([&] { run(preview->open(*second)); }, QStringLiteral("Another recording is loading"));
    ASSERT_TRUE(settledUntil([&] { return !outputs.empty(); }));
    EXPECT_FALSE(again.isReady());
    outputs.back()->attach.complete(std::chrono::milliseconds(500));
    run(wendl::toTask(opening));
    run(wendl::toTask(again));
    EXPECT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(preview->loaded());
    EXPECT_EQ(preview->selected()->id(), first->id());
    // The player's length is shorter than the catalogue's, so it is the one shown.
    EXPECT_EQ(preview->effectiveDuration(), wendl::Micros(std::chrono::milliseconds(500)));
    EXPECT_FALSE(preview->opening());
}

TEST_F(MonitorRecordingPreviewTest, ALengthOfZeroFailsTheOpeningAndReleasesTheClaim)
{
    const wendl::Future<void> opening = wendl::share(preview->open(*first));
    ASSERT_TRUE(settledUntil([&] { return !outputs.empty(); }));
    outputs.back()->attach.complete(wendl::Micros(0));
    expectError<wendl::FormatError>([&] { run(wendl::toTask(opening)); },
                                    QStringLiteral("Invalid recording playback duration"));
    EXPECT_TRUE(preview->error());
    EXPECT_FALSE(preview->loaded());
    EXPECT_TRUE(outputs.back()->disposed());
    EXPECT_TRUE(settledUntil([&] { return storeFree(*first); }));
    // A new opening clears the error.
    load(*first, std::chrono::seconds(1));
    EXPECT_FALSE(preview->error());
}

TEST_F(MonitorRecordingPreviewTest, TheClaimGoesWhenThePermissionGoesOrTheConversationIsBeingErased)
{
    load(*first, std::chrono::seconds(1));
    allowed = false;
    EXPECT_FALSE(preview->selected());
    EXPECT_FALSE(preview->loaded());
    EXPECT_TRUE(settledUntil([&] { return outputs.back()->disposed() && storeFree(*first); }));
    allowed = true;

    load(*first, std::chrono::seconds(1));
    // Erasing one message keeps the selection; erasing the conversation does not.
    const auto erasing = [&](MessageHistoryScope scope) {
        auto nothing = []() -> QCoro::Task<> { co_return; };
        return wendl::share(guards.run<void>(std::move(scope), nothing));
    };
    run(wendl::toTask(erasing(MessageHistoryScope::message(kMe, kBaby, QStringLiteral("m1")))));
    EXPECT_TRUE(preview->selected());
    EXPECT_TRUE(preview->loaded());
    const wendl::Future<void> erasure = erasing(MessageHistoryScope::conversation(kMe, kBaby));
    EXPECT_FALSE(preview->selected());
    EXPECT_FALSE(preview->loaded());
    EXPECT_TRUE(settledUntil([&] { return outputs.back()->disposed(); }));
    run(wendl::toTask(erasure));
}

TEST_F(MonitorRecordingPreviewTest, ToggleAfterTheEndPlaysAgainFromTheStartAndPausesWhilePlaying)
{
    load(*first, std::chrono::seconds(1));
    ScriptedOutput &output = *outputs.back();
    run(preview->toggle());
    EXPECT_TRUE(preview->playing());
    run(preview->toggle());
    EXPECT_FALSE(preview->playing());
    output.complete();
    EXPECT_TRUE(preview->completed());
    run(preview->toggle());
    EXPECT_EQ(output.calls, (QStringList{"play", "pause", "seek 0", "play"}));
    EXPECT_TRUE(preview->playing());
    EXPECT_EQ(preview->position(), wendl::Micros(0));
    // Seeks are held inside the recording, whose catalogue length is the shorter here.
    run(preview->seek(wendl::Micros(-5)));
    run(preview->seek(std::chrono::seconds(9)));
    EXPECT_EQ(output.calls.mid(4), (QStringList{"seek 0", QStringLiteral("seek %1").arg(*first->durationMs() * 1000)}));

    // Back from the background: the claim went, and toggle opens the recording again.
    run(preview->closeRead());
    EXPECT_FALSE(preview->loaded());
    EXPECT_TRUE(preview->selected());
    const wendl::Future<void> toggled = wendl::share(preview->toggle());
    ASSERT_TRUE(settledUntil([&] { return outputs.size() == 2 && !outputs.back()->attach.isCompleted(); }));
    outputs.back()->attach.complete(std::chrono::seconds(1));
    run(wendl::toTask(toggled));
    EXPECT_TRUE(preview->loaded());
    EXPECT_EQ(outputs.back()->calls, QStringList{"play"});
}
