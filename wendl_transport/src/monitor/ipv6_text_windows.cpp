/*
 * True only for a return of 1; malformed text or an error fails.
 */
#include "monitor/ipv6_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace wendl::media {

bool ipv6Text(const char *text)
{
    IN6_ADDR address{};
    return inet_pton(AF_INET6, text, &address) == 1;
}

} // namespace wendl::media
