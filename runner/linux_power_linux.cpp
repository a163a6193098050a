#include "linux_power.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDir>
#include <QFile>

#include <unistd.h>

namespace wendloper::runner {

namespace {

const QString kUPowerService = QStringLiteral("org.freedesktop.UPower");
const QString kUPowerPath = QStringLiteral("/org/freedesktop/UPower");
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// A blocked call gives up after this long rather than freezing the window.
constexpr int kCallTimeoutMs = 2000;

QByteArray readTrimmed(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.read(64).trimmed();
}

} // namespace

LinuxPower::LinuxPower(QDBusConnection bus, QString powerSupplyRoot, std::function<void()> notice)
    : bus_(std::move(bus)), powerSupplyRoot_(std::move(powerSupplyRoot)), notice_(std::move(notice))
{
    if (bus_.isConnected()) {
        bus_.connect(kUPowerService, kUPowerPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                     SLOT(onUPowerChanged(QString, QVariantMap, QStringList)));
        bus_.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                     SLOT(onPrepareForSleep(bool)));
    }
}

LinuxPower::~LinuxPower()
{
    closeLease();
}

std::optional<bool> LinuxPower::mainsPowered()
{
    if (auto mains = upowerMains()) {
        return mains;
    }
    return supplyMains();
}

std::optional<bool> LinuxPower::upowerMains()
{
    if (!bus_.isConnected()) {
        return std::nullopt;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kUPowerService, kUPowerPath, kProperties, QStringLiteral("Get"));
    call << kUPowerService << QStringLiteral("OnBattery");
    const QDBusReply<QDBusVariant> reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid() || reply.value().variant().typeId() != QMetaType::Bool) {
        return std::nullopt;
    }
    return !reply.value().variant().toBool();
}

std::optional<bool> LinuxPower::supplyMains() const
{
    std::optional<bool> mains;
    const QDir root(powerSupplyRoot_);
    for (const QString &name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const QString supply = root.filePath(name);
        if (readTrimmed(supply + QStringLiteral("/type")) != "Mains") {
            continue;
        }
        const QByteArray online = readTrimmed(supply + QStringLiteral("/online"));
        if (online == "1") {
            return true;
        }
        if (online == "0") {
            mains = false;
        }
    }
    return mains;
}

bool LinuxPower::setKeepAwake(bool held)
{
    if (!held) {
        closeLease();
        return true;
    }
    if (leaseFd_ >= 0) {
        return true;
    }
    if (!bus_.isConnected()) {
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                       QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("wendloper")
         << QStringLiteral("Relaying messages for nearby devices") << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid() || !reply.value().isValid()) {
        return false;
    }
    leaseFd_ = ::dup(reply.value().fileDescriptor());
    return leaseFd_ >= 0;
}

void LinuxPower::closeLease()
{
    if (leaseFd_ >= 0) {
        ::close(leaseFd_);
        leaseFd_ = -1;
    }
}

void LinuxPower::onUPowerChanged(const QString &interface, const QVariantMap &, const QStringList &)
{
    if (interface == kUPowerService && notice_) {
        notice_();
    }
}

void LinuxPower::onPrepareForSleep(bool)
{
    if (notice_) {
        notice_();
    }
}

} // namespace wendloper::runner
