// The finding screens: the page frame's title rule, the page texts, the search page's view and
// what the search page hands it, and what the lost page shows.

#include "view/pages/finding/finding_lost_page.h"
#include "view/pages/finding/finding_page_texts.h"
#include "view/pages/finding/finding_search_page.h"
#include "view/pages/finding/finding_search_view.h"
#include "view/widgets/common/finding_page_scaffold.h"

#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "wendloper/view/controls_overlap.h"
#include "wendloper/view/stack_window_fixture.h"

#include "core/errors.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// A table over decideFindingTitle, a pure function, so no window is needed. The input and the
// layout are filled by position: reordering the fields of either struct could still compile and
// quietly change what the rows mean.
TEST(FindingPageFrame, TheTitleRule)
{
    struct Case {
        const char *name;
        FindingTitleInput input;
        FindingTitleLayout expected;
    };
    // Worked rows: the title of 50 gives a bar of 66, which is 50 plus 16. The same sum for 28 is
    // 44, under the floor of 56, so the bar stays at 56. The two-line title of 56 would need 72 by
    // that sum, but it has left the bar, and the bar goes back to 56. The pair 123 and 124 pins
    // the exact edge at which a title of 28 may stay in the bar.
    const Case cases[] = {
        {"a short title stays in a bar of 56", {1, 28, 700, false}, {false, 56}},
        {"a tall one-line title raises the bar", {1, 50, 700, false}, {false, 66}},
        {"a wrapping title moves, the bar falls back to 56", {2, 56, 700, false}, {true, 56}},
        {"a low window moves a one-line title", {1, 28, 123, false}, {true, 56}},
        {"just high enough keeps it", {1, 28, 124, false}, {false, 56}},
        {"forced into the content", {1, 28, 700, true}, {true, 56}},
    };
    for (const Case &c : cases) {
        // The rows share these two expectations, so the name is appended to tell which row failed.
        // Both parts of the layout are compared because a moved title must also bring the bar back
        // to 56.
        const FindingTitleLayout layout = decideFindingTitle(c.input);
        EXPECT_EQ(layout.inBody, c.expected.inBody) << c.name;
        EXPECT_EQ(layout.toolbarHeight, c.expected.toolbarHeight) << c.name;
    }
    // 400 less 32 for the margins is 368; the back button takes another 56, which leaves 312.
    EXPECT_EQ(findingTitleWidth(400, false), 368);
    EXPECT_EQ(findingTitleWidth(400, true), 312) << "a back button takes 56";
    // 60 less 32 and 56 would be -28. The width is clamped to 1, so a very narrow window never
    // yields a zero or negative text width.
    EXPECT_EQ(findingTitleWidth(60, true), 1) << "at least 1";
}

// The same rule seen through the real QML frame: one page asks for the title in its content, one
// has a title that fits, and one has a title that cannot fit on a line. Each must show exactly one
// of the two title items, the heading in the content or the title in the bar.
TEST(FindingPageFrame, TheTitleMovesIntoTheContentWhenAskedOrWhenItWraps)
{
    // Declaration order matters here: locals are destroyed in reverse, so the window with its
    // pages goes first, then the scope, and the services they were mounted with go last.
    AppServices services;
    AppServiceContext scope(services);
    test::StackWindow window;
    // The three pages fill the same parent and lie on top of each other. That does not disturb the
    // checks, since a Qt item's isVisible says nothing about being covered by another item.
    window.mount(scope, "FindingPageScaffold { objectName: \"forced\"; anchors.fill: parent; title: \"Who can find me\";"
                        " titleInBody: true }\n"
                        "FindingPageScaffold { objectName: \"plain\"; anchors.fill: parent; title: \"Who can find me\" }\n"
                        "FindingPageScaffold { objectName: \"long\"; anchors.fill: parent;"
                        " title: \"A title far too long to be shown on a single line of the bar\" }\n");
    wendl::test::settle();
    // Looks for the part inside the named page, because the three pages use the same part names. A
    // missing page or part counts as not shown, so the false expectations accept both a hidden
    // item and one that was never created, while the true ones need it to exist and be visible.
    const auto shows = [&](const char *page, const char *part) {
        QQuickItem *frame = window.item(page);
        QQuickItem *found = frame ? wendl::test::findItem(frame, QString::fromLatin1(part)) : nullptr;
        return found && found->isVisible();
    };
    EXPECT_TRUE(shows("forced", "finding-page-heading"));
    EXPECT_FALSE(shows("forced", "finding-page-title"));
    EXPECT_TRUE(shows("plain", "finding-page-title"));
    EXPECT_FALSE(shows("plain", "finding-page-heading"));
    EXPECT_TRUE(shows("long", "finding-page-heading"));
    EXPECT_FALSE(shows("long", "finding-page-title"));
    EXPECT_FALSE(shows("plain", "finding-page-back")) << "a first page has no back button";
    // Without a back button, the bar's title starts where the content does, 16 in.
    QQuickItem *plain = window.item("plain");
    QQuickItem *title = plain ? wendl::test::findItem(plain, QStringLiteral("finding-page-title")) : nullptr;
    ASSERT_TRUE(title);
    // The title's own origin is mapped into the page's coordinates, so the 16 covers the offsets
    // of the items in between and not just the title's x in its parent.
    EXPECT_EQ(title->mapToItem(plain, QPointF(0, 0)).x(), 16);
    // The long title has moved into the content, so its bar must have the plain height, as in the
    // wrapping row of the table above.
    QQuickItem *bar = wendl::test::findItem(window.item("long"), QStringLiteral("finding-page-bar"));
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->height(), 56);
}

TEST(FindingPageTexts, DistancesHaveExactlyOneFractionDigit)
{
    // The shared pointer from the lookup is a temporary that is gone after this statement, while
    // distance is called later. The copy therefore has to work without this handle to the
    // catalogue.
    const FindingSearchCopy english = findingSearchCopy(*lookupAppLocalizations(AppLocale(u"en")));
    EXPECT_EQ(english.distance(12.34), QStringLiteral("12.3 m"));
    // One digit is a minimum as well as a maximum: 3 gains a zero, and 1234.56 is rounded to
    // 1,234.6 and not cut to 1,234.5.
    EXPECT_EQ(english.distance(3), QStringLiteral("3.0 m"));
    EXPECT_EQ(english.distance(1234.56), QStringLiteral("1,234.6 m")) << "grouped as the locale groups";
    const FindingSearchCopy german = findingSearchCopy(*lookupAppLocalizations(AppLocale(u"de")));
    // The same number with a decimal comma: the separator follows the locale of the catalogue, not
    // that of the machine running the test.
    EXPECT_EQ(german.distance(12.34), QStringLiteral("12,3 m"));
}

// Pins the wording that reaches the pages through the copy records. A changed catalogue entry, or
// a record field wired to the wrong entry, fails here instead of showing up on a page.
TEST(FindingPageTexts, TheRecordsReadTheCatalogue)
{
    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(AppLocale(u"en"));
    const FindingSearchCopy search = findingSearchCopy(*texts);
    EXPECT_EQ(search.strings.title, QStringLiteral("Find someone you trust"));
    EXPECT_EQ(search.strings.stop, QStringLiteral("Stop"));
    EXPECT_EQ(search.strings.waiting, QStringLiteral("Waiting for a signal…"));
    EXPECT_EQ(search.denied, QStringLiteral("This person has not allowed you to find them."));
    EXPECT_EQ(search.noResponse, QStringLiteral("No response. Try again."));
    EXPECT_EQ(search.stopped, QStringLiteral("Search stopped"));
    // Checks the joint between two paragraphs: the first ends, one blank line follows, and the
    // second begins. Only the surroundings of the joint are compared, not the whole text.
    EXPECT_TRUE(search.strings.safetyDetails.contains(QStringLiteral("avalanche.\n\nAs a rough guide")));
    const FindingLostCopy lost = findingLostCopy(*texts);
    // The alert is the message below with an SOS line in front, so the two have to change
    // together.
    EXPECT_EQ(lost.alert, QStringLiteral("SOS\nI don't know where I am. Please help me find my way."));
    EXPECT_EQ(lost.message, QStringLiteral("I don't know where I am. Please help me find my way."));
    EXPECT_EQ(lost.strings.stop, QStringLiteral("Stop"));
    EXPECT_EQ(lost.strings.access, QStringLiteral("Who can find me"));
    EXPECT_EQ(lost.stopped, QStringLiteral("Searching has stopped. The alert remains in your chats."));
    EXPECT_EQ(lost.unavailable, QStringLiteral("Finding is unavailable. Try again."));
    const FindingAccessStrings access = findingAccessStrings(*texts);
    EXPECT_EQ(access.pending, QStringLiteral("In progress…"));
    EXPECT_EQ(access.addContact, QStringLiteral("Add a contact in person"));
    const FindingSearchCopy arabic = findingSearchCopy(*lookupAppLocalizations(AppLocale(u"ar")));
    // Asks only that the Arabic text differs from the English one, which is enough to show that
    // the lookup did not fall back to English for this entry.
    EXPECT_NE(arabic.strings.stop, search.strings.stop);
}

// The baseline for the view tests: texts and a name, with flags, actions, notice, feedback and
// distance left at their defaults. Each case then sets just what it is about, so a new default in
// FindingSearchView can change the meaning of many rows.
FindingSearchView searchView()
{
    FindingSearchView view;
    view.strings = findingSearchCopy(*lookupAppLocalizations(AppLocale(u"en"))).strings;
    view.name = QStringLiteral("Ada");
    return view;
}

// An action that is present but does nothing. The tables ask whether an action is set, since its
// presence is what enables or shows a control; what it does plays no part.
const FindingSearchView::Action act = [] {};

// Covers decideFindingSearchScreen, the step from a view to what is drawn, without any QML. The
// rows show the general rule: state decides which control appears, and the matching action decides
// whether it can be used.
TEST(FindingSearchViewTable, WhatEachSnapshotShows)
{
    using wendl::FindingSignalBand;
    using wendl::FindingSignalTrend;
    struct Case {
        const char *name;
        std::function<void(FindingSearchView &)> set;
        std::function<void(const FindingSearchScreen &)> check;
    };
    const Case cases[] = {
        {"no reading while busy: waiting, no trend",
         [](FindingSearchView &v) { v.busy = true; },
         [](const FindingSearchScreen &s) {
             // Being busy is enough to show the block, even with no reading and no search running.
             // The label then holds the waiting text, and signalIsBand keeps it from being treated
             // as a signal strength.
             EXPECT_TRUE(s.signalShown);
             EXPECT_EQ(s.signalLabel, QStringLiteral("Waiting for a signal…"));
             EXPECT_FALSE(s.signalIsBand);
             EXPECT_TRUE(s.trend.isEmpty());
         }},
        {"hot and strengthening",
         [](FindingSearchView &v) {
             v.searching = true;
             v.reading = wendl::FindingSignalReading{FindingSignalBand::hot, FindingSignalTrend::strengthening};
         },
         [](const FindingSearchScreen &s) {
             EXPECT_EQ(s.signalLabel, QStringLiteral("Hot"));
             EXPECT_TRUE(s.signalIsBand);
             EXPECT_EQ(s.trend, QStringLiteral("The signal is getting stronger."));
         }},
        {"cold and weakening",
         [](FindingSearchView &v) {
             v.reading = wendl::FindingSignalReading{FindingSignalBand::cold, FindingSignalTrend::weakening};
         },
         [](const FindingSearchScreen &s) {
             EXPECT_TRUE(s.signalShown) << "a reading alone shows the block";
             EXPECT_EQ(s.signalLabel, QStringLiteral("Cold"));
             EXPECT_EQ(s.trend, QStringLiteral("The signal is getting weaker."));
         }},
        {"idle: no signal block, search offered",
         [](FindingSearchView &v) { v.onStart = act; },
         [](const FindingSearchScreen &s) {
             EXPECT_FALSE(s.signalShown);
             EXPECT_EQ(s.mainKey, QStringLiteral("finding-start"));
             EXPECT_EQ(s.mainText, QStringLiteral("Search active users"));
             EXPECT_TRUE(s.mainEnabled);
             EXPECT_FALSE(s.keepOpenShown);
         }},
        {"searching without onStop: Stop disabled",
         [](FindingSearchView &v) {
             // onStart is set on purpose: while searching, the main button is Stop, and a present
             // start action must neither bring the start button back nor enable Stop.
             v.searching = true;
             v.onStart = act;
         },
         [](const FindingSearchScreen &s) {
             EXPECT_EQ(s.mainKey, QStringLiteral("finding-stop"));
             EXPECT_EQ(s.mainText, QStringLiteral("Stop"));
             EXPECT_FALSE(s.mainEnabled);
             EXPECT_TRUE(s.keepOpenShown);
         }},
        {"a known ring without onStopRing: Stop sound disabled",
         [](FindingSearchView &v) {
             // onRing is set on purpose here too. Once a ring is known the button means stop, and
             // only onStopRing could enable it; without that it stays visible but disabled.
             v.ringKnown = true;
             v.onRing = act;
         },
         [](const FindingSearchScreen &s) {
             EXPECT_TRUE(s.ringShown);
             EXPECT_EQ(s.ringText, QStringLiteral("Stop sound"));
             EXPECT_TRUE(s.ringIsStop);
             EXPECT_FALSE(s.ringEnabled);
         }},
        {"no known ring and no onRing: no ring button",
         [](FindingSearchView &v) { v.onStopRing = act; },
         [](const FindingSearchScreen &s) { EXPECT_FALSE(s.ringShown); }},
        {"play sound offered",
         [](FindingSearchView &v) { v.onRing = act; },
         [](const FindingSearchScreen &s) {
             EXPECT_TRUE(s.ringShown);
             EXPECT_EQ(s.ringText, QStringLiteral("Play sound"));
             EXPECT_TRUE(s.ringEnabled);
         }},
        {"a notice without onRetry has no retry",
         [](FindingSearchView &v) { v.notice = QStringLiteral("No response. Try again."); },
         [](const FindingSearchScreen &s) {
             EXPECT_TRUE(s.noticeShown);
             EXPECT_FALSE(s.retryShown);
         }},
        {"a notice with onRetry",
         [](FindingSearchView &v) {
             v.notice = QStringLiteral("x");
             v.onRetry = act;
         },
         [](const FindingSearchScreen &s) { EXPECT_TRUE(s.retryShown); }},
        {"onRetry without a notice shows nothing",
         [](FindingSearchView &v) { v.onRetry = act; },
         [](const FindingSearchScreen &s) {
             EXPECT_FALSE(s.noticeShown);
             EXPECT_FALSE(s.retryShown);
         }},
        {"feedback without actions: both switches in their states, disabled",
         [](FindingSearchView &v) { v.feedback = FindingSearchFeedback{true, false, {}, {}}; },
         [](const FindingSearchScreen &s) {
             // The two empty braces of this case are the switches' actions. The states true and
             // false are still shown as they are, so a switch without an action keeps its position
             // and merely cannot be moved.
             EXPECT_TRUE(s.feedbackShown);
             EXPECT_TRUE(s.sound);
             EXPECT_FALSE(s.haptic);
             EXPECT_FALSE(s.soundEnabled);
             EXPECT_FALSE(s.hapticEnabled);
         }},
        {"a precise distance shows the signal and precise blocks",
         [](FindingSearchView &v) { v.precise = FindingSearchPrecise(QStringLiteral("3.0 m")); },
         [](const FindingSearchScreen &s) {
             // The view has neither a reading nor a running search, so the distance alone is what
             // brings up the signal block as well as its own.
             EXPECT_TRUE(s.signalShown);
             EXPECT_TRUE(s.preciseShown);
             EXPECT_EQ(s.precise, QStringLiteral("3.0 m"));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh view for each row: flags and actions set by one case must not reach the next.
        FindingSearchView view = searchView();
        c.set(view);
        c.check(decideFindingSearchScreen(view));
    }
    // Text made only of white space is refused when the value is built, so a view that holds a
    // precise distance holds something to show and the screen need not check for blanks.
    EXPECT_THROW(FindingSearchPrecise(QStringLiteral(" \t\n")), wendl::ArgumentError);
    try {
        // Braces are needed: with round brackets this line would declare a function named blank
        // and construct nothing. The try block replaces EXPECT_THROW because the message is
        // checked as well as the type.
        FindingSearchPrecise blank{QString()};
        ADD_FAILURE() << "a blank text was taken";
    } catch (const wendl::ArgumentError &error) {
        EXPECT_STREQ(error.what(), "Invalid precise finding presentation");
    }
}

// Runs the QML view over a presenter and calls its controls, to show that the decisions of the
// table above also hold for the handlers behind the buttons.
TEST(FindingSearchViewScreen, ControlsCallOnlyTheirPresentActions)
{
    AppServices services;
    AppServiceContext scope(services);
    test::StackWindow window;
    window.mount(scope, "");
    FindingSearchPresenter presenter;
    int started = 0;
    int rang = 0;
    // Empty until the action runs, so a call with false could be told from no call at all.
    std::optional<bool> sound;
    FindingSearchView view = searchView();
    view.onStart = [&] { ++started; };
    view.ringKnown = true;
    view.onRing = [&] { ++rang; };
    // The sound switch gets an action and the haptic one does not, so the two setters further down
    // exercise both paths.
    view.feedback = FindingSearchFeedback{false, false, [&](bool on) { sound = on; }, {}};
    // The presenter is given its view before the page exists, so the page's first bindings already
    // have something to read.
    presenter.show(view);
    QQmlComponent component(window.engine.get());
    component.setData("import Wendloper\nFindingSearchView { anchors.fill: parent }",
                      QUrl(QStringLiteral("qrc:/Wendloper/finding_search_view_test.qml")));
    // The presenter is passed as an initial property, so it is in place before the component
    // completes; setting it after creation would be too late for bindings that read it at once.
    std::unique_ptr<QObject> made(component.createWithInitialProperties(
        {{QStringLiteral("presenter"), QVariant::fromValue(&presenter)}}));
    ASSERT_TRUE(made) << component.errorString().toStdString();
    auto *page = qobject_cast<QQuickItem *>(made.get());
    // This sets the visual parent only. The page is still owned by made, and it has to be parented
    // into the window to become part of its scene.
    page->setParentItem(window.item("first"));
    wendl::test::settle();
    const auto find = [&](const char *name) { return wendl::test::findItem(page, QString::fromLatin1(name)); };
    QQuickItem *ring = find("finding-ring");
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->isVisible());
    EXPECT_FALSE(ring->isEnabled()) << "Stop sound without its action";
    EXPECT_EQ(ring->property("text").toString().endsWith(QStringLiteral("Stop sound")), true);
    // Invoking the signal directly goes past the disabled state, which a real click could not. It
    // proves that the handler itself does not fall back to onRing when the stop action is absent.
    QMetaObject::invokeMethod(ring, "clicked");
    EXPECT_EQ(rang, 0) << "a known ring never plays again";
    QQuickItem *start = find("finding-start");
    ASSERT_TRUE(start);
    QMetaObject::invokeMethod(start, "clicked");
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(find("finding-search-status")->isVisible()) << "an empty status shows nothing";
    presenter.setSound(true);
    EXPECT_EQ(sound, true);
    // onHaptic is empty, so there is nothing to compare afterwards: the point is that the call
    // returns without trying to run an absent action.
    presenter.setHaptic(true);
    view.status = QStringLiteral("Search stopped");
    view.searching = true;
    // A second show on a live page: the same items must follow the new view, with the main button
    // turning from start into stop and the status line appearing.
    presenter.show(view);
    wendl::test::settle();
    EXPECT_TRUE(find("finding-search-status")->isVisible());
    QQuickItem *stop = find("finding-stop");
    ASSERT_TRUE(stop);
    EXPECT_FALSE(stop->isEnabled()) << "Stop without onStop";
    EXPECT_TRUE(find("finding-search-keep-open")->isVisible());
    EXPECT_EQ(wendloper::test::overlappingControls(page, QStringLiteral("finding-")).toStdString(), "")
        << "the search page's controls each take their own place";
    // The page is released while the presenter it was handed and the window it sits in are still
    // alive.
    made.reset();
}

// One step earlier than the view table: decideFindingSearchPageView turns the page's facts into a
// view. Here the question is which actions are handed on or held back, which the screen decision
// then turns into enabled, disabled or hidden controls.
TEST(FindingSearchPageTable, WhatThePageHandsItsView)
{
    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(AppLocale(u"en"));
    const FindingSearchCopy copy = findingSearchCopy(*texts);
    // Every action is present, so one that is missing from a resulting view was held back by the
    // decision. The list is filled by position: five plain actions, then the two that take the new
    // switch state.
    const FindingSearchPageActions actions{act, act, act, act, act, [](bool) {}, [](bool) {}};
    // The baseline is a current page on which everything is possible and nothing is going on; each
    // case departs from it by the facts it sets.
    const auto idle = [] {
        FindingSearchPageFacts f;
        f.current = true;
        f.runtimeAvailable = true;
        f.canPrepareSearch = true;
        f.canFeedback = true;
        return f;
    };
    struct Case {
        const char *name;
        std::function<void(FindingSearchPageFacts &)> set;
        std::function<void(const FindingSearchView &)> check;
    };
    const Case cases[] = {
        {"idle: start and ring offered, nothing said",
         [](FindingSearchPageFacts &) {},
         [](const FindingSearchView &v) {
             // onRetry is handed over even though there is no notice. That is harmless, because
             // the screen decision shows a retry only together with a notice.
             EXPECT_TRUE(v.onStart && v.onRing && v.onRetry);
             EXPECT_TRUE(v.status.isEmpty());
             EXPECT_FALSE(v.notice);
             EXPECT_FALSE(v.feedback);
         }},
        {"a queued ring still in the outbox: Pending and Stop sound",
         [](FindingSearchPageFacts &f) {
             f.ringKnown = true;
             f.ringPending = true;
         },
         [](const FindingSearchView &v) {
             EXPECT_EQ(v.status, QStringLiteral("Pending"));
             EXPECT_TRUE(v.ringKnown);
             EXPECT_TRUE(v.onStopRing);
         }},
        {"a delivered ring: no longer Pending",
         [](FindingSearchPageFacts &f) { f.ringKnown = true; },
         [](const FindingSearchView &v) { EXPECT_TRUE(v.status.isEmpty()); }},
        {"the stop of a ring in the outbox: Pending and no ring action",
         [](FindingSearchPageFacts &f) { f.ringStopPending = true; },
         [](const FindingSearchView &v) {
             // The ring is already forgotten but its stop is still queued, so the status has to
             // say so. The screen decision is run as well, since a view with neither a known ring
             // nor onRing is what makes the button disappear.
             EXPECT_EQ(v.status, QStringLiteral("Pending"));
             EXPECT_FALSE(v.onRing);
             EXPECT_FALSE(decideFindingSearchScreen(v).ringShown) << "no Play sound to meet a full outbox";
         }},
        {"a search that ended: Search stopped, start again",
         [](FindingSearchPageFacts &f) { f.stopped = true; },
         [](const FindingSearchView &v) {
             EXPECT_EQ(v.status, QStringLiteral("Search stopped"));
             EXPECT_TRUE(v.onStart);
         }},
        {"a query running: busy, nothing else to start",
         [](FindingSearchPageFacts &f) {
             // Both facts are set to fix their order: a running query hides the ended search, so
             // the status stays empty until the query is over.
             f.queryPending = true;
             f.stopped = true;
         },
         [](const FindingSearchView &v) {
             EXPECT_TRUE(v.busy);
             EXPECT_TRUE(v.status.isEmpty()) << "not stopped while asking";
             EXPECT_FALSE(v.onStart || v.onRing);
         }},
        {"searching: stop, feedback with actions, the distance",
         [](FindingSearchPageFacts &f) {
             f.searching = true;
             f.sound = true;
             f.uwbMetres = 12.34;
         },
         [](const FindingSearchView &v) {
             EXPECT_TRUE(v.onStop);
             // A fatal assertion, because the next lines dereference the optional. It leaves this
             // lambda only; the loop goes on with the next case.
             ASSERT_TRUE(v.feedback);
             EXPECT_TRUE(v.feedback->sound);
             EXPECT_TRUE(v.feedback->onSound && v.feedback->onHaptic);
             ASSERT_TRUE(v.precise);
             EXPECT_EQ(v.precise->text(), QStringLiteral("12.3 m"));
         }},
        {"searching on a page that is no longer current: no stop, feedback without actions",
         [](FindingSearchPageFacts &f) {
             f.searching = true;
             f.current = false;
         },
         [](const FindingSearchView &v) {
             // The search facts still hold, so the feedback section stays with its states, but a
             // page that is no longer current may not act: stop, retry and both switches lose
             // their actions.
             EXPECT_FALSE(v.onStop);
             ASSERT_TRUE(v.feedback);
             EXPECT_FALSE(v.feedback->onSound || v.feedback->onHaptic);
             EXPECT_FALSE(v.onRetry);
         }},
        {"finding unavailable",
         [](FindingSearchPageFacts &f) { f.runtimeAvailable = false; },
         [](const FindingSearchView &v) {
             EXPECT_EQ(v.notice, QStringLiteral("Finding is unavailable. Try again."));
             EXPECT_FALSE(v.onStart || v.onRing);
         }},
        {"a blocked feedback selection: the storage notice, no start",
         [](FindingSearchPageFacts &f) {
             f.feedbackBlocked = true;
             f.selectionHeld = true;
         },
         [](const FindingSearchView &v) {
             // canPrepareSearch is still true from the baseline, so it is the blocked feedback
             // selection alone that withholds the start.
             EXPECT_EQ(v.notice, QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
             EXPECT_FALSE(v.onStart);
         }},
        {"the page's own notice first",
         [](FindingSearchPageFacts &f) {
             // Two reasons for a notice at once: the one the page set itself wins over the general
             // text about finding being unavailable.
             f.runtimeAvailable = false;
             f.notice = QStringLiteral("No response. Try again.");
         },
         [](const FindingSearchView &v) { EXPECT_EQ(v.notice, QStringLiteral("No response. Try again.")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FindingSearchPageFacts facts = idle();
        c.set(facts);
        c.check(decideFindingSearchPageView(facts, copy, *texts, QStringLiteral("Ada"), actions));
    }
}

TEST(FindingLostTable, WhatThePageShows)
{
    using std::chrono::milliseconds;
    // Rounding up keeps the display from reaching 0 early: 4200 ms reads as 5, a single
    // millisecond still reads as 1, and only a finished countdown reads as 0.
    EXPECT_EQ(findingLostCountdownSeconds(milliseconds(4200)), 5) << "rounded up";
    EXPECT_EQ(findingLostCountdownSeconds(milliseconds(4000)), 4);
    EXPECT_EQ(findingLostCountdownSeconds(milliseconds(1)), 1);
    EXPECT_EQ(findingLostCountdownSeconds(milliseconds(0)), 0);

    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(AppLocale(u"en"));
    const FindingLostCopy copy = findingLostCopy(*texts);
    // The baseline before any alert: two contacts who may be asked, none ticked. The recipients in
    // the resulting view keep this order, so index 0 is "b" and index 1 is "c", which the cases
    // rely on.
    const auto ready = [] {
        FindingLostFacts f;
        f.canAct = true;
        f.canPrepareLost = true;
        f.contacts = {{QStringLiteral("b"), QStringLiteral("B")}, {QStringLiteral("c"), QStringLiteral("C")}};
        return f;
    };
    // The state after the alert went out to "b", used as a case by itself and as the start of the
    // later ones. The contact list is narrowed to that one recipient.
    const auto sent = [](FindingLostFacts &f) {
        f.session = true;
        f.alertSent = true;
        f.batchListed = true;
        f.chosen = {QStringLiteral("b")};
        f.contacts = {{QStringLiteral("b"), QStringLiteral("B")}};
    };
    struct Case {
        const char *name;
        std::function<void(FindingLostFacts &)> set;
        std::function<void(const FindingLostView &)> check;
    };
    const Case cases[] = {
        {"nothing ticked: choose, Send alert disabled",
         [](FindingLostFacts &) {},
         [](const FindingLostView &v) {
             EXPECT_EQ(v.phase, FindingLostPhase::ready);
             EXPECT_TRUE(v.chooseShown());
             EXPECT_FALSE(v.startEnabled());
             EXPECT_TRUE(v.recipients[0].changeable);
             EXPECT_FALSE(v.noAllowedShown());
             EXPECT_FALSE(v.notice);
         }},
        {"one ticked: Send alert enabled",
         [](FindingLostFacts &f) { f.chosen = {QStringLiteral("c")}; },
         [](const FindingLostView &v) {
             EXPECT_FALSE(v.chooseShown());
             EXPECT_TRUE(v.startEnabled());
             EXPECT_TRUE(v.recipients[1].selected);
         }},
        {"no granted contact: the way to the access page",
         [](FindingLostFacts &f) { f.contacts.clear(); },
         [](const FindingLostView &v) {
             EXPECT_TRUE(v.noAllowedShown());
             EXPECT_TRUE(v.onOpenAccess);
         }},
        {"no lost capability: unavailable with Retry, no start",
         [](FindingLostFacts &f) {
             // A recipient is ticked so that an empty choice cannot be the reason: the disabled
             // start comes from the missing capability.
             f.canPrepareLost = false;
             f.chosen = {QStringLiteral("b")};
         },
         [](const FindingLostView &v) {
             EXPECT_EQ(v.notice, QStringLiteral("Finding is unavailable. Try again."));
             EXPECT_TRUE(v.onRetry);
             EXPECT_FALSE(v.startEnabled());
         }},
        {"the countdown",
         [](FindingLostFacts &f) {
             // A session without a sent alert is the countdown. 4200 ms remaining goes through the
             // rounding tested above and gives the 5 in the status.
             f.session = true;
             f.countdownRemaining = std::chrono::milliseconds(4200);
         },
         [](const FindingLostView &v) {
             EXPECT_EQ(v.phase, FindingLostPhase::countdown);
             EXPECT_EQ(v.status, QStringLiteral("Sending in 5 s"));
             EXPECT_TRUE(v.onCancel);
             EXPECT_FALSE(v.recipients[0].changeable) << "the session's recipients are fixed";
         }},
        {"active: stored, safe and resend offered",
         sent,
         [](const FindingLostView &v) {
             EXPECT_EQ(v.phase, FindingLostPhase::active);
             EXPECT_EQ(v.status, QStringLiteral("SOS saved for transmission. Receipt by a person is not confirmed."));
             EXPECT_TRUE(v.safeShown());
             EXPECT_TRUE(v.resendShown());
         }},
        {"after one position update no resend",
         [&](FindingLostFacts &f) {
             // One position update is enough to take the resend away, while ending the alert stays
             // possible. An end record, in the next case, takes both away.
             sent(f);
             f.batchPointed = true;
         },
         [](const FindingLostView &v) {
             EXPECT_TRUE(v.safeShown());
             EXPECT_FALSE(v.resendShown());
         }},
        {"after an end record neither safe nor resend",
         [&](FindingLostFacts &f) {
             sent(f);
             f.batchEnded = true;
         },
         [](const FindingLostView &v) {
             EXPECT_FALSE(v.safeShown());
             EXPECT_FALSE(v.resendShown());
         }},
        {"Cancel at the countdown's end: stopped, the alert remains",
         [&](FindingLostFacts &f) {
             // The session and the sent alert are still there, but stopping takes precedence over
             // them and makes the phase stopped instead of active.
             sent(f);
             f.stopping = true;
         },
         [](const FindingLostView &v) {
             EXPECT_EQ(v.phase, FindingLostPhase::stopped);
             EXPECT_EQ(v.status, QStringLiteral("Searching has stopped. The alert remains in your chats."));
             EXPECT_TRUE(v.safeShown()) << "the SOS can still be ended";
             EXPECT_FALSE(v.resendShown());
             EXPECT_TRUE(v.onRetry) << "the close has not ended yet";
         }},
        {"a step running: no action",
         [&](FindingLostFacts &f) {
             // The facts are those of an active alert, so losing canAct is what removes all four
             // actions at once and keeps a second step from starting while one runs.
             sent(f);
             f.canAct = false;
         },
         [](const FindingLostView &v) {
             EXPECT_FALSE(v.onStop || v.onSafe || v.onResendPoint || v.onRetry);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FindingLostFacts facts = ready();
        c.set(facts);
        c.check(decideFindingLostView(facts, copy, *texts));
    }
}

} // namespace
} // namespace wendloper
