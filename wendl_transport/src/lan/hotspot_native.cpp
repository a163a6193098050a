/*
 * Checks and carries what a hotspot driver reports: the network it hosts, the route to one it
 * joined, the errors that ask for the user's help, and the stream of lost tokens.
 */
#include "lan/hotspot_native.h"

namespace wendl {

HotspotHostNetwork::HotspotHostNetwork(QSet<QString> addresses, QString password, QString ssid)
    : addresses_(std::move(addresses)), password_(std::move(password)), ssid_(std::move(ssid))
{
    // Reads the members because the parameters have been moved from by now.
    bool valid = HotspotParameters::validSsid(ssid_) && HotspotParameters::validPassword(password_) &&
                 !addresses_.isEmpty();
    for (const QString &address : std::as_const(addresses_)) {
        valid = valid && HotspotParameters::isHotspotAddress(address);
    }
    if (!valid) {
        raise<FormatError>("Invalid local hotspot network");
    }
}

bool HotspotJoinedNetwork::isBoundForm() const
{
    // The two forms exclude each other, so a value that mixes their fields, such as a source
    // address with a proxy port, is neither.
    return !proxyPort && !proxySecret && sourceAddress && HotspotParameters::isHotspotAddress(*sourceAddress);
}

bool HotspotJoinedNetwork::isProxyForm() const
{
    return proxyPort && *proxyPort >= 1 && *proxyPort <= 65535 && !sourceAddress && proxySecret &&
           proxySecret->size() == proxySecretSize;
}

HotspotPermissionRequired::HotspotPermissionRequired()
    : WendlError(QStringLiteral("Hotspot permission required"))
{
}

HotspotPermissionRequired::HotspotPermissionRequired(QString message) : WendlError(std::move(message)) {}

HotspotPublicNetworkRequired::HotspotPublicNetworkRequired()
    : HotspotPermissionRequired(QStringLiteral("Hotspot public network required"))
{
}

void HotspotLostTokens::add(const QString &token)
{
    if (!ended_) {
        Q_EMIT lost(token);
    }
}

void HotspotLostTokens::end()
{
    if (!ended_) {
        // Set before the signal, so a slot that calls end or add again emits nothing more.
        ended_ = true;
        Q_EMIT ended();
    }
}

} // namespace wendl
