/*
 * Filters lists of WebSocket addresses down to those that may be dialled, and remembers on a
 * session the address it was dialled at. Both filters share one loop and one check; they differ
 * only in whether loopback passes.
 */
#include "transport/local/reconnect_addresses.h"

#include "lan/lan_address_policy.h"
#include "lan/lan_transport.h"
#include "session/secure_session.h"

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

bool dialable(const QString &address, bool loopback)
{
    const QRegularExpressionMatch match = addressForm().match(address);
    // The pattern admits five-digit ports up to 99999, so the upper bound is tested here: 70000
    // matches but is dropped.
    if (!match.hasMatch() || match.captured(2).toInt() > 65535) {
        return false;
    }
    QString host = match.captured(1);
    if (host.startsWith(QLatin1Char('['))) {
        // Takes the brackets off: the nine characters of [fd00::1] become mid(1, 7), fd00::1.
        host = host.mid(1, host.size() - 2);
    } else if (!plainDecimalParts(host)) {
        return false;
    }
    QHostAddress parsed;
    return parsed.setAddress(host) && (loopback || !parsed.isLoopback()) && wendl::isPrivateLanAddress(host);
}

QStringList keptAddresses(const QStringList &addresses, bool loopback)
{
    QStringList kept;
    for (const QString &address : addresses) {
        // The limit counts kept addresses, so rejected entries use up no place.
        if (kept.size() >= kMaxReconnectAddresses) {
            break;
        }
        if (dialable(address, loopback)) {
            kept.append(address);
        }
    }
    return kept;
}

// Key of the property that carries the address on the session; reading it where it was never set
// gives an invalid QVariant, whose text is empty.
constexpr const char *kDialledAddress = "wendloperDialledAddress";

} // namespace

QStringList reconnectAddresses(const QStringList &announced)
{
    return keptAddresses(announced, false);
}

QStringList redialAddresses(const QStringList &dialled)
{
    return keptAddresses(dialled, true);
}

void noteDialledAddress(wendl::SecureSession &session, const QString &address)
{
    session.setProperty(kDialledAddress, wendl::LanTransport::parseAddress(address).toString());
}

QString dialledAddress(const wendl::SecureSession &session)
{
    return session.property(kDialledAddress).toString();
}

} // namespace wendloper
