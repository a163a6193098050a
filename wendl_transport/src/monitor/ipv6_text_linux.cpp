/*
 * True only for a return of 1; malformed text gives 0.
 */
#include "monitor/ipv6_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace wendl::media {

bool ipv6Text(const char *text)
{
    in6_addr address{};
    return inet_pton(AF_INET6, text, &address) == 1;
}

} // namespace wendl::media
