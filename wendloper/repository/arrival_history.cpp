#include "repository/arrival_history.h"

#include "repository/repository_log.h"

#include "core/errors.h"

namespace wendloper {

void ArrivalIngressHook::signal() const
{
    if (!wake) {
        return;
    }
    try {
        wake();
    } catch (...) {
        // Whatever the wake-up raises is ignored: it only hurries a drain that also runs on its
        // own timer, and the message is stored already.
        qCWarning(lcRepository) << "Arrival ingress wake-up failed:"
                                << wendl::describeException(std::current_exception());
    }
}

} // namespace wendloper
