#pragma once

// Opening a shared position in the map program the system registers for "geo:" links.

#include "safety/shared_location.h"

#include <QCoro/QCoroTask>

namespace wendloper {

class UrlLauncher;

// Opens the position's geo URI when the system has a program for it; false, opening nothing,
// when it has none. The launcher's errors pass to the caller.
QCoro::Task<bool> openLocationPoint(UrlLauncher &launcher, wendl::SharedLocation location);

} // namespace wendloper
