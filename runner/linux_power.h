#pragma once

// The Linux power source and keep-awake lease: UPower's "OnBattery" on the system bus, else a
// "Mains" supply under /sys/class/power_supply; the lease is a login1 "sleep:idle" block
// inhibitor whose descriptor is held. Power notices: UPower property changes and login1's
// PrepareForSleep.

#include "power_api.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

namespace wendloper::runner {

class LinuxPower final : public QObject, public PowerApi {
    Q_OBJECT

public:
    static constexpr const char *kPowerSupplyRoot = "/sys/class/power_supply";

    LinuxPower(QDBusConnection bus, QString powerSupplyRoot, std::function<void()> notice);
    ~LinuxPower() override;

    std::optional<bool> mainsPowered() override;
    bool setKeepAwake(bool held) override;
    bool leaseHeld() const { return leaseFd_ >= 0; }

private Q_SLOTS:
    void onUPowerChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);
    void onPrepareForSleep(bool start);

private:
    std::optional<bool> upowerMains();
    std::optional<bool> supplyMains() const;
    void closeLease();

    QDBusConnection bus_;
    QString powerSupplyRoot_;
    std::function<void()> notice_;
    int leaseFd_ = -1;
};

} // namespace wendloper::runner
