/*
 * Mirrors the state of a native discovery service in bindable properties and sends it commands
 * over one method channel. ready() installs the handler for native calls and reads the state
 * through refresh(); later native calls either wake or put to sleep the runtime through its
 * callbacks, or update the mirrored state. Commands that may alter native state mostly end in
 * another refresh(), so the properties follow what the native side reports, not what was asked
 * for. Methods that reach the channel check supported() first, because without a native side there
 * is no channel object.
 */
#include "service/relay/android_discovery_service.h"

#include "l10n/generated/app_localizations.h"
#include "platform/platform_channels.h"
#include "service/core/service_log.h"

#include "core/errors.h"

namespace wendloper {

namespace {

constexpr const char *kInvalidState = "Invalid discovery state";

bool isBool(const QVariant &value)
{
    return value.typeId() == QMetaType::Bool;
}

// Looks at the stored type, not at convertibility: QVariant would turn the string "85" into a
// number, and that is refused here.
bool isInteger(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

// An absent or mistyped value is neither true nor false for isTrue() and isFalse(). The caller
// picks the default by its choice: isTrue() makes it false, !isFalse() makes it true.
bool isTrue(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QLatin1String(key));
    return isBool(value) && value.toBool();
}

bool isFalse(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QLatin1String(key));
    return isBool(value) && !value.toBool();
}

// True, false or absent; any other value is malformed.
std::optional<bool> strictBool(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QLatin1String(key));
    // A missing key yields an invalid QVariant, which counts as null, so absence and an explicit
    // null are treated alike.
    if (value.isNull()) {
        return std::nullopt;
    }
    if (!isBool(value)) {
        wendl::raise<wendl::FormatError>(kInvalidState);
    }
    return value.toBool();
}

// A bad battery value becomes none instead of an error, unlike in strictBool().
std::optional<int> percentOf(const QVariantMap &map)
{
    const QVariant value = map.value(QStringLiteral("batteryPercent"));
    if (!isInteger(value)) {
        return std::nullopt;
    }
    const qlonglong percent = value.toLongLong();
    // The range is checked before narrowing to int: 4294967346 would otherwise wrap to a
    // believable 50.
    return percent >= 0 && percent <= 100 ? std::optional<int>(int(percent)) : std::nullopt;
}

std::optional<bool> chargingOf(const QVariantMap &map)
{
    const QVariant value = map.value(QStringLiteral("charging"));
    return isBool(value) ? std::optional<bool>(value.toBool()) : std::nullopt;
}

// Tells failures of the native side, which callers tolerate, from errors such as a malformed
// state, which must reach them.
bool ignorable(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::PlatformChannelError &) {
        return true;
    } catch (const platform::MissingChannelHandlerError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

AndroidDiscoveryService::AndroidDiscoveryService() = default;

AndroidDiscoveryService::AndroidDiscoveryService(platform::PlatformChannels &channels, wendl::TimeSource &time,
                                                 bool supported)
    : channels_(&channels), supported_(supported), time_(&time)
{
}

AndroidDiscoveryService::~AndroidDiscoveryService()
{
    // The installed handler captures this, so it has to go before the object does. Only ready()
    // leads to its installation, hence the test of ready_.
    if (supported_ && ready_) {
        channels_->setMethodCallHandler(QString::fromLatin1(kChannel), {});
    }
}

// Dereferences channels_ unchecked, so callers must have tested supported().
QCoro::Task<QVariant> AndroidDiscoveryService::invoke(QString method, QVariant arguments)
{
    return channels_->invokeMethod(QString::fromLatin1(kChannel), std::move(method), std::move(arguments));
}

void AndroidDiscoveryService::setRuntimeCallbacks(WakeCallback wake, SleepCallback sleep)
{
    wake_ = std::move(wake);
    sleep_ = std::move(sleep);
}

QCoro::Task<> AndroidDiscoveryService::ready()
{
    if (!ready_) {
        // Later calls wait on the same future, even after a failure, so initialize() runs once and
        // is not retried.
        ready_ = wendl::share(initialize());
    }
    const wendl::Future<void> ready = *ready_;
    co_await ready;
}

QCoro::Task<> AndroidDiscoveryService::initialize()
{
    if (!supported()) {
        co_return;
    }
    // Installed before the first read, so a change the native side announces during that read
    // still finds a handler.
    channels_->setMethodCallHandler(QString::fromLatin1(kChannel), [this](QString method, QVariant arguments) {
        return handleCall(std::move(method), std::move(arguments));
    });
    QCoro::Task<> reading = refresh();
    co_await reading;
}

QCoro::Task<QVariant> AndroidDiscoveryService::handleCall(QString method, QVariant arguments)
{
    // Arguments that are not a map give an empty one, and its lookups then fall back to their
    // defaults.
    const QVariantMap map = arguments.toMap();
    if (method == u"uiAttached" || method == u"showUi") {
        uiAttached_ = true;
        if (wake_) {
            const wendl::Future<void> waking = wake_(true);
            co_await waking;
        }
    } else if (method == u"uiDetached") {
        uiAttached_ = false;
    } else if (method == u"wakeRuntime") {
        if (wake_) {
            // Not awaited, unlike the other callbacks here, so the native call is answered without
            // waiting for the runtime to wake.
            wake_(isTrue(map, "showUi"));
        }
    } else if (method == u"sleepRuntime") {
        if (sleep_) {
            const wendl::Future<void> sleeping = sleep_();
            co_await sleeping;
        }
    } else if (method == u"relayChanged" || method == u"radiosChanged") {
        QCoro::Task<> reading = refresh();
        co_await reading;
    } else if (method == u"backgroundDisabled") {
        const QVariant revision = map.value(QStringLiteral("stopRevision"));
        // A missing or mistyped revision keeps the last known one. The new state is set directly,
        // without asking the native side again.
        if (isInteger(revision)) {
            relayStopRevision_ = revision.toLongLong();
        }
        backgroundAllowed_ = false;
        relayEnabled_ = false;
        relayActive_ = false;
        Q_EMIT changes();
    }
    co_return QVariant();
}

QCoro::Task<> AndroidDiscoveryService::runtimeReady(bool ready)
{
    if (!supported()) {
        co_return;
    }
    QCoro::Task<QVariant> call = invoke(QStringLiteral("ready"), QVariantMap{{QStringLiteral("success"), ready}});
    co_await call;
}

QCoro::Task<> AndroidDiscoveryService::setEligibility(bool eligible)
{
    if (!supported()) {
        co_return;
    }
    try {
        QCoro::Task<QVariant> call =
            invoke(QStringLiteral("eligibility"), QVariantMap{{QStringLiteral("eligible"), eligible}});
        // Only a missing handler is tolerated; a PlatformChannelError still reaches the caller.
        co_await call;
    } catch (const platform::MissingChannelHandlerError &) {
        // an older native side without eligibility
    }
}

QCoro::Task<> AndroidDiscoveryService::refresh()
{
    if (!supported()) {
        co_return;
    }
    QVariant answer;
    std::exception_ptr error;
    try {
        QCoro::Task<QVariant> call = invoke(QStringLiteral("state"));
        answer = co_await call;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (ignorable(error)) {
            co_return;
        }
        std::rethrow_exception(error);
    }
    // No answer leaves the properties as they were and sends no change.
    if (answer.isNull()) {
        co_return;
    }
    if (answer.typeId() != QMetaType::QVariantMap) {
        wendl::raise<wendl::FormatError>(kInvalidState);
    }
    const QVariantMap map = answer.toMap();
    // Every value is checked before any signal changes.
    const std::optional<bool> bluetooth = strictBool(map, "bluetooth");
    const std::optional<bool> wifi = strictBool(map, "wifi");
    const QVariant revision = map.value(QStringLiteral("relayStopRevision"));
    if (!revision.isNull() && !isInteger(revision)) {
        wendl::raise<wendl::FormatError>(kInvalidState);
    }
    const std::optional<bool> externallyPowered = strictBool(map, "externallyPowered");
    const std::optional<bool> batteryOptimized = strictBool(map, "batteryOptimized");

    // Absent flags take different defaults: uiAttached and backgroundAllowed become true, the
    // relay and wake flags false. An absent stop revision becomes 0.
    uiAttached_ = !isFalse(map, "uiAttached");
    bluetooth_ = bluetooth;
    wifi_ = wifi;
    _readBattery(map);
    relayEnabled_ = isTrue(map, "relayEnabled");
    relayActive_ = isTrue(map, "relayActive");
    relayStopRevision_ = revision.isNull() ? 0 : revision.toLongLong();
    externallyPowered_ = externallyPowered;
    batteryOptimized_ = batteryOptimized;
    backgroundAllowed_ = !isFalse(map, "backgroundAllowed");
    wakeSupported_ = isTrue(map, "wakeSupported");
    // Sent once after all the values are set, so a listener does not see a half-updated state.
    Q_EMIT changes();
}

void AndroidDiscoveryService::_readBattery(const QVariantMap &state)
{
    batteryPercent_ = percentOf(state);
    charging_ = chargingOf(state);
}

QCoro::Task<> AndroidDiscoveryService::eraseLocalState()
{
    if (!supported()) {
        co_return;
    }
    QCoro::Task<QVariant> call = invoke(QStringLiteral("resetLocalData"));
    co_await call;
    // Back to the initial value only after the native reset succeeded; if the call throws, the old
    // choice stays.
    backgroundAllowed_ = true;
}

QCoro::Task<bool> AndroidDiscoveryService::enableBluetooth()
{
    if (!supported() || !uiAttached()) {
        co_return false;
    }
    QCoro::Task<QVariant> call = invoke(QStringLiteral("enableBluetooth"));
    const QVariant answer = co_await call;
    // The state is read before returning, so the caller resumes with refreshed properties. The
    // result is still the native answer, and an answer that is not a bool counts as false.
    QCoro::Task<> reading = refresh();
    co_await reading;
    co_return isBool(answer) && answer.toBool();
}

QCoro::Task<> AndroidDiscoveryService::setBackgroundAllowed(bool allowed, std::shared_ptr<const AppLocalizations> texts)
{
    if (!supported() || !uiAttached()) {
        co_return;
    }
    QCoro::Task<QVariant> call =
        invoke(QStringLiteral("backgroundAllowed"), QVariantMap{{QStringLiteral("enabled"), allowed}});
    co_await call;
    // Must be set before configure(), which sends backgroundAllowed() as its "enabled" argument.
    // If the call above throws, the old choice is kept.
    backgroundAllowed_ = allowed;
    QCoro::Task<> configuring = configure(std::move(texts));
    co_await configuring;
    QCoro::Task<> reading = refresh();
    co_await reading;
}

QCoro::Task<> AndroidDiscoveryService::configure(std::shared_ptr<const AppLocalizations> texts)
{
    if (!supported()) {
        co_return;
    }
    if (!texts) {
        texts = lookupAppLocalizations(u"en");
    }
    const QVariantMap arguments{
        {QStringLiteral("enabled"), backgroundAllowed()},
        {QStringLiteral("serviceTitle"), texts->backgroundNotificationTitle()},
        {QStringLiteral("serviceBody"), texts->backgroundNotificationBody()},
        {QStringLiteral("stopLabel"), texts->backgroundStopAction()},
        {QStringLiteral("relayBody"), texts->relayModeNotification()},
        {QStringLiteral("relayStopLabel"), texts->relayModeStop()},
    };
    QCoro::Task<QVariant> call = invoke(QStringLiteral("configure"), arguments);
    co_await call;
}

QCoro::Task<> AndroidDiscoveryService::openBatterySettings()
{
    if (!supported() || !uiAttached()) {
        co_return;
    }
    QCoro::Task<QVariant> call = invoke(QStringLiteral("batterySettings"));
    co_await call;
}

QCoro::Task<> AndroidDiscoveryService::openWifiSettings()
{
    if (!supported() || !uiAttached()) {
        co_return;
    }
    QCoro::Task<QVariant> call = invoke(QStringLiteral("wifiSettings"));
    co_await call;
    QCoro::Task<> reading = refresh();
    co_await reading;
}

QCoro::Task<> AndroidDiscoveryService::setRelayEnabled(bool enabled, std::shared_ptr<const AppLocalizations> texts,
                                                       qint64 stopRevision, std::function<bool()> stillWanted)
{
    // Switching off is allowed without a UI. Unlike the other operations, a refusal raises an
    // error instead of returning quietly.
    if (!supported() || (enabled && !uiAttached())) {
        wendl::raise<wendl::StateError>(kRelayUiUnavailable);
    }
    QCoro::Task<> configuring = configure(std::move(texts));
    co_await configuring;
    // Asked after configure() because the user's choice can change while that call is pending. If
    // it did, relayMode is never sent. An empty stillWanted counts as no, and switching off does
    // not ask at all.
    if (enabled && !(stillWanted && stillWanted())) {
        co_return; // a later switch overtook this one
    }
    try {
        QCoro::Task<QVariant> call =
            invoke(QStringLiteral("relayMode"),
                   QVariantMap{{QStringLiteral("enabled"), enabled}, {QStringLiteral("stopRevision"), stopRevision}});
        co_await call;
    } catch (const platform::PlatformChannelError &error) {
        // A cancelled request goes on to the refresh below, so relayEnabled() shows the native
        // state and not the requested one.
        if (error.code() != u"CANCELLED") {
            throw;
        }
    }
    QCoro::Task<> reading = refresh();
    co_await reading;
}

QCoro::Task<> AndroidDiscoveryService::refreshBattery()
{
    if (!supported()) {
        co_return;
    }
    QVariant answer;
    std::exception_ptr error;
    try {
        const wendl::Future<QVariant> call = wendl::share(invoke(QStringLiteral("state")));
        const wendl::Future<QVariant> bounded = wendl::withTimeout(call, kBatteryReadLimit, *time_);
        answer = co_await bounded;
    } catch (const wendl::TimeoutError &) {
        error = std::current_exception();
    } catch (...) {
        error = std::current_exception();
        if (!ignorable(error)) {
            throw;
        }
    }
    if (error) {
        // refresh() keeps the old values when the native side fails; here they are cleared, so an
        // outdated charge is not taken for a current one.
        batteryPercent_ = std::nullopt;
        charging_ = std::nullopt;
        co_return;
    }
    // An answer of another type, null included, leaves both battery values alone. This path does
    // not emit changes(); observers of the two properties are still notified.
    if (answer.typeId() == QMetaType::QVariantMap) {
        _readBattery(answer.toMap());
    }
}

} // namespace wendloper
