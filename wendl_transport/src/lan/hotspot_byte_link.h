#pragma once

// The raw two-way byte link of a hotspot socket, read a message at a time; the hotspot backend
// hands it to the fast-lane coordinator as its `FastLaneLink`. Nothing on it is trusted until the
// coordinator has authenticated the peer.

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <optional>

namespace wendl {

class HotspotByteLink {
public:
    virtual ~HotspotByteLink() = default;

    // The incoming stream: the next message in order, nothing once the stream ended, or the
    // stream's failure.
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
    virtual QCoro::Task<> write(QByteArray bytes) = 0;
    virtual QCoro::Task<> close() = 0;
};

} // namespace wendl
