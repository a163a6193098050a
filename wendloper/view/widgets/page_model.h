#pragma once

// A model that QML builds attaches to its application's services when its component completes.

#include "controller/app_service_context.h"

#include <QLoggingCategory>

#include <utility>

class QObject;

namespace wendloper {

class AppServices;

class PageModel {
public:
    enum class Failure { critical, warning };
    using Category = const QLoggingCategory &(*)();

    // Runs `attach(services)` over the services of `item`'s application scope. No exception may
    // leave QML's construction: a missing scope or a failed attach is logged in `category` as
    // `what` and the exception's description; critical by default, which the error handler
    // records as a fault of the graph.
    template<typename Attach>
    static void attach(const QObject *item, Category category, const char *what, Attach &&attach,
                       Failure failure = Failure::critical)
    {
        try {
            std::forward<Attach>(attach)(AppServiceContext::services(item));
        } catch (...) {
            logFailure(category, what, failure);
        }
    }

private:
    // Logs the exception being handled.
    static void logFailure(Category category, const char *what, Failure failure);
};

} // namespace wendloper
