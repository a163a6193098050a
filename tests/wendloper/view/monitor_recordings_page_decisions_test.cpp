// The recordings screen's decisions as tables: the notes, the failure line, Show more and the row
// actions.
#include "view/pages/monitor/monitor_recordings_page_decisions.h"

#include "l10n/generated/app_localizations.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Holding the shared pointer in a static keeps the returned reference valid for the rest of the
// run; with a local pointer the texts could be released on return.
const AppLocalizations &en()
{
    static const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    return *texts;
}

// The base input has a controller and `entries` rows, with the other fields at their defaults, so
// a case sets only the flags it is about.
MonitorRecordingsPageInputs listed(int entries)
{
    MonitorRecordingsPageInputs in;
    in.controller = true;
    in.entries = entries;
    return in;
}

} // namespace

TEST(MonitorRecordingsPageDecisions, NotesFailureAndShowMore)
{
    struct Case {
        const char *name;
        MonitorRecordingsPageInputs in;
        bool progress;
        QString failure;
        QString empty;
        QString unreadable;
        bool showMore;
        bool showMoreEnabled;
    };
    const QString none;
    const QString failure = QStringLiteral("Recording unavailable. Try again or delete it.");
    const QString empty = QStringLiteral("No recordings yet");
    const QString unreadable = QStringLiteral("Some recordings cannot be displayed.");
    // Each lambda is called on the spot and starts from a fresh input, so no flag carries over
    // from one row to the next. Zero entries alone do not bring the empty note: the same listed(0)
    // gives it when idle, but progress while loading and the failure line after a controller
    // error. While loading, Show more is there but disabled.
    const std::vector<Case> cases{
        {"the first pass runs", [] { auto in = listed(0); in.loading = true; in.moreAvailable = true; return in; }(),
         true, none, none, none, true, false},
        {"an empty list", listed(0), false, none, empty, none, false, false},
        {"a page with more", [] { auto in = listed(3); in.moreAvailable = true; return in; }(), false, none, none,
         none, true, true},
        {"after the last page", listed(3), false, none, none, none, false, false},
        {"an unreadable row", [] { auto in = listed(2); in.unreadable = 1; return in; }(), false, none, none,
         unreadable, false, false},
        {"a failed load", [] { auto in = listed(0); in.controllerError = true; return in; }(), false, failure, none,
         none, false, false},
        {"the permission lost", [] { auto in = listed(0); in.moreAvailable = false; return in; }(), false, none,
         empty, none, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MonitorRecordingsPageView view = decideMonitorRecordingsPage(c.in, en());
        EXPECT_EQ(view.progress, c.progress);
        EXPECT_EQ(view.failure, c.failure);
        EXPECT_EQ(view.emptyNote, c.empty);
        EXPECT_EQ(view.unreadableNote, c.unreadable);
        EXPECT_EQ(view.showMore, c.showMore);
        EXPECT_EQ(view.showMoreEnabled, c.showMoreEnabled);
    }
    // One input is changed step by step from here, so each expectation also rests on the flags set
    // before it. `failed` stays true throughout: Retry is disabled while loading, enabled once
    // loading ends, and leaving then turns on leaveRetry.
    MonitorRecordingsPageInputs busyFailure = listed(0);
    busyFailure.failed = true;
    busyFailure.loading = true;
    EXPECT_FALSE(decideMonitorRecordingsPage(busyFailure, en()).retryEnabled);
    busyFailure.loading = false;
    EXPECT_TRUE(decideMonitorRecordingsPage(busyFailure, en()).retryEnabled);
    busyFailure.leaving = true;
    EXPECT_TRUE(decideMonitorRecordingsPage(busyFailure, en()).leaveRetry);
}

TEST(MonitorRecordingsPageDecisions, RowActions)
{
    struct Case {
        const char *name;
        MonitorRecordingsPageInputs in;
        MonitorRecordingState state;
        // Kept apart from in.deleting, which says that a deletion runs somewhere. Only both
        // together mean this row, and then its Delete is disabled as well as its Play.
        bool deletingThis;
        bool play;
        // Separate from `play`, which decides whether the row has the action at all. While another
        // row is being deleted, play is true and playEnabled false: the action stays in place but
        // cannot be used. In the deleting state both are false.
        bool playEnabled;
        bool deleteEnabled;
    };
    const std::vector<Case> cases{
        {"ready", listed(2), MonitorRecordingState::ready, false, true, true, true},
        {"kept", listed(2), MonitorRecordingState::retained, false, true, true, true},
        {"being deleted elsewhere", listed(2), MonitorRecordingState::deleting, false, false, false, true},
        {"another row's deletion runs", [] { auto in = listed(2); in.deleting = 1; return in; }(),
         MonitorRecordingState::ready, false, true, false, true},
        {"this row's deletion runs", [] { auto in = listed(2); in.deleting = 1; return in; }(),
         MonitorRecordingState::ready, true, true, false, false},
        {"a preview is open", [] { auto in = listed(2); in.previewOpen = true; return in; }(),
         MonitorRecordingState::ready, false, true, false, false},
        {"leaving", [] { auto in = listed(2); in.leaving = true; return in; }(), MonitorRecordingState::ready, false,
         true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MonitorRecordingRowActions row = decideMonitorRecordingRow(c.in, c.state, c.deletingThis);
        EXPECT_EQ(row.play, c.play);
        EXPECT_EQ(row.playEnabled, c.playEnabled);
        EXPECT_EQ(row.deleteEnabled, c.deleteEnabled);
    }
}
