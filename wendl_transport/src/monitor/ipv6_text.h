#pragma once

namespace wendl::media {

// Whether `text` (NUL-terminated ASCII) is an IPv6 address in the RFC 4291 §2.2 text forms, a
// dotted IPv4 tail included, as the system's own address parser reads it.
bool ipv6Text(const char *text);

} // namespace wendl::media
