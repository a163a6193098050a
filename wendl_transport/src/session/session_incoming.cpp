#include "session/session_incoming.h"

#include <QMetaMethod>

namespace wendl {

bool SessionIncoming::listened() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&SessionIncoming::received));
}

void SessionIncoming::push(const SessionLinkMessage &message)
{
    if (ended_) {
        return;
    }
    if (!listened()) {
        kept_.push_back(message);
        return;
    }
    Q_EMIT received(message);
}

void SessionIncoming::end()
{
    if (ended_) {
        return;
    }
    ended_ = true;
    if (!listened()) {
        endPending_ = true;
        return;
    }
    Q_EMIT finished();
}

void SessionIncoming::replay()
{
    while (!kept_.empty() && listened()) {
        SessionLinkMessage message = std::move(kept_.front());
        kept_.pop_front();
        Q_EMIT received(message);
    }
    if (endPending_ && listened()) {
        endPending_ = false;
        Q_EMIT finished();
    }
}

} // namespace wendl
