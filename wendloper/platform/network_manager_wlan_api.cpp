/*
 * Performs the Wi-Fi operations on Linux by calling NetworkManager over D-Bus; an interface id is
 * the object path of a device. answerOf sends a call, callBus turns an error reply into a WLAN
 * failure, and property reads a single value on top of that. active() follows the device to its
 * active connection and on to the stored settings, which connection() and
 * readWindowsPublicNetwork() evaluate. Nothing is cached between requests, so each one asks the
 * daemon anew, and a request made of several calls may see the network change between them.
 */
#include "platform/network_manager_wlan_api.h"

#include "core/bytes.h"
#include "platform/platform_log.h"
#include "platform/windows_hotspot_session.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMap>
#include <QVariantMap>

#include <QCoro/QCoroDBus>

using NetworkManagerSettings = QMap<QString, QVariantMap>;

namespace wendloper {
namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kSettingsPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString kManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kActive = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kSettings = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString kSettingsConnection = QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString kIp4Config = QStringLiteral("org.freedesktop.NetworkManager.IP4Config");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// NetworkManager's way of saying "no object", since D-Bus does not allow an empty object path.
const QString kNoObject = QStringLiteral("/");

constexpr uint kDeviceTypeWifi = 2;           // NM_DEVICE_TYPE_WIFI
constexpr uint kActiveActivated = 2;          // NM_ACTIVE_CONNECTION_STATE_ACTIVATED
constexpr uint kFlagUnsaved = 0x1;            // NM_SETTINGS_CONNECTION_FLAG_UNSAVED
constexpr uint kFlagVolatile = 0x4;           // NM_SETTINGS_CONNECTION_FLAG_VOLATILE
// Firewall zone that connectTemporary gives its profile and that readWindowsPublicNetwork compares
// with.
const QString kPublicZone = QStringLiteral("public");

// Qt D-Bus can marshal the nested settings map only after its type is registered. The static makes
// that happen once per process, however many instances are created.
void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<NetworkManagerSettings>();
        return true;
    }();
    Q_UNUSED(registered);
}

// The reply of a call, or the WLAN failure for its error: access denied is "PERMISSION",
// anything else "UNAVAILABLE" (the error text is the daemon's, and may name the request, so it
// goes to the debug log only).
// The daemon's reply or error. Without a bus there is nothing to wait for: a call on a connection
// that never connected is refused at once and would never signal its end. NetworkManager is not
// started for the call: where it does not run, the bus answers at once.
QCoro::Task<QDBusMessage> answerOf(QDBusConnection bus, QDBusMessage call)
{
    if (!bus.isConnected()) {
        co_return QDBusMessage::createError(QDBusError::Disconnected, QStringLiteral("No system bus"));
    }
    call.setAutoStartService(false);
    const QDBusPendingCall pending = bus.asyncCall(call);
    // A call that failed at once is already finished here and is answered without waiting for a
    // signal.
    if (pending.isFinished()) {
        co_return pending.reply();
    }
    const QDBusMessage reply = co_await qCoro(pending).waitForFinished();
    co_return reply;
}

// Takes its arguments by value, as the other coroutines here do, because a reference to a caller's
// temporary could dangle across the wait.
QCoro::Task<QDBusMessage> callBus(QDBusConnection bus, QDBusMessage call)
{
    const QDBusMessage reply = co_await answerOf(bus, call);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        qCDebug(lcPlatform) << "NetworkManager refused" << call.member() << reply.errorName();
        // The first name is the refusal of the bus itself, the second that of NetworkManager.
        const bool denied = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
                            reply.errorName() == QLatin1String("org.freedesktop.NetworkManager.PermissionDenied");
        throw WindowsWlanFailure(denied ? wlan_code::permission : wlan_code::unavailable);
    }
    co_return reply;
}

// Throws the WLAN failure when the object has vanished or lacks the property; optionalProperty is
// for values that may be absent.
QCoro::Task<QVariant> property(QDBusConnection bus, QString path, QString interface, QString name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("Get"));
    call << interface << name;
    const QDBusMessage reply = co_await callBus(bus, call);
    if (reply.arguments().isEmpty()) {
        throw WindowsWlanFailure(wlan_code::unavailable);
    }
    // Get wraps its result in a D-Bus variant, so the value has to be unwrapped before callers can
    // convert it.
    QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    co_return value;
}

// The property, or nothing when the object does not have it.
QCoro::Task<QVariant> optionalProperty(QDBusConnection bus, QString path, QString interface, QString name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("Get"));
    call << interface << name;
    // Uses answerOf and not callBus, so that an error reply does not throw. The invalid variant
    // returned instead reads as false or 0. Any other error, such as a refused access, ends the
    // same way.
    const QDBusMessage reply = co_await answerOf(bus, call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        co_return QVariant();
    }
    QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    co_return value;
}

// A value of another type gives an empty path, which is why callers test for empty as well as for
// "/".
QString objectPath(const QVariant &value)
{
    return value.value<QDBusObjectPath>().path();
}

// a{sa{sv}} as it arrives inside a reply.
NetworkManagerSettings settingsOf(const QVariant &value)
{
    NetworkManagerSettings settings;
    // Qt hands over a nested container still marshalled, as a QDBusArgument to be streamed out; a
    // value that is already decoded is taken directly.
    if (value.canConvert<QDBusArgument>()) {
        value.value<QDBusArgument>() >> settings;
    } else {
        settings = value.value<NetworkManagerSettings>();
    }
    return settings;
}

QCoro::Task<NetworkManagerSettings> connectionSettings(QDBusConnection bus, QString path)
{
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kService, path, kSettingsConnection, QStringLiteral("GetSettings"));
    const QDBusMessage reply = co_await callBus(bus, call);
    // A reply without arguments becomes empty settings, in which the name, the SSID and the zone
    // read as empty text.
    NetworkManagerSettings settings =
        reply.arguments().isEmpty() ? NetworkManagerSettings() : settingsOf(reply.arguments().first());
    co_return settings;
}

QString ssidOf(const NetworkManagerSettings &settings)
{
    // NetworkManager keeps an SSID as raw bytes, which need not be text; bytes that are not valid
    // UTF-8 come out as replacement characters. A connection without the wireless group gives an
    // empty string.
    return QString::fromUtf8(settings.value(QStringLiteral("802-11-wireless")).value(QStringLiteral("ssid")).toByteArray());
}

// Unpacks an array of maps by hand. Reading has to stay between beginArray and endArray, and a
// value that is not marshalled data gives an empty list, so localAddress then finds nothing.
QList<QVariantMap> addressDataOf(const QVariant &value)
{
    QList<QVariantMap> entries;
    if (!value.canConvert<QDBusArgument>()) {
        return entries;
    }
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QVariantMap entry;
        argument >> entry;
        entries << entry;
    }
    argument.endArray();
    return entries;
}

} // namespace

// Snapshot of an activated connection, put together by active() from several calls and not updated
// afterwards.
struct NetworkManagerWlanApi::Active {
    QString path;       // the active connection
    QString connection; // its settings connection
    NetworkManagerSettings settings;
};

NetworkManagerWlanApi::NetworkManagerWlanApi(QDBusConnection bus) : bus_(std::move(bus))
{
    registerTypes();
}

NetworkManagerWlanApi::~NetworkManagerWlanApi() = default;

// Each request runs this before its first D-Bus call, directly or through active(). It is not
// repeated after a wait, so a request already under way finishes even if close() comes in between.
void NetworkManagerWlanApi::checkOpen() const
{
    if (closed_) {
        throw WindowsWlanFailure(wlan_code::closed);
    }
}

QCoro::Task<QStringList> NetworkManagerWlanApi::interfaces()
{
    checkOpen();
    const QDBusMessage reply =
        co_await callBus(bus_, QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetDevices")));
    QList<QDBusObjectPath> devices;
    if (!reply.arguments().isEmpty()) {
        // The device list arrives marshalled and has to be streamed into the typed list.
        reply.arguments().first().value<QDBusArgument>() >> devices;
    }
    QStringList wifi;
    for (const QDBusObjectPath &device : devices) {
        // One round trip per device. If a device disappears between the listing and this call,
        // property throws and the whole listing fails.
        const QVariant type = co_await property(bus_, device.path(), kDevice, QStringLiteral("DeviceType"));
        if (type.toUInt() == kDeviceTypeWifi) {
            wifi << device.path();
        }
    }
    co_return wifi;
}

// Gives nothing when the device has no active connection or one that is not fully up; bus errors
// are thrown and not turned into an empty result.
QCoro::Task<std::optional<NetworkManagerWlanApi::Active>> NetworkManagerWlanApi::active(QString device)
{
    checkOpen();
    const QString path = objectPath(co_await property(bus_, device, kDevice, QStringLiteral("ActiveConnection")));
    if (path.isEmpty() || path == kNoObject) {
        co_return std::nullopt;
    }
    const QVariant state = co_await property(bus_, path, kActive, QStringLiteral("State"));
    // A connection still being activated (state 1) or already going down (state 3) counts as none,
    // so callers see only usable ones.
    if (state.toUInt() != kActiveActivated) {
        co_return std::nullopt;
    }
    // The active connection is a runtime object; the name, SSID and zone are in the settings
    // connection it refers to.
    const QString connection = objectPath(co_await property(bus_, path, kActive, QStringLiteral("Connection")));
    Active found{path, connection, co_await connectionSettings(bus_, connection)};
    co_return found;
}

QCoro::Task<std::optional<WindowsWlanConnection>> NetworkManagerWlanApi::connection(QString interfaceId)
{
    const std::optional<Active> current = co_await active(interfaceId);
    if (!current) {
        co_return std::nullopt;
    }
    // Older daemons have only "Unsaved"; newer ones add "Flags".
    const QVariant flags = co_await optionalProperty(bus_, current->connection, kSettingsConnection, QStringLiteral("Flags"));
    const QVariant unsaved =
        co_await optionalProperty(bus_, current->connection, kSettingsConnection, QStringLiteral("Unsaved"));
    // Either source is enough, and a missing property reads as false or 0. The mask is 0x1 | 0x4 =
    // 0x5, so flags of 4 give true, while flags of 2 give false unless "Unsaved" is set.
    const bool temporary = unsaved.toBool() || (flags.toUInt() & (kFlagUnsaved | kFlagVolatile)) != 0;
    WindowsWlanConnection found{
        current->settings.value(QStringLiteral("connection")).value(QStringLiteral("id")).toString(),
        ssidOf(current->settings), true, temporary};
    co_return found;
}

QCoro::Task<std::optional<WindowsWlanAddress>> NetworkManagerWlanApi::localAddress(QString interfaceId)
{
    checkOpen();
    // Asks the device directly without going through active(), so an address can be found before
    // the connection counts as activated.
    const QString config = objectPath(co_await property(bus_, interfaceId, kDevice, QStringLiteral("Ip4Config")));
    if (config.isEmpty() || config == kNoObject) {
        co_return std::nullopt;
    }
    const QVariant data = co_await property(bus_, config, kIp4Config, QStringLiteral("AddressData"));
    // The first entry that qualifies wins, in the daemon's order. An entry without an "address" is
    // tested as empty text, and one without a "prefix" would give length 0.
    for (const QVariantMap &entry : addressDataOf(data)) {
        const QString address = entry.value(QStringLiteral("address")).toString();
        if (wendl::HotspotParameters::isHotspotAddress(address)) {
            WindowsWlanAddress found{address, int(entry.value(QStringLiteral("prefix")).toUInt())};
            co_return found;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<> NetworkManagerWlanApi::connectTemporary(QString interfaceId, QString token,
                                                      wendl::HotspotParameters parameters)
{
    checkOpen();
    // Checked before the token becomes part of the profile name, so a malformed one raises an
    // error before anything is sent.
    if (!wendl::isToken(token)) {
        wendl::raise<wendl::FormatError>("Invalid temporary Wi-Fi profile token");
    }
    NetworkManagerSettings settings;
    // With autoconnect off, NetworkManager does not join this network again by itself. The public
    // zone applies that zone's firewall rules and makes readWindowsPublicNetwork answer true for
    // this connection.
    settings.insert(QStringLiteral("connection"),
                    {{QStringLiteral("id"), WindowsHotspotSession::profileName(token)},
                     {QStringLiteral("type"), QStringLiteral("802-11-wireless")},
                     {QStringLiteral("autoconnect"), false},
                     {QStringLiteral("zone"), kPublicZone}});
    // The SSID has to go out as a byte array, the type NetworkManager expects; a QString would be
    // sent as a D-Bus string. "security" names the settings group that follows.
    settings.insert(QStringLiteral("802-11-wireless"),
                    {{QStringLiteral("ssid"), parameters.ssid().toUtf8()},
                     {QStringLiteral("mode"), QStringLiteral("infrastructure")},
                     {QStringLiteral("security"), QStringLiteral("802-11-wireless-security")}});
    // Restricts the connection to WPA2 with a pre-shared key: RSN as the protocol and CCMP for
    // both pairwise and group traffic. An access point that offers only TKIP is not joined.
    settings.insert(QStringLiteral("802-11-wireless-security"),
                    {{QStringLiteral("key-mgmt"), QStringLiteral("wpa-psk")},
                     {QStringLiteral("psk"), parameters.password()},
                     {QStringLiteral("proto"), QStringList{QStringLiteral("rsn")}},
                     {QStringLiteral("pairwise"), QStringList{QStringLiteral("ccmp")}},
                     {QStringLiteral("group"), QStringList{QStringLiteral("ccmp")}}});
    // Automatic addressing, so the device obtains its address from the hotspot by DHCP.
    settings.insert(QStringLiteral("ipv4"), {{QStringLiteral("method"), QStringLiteral("auto")}});
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("AddAndActivateConnection2"));
    // Volatile: kept in memory only, and gone once it is deactivated.
    call << QVariant::fromValue(settings) << QVariant::fromValue(QDBusObjectPath(interfaceId))
         << QVariant::fromValue(QDBusObjectPath(kNoObject))
         << QVariantMap{{QStringLiteral("persist"), QStringLiteral("volatile")}};
    // Success means that NetworkManager accepted the profile and began to activate it. The link
    // comes up later, so whether it did has to be read through connection().
    co_await callBus(bus_, call);
}

QCoro::Task<> NetworkManagerWlanApi::connectProfile(QString interfaceId, QString profileName)
{
    checkOpen();
    checkWlanProfileName(profileName);
    const QDBusMessage reply = co_await callBus(
        bus_, QDBusMessage::createMethodCall(kService, kSettingsPath, kSettings, QStringLiteral("ListConnections")));
    QList<QDBusObjectPath> connections;
    if (!reply.arguments().isEmpty()) {
        reply.arguments().first().value<QDBusArgument>() >> connections;
    }
    // Reads the settings of one stored connection after another until the name fits.
    // NetworkManager does not require names to be unique, so with duplicates the first one listed
    // is activated. A connection whose settings cannot be read ends the search with its failure.
    for (const QDBusObjectPath &connection : connections) {
        const NetworkManagerSettings settings = co_await connectionSettings(bus_, connection.path());
        if (settings.value(QStringLiteral("connection")).value(QStringLiteral("id")).toString() != profileName) {
            continue;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("ActivateConnection"));
        // The "/" in the last place leaves the choice of access point to NetworkManager.
        call << QVariant::fromValue(connection) << QVariant::fromValue(QDBusObjectPath(interfaceId))
             << QVariant::fromValue(QDBusObjectPath(kNoObject));
        co_await callBus(bus_, call);
        co_return;
    }
    // No stored connection has this name; it is reported with the same code as a daemon that
    // cannot be reached.
    throw WindowsWlanFailure(wlan_code::unavailable);
}

QCoro::Task<> NetworkManagerWlanApi::disconnect(QString interfaceId)
{
    checkOpen();
    const QString current = objectPath(co_await property(bus_, interfaceId, kDevice, QStringLiteral("ActiveConnection")));
    // NetworkManager answers Disconnect on an inactive device with an error, so that case is taken
    // out first and counts as success.
    if (current.isEmpty() || current == kNoObject) {
        co_return; // already disconnected
    }
    // Called on the device and not on the active connection: this also keeps NetworkManager from
    // connecting the device again by itself.
    co_await callBus(bus_, QDBusMessage::createMethodCall(kService, interfaceId, kDevice, QStringLiteral("Disconnect")));
}

QCoro::Task<std::optional<bool>> NetworkManagerWlanApi::readWindowsPublicNetwork(QString interfaceId)
{
    const std::optional<Active> current = co_await active(interfaceId);
    if (!current) {
        co_return std::nullopt;
    }
    // The answer comes from the zone named in the connection's settings. A connection that names
    // no zone compares as empty text and answers false; without an activated connection there is
    // no answer at all.
    const bool isPublic =
        current->settings.value(QStringLiteral("connection")).value(QStringLiteral("zone")).toString() == kPublicZone;
    co_return isPublic;
}

QCoro::Task<> NetworkManagerWlanApi::close()
{
    // Sends nothing to the daemon, so an existing Wi-Fi connection stays up; a caller that wants
    // it down has to call disconnect first. Closing twice has no further effect.
    closed_ = true;
    co_return;
}

} // namespace wendloper
