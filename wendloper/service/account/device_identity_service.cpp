/*
 * Gives the device a lasting id: a non-empty stored one is reused, otherwise one is hashed from
 * platform name, time and a random number and then stored. The clock and the random source are
 * passed in, so generatedId itself depends on its arguments alone and gives the same id for the
 * same input.
 */
#include "service/account/device_identity_service.h"

#include "platform/preference_store.h"
#include "service/account/device_platform_name.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"

#include <QtEndian>

namespace wendloper {

DeviceIdentityService::DeviceIdentityService(PreferenceStore &preferences, const wendl::TimeSource &time, Logger log,
                                             RandomBelow random, QString platform)
    : preferences_(preferences), time_(time), log_(std::move(log)), random_(std::move(random)),
      platform_(platform.isEmpty() ? QString::fromLatin1(devicePlatformName()) : std::move(platform))
{
}

QCoro::Task<> DeviceIdentityService::initDeviceId()
{
    const std::optional<QString> stored = preferences_.getString(QLatin1String(kDeviceIdKey));
    if (stored && !stored->isEmpty()) {
        deviceId_ = *stored;
        co_return;
    }
    const QString id = generatedId(platform_, time_.now().millis(), random_(kRandomBound));
    // Set before the write is awaited, so deviceId() answers while the write is pending and after
    // a refusal.
    deviceId_ = id;
    log_.warning(QStringLiteral("Generated hashed fallback Device ID: ") + id);
    const bool kept = co_await preferences_.setString(QLatin1String(kDeviceIdKey), id);
    if (!kept) {
        log_.warning(QStringLiteral("Device ID could not be stored: ") + id);
    }
}

QString DeviceIdentityService::generatedId(const QString &platform, std::int64_t millis, std::int64_t number)
{
    const QString text = platform.toLower() + QLatin1Char('_') + QString::number(millis) + QLatin1Char('_')
                         + QString::number(number);
    // Twelve hex digits carry 48 bits of the hash.
    return wendl::hexEncode(wendl::crypto::sha256(text.toUtf8())).left(kGeneratedIdLength);
}

std::int64_t DeviceIdentityService::secureRandomBelow(std::int64_t bound)
{
    if (bound <= 0) {
        wendl::raise<wendl::ArgumentError>("Invalid random bound");
    }
    // Rejection sampling over 64-bit draws: values at or above the largest multiple of `bound`
    // are drawn again.
    const auto range = static_cast<std::uint64_t>(bound);
    // For bound 10, UINT64_MAX ends in 5, so the limit ends in 0 and the top six values are
    // redrawn; each remainder from 0 to 9 then comes from equally many draws.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    for (;;) {
        const QByteArray bytes = wendl::crypto::randomBytes(8);
        const std::uint64_t value = qFromBigEndian<std::uint64_t>(bytes.constData());
        if (value < limit) {
            return static_cast<std::int64_t>(value % range);
        }
    }
}

} // namespace wendloper
