#pragma once

#include "service/account/local_device_id.h"
#include "service/core/logging_service.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>

namespace wendloper {

class PreferenceStore;

// The persistent id of this device, kept in the preference store under "device_id". A stored
// non-empty value is used as it stands; otherwise a new 12-hex-digit id is made once and stored.
class DeviceIdentityService final : public LocalDeviceId {
public:
    static constexpr const char *kDeviceIdKey = "device_id";
    static constexpr qsizetype kGeneratedIdLength = 12;
    // The random part of a generated id lies in [0, kRandomBound).
    static constexpr std::int64_t kRandomBound = 999'999'999;

    // A uniformly drawn integer in [0, bound).
    using RandomBelow = std::function<std::int64_t(std::int64_t bound)>;

    DeviceIdentityService(PreferenceStore &preferences, const wendl::TimeSource &time, Logger log,
                          RandomBelow random = secureRandomBelow, QString platform = QString());

    // Reads the stored id, or makes, logs and stores a new one. A store that does not keep the
    // new id is logged; the id still holds for this run.
    QCoro::Task<> initDeviceId();

    // Empty until initDeviceId has run.
    QString deviceId() const override { return deviceId_; }

    // The id made from a platform name, a time in milliseconds since the epoch and a number: the
    // first 12 digits of the lowercase hex SHA-256 of "<platform>_<millis>_<number>".
    static QString generatedId(const QString &platform, std::int64_t millis, std::int64_t number);
    // From the operating system's secure random source, without modulo bias. `bound` > 0.
    static std::int64_t secureRandomBelow(std::int64_t bound);

private:
    PreferenceStore &preferences_;
    const wendl::TimeSource &time_;
    Logger log_;
    RandomBelow random_;
    QString platform_;
    QString deviceId_;
};

} // namespace wendloper
