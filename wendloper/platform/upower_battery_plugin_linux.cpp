/*
 * Reads battery level and state from UPower over D-Bus and announces state changes. Each query
 * fetches the display device's properties anew and suspends until the reply comes. Change signals
 * take another path: the slot merges the properties they carry into cached state and presence and
 * emits the result. Both paths turn UPower values into a battery state through stateOf(), while
 * the queries neither read nor update the cache.
 */
#include "platform/upower_battery_plugin.h"

#include "core/errors.h"

#include <QDBusVariant>
#include <QCoro/QCoroDBus>

#include <cmath>

namespace wendloper::platform {

namespace {

const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// UPower's device states (org.freedesktop.UPower.Device "State").
enum UPowerState : uint {
    // The values are those sent over D-Bus, so they must not be renumbered.
    upowerUnknown = 0,
    upowerCharging = 1,
    upowerDischarging = 2,
    upowerEmpty = 3,
    upowerFullyCharged = 4,
    upowerPendingCharge = 5,
    upowerPendingDischarge = 6,
};

// The display device's properties; StateError "Battery unavailable" when UPower does not answer.
QCoro::Task<QVariantMap> displayDeviceProperties(QDBusConnection bus)
{
    if (!bus.isConnected()) {
        // No bus at all: nothing to wait for.
        wendl::raise<wendl::StateError>("Battery unavailable");
    }
    // GetAll brings every property in one reply, so level, state and presence belong to the same
    // moment.
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(UPowerBatteryPlugin::kService),
                                       QString::fromLatin1(UPowerBatteryPlugin::kDisplayDevice), kPropertiesInterface,
                                       QStringLiteral("GetAll"));
    call.setArguments({QString::fromLatin1(UPowerBatteryPlugin::kDeviceInterface)});
    // Where UPower does not run, the bus answers at once instead of trying to start it.
    call.setAutoStartService(false);
    const QDBusMessage reply = co_await qCoro(bus.asyncCall(call)).waitForFinished();
    // An error reply, which includes a timeout or a missing service, and a reply without arguments
    // are treated alike; the second test also protects constFirst() below.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        wendl::raise<wendl::StateError>("Battery unavailable");
    }
    // Qt delivers the property map still marshalled as a QDBusArgument, so it has to be streamed
    // out into a QVariantMap.
    const QDBusArgument argument = reply.arguments().constFirst().value<QDBusArgument>();
    QVariantMap properties;
    argument >> properties;
    co_return properties;
}

// A missing property counts as no battery present.
bool presentIn(const QVariantMap &properties)
{
    return properties.value(QStringLiteral("IsPresent"), false).toBool();
}

} // namespace

UPowerBatteryPlugin::UPowerBatteryPlugin(QDBusConnection bus) : bus_(std::move(bus))
{
    // The result is kept so that the destructor disconnects only a subscription that was made; its
    // arguments there must match these.
    subscribed_ = bus_.connect(QString::fromLatin1(kService), QString::fromLatin1(kDisplayDevice), kPropertiesInterface,
                               QStringLiteral("PropertiesChanged"), this,
                               SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
}

UPowerBatteryPlugin::~UPowerBatteryPlugin()
{
    if (subscribed_) {
        bus_.disconnect(QString::fromLatin1(kService), QString::fromLatin1(kDisplayDevice), kPropertiesInterface,
                        QStringLiteral("PropertiesChanged"), this,
                        SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    }
}

// Presence goes first: without a battery the reported state means nothing. A pending discharge
// counts as discharging, a pending charge as connected but not charging, and values not listed
// become unknown.
BatteryState UPowerBatteryPlugin::stateOf(uint upowerState, bool present)
{
    if (!present) {
        return BatteryState::unknown;
    }
    switch (upowerState) {
    case upowerCharging:
        return BatteryState::charging;
    case upowerFullyCharged:
        return BatteryState::full;
    case upowerDischarging:
    case upowerEmpty:
    case upowerPendingDischarge:
        return BatteryState::discharging;
    case upowerPendingCharge:
        return BatteryState::connectedNotCharging;
    default:
        return BatteryState::unknown;
    }
}

QCoro::Task<int> UPowerBatteryPlugin::batteryLevel()
{
    const QVariantMap properties = co_await displayDeviceProperties(bus_);
    bool ok = false;
    const double percentage = properties.value(QStringLiteral("Percentage")).toDouble(&ok);
    // A missing or non-numeric percentage clears ok. NaN and infinity are turned away because
    // lround() has no defined result for them.
    if (!ok || !presentIn(properties) || !std::isfinite(percentage)) {
        wendl::raise<wendl::StateError>("Battery unavailable");
    }
    // Rounds to the nearest whole percent, halves upwards: 79.4 gives 79 and 79.5 gives 80.
    co_return int(std::lround(percentage));
}

// Unlike batteryLevel(), an absent battery is no error here but the unknown state; a missing
// "State" reads as 0 and ends there too.
QCoro::Task<BatteryState> UPowerBatteryPlugin::batteryState()
{
    const QVariantMap properties = co_await displayDeviceProperties(bus_);
    co_return stateOf(properties.value(QStringLiteral("State")).toUInt(), presentIn(properties));
}

void UPowerBatteryPlugin::onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                              const QStringList &)
{
    // The signal names the interface whose properties changed; those of other interfaces are
    // ignored.
    if (interface != QLatin1String(kDeviceInterface)) {
        return;
    }
    // A signal carries only what changed, so the other value comes from the cache. With state 2
    // stored, a signal with just "IsPresent" false emits unknown, and a later one with true emits
    // discharging again.
    if (changed.contains(QStringLiteral("State"))) {
        state_ = changed.value(QStringLiteral("State")).toUInt();
    }
    if (changed.contains(QStringLiteral("IsPresent"))) {
        present_ = changed.value(QStringLiteral("IsPresent")).toBool();
    }
    // Emitted also when neither value was in the signal, for example on a change of percentage
    // alone, so listeners can get the same state repeatedly.
    Q_EMIT batteryStateChanged(stateOf(state_, present_));
}

std::unique_ptr<BatteryPlugin> createSystemBatteryPlugin()
{
    return std::make_unique<UPowerBatteryPlugin>(QDBusConnection::systemBus());
}

} // namespace wendloper::platform
