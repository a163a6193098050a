#pragma once

// Which of the addresses a mesh presence announces this node may dial on its own: a peer names
// them, so only WebSocket addresses of the LAN host on a private, non-loopback IP literal are
// kept, and only a few of them.

#include <QString>
#include <QStringList>

namespace wendloper {

// Addresses kept from one announcement, at most.
inline constexpr qsizetype kMaxReconnectAddresses = 8;

// The first kMaxReconnectAddresses entries of `announced` that read exactly
// ws://<IPv4 or [IPv6] literal>:<1-65535>/wendl/v1 (no user info, query or fragment) and whose
// host is a private LAN address other than loopback; the rest are dropped, order is kept.
QStringList reconnectAddresses(const QStringList &announced);

} // namespace wendloper
