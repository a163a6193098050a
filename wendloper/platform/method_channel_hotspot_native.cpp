/*
 * Forwards the hotspot operations over a method channel and checks the types in a reply before
 * handing it on. One token at a time owns the hotspot: host and join take it through claim, keep
 * it across the channel call and then confirm with checkCurrent that no stop or close came in
 * between. stop gives the token back once the native side has answered; close stops the owner
 * first and then ends lostTokens_. A failed host or join leaves the token claimed, so the caller
 * has to call stop before the next attempt.
 */
#include "platform/method_channel_hotspot_native.h"

#include "core/bytes.h"
#include "platform/platform_log.h"

#include <QVariantList>
#include <QVariantMap>

#include <limits>

namespace wendloper {

namespace {

// Strict on purpose: toBool alone would also turn the number 1 or the text "yes" into true. A
// missing key gives an invalid variant and so false.
bool isTrue(const QVariant &value)
{
    return value.typeId() == QMetaType::Bool && value.toBool();
}

bool isText(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

// Takes integer types only, so a double or a numeric text yields nothing. An unsigned value above
// the qint64 maximum is refused, since the cast would make it negative.
std::optional<qint64> integerOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return value.toLongLong();
    case QMetaType::ULongLong:
        return value.toULongLong() <= quint64(std::numeric_limits<qint64>::max())
                   ? std::optional<qint64>(qint64(value.toULongLong()))
                   : std::nullopt;
    default:
        return std::nullopt;
    }
}

QVariantMap tokenArguments(const QString &token)
{
    return QVariantMap{{QStringLiteral("token"), token}};
}

} // namespace

MethodChannelHotspotNative::MethodChannelHotspotNative(platform::PlatformChannels &channels,
                                                       HotspotChannelCapabilities capabilities)
    : channel_(channels, QString::fromLatin1(channelName)), capabilities_(capabilities)
{
}

MethodChannelHotspotNative::~MethodChannelHotspotNative() = default;

void MethodChannelHotspotNative::claim(const QString &token)
{
    // The token is recorded before the channel call goes out, so a second host or join during that
    // wait is refused, even one with the same token.
    if (closing_ || !capabilities_.supported || token_ || !wendl::isToken(token)) {
        wendl::raise<wendl::StateError>("Hotspot unavailable or already owned");
    }
    token_ = token;
}

void MethodChannelHotspotNative::checkCurrent(const QString &token) const
{
    // stopOnce resets token_ only after its reply, so a stop still under way is recognised by
    // stop_ being pending while the tokens still match.
    if (closing_ || token_ != token || stop_.isPending()) {
        wendl::raise<wendl::StateError>("Hotspot preparation cancelled");
    }
}

QCoro::Task<wendl::HotspotNativeState> MethodChannelHotspotNative::state()
{
    if (closing_ || !capabilities_.supported) {
        co_return wendl::HotspotNativeState{};
    }
    QVariant answer;
    try {
        answer = co_await channel_.invokeMethod(QStringLiteral("state"));
    } catch (const platform::MissingChannelHandlerError &) {
        // No handler on the channel means that the platform offers no hotspot, which is an
        // ordinary answer and is not logged.
        co_return wendl::HotspotNativeState{};
    } catch (const platform::PlatformChannelError &error) {
        qCDebug(lcPlatform) << "Hotspot state unavailable:" << error.code();
        co_return wendl::HotspotNativeState{};
    }
    const QVariantMap map = answer.toMap();
    co_return wendl::HotspotNativeState{isTrue(map.value(QStringLiteral("canHost"))),
                                        isTrue(map.value(QStringLiteral("canJoin")))};
}

QCoro::Task<wendl::HotspotHostNetwork> MethodChannelHotspotNative::host(QString token)
{
    claim(token);
    const QVariant answer = co_await channel_.invokeMethod(QStringLiteral("host"), tokenArguments(token));
    checkCurrent(token);
    const QVariantMap map = answer.toMap();
    const QVariant ssid = map.value(QStringLiteral("ssid"));
    const QVariant password = map.value(QStringLiteral("password"));
    const QVariant addresses = map.value(QStringLiteral("addresses"));
    // toMap turns any other type into an empty map, so the type of the answer is tested as well as
    // its entries.
    bool valid = answer.typeId() == QMetaType::QVariantMap && isText(ssid) && isText(password) &&
                 addresses.typeId() == QMetaType::QVariantList;
    // Duplicate addresses collapse in the set, and an empty list passes this check.
    QSet<QString> set;
    for (const QVariant &address : addresses.toList()) {
        valid = valid && isText(address);
        set.insert(address.toString());
    }
    if (!valid) {
        wendl::raise<wendl::FormatError>("Invalid local hotspot network");
    }
    co_return wendl::HotspotHostNetwork(std::move(set), password.toString(), ssid.toString());
}

QCoro::Task<wendl::HotspotJoinedNetwork> MethodChannelHotspotNative::join(QString token,
                                                                         wendl::HotspotParameters parameters)
{
    claim(token);
    QVariantMap arguments = tokenArguments(token);
    const QCborMap values = parameters.toPrivateMap();
    // The parameters travel in the same flat map as the token, not nested under a key of their
    // own.
    for (auto it = values.begin(); it != values.end(); ++it) {
        arguments.insert(it.key().toString(), it.value().toVariant());
    }
    const QVariant answer = co_await channel_.invokeMethod(QStringLiteral("join"), arguments);
    checkCurrent(token);
    const QVariantMap map = answer.toMap();
    const bool isMap = answer.typeId() == QMetaType::QVariantMap;
    wendl::HotspotJoinedNetwork joined;
    if (!capabilities_.sourceBinding) {
        const std::optional<qint64> port = integerOf(map.value(QStringLiteral("proxyPort")));
        const QVariant secret = map.value(QStringLiteral("proxySecret"));
        // Ports 1 and 65535 pass, 0 and 65536 do not. The secret has to be a byte array of the
        // exact size; text is refused.
        if (!isMap || !port || *port < 1 || *port > 65535 || secret.typeId() != QMetaType::QByteArray ||
            secret.toByteArray().size() != wendl::HotspotJoinedNetwork::proxySecretSize) {
            wendl::raise<wendl::FormatError>("Invalid local hotspot proxy");
        }
        joined.proxyPort = int(*port);
        joined.proxySecret = secret.toByteArray();
        co_return joined;
    }
    const QVariant source = map.value(QStringLiteral("sourceAddress"));
    // The two reply forms exclude each other: with source binding, a proxy key makes the reply
    // invalid even if its value is null.
    if (!isMap || !isText(source) || !wendl::HotspotParameters::isHotspotAddress(source.toString()) ||
        map.contains(QStringLiteral("proxyPort")) || map.contains(QStringLiteral("proxySecret"))) {
        wendl::raise<wendl::FormatError>("Invalid joined hotspot interface");
    }
    joined.sourceAddress = source.toString();
    co_return joined;
}

QCoro::Task<> MethodChannelHotspotNative::stop(QString token)
{
    // A token that is not the owner is ignored without an error. The test is on closed_, not
    // closing_, because closeOnce still has to stop the owner after setting closing_.
    if (closed_ || !capabilities_.supported || token_ != token) {
        co_return;
    }
    co_await stop_.run([this, token] { return stopOnce(token); });
}

QCoro::Task<> MethodChannelHotspotNative::stopOnce(QString token)
{
    co_await channel_.invokeMethod(QStringLiteral("stop"), tokenArguments(token));
    // When the channel call throws, this is not reached: the token stays owned, and a later stop
    // is not turned away by the token check.
    if (token_ == token) {
        token_.reset();
    }
}

QCoro::Task<> MethodChannelHotspotNative::close()
{
    co_await close_.run([this] { return closeOnce(); });
}

QCoro::Task<> MethodChannelHotspotNative::closeOnce()
{
    if (closed_) {
        co_return;
    }
    // Set before the first wait, so that no new claim gets in and a running host or join fails in
    // checkCurrent. If the stop throws, closed_ stays false and a further close tries again.
    closing_ = true;
    if (token_) {
        co_await stop(*token_);
    }
    if (capabilities_.supported) {
        channel_.setMethodCallHandler({});
    }
    closed_ = true;
    lostTokens_.end();
}

} // namespace wendloper
