#pragma once

// The search page's decision of what its view shows, from a snapshot of the page's state.

#include "view/pages/finding/finding_search_view.h"

#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

class AppLocalizations;

struct FindingSearchPageFacts {
    // The page is current: mounted, its route on top, the runtime open for this profile and the
    // application in the foreground.
    bool current = false;
    bool busy = false;
    bool resolving = false;
    bool queryPending = false;
    bool runtimeAvailable = false;
    bool searching = false;
    bool stopped = false;
    // The page's queued ring, and whether the outbox still holds it.
    bool ringKnown = false;
    bool ringPending = false;
    // The contact's live outbox entry is a stop of a ring: a new ring would meet it.
    bool ringStopPending = false;
    bool canFeedback = false;
    bool canPrepareSearch = false;
    bool feedbackBlocked = false;
    bool selectionHeld = false;
    bool uwbBlocked = false;
    bool uwbSessionHeld = false;
    std::optional<wendl::FindingSignalReading> reading;
    std::optional<double> uwbMetres;
    bool sound = false;
    bool haptic = false;
    std::optional<QString> notice;
};

// What the page runs for each control.
struct FindingSearchPageActions {
    FindingSearchView::Action start;
    FindingSearchView::Action stop;
    FindingSearchView::Action ring;
    FindingSearchView::Action stopRing;
    FindingSearchView::Action retry;
    std::function<void(bool)> sound;
    std::function<void(bool)> haptic;
};

// Nothing runs and finding is available.
bool findingSearchCanAct(const FindingSearchPageFacts &facts);
// "Pending" while the queued ring or the contact's stop of a ring is in the outbox, "Search
// stopped" once a search ended with no query running, empty otherwise. While a stop is in the
// outbox no ring is offered: a new ring would find the outbox full.
FindingSearchView decideFindingSearchPageView(const FindingSearchPageFacts &facts, const FindingSearchCopy &copy,
                                              const AppLocalizations &texts, const QString &name,
                                              const FindingSearchPageActions &actions);

} // namespace wendloper
