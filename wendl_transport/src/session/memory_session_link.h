#pragma once

#include "session/session_incoming.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

// An ordered in-memory link with two ends: what one end writes arrives, in order, on the other
// end's incoming as a later step. Closing either end ends both streams. A filter may drop or
// change the bytes of each direction (tests of misbehaving peers).
class MemorySessionLink {
public:
    // Returns the bytes to deliver, or none to drop them.
    using Filter = std::function<std::optional<QByteArray>(QByteArray bytes)>;

    MemorySessionLink();
    ~MemorySessionLink();
    MemorySessionLink(const MemorySessionLink &) = delete;
    MemorySessionLink &operator=(const MemorySessionLink &) = delete;

    SessionIncoming &incoming(int side);
    // StateError "Link closed" once the link is closed.
    QCoro::Task<> write(int side, QByteArray bytes);
    QCoro::Task<> close();
    bool isClosed() const;

    // The bytes written by `side` so far (before filtering).
    const std::vector<QByteArray> &written(int side) const;
    void setFilter(int side, Filter filter);

    // The write and close functions of one end, for a session's link options.
    std::function<QCoro::Task<>(QByteArray)> writer(int side);
    std::function<QCoro::Task<>()> closer();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendl
