#pragma once

// "I am lost": the decision of what the lost page shows, from a snapshot of its state: the phase,
// the recipients, the status (the countdown rounded up to whole seconds), the notice and which
// actions are offered.

#include "view/pages/finding/finding_page_texts.h"

#include "core/time_source.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace wendloper {

class AppLocalizations;

enum class FindingLostPhase { ready, countdown, active, stopped };

struct FindingLostRecipient {
    QString id;
    QString name;
    bool selected = false;
    // Without it the row is disabled.
    bool changeable = false;
};

struct FindingLostFacts {
    struct Contact {
        QString id;
        QString name;
    };
    // Current, no step running and no close running.
    bool canAct = false;
    bool canPrepareLost = false;
    // The session, once "Send alert" opened one.
    bool session = false;
    bool stopping = false;
    bool sessionClosed = false;
    // The session's alert was sent (it has its SOS batch).
    bool alertSent = false;
    wendl::Micros countdownRemaining{0};
    bool sendingPoint = false;
    bool pendingCapture = false;
    // The sent batch as the SOS sender lists it: found, with an end record, with a position update.
    bool batchListed = false;
    bool batchEnded = false;
    bool batchPointed = false;
    // Without a session: the contacts holding a grant from this user, in the directory's order;
    // with one: its recipients.
    QList<Contact> contacts;
    QSet<QString> chosen;
    std::optional<QString> notice;
};

struct FindingLostView {
    FindingLostPhase phase = FindingLostPhase::ready;
    QList<FindingLostRecipient> recipients;
    QString status;
    std::optional<QString> notice;
    bool onStart = false;
    bool onCancel = false;
    bool onStop = false;
    bool onOpenAccess = false;
    bool onSafe = false;
    bool onResendPoint = false;
    bool onRetry = false;

    bool anySelected() const;
    // "You have not allowed any trusted contacts to find you yet." with the access button.
    bool noAllowedShown() const { return phase == FindingLostPhase::ready && recipients.isEmpty(); }
    // "Choose at least one trusted contact to continue."
    bool chooseShown() const { return phase == FindingLostPhase::ready && !anySelected(); }
    bool startEnabled() const { return anySelected() && onStart; }
    bool safeShown() const
    {
        return onSafe && (phase == FindingLostPhase::active || phase == FindingLostPhase::stopped);
    }
    bool resendShown() const { return onResendPoint && phase == FindingLostPhase::active; }
};

// Whole seconds left, rounded up.
qint64 findingLostCountdownSeconds(wendl::Micros remaining);
FindingLostView decideFindingLostView(const FindingLostFacts &facts, const FindingLostCopy &copy,
                                      const AppLocalizations &texts);

} // namespace wendloper
