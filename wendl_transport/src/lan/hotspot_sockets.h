#pragma once

// The one WebSocket of a hotspot fast lane: the hosting device listens on its hotspot addresses
// on "/wendl/v1/<token>" and takes exactly one socket; the joining device connects from its own
// hotspot address or through its platform's local proxy. Both ends give a link of binary
// messages of 1 to 65536 bytes.

#include "core/async.h"
#include "core/time_source.h"
#include "lan/hotspot_byte_link.h"
#include "lan/hotspot_native.h"
#include "lan/hotspot_parameters.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkProxy>
#include <QSet>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

class HotspotWebSocketClient;
class LanHost;

// A link over a WebSocket: the server end of the host's accepted socket, or the joining side's
// client.
class HotspotLink final : public HotspotByteLink {
public:
    // Messages that arrived and were not yet taken; more fail the link.
    static constexpr qsizetype maxQueuedMessages = 64;
    // A write waits while more than this is still unsent.
    static constexpr qint64 maxUnsentBytes = 4 * 1024 * 1024;

    explicit HotspotLink(std::unique_ptr<HotspotWebSocketClient> client);
    ~HotspotLink() override;

    // FormatError "Invalid hotspot frame" for a text message or one out of bounds.
    QCoro::Task<std::optional<QByteArray>> next() override;
    // StateError "Hotspot link closed" once closed; FormatError "Invalid hotspot frame" for 0 or
    // more than 65536 bytes. Completes once no more than maxUnsentBytes wait to be sent.
    QCoro::Task<> write(QByteArray bytes) override;
    QCoro::Task<> close() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The listening side: completes `connection` with the first socket on its path.
class HotspotSocketHost {
public:
    ~HotspotSocketHost();

    // The first link; StateError "Hotspot closed" when the host stops before one arrived.
    Future<std::shared_ptr<HotspotByteLink>> connection() const;
    // This device's address on the hotspot, as the listener reports it.
    const QString &address() const;
    quint16 port() const;
    // Stops the host and closes its link; concurrent calls share it, a failed one is tried again.
    QCoro::Task<> close();

    struct State;

private:
    friend class PlatformHotspotSockets;
    HotspotSocketHost();
    std::shared_ptr<State> state_;
};

class HotspotSockets {
public:
    virtual ~HotspotSockets() = default;
    virtual QCoro::Task<std::shared_ptr<HotspotByteLink>> connect(QString token, HotspotParameters parameters,
                                                               HotspotJoinedNetwork joined) = 0;
    virtual QCoro::Task<std::unique_ptr<HotspotSocketHost>> listen(QString token, QSet<QString> addresses) = 0;
};

// Keeps no state of its own; `time` bounds a connect to 15 s.
class PlatformHotspotSockets final : public HotspotSockets {
public:
    static constexpr Micros connectTimeout = std::chrono::seconds(15);

    explicit PlatformHotspotSockets(TimeSource &time) : time_(time) {}

    // FormatError "Invalid hotspot transfer token", "Missing hotspot interface binding", "Invalid
    // local hotspot proxy"; TimeoutError after 15 s; StateError "Hotspot connection failed".
    QCoro::Task<std::shared_ptr<HotspotByteLink>> connect(QString token, HotspotParameters parameters,
                                                       HotspotJoinedNetwork joined) override;
    // FormatError "Invalid hotspot socket scope"; StateError "Hotspot interface unavailable".
    QCoro::Task<std::unique_ptr<HotspotSocketHost>> listen(QString token, QSet<QString> addresses) override;

    // The TCP connection a handshake for `url` asks for, before it is opened: FormatError
    // "Unexpected hotspot socket target" unless it names no proxy, is for the url's host and
    // port, and its scheme is "http" (that of a "ws" url).
    static void checkSocketTarget(const QUrl &url, const QString &scheme, const QString &host, int port,
                                  const QNetworkProxy &proxy);


private:
    TimeSource &time_;
};

} // namespace wendl
