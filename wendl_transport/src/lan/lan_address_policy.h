#pragma once

#include <QByteArrayView>
#include <QString>

#include <array>
#include <optional>

namespace wendl {

// Loopback (127.0.0.0/8, ::1), RFC 1918, IPv4 link-local and unique local IPv6 (fc00::/7); an
// IPv6 zone suffix is ignored. The text is parsed, never matched by prefix: IPv4 is four decimal
// parts of one to three digits (no sign, blank or hex), IPv6 goes through a real parser.
bool isPrivateLanAddress(const QString &address);

// A private address literal written the one way every reader takes it: IPv4 as four decimal
// parts without leading zeros (so no reader can take a part as octal, hex or a shortened form),
// IPv6 as its compressed form (any letter case) without a zone. The test of a literal that a
// client names, where isPrivateLanAddress is the test of an address the system reports.
bool isCanonicalPrivateLanLiteral(const QString &host);

// The host of an HTTP authority ("Host" header, or the part of an origin after "//"), taken as
// written: a name or IPv4 literal, or an IPv6 literal in brackets (given without them), followed
// by an optional ":" and port of one to five digits up to 65535. Nothing for user info, blanks,
// an empty host or anything else.
std::optional<QString> authorityHost(QByteArrayView authority);

// The address without its zone suffix when it is private, else nothing.
std::optional<QString> privateLanBindAddress(const QString &address);

// The four numbers of an IPv4 literal of four decimal parts of one to three digits, each at most
// 255 (leading zeros allowed), else nothing.
std::optional<std::array<int, 4>> parseIpv4Parts(const QString &text);

// False for mobile data, tunnels, VPNs and container bridges.
bool isLanInterface(const QString &name);

} // namespace wendl
