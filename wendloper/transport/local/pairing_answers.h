#pragma once

// Answers that local and mesh pairing sessions give the same way.

#include "transport/ports/transport_context.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace wendloper {

class AppUi;

// Approves the session (verified) or gives plain consent; a session already gone fails
// "Session closed".
QCoro::Task<> answerPairing(SessionPtr session, bool approve);

// An answer that fails with `message`.
QCoro::Task<> refusedAnswer(QString message);

// When a pairing session closed asking for an update, tells the user about the connection
// options, in the language of `ui`.
void showUpdateRequired(AppUi *ui, const QString &closeReason);

} // namespace wendloper
