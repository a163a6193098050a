/*
 * Converts between media and their bit masks, and makes and checks the tokens and packet ids that
 * self-test packets carry.
 */
#include "mesh/mesh_self_test_policy.h"

#include "core/bytes.h"
#include "crypto/random.h"

#include <QRegularExpression>

namespace wendl {
namespace {

constexpr qsizetype tokenBytes = 16;

} // namespace

std::optional<SelfTestMedium> MeshSelfTestPolicy::fromMask(std::int64_t mask)
{
    switch (mask) {
    case 1:
        return SelfTestMedium::bluetooth;
    case 2:
        return SelfTestMedium::localNetwork;
    case 3:
        return SelfTestMedium::mixed;
    default:
        return std::nullopt;
    }
}

bool MeshSelfTestPolicy::permits(SelfTestMedium medium, MeshLinkMedium link)
{
    // A mixed probe (mask 3) passes over a link with bit 2, since 3 & 2 is not 0; a link with bit
    // 0 carries none.
    const std::int64_t bit = selfTestPathBit(link);
    return bit != 0 && (bit & mask(medium)) != 0;
}

QString MeshSelfTestPolicy::newToken()
{
    return base64UrlEncode(crypto::randomBytes(tokenBytes), true);
}

bool MeshSelfTestPolicy::validToken(const QString &value)
{
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_-]{22}$"));
    if (!shape.match(value).hasMatch()) {
        return false;
    }
    const std::optional<QByteArray> bytes = base64UrlDecode(value);
    // 22 characters hold 132 bits but 16 bytes need 128, so several texts could decode alike.
    // Encoding again accepts only the one canonical spelling.
    return bytes && bytes->size() == tokenBytes && base64UrlEncode(*bytes, true) == value;
}

QString MeshSelfTestPolicy::packetId(const QString &senderId, const QString &token, std::int64_t sequence,
                                     SelfTestMedium medium, bool reply)
{
    // The multi-argument arg() substitutes in one pass, so a "%1" inside an id or token is left as
    // it is.
    return QStringLiteral("st:%1:%2:%3:%4:%5")
        .arg(senderId, token, QString::number(sequence), QString::number(mask(medium)),
             reply ? QStringLiteral("r") : QStringLiteral("p"));
}

} // namespace wendl
