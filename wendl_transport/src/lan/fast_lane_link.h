#pragma once

// A raw two-way byte link that a fast-lane medium hands the fast-lane coordinator; nothing on it
// is trusted until the coordinator has authenticated the peer.

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <optional>

namespace wendl {

class FastLaneLink {
public:
    virtual ~FastLaneLink() = default;

    // The incoming stream: the next message in order, nothing once the stream ended, or the
    // stream's failure.
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
    virtual QCoro::Task<> write(QByteArray bytes) = 0;
    virtual QCoro::Task<> close() = 0;
};

} // namespace wendl
