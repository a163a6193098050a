/*
 * Builds one endpoint name from a nickname and a fixed suffix, measuring the suffix first so that
 * it is the nickname that gives way to the byte limit.
 */
#include "transport/local/nearby_discovery_name.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "features/social/nickname_rules.h"

#include <QStringList>

namespace wendloper {

namespace {

constexpr int kAdultAge = 18;
const QChar kEllipsis(0x2026);
constexpr qsizetype kEllipsisBytes = 3;

} // namespace

QString nearbyDiscoveryName(const QString &profileText, const QString &deviceId, std::optional<int> publicAge)
{
    // Splitting keeps empty parts and yields at least one, so at(0) below holds even for an empty
    // text.
    const QStringList parts = profileText.split(QLatin1Char('|'));
    const QString age = publicAge && *publicAge >= kAdultAge ? QString::number(*publicAge) : QString();
    const QString third = parts.size() >= 3 ? parts.at(2) : QString();
    const QString suffix = QLatin1Char('|') + age + QLatin1Char('|') + third + QLatin1Char('@') + deviceId;
    const qsizetype suffixBytes = wendl::utf8Length(suffix);
    if (suffixBytes > kMaxNearbyNameSuffixBytes) {
        wendl::raise<wendl::ArgumentError>("Discovery identifier too long");
    }
    // Only the byte budget bounds the nickname here; the usual code-unit limit does not apply.
    const QString nickname = wendl::sanitizeNickname(parts.at(0), std::nullopt);
    const qsizetype budget = kMaxNearbyNameBytes - suffixBytes;
    if (wendl::utf8Length(nickname) <= budget) {
        return nickname + suffix;
    }
    // The ellipsis takes three bytes, so they come off first: a 100-byte suffix leaves a budget of
    // 31 and a nickname of at most 28. The longest suffix, 127 bytes, leaves 4, hence one byte of
    // nickname beside the ellipsis.
    return wendl::sanitizeNickname(nickname, std::nullopt, budget - kEllipsisBytes) + kEllipsis + suffix;
}

} // namespace wendloper
