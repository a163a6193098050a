/*
 * Passes messages between two in-process ends numbered 0 and 1. A write is recorded, run through
 * the writer's filter and queued as a microtask that pushes it to the other end's incoming; close
 * sets a flag at once and queues the end of both streams. Queued steps hold the shared state only
 * weakly, so they do nothing once the link is gone.
 */
#include "session/memory_session_link.h"

#include "core/errors.h"
#include "core/microtask_queue.h"


namespace wendl {

struct MemorySessionLink::State {
    std::array<std::unique_ptr<SessionIncoming>, 2> incoming{std::make_unique<SessionIncoming>(),
                                                             std::make_unique<SessionIncoming>()};
    std::array<std::vector<QByteArray>, 2> written;
    std::array<Filter, 2> filters;
    bool closed = false;
};

MemorySessionLink::MemorySessionLink() : state_(std::make_shared<State>()) {}

MemorySessionLink::~MemorySessionLink()
{
    state_->closed = true;
}

SessionIncoming &MemorySessionLink::incoming(int side)
{
    return *state_->incoming.at(std::size_t(side));
}

QCoro::Task<> MemorySessionLink::write(int side, QByteArray bytes)
{
    if (state_->closed) {
        throw StateError(QStringLiteral("Link closed"));
    }
    state_->written.at(std::size_t(side)).push_back(bytes);
    std::optional<QByteArray> delivered = bytes;
    if (const Filter &filter = state_->filters.at(std::size_t(side))) {
        delivered = filter(bytes);
    }
    if (delivered) {
        std::weak_ptr<State> weak = state_;
        // Side 0 delivers to 1 and side 1 to 0; the at() calls above have already thrown for
        // another side, so the plain index below is in range.
        const std::size_t target = std::size_t(1 - side);
        MicrotaskQueue::post([weak, target, message = *delivered] {
            // Tested again when the step runs: a message still queued when close() is called is
            // not delivered.
            if (auto state = weak.lock(); state && !state->closed) {
                state->incoming[target]->push(message);
            }
        });
    }
    co_return;
}

QCoro::Task<> MemorySessionLink::close()
{
    if (!state_->closed) {
        state_->closed = true;
        std::weak_ptr<State> weak = state_;
        MicrotaskQueue::post([weak] {
            if (auto state = weak.lock()) {
                state->incoming[0]->end();
                state->incoming[1]->end();
            }
        });
    }
    co_return;
}

bool MemorySessionLink::isClosed() const
{
    return state_->closed;
}

const std::vector<QByteArray> &MemorySessionLink::written(int side) const
{
    return state_->written.at(std::size_t(side));
}

void MemorySessionLink::setFilter(int side, Filter filter)
{
    state_->filters.at(std::size_t(side)) = std::move(filter);
}

std::function<QCoro::Task<>(QByteArray)> MemorySessionLink::writer(int side)
{
    // Captures the link itself, not its state, so the function must not be called after the link
    // is destroyed.
    return [this, side](QByteArray bytes) { return write(side, std::move(bytes)); };
}

std::function<QCoro::Task<>()> MemorySessionLink::closer()
{
    return [this] { return close(); };
}

} // namespace wendl
