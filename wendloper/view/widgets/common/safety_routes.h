#pragma once

// Pages of features above the safety screens, installed by the application layer. A route that
// is not set leaves its entry point out.

#include "core/async.h"

#include <QVariant>

#include <functional>

namespace wendloper {

class AppUi;

struct SafetyRoutes {
    // The private groups page; completes when it closes.
    std::function<wendl::Future<QVariant>(AppUi &)> openGroups;
};

} // namespace wendloper
