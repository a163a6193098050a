#pragma once

#include "session/secure_session_frame.h"

#include <QObject>

namespace wendl {

// The incoming side of one ordered link: every message in arrival order, then the end. Links
// push into it; a session subscribes to it.
class SessionIncoming : public QObject {
    Q_OBJECT

public:
    explicit SessionIncoming(QObject *parent = nullptr) : QObject(parent) {}

    void push(const SessionLinkMessage &message);
    // Ends the stream; later pushes are ignored. Idempotent.
    void end();
    bool isEnded() const { return ended_; }

Q_SIGNALS:
    void received(const wendl::SessionLinkMessage &message);
    void finished();

private:
    bool ended_ = false;
};

} // namespace wendl
