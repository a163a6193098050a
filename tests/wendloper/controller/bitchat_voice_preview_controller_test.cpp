// The Bitchat voice preview's sequence over a real history guard registry and the save dialog
// double: the clip saved byte for byte under the fixed name, a stop during the load, a data guard
// that stops holding, and a whole-history erasure that waits for a running save.
#include "controller/bitchat_voice_preview_controller.h"

#include "service/messaging/message_history_guards.h"
#include "testing/fake_save_dialog.h"

#include "support/async_test_support.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

#include <QFile>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using Clip = std::optional<wendl::BitchatVoiceClip>;
using wendl::test::run;
using wendl::test::settle;

std::shared_ptr<wendl::SocialProfileAction> gesture()
{
    return std::make_shared<wendl::SocialProfileAction>([] { return true; });
}

// Returns the text of a WendlError and an empty string for any other exception. The pointer must
// not be null, as rethrowing a null exception_ptr is undefined.
QString messageOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const wendl::WendlError &failure) {
        return failure.message();
    } catch (...) {
        return {};
    }
}

// Runs the preview against a loader, a save function and a data guard that tests steer through
// these fields. The controller is declared last and so destroyed first, before the guards and the
// dialog its callbacks use.
class BitchatVoicePreviewTest : public ::testing::Test {
protected:
    // The controller closes before the guards it was built with, so nothing of the preview is
    // still running when they close.
    void TearDown() override
    {
        if (controller) {
            run(controller->onClose());
        }
        run(guards.close());
        settle();
    }

    BitchatVoicePreviewController &build(BitchatVoicePreviewController::Save save = {})
    {
        // An empty std::function tests false, so a test that passes nothing gets the real export
        // through the dialog double. A test that passes its own function bypasses the dialog.
        if (!save) {
            save = [this](wendl::BitchatVoiceClip clip, std::function<bool()> current) {
                return saveBitchatVoiceExport(*dialog, QStringLiteral("Save File"), std::move(clip),
                                              std::move(current));
            };
        }
        controller = std::make_unique<BitchatVoicePreviewController>(
            std::move(save), guards,
            [this](std::function<bool()> current) -> QCoro::Task<Clip> {
                ++loads;
                // Keeps the check handed to the load, so a test can ask it from outside whether
                // this load is still wanted.
                loadCheck = current;
                if (loadGate) {
                    // Copied into the coroutine before waiting, so the awaited future stays valid
                    // even if the field is changed in the meantime.
                    const wendl::Future<void> gate = *loadGate;
                    co_await gate;
                }
                // Read only after the gate has opened, so the load answers with the clip stored at
                // that moment; an empty optional stands for a clip that is gone.
                Clip answer = stored;
                co_return answer;
            },
            createBitchatVoiceOutput(), [this] { return allowed; });
        // The controller is initialised first and then told its context; without that call the
        // tests would not begin with a preview that can start.
        controller->onInit();
        controller->context(true, true);
        return *controller;
    }

    const QByteArray fixture = wendl::test::readVector(QStringLiteral("aac/recorder_3s.m4a"));
    // Initialised from the fixture bytes, so it has to stay declared below them: members are
    // initialised in declaration order.
    Clip stored = wendl::BitchatVoiceClip::inspect(fixture);
    std::optional<wendl::Future<void>> loadGate;
    std::function<bool()> loadCheck;
    int loads = 0;
    bool allowed = true;
    wendl::test::TempDir dir;
    std::shared_ptr<FakeSaveDialog> dialog = std::make_shared<FakeSaveDialog>();
    MessageHistoryGuards guards;
    std::unique_ptr<BitchatVoicePreviewController> controller;
};

TEST_F(BitchatVoicePreviewTest, SaveFileWritesTheStoredClipUnderTheFixedName)
{
    // The chosen path deliberately differs from the suggested name, so the test can tell the name
    // offered to the dialog from the place the file is written to.
    dialog->answer = dir.file(QStringLiteral("chosen.m4a"));
    BitchatVoicePreviewController &preview = build();
    ASSERT_TRUE(preview.canStart());
    run(preview.start(gesture()));
    EXPECT_TRUE(preview.saved());
    EXPECT_FALSE(preview.failure());
    EXPECT_EQ(preview.duration(), stored->duration());
    ASSERT_EQ(dialog->requests.size(), 1);
    EXPECT_EQ(dialog->requests[0].first, QStringLiteral("Save File"));
    EXPECT_EQ(dialog->requests[0].second, QStringLiteral("Wendloper-voice.m4a"));
    QFile saved(*dialog->answer);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), fixture) << "the stored clip, byte for byte";
    EXPECT_TRUE(preview.canStart()) << "Save File is offered again";
}

TEST_F(BitchatVoicePreviewTest, AClipThatIsGoneIsRecordedAndACancelledDialogShowsNothing)
{
    // An empty store makes the load answer without a clip. That has to end in a recorded failure
    // before the dialog is ever asked.
    stored.reset();
    BitchatVoicePreviewController &preview = build();
    run(preview.start(gesture()));
    EXPECT_EQ(messageOf(preview.failure()), QStringLiteral("Original voice unavailable"));
    EXPECT_TRUE(dialog->requests.isEmpty());

    stored = wendl::BitchatVoiceClip::inspect(fixture);
    // An empty answer is the user's cancel. It is neither a failure nor a save, but the dialog was
    // shown, hence the single request counted below.
    dialog->answer.reset();
    run(preview.start(gesture()));
    EXPECT_FALSE(preview.failure()) << "a new start clears the failure";
    EXPECT_FALSE(preview.saved());
    EXPECT_EQ(dialog->requests.size(), 1);
}

TEST_F(BitchatVoicePreviewTest, StopDuringTheLoadCancelsIt)
{
    wendl::Completer<void> gate;
    loadGate = gate.future();
    BitchatVoicePreviewController &preview = build();
    const wendl::Future<void> started = preview.start(gesture());
    // Lets the load run up to its gate; only then is loadCheck filled in and the loading state
    // visible.
    settle();
    ASSERT_TRUE(preview.loading());
    EXPECT_FALSE(preview.canStart());
    const wendl::Future<void> stopped = preview.cancel();
    // Asked before the gate opens: cancel has to invalidate the check immediately, not only once
    // the load returns.
    EXPECT_FALSE(loadCheck()) << "the load's check no longer holds";
    // Opened before either future is awaited, because the load is parked on this gate and the
    // start cannot finish without it.
    gate.complete();
    run(stopped);
    run(started);
    EXPECT_FALSE(preview.loading());
    EXPECT_TRUE(dialog->requests.isEmpty()) << "nothing is saved after the stop";
    EXPECT_FALSE(preview.failure());
    EXPECT_TRUE(preview.canStart());
}

TEST_F(BitchatVoicePreviewTest, ADataGuardThatStopsHoldingDisablesThePreviewForGood)
{
    BitchatVoicePreviewController &preview = build();
    ASSERT_TRUE(preview.canStart());
    allowed = false;
    // The guard's answer is picked up through the context call, which repeats the earlier values;
    // the flag by itself notifies nobody.
    controller->context(true, true);
    EXPECT_FALSE(preview.active());
    EXPECT_FALSE(preview.canStart());
    allowed = true;
    controller->context(true, true);
    EXPECT_FALSE(preview.canStart()) << "the data action is one-way";
    run(preview.start(gesture()));
    // A start on a disabled preview completes without ever calling the loader.
    EXPECT_EQ(loads, 0);
}

TEST_F(BitchatVoicePreviewTest, AWholeHistoryErasureWaitsForTheRunningSaveAndAConversationsDoesNot)
{
    // Stands in for the dialog and leaves the save pending until the test completes it, so both
    // erasures meet a save that is really running.
    wendl::Completer<bool> saving;
    BitchatVoicePreviewController &preview = build([&](wendl::BitchatVoiceClip, std::function<bool()>) {
        return wendl::toTask(saving.future());
    });
    const wendl::Future<void> started = preview.start(gesture());
    settle();
    ASSERT_TRUE(preview.saving());

    bool conversationErased = false;
    // Awaited to the end while the save is still pending. If this scope waited for the preview,
    // the call could not return, as nothing has completed the save yet.
    run(guards.run<void>(MessageHistoryScope::conversation(QStringLiteral("a"), QStringLiteral("b")),
                         [&]() -> QCoro::Task<> {
                             conversationErased = true;
                             co_return;
                         }));
    EXPECT_TRUE(conversationErased);
    EXPECT_TRUE(preview.saving()) << "one conversation's erasure does not disturb the save";

    bool erased = false;
    // Started but not awaited: this erasure depends on the save, which the test completes further
    // down, so waiting here would never end.
    const wendl::Future<void> erasing = wendl::share(guards.run<void>(MessageHistoryScope::allHistory(),
                                                                      [&]() -> QCoro::Task<> {
                                                                          erased = true;
                                                                          co_return;
                                                                      }));
    // Gives the erasure every chance to run too early before the flag is checked. The preview is
    // already inactive, although its save has not finished.
    settle();
    EXPECT_FALSE(erased) << "the erasure waits until the controller drained";
    EXPECT_FALSE(preview.active());
    EXPECT_FALSE(preview.canStart());
    // The save reports success, yet saved() must stay false afterwards: the erasure began in
    // between, and its interruption outweighs the answer.
    saving.complete(true);
    run(erasing);
    run(started);
    EXPECT_TRUE(erased);
    EXPECT_FALSE(preview.saved()) << "a save cut short by the erasure is not reported";
    EXPECT_TRUE(preview.canStart()) << "the preview is usable again after the erasure";
}

} // namespace
} // namespace wendloper
