// Arbitrary text through the invitation reader: it never crashes, refuses with a format error
// only, and every text it accepts is its own canonical encoding with a private host.
#include "core/errors.h"
#include "lan/app_invitation_text.h"
#include "lan/lan_address_policy.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    std::shared_ptr<wendl::AppInvitationText> qr;
    try {
        qr = wendl::AppInvitationText::parse(text);
    } catch (const wendl::FormatError &) {
        return 0;
    }
    if (qr->encode() != text || !wendl::isPrivateLanAddress(qr->host())
        || wendl::AppInvitationText::parse(qr->encode())->encode() != text
        || !qr->socket().toString().startsWith(QLatin1String("ws://"))) {
        std::abort();
    }
    return 0;
}
