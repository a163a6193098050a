/*
 * Closing a service sets the flag that silences update(), then disconnects every listener of
 * changed().
 */
#include "service/core/app_lifecycle.h"

namespace wendloper {

QCoro::Task<> AppLifecycle::onClose()
{
    if (closed_) {
        co_return;
    }
    closed_ = true;
    disconnect(this, &AppLifecycle::changed, nullptr, nullptr);
}

void AppLifecycle::update()
{
    if (!closed_) {
        Q_EMIT changed();
    }
}

} // namespace wendloper
