#include "view/pages/finding/finding_lost_page.h"

#include "l10n/generated/app_localizations.h"

#include <algorithm>

namespace wendloper {

bool FindingLostView::anySelected() const
{
    return std::any_of(recipients.begin(), recipients.end(), [](const FindingLostRecipient &r) { return r.selected; });
}

qint64 findingLostCountdownSeconds(wendl::Micros remaining)
{
    const qint64 micros = std::max<qint64>(0, remaining.count());
    return (micros + 999'999) / 1'000'000;
}

FindingLostView decideFindingLostView(const FindingLostFacts &f, const FindingLostCopy &copy,
                                      const AppLocalizations &texts)
{
    FindingLostView view;
    const bool stoppedNow = f.stopping || f.sessionClosed;
    if (!f.session) {
        view.phase = FindingLostPhase::ready;
    } else if (stoppedNow) {
        view.phase = FindingLostPhase::stopped;
    } else if (!f.alertSent) {
        view.phase = FindingLostPhase::countdown;
    } else {
        view.phase = FindingLostPhase::active;
    }
    for (const FindingLostFacts::Contact &contact : f.contacts) {
        if (f.session) {
            view.recipients.append({contact.id, contact.name, true, false});
        } else {
            view.recipients.append({contact.id, contact.name, f.chosen.contains(contact.id), f.canAct});
        }
    }
    if (view.phase == FindingLostPhase::countdown) {
        view.status = texts.sosCountdown(findingLostCountdownSeconds(f.countdownRemaining));
    } else if (f.session && stoppedNow) {
        view.status = copy.stopped;
    } else if (f.session && f.alertSent) {
        view.status = texts.sosStored();
    }
    if (f.notice) {
        view.notice = f.notice;
    } else if (!f.session && !f.canPrepareLost) {
        view.notice = copy.unavailable;
    }
    const bool sentListed = f.session && f.alertSent && f.batchListed;
    if (f.canAct) {
        view.onStart = f.canPrepareLost;
        view.onCancel = true;
        view.onStop = true;
        view.onOpenAccess = true;
        view.onSafe = sentListed && !f.batchEnded;
        view.onResendPoint = !f.stopping && f.session && !f.sendingPoint && !f.pendingCapture && sentListed &&
                             !f.batchEnded && !f.batchPointed;
        view.onRetry = view.notice.has_value() || (!f.session && !f.canPrepareLost) ||
                       (f.session && !f.sessionClosed && stoppedNow);
    }
    return view;
}

} // namespace wendloper
