// The audio attachment player's decisions and its state machine over an in-memory player.
#include "view/pages/chat/attachment_audio_player.h"

#include "testing/fake_audio_playback.h"

#include "platform/application_state.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace wendloper {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Kind = AttachmentAudioButton::Kind;

// Minutes are not folded into hours, so 3600 s gives 60:00, and a negative time counts as zero. 65
// s is one minute and five seconds: for ar_EG the digits become U+0661, U+0660 and U+0665 while
// the colon stays.
TEST(AttachmentAudioTime, WritesWholeMinutesAndTwoDigitSecondsInTheLocalesDigits)
{
    struct Case {
        qint64 seconds;
        const char *locale;
        QString text;
    };
    const Case cases[] = {
        {0, "en", QStringLiteral("0:00")},
        {7, "en", QStringLiteral("0:07")},
        {65, "en", QStringLiteral("1:05")},
        {3600, "en", QStringLiteral("60:00")},
        {-3, "en", QStringLiteral("0:00")},
        {65, "ar_EG", QString::fromUtf16(u"\u0661:\u0660\u0665")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(attachmentAudioTime(c.seconds, QString::fromLatin1(c.locale)), c.text);
    }
}

TEST(AttachmentAudioView, DerivesTheButtonSliderAndTimeLineFromThePlayer)
{
    // The units differ by column: the inputs carry duration and position in microseconds and the
    // drag in milliseconds, the slider's maximum and value are milliseconds, and elapsed and total
    // are whole seconds.
    struct Case {
        const char *name;
        AttachmentAudioInputs inputs;
        Kind button;
        bool sliderEnabled;
        qint64 maximum;
        qint64 value;
        qint64 elapsed;
        qint64 total;
    };
    // A player whose load is done, paused unless told otherwise. The cases below start from it and
    // change the one field they are about.
    const auto ready = [](std::optional<microseconds> duration, microseconds position, bool playing = false) {
        AttachmentAudioInputs inputs;
        inputs.loading = false;
        inputs.processing = AudioProcessingState::ready;
        inputs.duration = duration;
        inputs.position = position;
        inputs.playing = playing;
        return inputs;
    };
    // Left as constructed: inputs count as loading until told otherwise, which gives the busy
    // button and an empty time line.
    AttachmentAudioInputs loading;
    // `playing` is true here and the button is still Busy, so buffering takes precedence over
    // playing. The total is known and shown, but the slider is disabled.
    AttachmentAudioInputs buffering = ready(microseconds(6'200'000), microseconds(0), true);
    buffering.processing = AudioProcessingState::buffering;
    AttachmentAudioInputs completed = ready(microseconds(6'200'000), microseconds(6'200'000));
    completed.processing = AudioProcessingState::completed;
    // The position says 1 s and the drag 30.5 s. The drag wins for both the slider and the elapsed
    // time.
    AttachmentAudioInputs dragged = ready(microseconds(65'000'000), microseconds(1'000'000));
    dragged.dragMs = 30'500;
    // A drag of 90,000 ms is cut to the clip's 65,000, so the elapsed time never passes the total.
    AttachmentAudioInputs draggedPast = dragged;
    draggedPast.dragMs = 90'000;
    // Elapsed time is cut down and the total rounded up: 12,999,999 us is 12,999 ms and 12 s,
    // while 6200 ms totals 7 s. A duration of 999 us is 0 ms and is treated like a missing one.
    // The maximum is then 1, which keeps the slider's range from being empty, and the position of
    // 5 ms is cut to that 1.
    const Case cases[] = {
        {"loading", loading, Kind::Busy, false, 1, 0, 0, 0},
        {"buffering", buffering, Kind::Busy, false, 6200, 0, 0, 7},
        {"paused", ready(microseconds(65'000'000), microseconds(12'999'999)), Kind::Play, true, 65000, 12999, 12, 65},
        {"playing", ready(microseconds(6'200'000), microseconds(1'000), true), Kind::Pause, true, 6200, 1, 0, 7},
        // When done, the time line shows the total on both sides.
        {"completed", completed, Kind::Replay, true, 6200, 6200, 7, 7},
        {"no duration", ready(std::nullopt, microseconds(0)), Kind::Play, false, 1, 0, 0, 0},
        {"zero duration", ready(microseconds(999), microseconds(5'000)), Kind::Play, false, 1, 1, 0, 0},
        {"dragged", dragged, Kind::Play, true, 65000, 30500, 30, 65},
        {"dragged past the end", draggedPast, Kind::Play, true, 65000, 65000, 65, 65},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AttachmentAudioView view = decideAttachmentAudioView(c.inputs);
        EXPECT_EQ(view.button, c.button);
        // Not a column of the table, because the rule is the same for each row: the button is
        // disabled exactly when it is Busy.
        EXPECT_EQ(view.buttonEnabled, c.button != Kind::Busy);
        EXPECT_EQ(view.sliderEnabled, c.sliderEnabled);
        EXPECT_EQ(view.sliderMaximum, c.maximum);
        EXPECT_EQ(view.sliderValue, c.value);
        EXPECT_EQ(view.elapsedSeconds, c.elapsed);
        EXPECT_EQ(view.totalSeconds, c.total);
    }
}

// A model over a fake player, completed as QML would complete it.
struct PlayerFixture {
    // Player, state and path are all set before componentComplete(), as QML assigns properties
    // before it completes an element. One open follows from this, not one for each setter.
    explicit PlayerFixture(QString path = QStringLiteral("/files/a.ogg"))
    {
        auto owned = std::make_unique<FakeAudioPlayback>();
        // Taken before the move: the model owns the player from setPlayer() on, and this pointer
        // is valid only as long as the model lives.
        fake = owned.get();
        model->setPlayer(std::move(owned));
        model->setApplicationState(&state);
        model->setFilePath(path);
        model->componentComplete();
    }
    // Loads the first file as a clip of `duration`.
    void loaded(std::optional<microseconds> duration = microseconds(6'200'000))
    {
        // Finishes the newest open, which is the first only until a retry or a new path adds
        // another. After one retry there are two opens and index 1 is meant. At least one open
        // must have been made.
        fake->finishOpen(fake->opens.size() - 1, duration);
        wendl::test::settle();
    }

    // Declared before the model and so destroyed after it, since the model is handed a pointer to
    // this state.
    ApplicationState state;
    std::unique_ptr<AttachmentAudioPlayerModel> model = std::make_unique<AttachmentAudioPlayerModel>();
    FakeAudioPlayback *fake = nullptr;
};

TEST(AttachmentAudioPlayer, LoadsOnCreationPlaysPausesAndReplaysFromTheStart)
{
    PlayerFixture f;
    f.state.setResumed(true);
    EXPECT_EQ(f.fake->calls, QStringList{QStringLiteral("open /files/a.ogg")});
    EXPECT_EQ(f.model->button(), Kind::Busy);
    EXPECT_FALSE(f.model->buttonEnabled());
    // The load has not finished, so the press must be dropped, not queued: the list of calls still
    // holds just the open.
    f.model->toggle();
    wendl::test::settle();
    EXPECT_EQ(f.fake->calls.size(), 1) << "a busy player ignores the button";

    f.loaded();
    EXPECT_EQ(f.model->button(), Kind::Play);
    EXPECT_EQ(f.model->buttonLabel(), QStringLiteral("Play"));
    EXPECT_EQ(f.model->timeText(), QStringLiteral("0:00 / 0:07"));
    f.model->toggle();
    wendl::test::settle();
    EXPECT_EQ(f.model->button(), Kind::Pause);
    f.model->toggle();
    wendl::test::settle();
    EXPECT_EQ(f.model->button(), Kind::Play);

    f.fake->complete();
    EXPECT_EQ(f.model->timeText(), QStringLiteral("0:07 / 0:07"));
    EXPECT_EQ(f.model->button(), Kind::Replay);
    EXPECT_EQ(f.model->buttonLabel(), QStringLiteral("Replay"));
    f.model->toggle();
    wendl::test::settle();
    // mid(1) drops the open. Pressing Replay makes two calls, and their order matters: the seek to
    // 0 comes before the play, which would otherwise start at the end of the clip.
    EXPECT_EQ(f.fake->calls.mid(1), (QStringList{"play", "pause", "seek 0", "play"}));
    EXPECT_EQ(f.model->button(), Kind::Pause);
    EXPECT_EQ(f.model->timeText(), QStringLiteral("0:00 / 0:07"));
}

TEST(AttachmentAudioPlayer, DraggingMovesTheTimeLineAtOnceAndSeeksOnlyOnRelease)
{
    PlayerFixture f;
    f.loaded(microseconds(65'000'000));
    // Keeps a seek pending until the test completes it, which opens the gap between release and
    // arrival that the checks below look into.
    f.fake->holdSeeks = true;
    // The slider hands over fractions. 30,400.6 is rounded to 30,401 ms, not cut, and the time
    // line shows the 30 whole seconds of it.
    f.model->drag(30'400.6);
    EXPECT_EQ(f.model->timeText(), QStringLiteral("0:30 / 1:05"));
    EXPECT_EQ(f.model->sliderValue(), 30'401);
    EXPECT_EQ(f.model->sliderValueText(), QStringLiteral("0:30 / 1:05"));
    EXPECT_FALSE(f.fake->calls.contains(QStringLiteral("seek 30401")));

    f.model->drag(40'000);
    f.model->release(40'000.4);
    wendl::test::settle();
    EXPECT_EQ(f.fake->calls.last(), QStringLiteral("seek 40000"));
    // The drag value holds until the seek is done.
    f.fake->setPosition(microseconds(1'000'000));
    EXPECT_EQ(f.model->timeText(), QStringLiteral("0:40 / 1:05"));
    // The player reaches the target before the seek is reported as done, so the time line has no
    // old position to fall back to. From then on it follows the player again, as 41 s shows.
    f.fake->setPosition(microseconds(40'000'000));
    f.fake->seeks.back().complete();
    wendl::test::settle();
    f.fake->setPosition(microseconds(41'000'000));
    EXPECT_EQ(f.model->timeText(), QStringLiteral("0:41 / 1:05"));
}

TEST(AttachmentAudioPlayer, AnUnknownDurationShowsZeroesAndADisabledSlider)
{
    PlayerFixture f;
    f.loaded(std::nullopt);
    EXPECT_EQ(f.model->timeText(), QStringLiteral("0:00 / 0:00"));
    EXPECT_FALSE(f.model->sliderEnabled());
    EXPECT_EQ(f.model->sliderMaximum(), 1);
    // With no duration there is no range to map the drag to, so both calls must be dropped before
    // they reach the player.
    f.model->drag(500);
    f.model->release(500);
    wendl::test::settle();
    EXPECT_EQ(f.fake->calls.size(), 1) << "a disabled slider neither drags nor seeks";
}

TEST(AttachmentAudioPlayer, BackgroundOrACoveredPagePausesAndNeitherResumesNorAcceptsPlay)
{
    // Both ways of leaving go through the same steps, since the model has to treat them alike.
    // `setCurrent` is the only thing that differs.
    struct Case {
        const char *name;
        std::function<void(PlayerFixture &, bool)> setCurrent;
    };
    const Case cases[] = {
        {"application lifecycle", [](PlayerFixture &f, bool current) { f.state.setResumed(current); }},
        {"page route", [](PlayerFixture &f, bool current) { f.model->setRouteCurrent(current); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlayerFixture f;
        // Needed for the page case too: playing takes both a resumed application and a current
        // page, so only the condition under test may be off.
        f.state.setResumed(true);
        f.loaded();
        f.model->toggle();
        wendl::test::settle();
        ASSERT_TRUE(f.fake->playing());

        c.setCurrent(f, false);
        wendl::test::settle();
        EXPECT_FALSE(f.fake->playing());
        EXPECT_FALSE(f.model->mayPlay());
        f.model->toggle();
        wendl::test::settle();
        EXPECT_FALSE(f.fake->playing()) << "a press while away does nothing";

        c.setCurrent(f, true);
        wendl::test::settle();
        EXPECT_FALSE(f.fake->playing()) << "coming back does not resume";
        // The exact list shows that leaving paused once, and that neither the press while away nor
        // the return added a call.
        EXPECT_EQ(f.fake->calls.mid(1), (QStringList{"play", "pause"}));
        // The block ends with the absence: a new press plays again, so the pause has not left the
        // model stuck.
        f.model->toggle();
        wendl::test::settle();
        EXPECT_TRUE(f.fake->playing());
    }
}

TEST(AttachmentAudioPlayer, EveryFailureShowsTheUnavailableViewAndRetryLoadsAfresh)
{
    // `breakIt` brings a fresh fixture to the point of failure. The events are handled by the
    // settle() after it, so a case need not wait for its own last step.
    struct Case {
        const char *name;
        std::function<void(PlayerFixture &)> breakIt;
    };
    const Case cases[] = {
        {"open", [](PlayerFixture &f) { f.fake->failOpen(0); }},
        {"playback error", [](PlayerFixture &f) { f.loaded(); f.fake->reportError(); }},
        {"play", [](PlayerFixture &f) { f.loaded(); f.fake->failPlay = true; f.model->toggle(); }},
        {"pause",
         [](PlayerFixture &f) {
             // A pause is made only from the playing state, so the clip is started and settled
             // before the failure is armed.
             f.loaded();
             f.model->toggle();
             wendl::test::settle();
             f.fake->failPause = true;
             f.model->toggle();
         }},
        {"pause on leaving",
         [](PlayerFixture &f) {
             // The clip was never started, and the failing pause still shows. Leaving therefore
             // pauses the player without asking whether it plays.
             f.loaded();
             f.fake->failPause = true;
             f.state.setResumed(false);
         }},
        {"seek",
         [](PlayerFixture &f) {
             f.loaded();
             f.fake->failSeek = true;
             f.model->drag(100);
             f.model->release(100);
         }},
        {"replay", [](PlayerFixture &f) { f.loaded(); f.fake->complete(); f.fake->failSeek = true; f.model->toggle(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlayerFixture f;
        f.state.setResumed(true);
        c.breakIt(f);
        wendl::test::settle();
        EXPECT_TRUE(f.model->failed());
        EXPECT_EQ(f.model->unavailableText(), QStringLiteral("Unable to open this file."));
        EXPECT_EQ(f.model->retryText(), QStringLiteral("Try playing again"));

        // Cleared so that the retry meets a working player. The failure must vanish with retry()
        // itself, before any event is handled, and the button goes back to Busy for the new load.
        f.fake->failPlay = f.fake->failPause = f.fake->failSeek = false;
        f.model->retry();
        EXPECT_FALSE(f.model->failed());
        EXPECT_EQ(f.model->button(), Kind::Busy);
        // The first open and the one made by the retry: the file is opened again, not merely
        // played again.
        EXPECT_EQ(f.fake->calls.filter(QStringLiteral("open")).size(), 2);
        f.loaded();
        EXPECT_FALSE(f.model->failed());
        EXPECT_EQ(f.model->button(), Kind::Play);
    }
}

TEST(AttachmentAudioPlayer, OnlyTheNewestLoadsOutcomeIsShown)
{
    struct Case {
        const char *name;
        // Ends the older and the newer load, in some order and outcome.
        std::function<void(FakeAudioPlayback &)> settle;
        bool failed;
        Kind button;
    };
    // Index 0 is the load of a.ogg and index 1 that of b.ogg. A failure or success of index 0 must
    // leave no trace, whether it arrives before or after the newer outcome.
    const Case cases[] = {
        {"older fails after the newer loaded",
         [](FakeAudioPlayback &fake) { fake.finishOpen(1, microseconds(65'000'000)); fake.failOpen(0); }, false,
         Kind::Play},
        {"older loads while the newer still loads",
         [](FakeAudioPlayback &fake) {
             fake.finishOpen(0, microseconds(1'000'000));
             // Back to idle after the older load's success, so that the model is seen waiting for
             // b.ogg and not showing the clip of a.ogg.
             fake.setProcessing(AudioProcessingState::idle);
         },
         false, Kind::Busy},
        {"newer fails after the older loaded",
         [](FakeAudioPlayback &fake) { fake.finishOpen(0, microseconds(1'000'000)); fake.failOpen(1); }, true,
         Kind::Busy},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlayerFixture f;
        // The element is already complete, so this opens the second file at once, while the first
        // open is still pending.
        f.model->setFilePath(QStringLiteral("/files/b.ogg"));
        EXPECT_EQ(f.fake->calls, (QStringList{"open /files/a.ogg", "open /files/b.ogg"}));
        c.settle(*f.fake);
        wendl::test::settle();
        EXPECT_EQ(f.model->failed(), c.failed);
        // A failed player shows the unavailable view in place of the button, so the Kind in the
        // failing row is not compared.
        if (!c.failed) {
            EXPECT_EQ(f.model->button(), c.button);
        }
    }
}

TEST(AttachmentAudioPlayer, DiscardingDisposesThePlayerAndALoadStillRunningTouchesNothing)
{
    PlayerFixture f;
    // Shared with the lambda, so the flag can still be read after the player and its connection
    // are gone.
    std::shared_ptr<bool> disposed = std::make_shared<bool>(false);
    QObject::connect(f.fake, &QObject::destroyed, [disposed] { *disposed = true; });
    FakeAudioPlayback *fake = f.fake;
    int changes = 0;
    QObject::connect(f.model.get(), &AttachmentAudioPlayerModel::changed, [&changes] { ++changes; });
    // Read before the reset, as the fake is destroyed together with the model and the pointer must
    // not be used afterwards.
    EXPECT_FALSE(fake->disposed);
    f.model.reset();
    EXPECT_TRUE(*disposed);
    // The open the fake failed on disposal resumes the load, which finds the element gone.
    wendl::test::settle();
    // Neither the teardown nor the load that resumes in settle() may announce a change, as there
    // is no element left to change.
    EXPECT_EQ(changes, 0);
}

} // namespace
} // namespace wendloper
