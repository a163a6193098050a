/*
 * Turns a snapshot of the search page into the flat texts and flags that the QML layout reads, and
 * routes a press back to the action the snapshot carries. The presenter stores the snapshot,
 * derives the screen from it and only then emits changed, so the strings and the screen read after
 * the signal come from the same snapshot. The invokables test that stored snapshot again, so a
 * press that does not fit the shown state does nothing.
 */
#include "view/pages/finding/finding_search_view.h"

#include "core/errors.h"

namespace wendloper {

FindingSearchPrecise::FindingSearchPrecise(QString text) : text_(std::move(text))
{
    // The check reads the member because the parameter has been moved from. Trimming serves the
    // test alone: " 3 m " is kept with its spaces, while a text of spaces raises.
    if (text_.trimmed().isEmpty()) {
        wendl::raise<wendl::ArgumentError>("Invalid precise finding presentation");
    }
}

namespace {

QString bandText(const FindingSearchStrings &s, wendl::FindingSignalBand band)
{
    switch (band) {
    case wendl::FindingSignalBand::cold:
        return s.cold;
    case wendl::FindingSignalBand::warm:
        return s.warm;
    case wendl::FindingSignalBand::hot:
        return s.hot;
    }
    // Reached only by a value outside the listed enumerators, which then reads as cold.
    return s.cold;
}

QString trendText(const FindingSearchStrings &s, wendl::FindingSignalTrend trend)
{
    switch (trend) {
    case wendl::FindingSignalTrend::steady:
        return s.steady;
    case wendl::FindingSignalTrend::strengthening:
        return s.strengthening;
    case wendl::FindingSignalTrend::weakening:
        return s.weakening;
    }
    return s.steady;
}

} // namespace

FindingSearchScreen decideFindingSearchScreen(const FindingSearchView &v)
{
    const FindingSearchStrings &s = v.strings;
    FindingSearchScreen out;
    out.name = v.name;
    // Retry depends on the notice: an onRetry without a notice stays hidden, and retry() ignores
    // it too.
    if (v.notice) {
        out.noticeShown = true;
        out.notice = *v.notice;
        out.retryShown = static_cast<bool>(v.onRetry);
    }
    out.status = v.status;
    // Any one of the four opens the block. With a precise distance but no reading, the label is
    // the waiting text, signalIsBand stays false and the distance still shows.
    out.signalShown = v.reading || v.busy || v.searching || v.precise;
    if (v.reading) {
        out.signalLabel = bandText(s, v.reading->band);
        out.signalIsBand = true;
        out.trend = trendText(s, v.reading->trend);
    } else {
        out.signalLabel = s.waiting;
    }
    if (v.precise) {
        out.preciseShown = true;
        out.precise = v.precise->text();
    }
    out.mainIsStop = v.searching;
    out.mainText = v.searching ? s.stop : s.start;
    out.mainKey = v.searching ? QStringLiteral("finding-stop") : QStringLiteral("finding-start");
    out.mainEnabled = static_cast<bool>(v.searching ? v.onStop : v.onStart);
    // A known ring keeps its button without any action: ringKnown with an empty onStopRing gives
    // the stop text, shown but disabled.
    out.ringShown = v.onRing || v.ringKnown;
    out.ringIsStop = v.ringKnown;
    out.ringText = v.ringKnown ? s.stopRing : s.ring;
    out.ringEnabled = static_cast<bool>(v.ringKnown ? v.onStopRing : v.onRing);
    out.keepOpenShown = v.searching;
    if (v.feedback) {
        out.feedbackShown = true;
        out.sound = v.feedback->sound;
        out.soundEnabled = static_cast<bool>(v.feedback->onSound);
        out.haptic = v.feedback->haptic;
        out.hapticEnabled = static_cast<bool>(v.feedback->onHaptic);
    }
    return out;
}

void FindingSearchPresenter::show(FindingSearchView view)
{
    view_ = std::move(view);
    screen_ = decideFindingSearchScreen(view_);
    Q_EMIT changed();
}

namespace {

// A copy, so that an action that shows the next snapshot does not replace itself while it runs.
void run(FindingSearchView::Action action)
{
    if (action) {
        action();
    }
}

} // namespace

// The same flag that picks the button's face picks the action, so a late start during a search is
// dropped even if onStart is set.
void FindingSearchPresenter::start() { run(view_.searching ? nullptr : view_.onStart); }
void FindingSearchPresenter::stop() { run(view_.searching ? view_.onStop : nullptr); }
void FindingSearchPresenter::ring() { run(view_.ringKnown ? nullptr : view_.onRing); }
void FindingSearchPresenter::stopRing() { run(view_.ringKnown ? view_.onStopRing : nullptr); }
void FindingSearchPresenter::retry() { run(view_.notice ? view_.onRetry : nullptr); }

void FindingSearchPresenter::setSound(bool on)
{
    if (view_.feedback && view_.feedback->onSound) {
        // The action may lead to show(), which replaces view_.feedback; the local copy outlives
        // that.
        const std::function<void(bool)> action = view_.feedback->onSound;
        action(on);
    }
}

void FindingSearchPresenter::setHaptic(bool on)
{
    if (view_.feedback && view_.feedback->onHaptic) {
        const std::function<void(bool)> action = view_.feedback->onHaptic;
        action(on);
    }
}

} // namespace wendloper
