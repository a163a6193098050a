// The Bitchat voice capture page on a whole node with a screen: the microphone service's lease
// over a scripted recorder that leaves the committed 3 s fixture, the lab's clock, and a room or
// private hand-over double. Status, problem and button texts by objectName, the single pop after
// the hand-over, presses drawn before a foreground change, and the page's PNGs.
#include "view/pages/bitchat/bitchat_voice_capture_page.h"

#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "service/attachments/audio_recording_service.h"
#include "service/bitchat/leased_bitchat_voice_input.h"
#include "testing/fake_audio_recorder.h"
#include "testing/fake_foreground_probe.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/page_pictures.h"

#include "support/async_test_support.h"
#include "support/vectors.h"

#include <QDir>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

using State = BitchatVoiceCaptureState;

constexpr int me = 0;
const QString kFileName = QStringLiteral("voice_20250101_120000.m4a");

// The texts every state of the page shows, with and without a controller, as a table.
struct DecideCase {
    const char *name;
    State state;
    bool isPublic;
    bool prepared;
    bool active;
    bool hasInput;
    int error; // 0 none, 1 microphone, 2 too large, 3 other
    const char16_t *status;
    const char16_t *problem;
    const char16_t *primary;
};

TEST(BitchatVoiceCaptureDecisions, StatusProblemAndPrimaryFollowTheirTables)
{
    const auto texts = lookupAppLocalizations(u"en");
    const DecideCase cases[] = {
        {"sent to the room", State::sent, true, false, true, true, 0, u"Voice clip published.", u"", u"Sent"},
        {"sent privately", State::sent, false, false, true, true, 0, u"Voice message added to the conversation.", u"",
         u"Sent"},
        {"sending", State::sending, true, true, true, true, 0, u"Sending", u"", u"Send message"},
        {"preparing", State::preparing, true, false, true, true, 0, u"Preparing to record\u2026", u"",
         u"Record a voice message"},
        {"recording", State::recording, true, false, true, true, 0, u"Recording in progress", u"", u"Stop recording"},
        {"review", State::review, true, true, true, true, 0, u"Ready to send", u"", u"Send message"},
        {"ready", State::ready, true, false, true, true, 0, u"Record a voice message", u"", u"Record a voice message"},
        {"unavailable wins", State::failed, true, false, false, false, 1, u"Record a voice message",
         u"This conversation is unavailable right now.", u"Record a voice message"},
        {"no lease", State::ready, true, false, true, false, 0, u"Record a voice message",
         u"Finish or cancel the voice message in the conversation first.", u"Record a voice message"},
        {"microphone refused", State::failed, true, false, true, true, 1, u"Record a voice message",
         u"Permission is required to continue.", u"Record a voice message"},
        {"too large", State::failed, true, false, true, true, 2, u"Record a voice message",
         u"Record a shorter voice message.", u"Record a voice message"},
        {"other failure", State::failed, true, false, true, true, 3, u"Record a voice message",
         u"Something went wrong. Please try again.", u"Record a voice message"},
    };
    for (const DecideCase &entry : cases) {
        BitchatVoiceCaptureInputs in;
        in.hasController = true;
        in.state = entry.state;
        in.isPublic = entry.isPublic;
        in.prepared = entry.prepared;
        in.active = entry.active;
        in.hasInput = entry.hasInput;
        in.hasError = entry.error != 0;
        in.microphoneError = entry.error == 1;
        in.tooLargeError = entry.error == 2;
        in.languageTag = QStringLiteral("en");
        const BitchatVoiceCaptureView view = decideBitchatVoiceCapture(in, *texts);
        EXPECT_EQ(view.status, QString::fromUtf16(entry.status)) << entry.name;
        EXPECT_EQ(view.problem, QString::fromUtf16(entry.problem)) << entry.name;
        EXPECT_EQ(view.primaryLabel, QString::fromUtf16(entry.primary)) << entry.name;
        EXPECT_EQ(view.areaNotice.isEmpty(), !entry.isPublic) << entry.name;
        EXPECT_FALSE(view.primaryEnabled && entry.state == State::sent) << entry.name;
    }
}

TEST(BitchatVoiceCaptureDecisions, TheSecondaryButtonCancelsWhatRunsAndRetriesAfterAFailure)
{
    const auto texts = lookupAppLocalizations(u"en");
    BitchatVoiceCaptureInputs in;
    in.hasController = true;
    in.active = true;
    in.hasInput = true;
    in.state = State::ready;
    EXPECT_FALSE(decideBitchatVoiceCapture(in, *texts).secondaryShown);
    in.state = State::recording;
    EXPECT_EQ(decideBitchatVoiceCapture(in, *texts).secondaryLabel, texts->cancel());
    in.state = State::failed;
    in.hasError = true;
    EXPECT_EQ(decideBitchatVoiceCapture(in, *texts).secondaryLabel, texts->retryAction());
    in.cancelling = true;
    EXPECT_FALSE(decideBitchatVoiceCapture(in, *texts).secondaryEnabled);
    in.cancelling = false;
    in.state = State::sending;
    in.prepared = true;
    EXPECT_FALSE(decideBitchatVoiceCapture(in, *texts).secondaryShown) << "no cancel while handing over";
    in.state = State::ready;
    in.prepared = false;
    in.hasError = false;
    in.maximum = wendl::Micros(43'690'666);
    in.elapsed = wendl::Micros(2'000'000);
    EXPECT_EQ(decideBitchatVoiceCapture(in, *texts).timeText,
              QStringLiteral("Estimated time left: \u206800:42\u2069"));
}

class BitchatVoiceCaptureLab : public test::MeshScreenLab, public ::testing::WithParamInterface<const char16_t *> {
public:
    void SetUp() override
    {
        const QByteArray fixture = wendl::test::readVector(QStringLiteral("aac/recorder_3s.m4a"));
        audioRecorder = [this, fixture]() -> std::unique_ptr<AudioRecorder> {
            auto made = std::make_unique<FakeAudioRecorder>();
            made->finishedBytes = fixture;
            recorder = made.get();
            return made;
        };
        addWithScreen(false, GetParam());
        texts = lookupAppLocalizations(QStringView(GetParam()).left(2));
        AppServices &services = node(me).services();
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        probe->focused = true;
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, node(me).application, time),
                                                     [probe = probe](ForegroundGate *gate) { delete gate; }));
        node(me).application.setResumed(true);
    }

    // The pages go while the members their controllers read still exist.
    void TearDown() override { stopAll(); }

    BitchatVoiceCaptureFactory factory()
    {
        return [this](AppServices &services) {
            BitchatVoiceCaptureController::Inputs inputs;
            inputs.admit = [this](std::shared_ptr<PreparedBitchatVoice> clip,
                                  BitchatVoiceCaptureController::Action) -> QCoro::Task<bool> {
                admitted.push_back(clip);
                co_return true;
            };
            inputs.gate = [] { return true; };
            inputs.readMaximumFrameBytes = [this]() -> QCoro::Task<qint64> {
                ++budgetReads;
                co_return frame;
            };
            inputs.fileName = kFileName;
            if (std::shared_ptr<AudioRecordingLease> lease = services.read<AudioRecordingService>().acquireLease()) {
                inputs.input = std::make_unique<LeasedBitchatVoiceInput>(
                    std::move(lease),
                    [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> { co_return source; }, kFileName);
            }
            return std::make_shared<BitchatVoiceCaptureController>(std::move(inputs), services.read<wendl::TimeSource>());
        };
    }

    BitchatVoiceCapturePage *open(bool isPublic = true)
    {
        wendl::runDetached(
            [](std::shared_ptr<std::optional<bool>> result, QPointer<QObject> context, BitchatVoiceCaptureFactory made,
               bool isPublic) -> QCoro::Task<> {
                const bool answer = co_await showBitchatVoiceCapture(
                    context, isPublic ? QStringLiteral("Bitchat \u00b7 #mesh") : QStringLiteral("<b>x</b>"), nullptr,
                    std::move(made), [] { return true; }, isPublic);
                *result = answer;
            }(result, screen(me).item("first"), factory(), isPublic),
            QStringLiteral("voice capture page"));
        BitchatVoiceCapturePage *page = nullptr;
        EXPECT_TRUE(runUntil([&] { return (page = shown()) != nullptr && page->controller(); }));
        EXPECT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        return page;
    }
    BitchatVoiceCapturePage *shown()
    {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *item = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return item && item->objectName() == QLatin1String("bitchatVoiceCapture")
                   ? qobject_cast<BitchatVoiceCapturePage *>(item->property("model").value<QObject *>())
                   : nullptr;
    }
    QString text(const char *name) { return MeshScreenLab::text(me, name); }
    bool enabled(const char *name) { return MeshScreenLab::shown(me, name, "enabled").toBool(); }
    void grab(const char *name)
    {
        screen(me).grab(QStringLiteral("bitchat_voice_capture_%1_%2.png")
                            .arg(QLatin1String(name), QString::fromUtf16(GetParam()).left(2)));
    }
    void grabDark(const char *name)
    {
        ThemeController *theme = ThemeController::of(*screen(me).engine);
        theme->setStoredAppearance(ThemeMode::dark, false);
        theme->finishTransition();
        grab(name);
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
    }
    QStringList recordedFiles()
    {
        return QDir(node(me).audioFolder()).entryList(QDir::Files);
    }

    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
    std::shared_ptr<const AppLocalizations> texts;
    FakeAudioRecorder *recorder = nullptr;
    std::vector<std::shared_ptr<PreparedBitchatVoice>> admitted;
    // Outlives the lab: the opener answers when the page goes at the end.
    std::shared_ptr<std::optional<bool>> result = std::make_shared<std::optional<bool>>();
    qint64 frame = 4096;
    int budgetReads = 0;
};

TEST_P(BitchatVoiceCaptureLab, RecordsReviewsAndPublishesThenPopsOnce)
{
    BitchatVoiceCapturePage *page = open();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::ready; }));
    EXPECT_EQ(text("bitchat-voice-title"), texts->voiceMessageLabel());
    EXPECT_EQ(MeshScreenLab::shown(me, "bitchat-voice-nickname", "nickname").toString(),
              QStringLiteral("Bitchat \u00b7 #mesh"));
    EXPECT_EQ(text("bitchat-voice-area"), texts->areaVisible());
    EXPECT_EQ(text("bitchat-voice-status"), texts->recordVoiceAction());
    EXPECT_TRUE(enabled("bitchat-voice-primary"));
    grab("ready");
    grabDark("ready_dark");
    test::grabPageModes(*screen(me).window, *screen(me).engine, QStringLiteral("bitchat_voice_capture"),
                        QString::fromUtf16(GetParam()).left(2));

    QSignalSpy closes(page, &BitchatVoiceCapturePage::closeRequested);
    click(me, "bitchat-voice-primary");
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::recording; }));
    EXPECT_EQ(text("bitchat-voice-status"), texts->babyMonitorRecording());
    EXPECT_EQ(MeshScreenLab::shown(me, "bitchat-voice-primary", "text").toString().endsWith(texts->stopRecordingAction()),
              true);
    pump(2s);
    grab("recording");
    click(me, "bitchat-voice-primary");
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::review; }, 30s));
    EXPECT_EQ(text("bitchat-voice-status"), texts->recordingReady());
    EXPECT_TRUE(recordedFiles().isEmpty());
    grab("review");

    click(me, "bitchat-voice-primary");
    ASSERT_TRUE(runUntil([&] { return result->has_value(); }, 30s));
    EXPECT_TRUE(**result) << "the page closes with true once the clip was accepted";
    EXPECT_EQ(closes.count(), 1);
    ASSERT_EQ(admitted.size(), 1u);
    pump(1s);
    EXPECT_EQ(closes.count(), 1) << "the page pops exactly once";
}

TEST_P(BitchatVoiceCaptureLab, OpeningAgainClosesTheLeftoverCaptureAndItsMicrophoneFirst)
{
    AppServices &services = node(me).services();
    const std::shared_ptr<BitchatVoiceCaptureController> leftover = factory()(services);
    ASSERT_TRUE(leftover->hasInput()) << "the leftover holds the microphone";
    services.add<BitchatVoiceCaptureController>(leftover);
    BitchatVoiceCapturePage *page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(leftover->state(), State::closed);
    EXPECT_NE(page->controller(), leftover.get());
    EXPECT_EQ(services.readShared<BitchatVoiceCaptureController>().get(), page->controller());
    EXPECT_TRUE(page->controller()->hasInput()) << "the microphone came back before the new page leased it";
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::ready; }));
    EXPECT_TRUE(text("bitchat-voice-problem").isEmpty());
    EXPECT_TRUE(enabled("bitchat-voice-primary"));
}

TEST_P(BitchatVoiceCaptureLab, AHeldMicrophoneShowsTheBusyTextAndOffersNoRecording)
{
    const std::shared_ptr<AudioRecordingLease> other = node(me).services().read<AudioRecordingService>().acquireLease();
    ASSERT_TRUE(other);
    BitchatVoiceCapturePage *page = open(false);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::ready; }));
    EXPECT_EQ(text("bitchat-voice-problem"), texts->talkieBusy());
    EXPECT_FALSE(enabled("bitchat-voice-primary"));
    EXPECT_EQ(MeshScreenLab::shown(me, "bitchat-voice-nickname", "nickname").toString(), QStringLiteral("<b>x</b>"));
    ASSERT_EQ(finish(wendl::toTask(other->close())), std::nullopt);
}

TEST_P(BitchatVoiceCaptureLab, ALinkWithoutRoomAsksForAShorterClipAndARetryReadsTheBudgetAgain)
{
    frame = 1;
    BitchatVoiceCapturePage *page = open();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::failed; }));
    EXPECT_EQ(text("bitchat-voice-problem"), texts->bitchatVoiceShorter());
    EXPECT_EQ(text("bitchat-voice-secondary"), texts->retryAction());
    const int reads = budgetReads;
    click(me, "bitchat-voice-secondary");
    ASSERT_TRUE(runUntil([&] { return budgetReads > reads && !page->controller()->busy(); }));
    EXPECT_EQ(text("bitchat-voice-problem"), texts->bitchatVoiceShorter());
}

TEST_P(BitchatVoiceCaptureLab, ARefusedMicrophoneAsksForPermission)
{
    recorder->permission = false;
    BitchatVoiceCapturePage *page = open();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::ready; }));
    click(me, "bitchat-voice-primary");
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::failed; }));
    EXPECT_EQ(text("bitchat-voice-problem"), texts->error_permission());
}

TEST_P(BitchatVoiceCaptureLab, APressDrawnBeforeAForegroundChangeDoesNothingAndTheBackgroundStopsTheRefresh)
{
    BitchatVoiceCapturePage *page = open();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::ready; }));
    const int drawn = page->generation();
    node(me).application.setResumed(false);
    node(me).application.setResumed(true);
    wendl::test::settle();
    ASSERT_TRUE(runUntil([&] { return page->controller()->canRecord(); }));
    ASSERT_NE(page->generation(), drawn);
    page->primary(drawn);
    pump(1s);
    EXPECT_EQ(page->controller()->state(), State::ready) << "the stale press started nothing";

    page->primary(page->generation());
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::recording; }));
    const int before = page->rebuilds();
    pump(3s);
    EXPECT_GE(page->rebuilds() - before, 2) << "the remaining time counts down while recording";
    node(me).application.setResumed(false);
    ASSERT_TRUE(runUntil([&] { return page->controller()->state() == State::ready; }));
    const int background = page->rebuilds();
    pump(3s);
    EXPECT_EQ(page->rebuilds(), background) << "no refresh in the background";
    EXPECT_TRUE(admitted.empty());
}

INSTANTIATE_TEST_SUITE_P(Locales, BitchatVoiceCaptureLab, ::testing::Values(u"en", u"ar"),
                         [](const ::testing::TestParamInfo<const char16_t *> &info) {
                             return QString::fromUtf16(info.param).toStdString();
                         });

} // namespace
