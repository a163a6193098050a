#include "transport/local/reconnect_addresses.h"

#include "lan/lan_address_policy.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace wendloper {

namespace {

// [0-9], not \d: the pattern must not take digits of other scripts.
const QRegularExpression &addressForm()
{
    static const QRegularExpression form(QStringLiteral(
        R"(^ws://([0-9]{1,3}(?:\.[0-9]{1,3}){3}|\[[0-9A-Fa-f:.]+\]):([1-9][0-9]{0,4})/wendl/v1$)"));
    return form;
}

// A part with a leading zero reads as octal to some parsers and as decimal to others.
bool plainDecimalParts(const QString &ipv4)
{
    for (const QString &part : ipv4.split(QLatin1Char('.'))) {
        if (part.size() > 1 && part.startsWith(QLatin1Char('0'))) {
            return false;
        }
    }
    return true;
}

bool dialable(const QString &address)
{
    const QRegularExpressionMatch match = addressForm().match(address);
    if (!match.hasMatch() || match.captured(2).toInt() > 65535) {
        return false;
    }
    QString host = match.captured(1);
    if (host.startsWith(QLatin1Char('['))) {
        host = host.mid(1, host.size() - 2);
    } else if (!plainDecimalParts(host)) {
        return false;
    }
    QHostAddress parsed;
    return parsed.setAddress(host) && !parsed.isLoopback() && wendl::isPrivateLanAddress(host);
}

} // namespace

QStringList reconnectAddresses(const QStringList &announced)
{
    QStringList kept;
    for (const QString &address : announced) {
        if (kept.size() >= kMaxReconnectAddresses) {
            break;
        }
        if (dialable(address)) {
            kept.append(address);
        }
    }
    return kept;
}

} // namespace wendloper
