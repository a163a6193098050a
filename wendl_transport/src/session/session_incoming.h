#pragma once

#include "session/secure_session_frame.h"

#include <QObject>

#include <deque>

namespace wendl {

// The incoming side of one ordered link: every message in arrival order, then the end. Links
// push into it; a session subscribes to it. What arrives before anyone listens is kept and
// replayed in order by replay(), so a link that is faster than its session loses nothing.
class SessionIncoming : public QObject {
    Q_OBJECT

public:
    // What an unlistened link may hold; one message more and everything kept is dropped, later
    // pushes are ignored and the listener is told the link overflowed.
    static constexpr qsizetype maxKeptMessages = 64;
    static constexpr qsizetype maxKeptBytes = 256 * 1024;

    explicit SessionIncoming(QObject *parent = nullptr) : QObject(parent) {}

    void push(const SessionLinkMessage &message);
    // Ends the stream; later pushes are ignored. Idempotent.
    void end();
    bool isEnded() const { return ended_; }
    bool isOverflowed() const { return overflowed_; }
    qsizetype keptCount() const { return qsizetype(kept_.size()); }
    qsizetype keptBytes() const { return keptBytes_; }

    // For a new listener: emits what was kept, then the end if the stream has ended.
    void replay();

Q_SIGNALS:
    void received(const wendl::SessionLinkMessage &message);
    void finished();
    void overflowed();

private:
    bool listened() const;

    bool ended_ = false;
    bool endPending_ = false;
    bool overflowed_ = false;
    std::deque<SessionLinkMessage> kept_;
    qsizetype keptBytes_ = 0;
};

} // namespace wendl
