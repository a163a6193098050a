#pragma once

#include <QCoro/QCoroTask>

class QObject;

namespace wendloper {

// The date-of-birth entry of the settings page, from `context` (an object of the mounted
// application): while the date is locked, the reset dialog, which a tap outside does not close;
// otherwise an age gate page in correction mode pushed over the page. Completes once the dialog
// or the page has closed; StateError when `context` has no application services.
QCoro::Task<> openBirthDateCorrection(QObject *context);

} // namespace wendloper
