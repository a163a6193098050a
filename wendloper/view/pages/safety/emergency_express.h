#pragma once

// The emergency page's quick messages: a contact or private group, a phrase from the picker, and
// the phrase sent privately in the sender's language.

#include <QCoro/QCoroTask>

class QObject;

namespace wendloper {

// From `context`, an item of the mounted application. Ends quietly when the page goes, when
// nothing is chosen or when communication stops being allowed; a failed send shows the generic
// error. Never raises.
QCoro::Task<> showEmergencyExpress(QObject *context);

} // namespace wendloper
