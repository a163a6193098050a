/*
 * Passes one link's messages on as signals, or keeps them within two bounds while no slot is
 * connected. A new listener connects first and then calls replay(), which drains the kept messages
 * before reporting the end.
 */
#include "session/session_incoming.h"

#include "session/session_log.h"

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
        const qsizetype size = linkMessageSize(message);
        // Trips on the 65th kept message, or on one that would lift the total above 262144 bytes.
        if (qsizetype(kept_.size()) >= maxKeptMessages || keptBytes_ + size > maxKeptBytes) {
            qCWarning(sessionLog) << "an unlistened link passed its bound; dropping what it kept";
            kept_.clear();
            keptBytes_ = 0;
            overflowed_ = true;
            ended_ = true;
            return;
        }
        kept_.push_back(message);
        keptBytes_ += size;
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
    if (overflowed_ && listened()) {
        Q_EMIT overflowed();
        return;
    }
    // Tested on each round because a slot may disconnect while handling a message; the rest then
    // stays kept.
    while (!kept_.empty() && listened()) {
        SessionLinkMessage message = std::move(kept_.front());
        kept_.pop_front();
        keptBytes_ -= linkMessageSize(message);
        Q_EMIT received(message);
    }
    if (endPending_ && listened()) {
        endPending_ = false;
        Q_EMIT finished();
    }
}

} // namespace wendl
