#pragma once

// The contact operations the saved-contacts page, the device card and the chat page share. The
// calling screen is the item the dialog or notice belongs to; once it is gone, results show
// nothing.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QQuickItem;

namespace wendloper {

class AppLocalizations;
class AppServices;

// The confirmation dialog of the contact screens.
extern const QUrl kContactConfirmDialogUrl;

// A dialog with `title`, a scrolling `text`, Cancel and a filled button labelled `title`: true
// only for that button. False at once when the screen is gone.
QCoro::Task<bool> confirmContactChoice(QPointer<QQuickItem> screen, QString title, QString text);

// Awaits `action`; a failure shows the generic error as a short notice while the screen is still
// shown and goes no further.
QCoro::Task<> performContactAction(AppServices &services, QPointer<QQuickItem> screen,
                                   std::function<QCoro::Task<>()> action);

// The confirmation text of a history erasure, with the arrival warning after a blank line when an
// arrival check-in with the peer (with anyone, without a peer) is still active.
QString historyErasureExplanation(const AppServices &services, const AppLocalizations &texts, QString text,
                                  std::optional<QString> peerId = std::nullopt);

// Asks, then untrusts a verified contact or resets the pairing of another, through
// performContactAction.
QCoro::Task<> confirmContactReset(AppServices &services, QPointer<QQuickItem> screen, QString peerId,
                                  bool verified);

// The catalogue of the screen's locale (English without one).
std::shared_ptr<const AppLocalizations> contactTexts(const QObject *screen);

} // namespace wendloper
