#pragma once

// Which addresses this node may dial on its own. A mesh presence names addresses chosen by its
// peer, so only WebSocket addresses of the LAN host on a private, non-loopback IP literal are kept
// from it, and only a few. An address this node dialled itself, and at which a known contact then
// authenticated, may also be loopback: two programs on one machine pair over it.

#include <QString>
#include <QStringList>

namespace wendl {
class SecureSession;
}

namespace wendloper {

// Addresses kept from one announcement, at most.
inline constexpr qsizetype kMaxReconnectAddresses = 8;

// The first kMaxReconnectAddresses entries of `announced` that read exactly
// ws://<IPv4 or [IPv6] literal>:<1-65535>/wendl/v1 (no user info, query or fragment) and whose
// host is a private LAN address other than loopback; the rest are dropped, order is kept.
QStringList reconnectAddresses(const QStringList &announced);
// The same form as above, loopback literals allowed, for addresses this node dialled itself.
QStringList redialAddresses(const QStringList &dialled);

// Marks an outgoing session with the address it was dialled at (in the form of
// LanTransport::parseAddress); an empty text for a session that was not dialled.
void noteDialledAddress(wendl::SecureSession &session, const QString &address);
QString dialledAddress(const wendl::SecureSession &session);

} // namespace wendloper
