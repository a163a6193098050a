#include "session/session_incoming.h"

namespace wendl {

void SessionIncoming::push(const SessionLinkMessage &message)
{
    if (!ended_) {
        Q_EMIT received(message);
    }
}

void SessionIncoming::end()
{
    if (!ended_) {
        ended_ = true;
        Q_EMIT finished();
    }
}

} // namespace wendl
