#include "view/pages/finding/finding_search_page.h"

#include "l10n/generated/app_localizations.h"

namespace wendloper {

bool findingSearchCanAct(const FindingSearchPageFacts &f)
{
    return f.current && !f.busy && !f.resolving && !f.queryPending && f.runtimeAvailable;
}

FindingSearchView decideFindingSearchPageView(const FindingSearchPageFacts &f, const FindingSearchCopy &copy,
                                              const AppLocalizations &texts, const QString &name,
                                              const FindingSearchPageActions &actions)
{
    const bool canAct = findingSearchCanAct(f);
    const bool feedbackOn = canAct && f.searching && f.canFeedback && !f.feedbackBlocked;
    FindingSearchView view;
    view.strings = copy.strings;
    view.name = name;
    if ((f.ringKnown && f.ringPending) || f.ringStopPending) {
        view.status = texts.messagePendingLabel();
    } else if (!f.queryPending && !f.searching && f.stopped) {
        view.status = copy.stopped;
    }
    view.busy = f.queryPending || f.searching;
    view.searching = f.searching;
    view.ringKnown = f.ringKnown;
    view.reading = f.reading;
    if (f.uwbMetres) {
        view.precise = FindingSearchPrecise(copy.distance(*f.uwbMetres));
    }
    if (f.searching) {
        view.feedback = FindingSearchFeedback{f.sound, f.haptic, feedbackOn ? actions.sound : nullptr,
                                              feedbackOn ? actions.haptic : nullptr};
    }
    if (f.notice) {
        view.notice = f.notice;
    } else if (!f.runtimeAvailable) {
        view.notice = texts.findingUnavailable();
    } else if ((f.feedbackBlocked && f.selectionHeld) || (f.uwbBlocked && f.uwbSessionHeld)) {
        view.notice = texts.storageUnavailableBody();
    }
    if (canAct && f.canPrepareSearch && !f.feedbackBlocked) {
        view.onStart = actions.start;
    }
    if (f.current && f.searching) {
        view.onStop = actions.stop;
    }
    if (canAct && !f.ringStopPending) {
        view.onRing = actions.ring;
    }
    if (canAct) {
        view.onStopRing = actions.stopRing;
    }
    if (f.current && !f.busy) {
        view.onRetry = actions.retry;
    }
    return view;
}

} // namespace wendloper
