#pragma once

#include <QString>

#include <optional>

namespace wendl {

// Loopback (127.0.0.0/8, ::1), RFC 1918, IPv4 link-local and unique local IPv6 (fc00::/7); an
// IPv6 zone suffix is ignored. The text is parsed, never matched by prefix: IPv4 is four decimal
// parts of one to three digits (no sign, blank or hex), IPv6 goes through a real parser.
bool isPrivateLanAddress(const QString &address);

// The address without its zone suffix when it is private, else nothing.
std::optional<QString> privateLanBindAddress(const QString &address);

// False for mobile data, tunnels, VPNs and container bridges.
bool isLanInterface(const QString &name);

} // namespace wendl
