/*
 * Logs the exception being handled and swallows it; it has to run inside a catch block, since
 * std::current_exception() is null elsewhere.
 */
#include "view/widgets/page_model.h"

#include "core/errors.h"

#include <exception>

namespace wendloper {

void PageModel::logFailure(Category category, const char *what, Failure failure)
{
    const QString reason = wendl::describeException(std::current_exception());
    if (failure == Failure::critical) {
        qCCritical(category).noquote() << what << reason;
    } else {
        qCWarning(category).noquote() << what << reason;
    }
}

} // namespace wendloper
