#pragma once

#include "core/async.h"
#include "core/time_source.h"
#include "lan/lan_content.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
class QWebSocket;

namespace wendl {

// The listening side of the LAN link: one TCP server per bound address on one shared port, our own
// HTTP/1.1 head reader, WebSocket upgrades on exactly one path and small GET/HEAD answers.
// Requests from addresses that are not private LAN addresses are refused before anything else.
class LanHost : public QObject {
    Q_OBJECT

public:
    static constexpr const char *mainPath = "/wendl/v1";
    // A request head must be complete within this time, else the connection is closed.
    static constexpr Micros headTimeout = std::chrono::seconds(8);
    static constexpr Micros upgradeWindow = std::chrono::seconds(60);
    static constexpr qsizetype maxUpgradesPerAddress = 12;
    static constexpr qsizetype maxUpgradingAddresses = 256;
    // Connections not yet upgraded or answered.
    static constexpr qsizetype maxPendingPerAddress = 16;
    static constexpr qsizetype maxPendingConnections = 256;
    // Of those, the last ones go only to a source that holds none: a few sources filling the cap
    // with slow heads cannot lock new clients out. It lasts until this many distinct sources hold
    // one connection each, where the shared part (224) takes fourteen sources at their own limit.
    static constexpr qsizetype reservedForFreshSources = 32;
    // WebSocket frame and message limit until the session is admitted (the first frame's bound).
    static constexpr qint64 admissionMessageLimit = 65536;
    // Bytes an upgraded socket buffers ahead of its reader: a few whole frames at that limit, each
    // with its longest header (14 bytes), and never more however fast a client sends.
    static constexpr qint64 upgradedReadBuffer = 4 * (admissionMessageLimit + 14);

    // Receives each upgraded socket (ownership passes) with the remote address text.
    using Accept = std::function<void(QWebSocket *socket, QString remote)>;
    // Receives the TCP socket of each upgrade request on the path (ownership passes), its head
    // read and checked but not yet answered, with its "Sec-WebSocket-Key" and the remote address.
    using AcceptUpgrade = std::function<void(std::unique_ptr<QTcpSocket> socket, QByteArray key, QString remote)>;
    using Content = std::function<QCoro::Task<std::optional<LanContent>>(QUrl uri)>;
    using StreamContent = std::function<QCoro::Task<std::optional<LanStreamContent>>(QUrl uri)>;
    using InterfaceAddresses = std::function<QCoro::Task<QStringList>()>;

    struct Options {
        quint16 port = 0;
        QString path = QString::fromLatin1(mainPath);
        std::optional<QSet<QString>> bindAddresses;
        InterfaceAddresses interfaceAddresses; // the system's LAN addresses when empty
        Content content;
        StreamContent streamContent;
        // How a peer's address is named; the default is its text (IPv4-mapped IPv6 as IPv4).
        std::function<QString(const QHostAddress &peer)> remoteAddress;
        // When set, upgrades are handed over here to be answered and framed by their taker (with
        // the upgraded read buffer bound already set), and `accept` is not called. A request
        // without a 16-byte key or with another version than 13 is refused (400).
        AcceptUpgrade acceptUpgrade;
    };

    // ArgumentError naming "path" or "bindAddresses"; the loopback bind's socket error.
    static QCoro::Task<std::unique_ptr<LanHost>> start(Accept accept, Options options, TimeSource &time);
    ~LanHost() override;

    // One "ws://" URI per bound address but loopback; refreshes the servers first.
    QCoro::Task<QStringList> addresses();
    // Final at once; calls while one runs share it.
    Future<void> close();
    bool isClosed() const;
    quint16 port() const;
    const QString &path() const;
    // Requests being read or answered (not upgraded sockets).
    qsizetype requestsInProgress() const;
    // Entries of the tables kept per connection or per source (heads being read, pending counts per
    // source, sockets being upgraded or streamed to): none once every connection has ended.
    qsizetype trackedConnections() const;

    // The addresses of the system's LAN interfaces (link-local ones only when asked for).
    static QStringList systemAddresses(bool linkLocal);

    struct State;

private:
    LanHost(Accept accept, Options options, TimeSource &time);
    std::shared_ptr<State> state_;
};

} // namespace wendl
