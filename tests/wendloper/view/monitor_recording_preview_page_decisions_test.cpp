// The recording preview screen's decisions as tables: the wait for pictures, the play control,
// Keep after keeping, and the time line in both directions.
#include "view/pages/monitor/monitor_recording_preview_page_decisions.h"

#include "l10n/generated/app_localizations.h"
#include "view/widgets/babyphone/recording_labels.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

// Returns shared ownership, so a caller can keep the texts for a whole test or use them within one
// expression.
std::shared_ptr<const AppLocalizations> texts(const char16_t *locale)
{
    return lookupAppLocalizations(locale);
}

// The common starting point: a ready recording of three seconds, loaded and not playing. The rows
// change just the fields they are about, so a differing result can be traced to them.
MonitorRecordingPreviewPageInputs playable(MonitorRecordingKind kind)
{
    MonitorRecordingPreviewPageInputs in;
    in.controller = true;
    in.selected = MonitorRecordingState::ready;
    in.kind = kind;
    in.loaded = true;
    in.duration = 3s;
    return in;
}

} // namespace

TEST(MonitorRecordingPreviewPageDecisions, PicturesPlayControlAndKeep)
{
    const auto en = texts(u"en");
    struct Case {
        const char *name;
        MonitorRecordingPreviewPageInputs in;
        bool waiting;
        MonitorRecordingPlayControl control;
        bool keep;
    };
    // A picture or the end of playback each ends the wait for images; a recording with sound alone
    // does not wait at all. Being kept takes away Keep but leaves the play control as it was.
    const std::vector<Case> cases{
        {"sound and pictures before the first", playable(MonitorRecordingKind::audioVideo), true,
         MonitorRecordingPlayControl::play, true},
        {"with a picture", [] { auto in = playable(MonitorRecordingKind::audioVideo); in.image = true; in.playing = true; return in; }(),
         false, MonitorRecordingPlayControl::pause, true},
        {"after the end", [] { auto in = playable(MonitorRecordingKind::audioVideo); in.completed = true; return in; }(),
         false, MonitorRecordingPlayControl::replay, true},
        {"sound only", playable(MonitorRecordingKind::audio), false, MonitorRecordingPlayControl::play, true},
        {"kept", [] { auto in = playable(MonitorRecordingKind::audio); in.selected = MonitorRecordingState::retained; return in; }(),
         false, MonitorRecordingPlayControl::play, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MonitorRecordingPreviewPageView view = decideMonitorRecordingPreviewPage(c.in, *en);
        EXPECT_TRUE(view.player);
        // The flag is turned into the expected text here, and an empty text means that nothing is
        // awaited.
        EXPECT_EQ(view.waiting, c.waiting ? QStringLiteral("Waiting for images…") : QString());
        EXPECT_EQ(view.control, c.control);
        EXPECT_EQ(view.keep, c.keep);
        EXPECT_TRUE(view.remove);
        EXPECT_TRUE(view.failure.isEmpty());
    }
    // An opening that failed before the claim: the failure and Retry, no player, no buttons.
    MonitorRecordingPreviewPageInputs failed;
    // Only the controller and its error are set. Nothing is selected or loaded, which is why
    // neither Keep nor Delete has a recording to act on.
    failed.controller = true;
    failed.controllerError = true;
    const MonitorRecordingPreviewPageView view = decideMonitorRecordingPreviewPage(failed, *en);
    EXPECT_EQ(view.failure, QStringLiteral("Recording unavailable. Try again or delete it."));
    EXPECT_TRUE(view.retry);
    EXPECT_FALSE(view.player);
    EXPECT_FALSE(view.keep || view.remove);
}

TEST(MonitorRecordingPreviewPageDecisions, TheTimeLineReadsLeftToRightInBothDirections)
{
    MonitorRecordingPreviewPageInputs in = playable(MonitorRecordingKind::audio);
    in.position = 1500ms;
    // The two characters are the left-to-right isolate and its end. They keep "position / length"
    // in that order inside right-to-left text.
    const QString isolated = QString(QChar(0x2066)) + QStringLiteral("%1 / %2") + QChar(0x2069);
    // The position is cut to whole seconds: 1500 ms reads 0:01, beside a length of 0:03.
    EXPECT_EQ(decideMonitorRecordingPreviewPage(in, *texts(u"en")).timeLine, isolated.arg("0:01", "0:03"));
    // In Arabic too the position comes first, in the locale's own digits.
    const auto ar = texts(u"ar");
    // The expected position is made from 1s rather than 1500ms, matching the cut to whole seconds.
    EXPECT_EQ(decideMonitorRecordingPreviewPage(in, *ar).timeLine,
              isolated.arg(recordingTimeLabel(1s, ar->localeName()), recordingTimeLabel(3s, ar->localeName())));
    // A drag past the end holds at the end; without a length the slider spans a millisecond.
    in.drag = 9s;
    // The length is 3 seconds, so a drag to 9 gives 3.
    EXPECT_EQ(decideMonitorRecordingPreviewPage(in, *texts(u"en")).sliderValue, 3s);
    in.duration.reset();
    // The drag has to be cleared too, so that the position of zero is what counts from here on.
    in.drag.reset();
    in.position = 0us;
    const MonitorRecordingPreviewPageView empty = decideMonitorRecordingPreviewPage(in, *texts(u"en"));
    EXPECT_EQ(empty.sliderMax, 1ms);
    // The length is rounded up where the position is cut: one millisecond reads 0:01, while zero
    // reads 0:00.
    EXPECT_EQ(empty.timeLine, isolated.arg("0:00", "0:01"));
    // Busy: no control, no slider, no buttons.
    in.busy = true;
    // One assertion over the three flags joined by "or" fails as soon as any of them is true.
    const MonitorRecordingPreviewPageView busy = decideMonitorRecordingPreviewPage(in, *texts(u"en"));
    EXPECT_FALSE(busy.controlEnabled || busy.sliderEnabled || busy.buttonsEnabled);
    EXPECT_TRUE(busy.progress);
}
