/*
 * Reads and writes the invitation text that a joiner scans. parse() works from the outside in:
 * size, scheme and origin, then path and fragment, then token and keys. It finally encodes the
 * result and demands the exact input back, so each invitation has one accepted spelling and the
 * earlier steps may decode leniently. localOrigin() applies the same host and port rules to a QUrl
 * for the inviter's side, but normalises the host instead of refusing other spellings.
 */
#include "lan/app_invitation_text.h"

#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "lan/lan_address_policy.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <set>

namespace wendl {

namespace {

[[noreturn]] void notLocal()
{
    raise<FormatError>("Local app invitation address required");
}

[[noreturn]] void unsupported()
{
    raise<FormatError>("Unsupported app invitation");
}

// The one spelling of a private, zone-free host; nothing for anything else.
std::optional<QString> canonicalHost(const QString &host)
{
    if (host.isEmpty() || !isPrivateLanAddress(host) || privateLanBindAddress(host) != host) {
        return std::nullopt;
    }
    if (host.contains(QLatin1Char(':'))) {
        const QHostAddress address(host);
        if (address.protocol() != QAbstractSocket::IPv6Protocol) {
            return std::nullopt;
        }
        return address.toString().toLower();
    }
    // Four decimal parts (the policy accepts nothing else); written without leading zeros.
    QStringList parts = host.split(QLatin1Char('.'));
    // toInt reads base 10, so a part written 010 becomes 10 and not octal 8.
    for (QString &part : parts) {
        part = QString::number(part.toInt());
    }
    return parts.join(QLatin1Char('.'));
}

// Five digits at most keep the later toInt from overflowing; 99999 passes here and is refused by
// the range check. Leading zeros pass as well: 08080 reads as 8080 and then fails the comparison
// with the encoded text.
bool isPortText(QStringView text)
{
    if (text.isEmpty() || text.size() > 5) {
        return false;
    }
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

// Characters a path or fragment may hold (RFC 3986 pchar, "/" and "?").
bool isFragmentText(QStringView text)
{
    static const QString allowed = QStringLiteral("-._~!$&'()*+,;=:@/?%");
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
                        || allowed.contains(c);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Malformed or needless escapes are not refused here. A name written %76 decodes to v and is
// accepted as that parameter, but the final comparison in parse() rejects the text.
QString decoded(QStringView text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
}

} // namespace

// Defined here because the interface's header only forward-declares AppInvitationText.
std::shared_ptr<AppInvitationText> AppInvitationQr::parse(const QString &text)
{
    return AppInvitationText::parse(text);
}

AppInvitationText::AppInvitationText(QString host, int port, QString token, InvitationKeys keys)
    : host_(std::move(host)), port_(port), token_(std::move(token)), keys_(std::move(keys))
{
}

AppInvitationText::Origin AppInvitationText::localOrigin(const QUrl &address)
{
    if (!address.isValid() || address.scheme() != QLatin1String("http") || !address.userInfo().isEmpty()) {
        notLocal();
    }
    // QUrl gives -1 when no port is written, so the lower bound also refuses an address without
    // one. Path, query and fragment are not looked at; the caller has to check them.
    const int port = address.port();
    if (port < 1 || port > 65535 || port == 80) {
        notLocal();
    }
    const std::optional<QString> host = canonicalHost(address.host());
    if (!host) {
        notLocal();
    }
    return Origin{*host, port};
}

std::shared_ptr<AppInvitationText> AppInvitationText::parse(const QString &text)
{
    // A text never has fewer UTF-8 bytes than UTF-16 units, so the cheap size test spares very
    // long input the byte count.
    if (text.size() > maxLength || utf8Length(text) > maxLength) {
        raise<FormatError>("Oversized app invitation");
    }
    // scheme "://" authority path ["?" query] ["#" fragment]
    static const QRegularExpression shape(
        QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)([^?#]*)(\\?[^#]*)?(#.*)?$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch parts = shape.match(text);
    if (!parts.hasMatch() || parts.captured(1).toLower() != QLatin1String("http")) {
        notLocal();
    }

    // The origin: a host as written (IPv6 in brackets) and a written port other than 80.
    const QString authority = parts.captured(2);
    // The last colon separates the port, because an IPv6 host has colons of its own. For
    // "[fd00::1]" without a port, the text after it is "1]", which is no port and is refused.
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    if (authority.contains(QLatin1Char('@')) || colon < 0 || !isPortText(QStringView(authority).mid(colon + 1))) {
        notLocal();
    }
    QString host = authority.left(colon);
    if (host.startsWith(QLatin1Char('['))) {
        if (!host.endsWith(QLatin1Char(']'))) {
            notLocal();
        }
        host = host.mid(1, host.size() - 2);
        if (!host.contains(QLatin1Char(':'))) {
            notLocal();
        }
    } else if (host.contains(QLatin1Char(':'))) {
        notLocal();
    }
    const int port = authority.mid(colon + 1).toInt();
    const std::optional<QString> canonical = canonicalHost(host.toLower());
    if (port < 1 || port > 65535 || port == 80 || !canonical) {
        notLocal();
    }

    // The structure: no query, a fragment, the path /wendl/invite/<token>, three parameters.
    const QString path = parts.captured(3);
    // A bare "?" counts as a captured query and is refused, even with nothing after it.
    if (parts.hasCaptured(4) || !parts.hasCaptured(5) || !isFragmentText(path)) {
        unsupported();
    }
    const QString fragment = parts.captured(5).mid(1);
    if (!isFragmentText(fragment)) {
        unsupported();
    }
    // The leading slash yields an empty first segment, so "/wendl/invite/T" gives four parts; a
    // trailing slash would give five and be refused.
    const QStringList segments = path.split(QLatin1Char('/'));
    if (segments.size() != 4 || !segments[0].isEmpty() || segments[1] != QLatin1String("wendl")
        || segments[2] != QLatin1String("invite")) {
        unsupported();
    }
    std::map<QString, QString> parameters;
    const QStringList pairs = fragment.split(QLatin1Char('&'));
    for (const QString &pair : pairs) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        const QString name = decoded(equals < 0 ? QStringView(pair) : QStringView(pair).left(equals));
        const QString value = equals < 0 ? QString() : decoded(QStringView(pair).mid(equals + 1));
        // emplace does not overwrite, so a repeated name is caught here. An empty pair, as in
        // "v=1&&signing=x", adds an empty name and fails the count of three below.
        if (!parameters.emplace(name, value).second) {
            unsupported();
        }
    }
    const std::set<QString> expected{QStringLiteral("v"), QStringLiteral("signing"), QStringLiteral("recipient")};
    if (parameters.size() != 3 || !std::all_of(expected.begin(), expected.end(), [&](const QString &name) {
            return parameters.count(name) == 1;
        }) || parameters.at(QStringLiteral("v")) != QLatin1String("1")) {
        unsupported();
    }

    const QString token = decoded(segments[3]);
    // Called for its check alone: it throws for a malformed token, and the packed result is
    // dropped.
    InventoryIds::pack({token});
    InvitationKeys keys = InvitationKeys::fromTexts(parameters.at(QStringLiteral("signing")),
                                                    parameters.at(QStringLiteral("recipient")));
    auto qr = std::make_shared<AppInvitationText>(*canonical, port, token, std::move(keys));
    // Catches whatever the steps above tolerate, such as an upper-case scheme, parameters in
    // another order, escaped characters or a longer form of the IPv6 host.
    if (qr->encode() != text) {
        raise<FormatError>("Non-canonical app invitation");
    }
    return qr;
}

QString AppInvitationText::authority() const
{
    const QString host = host_.contains(QLatin1Char(':')) ? QLatin1Char('[') + host_ + QLatin1Char(']') : host_;
    return host + QLatin1Char(':') + QString::number(port_);
}

// Parameter order and spelling are part of the format, since parse() compares against this output;
// changing either makes invitations already handed out unreadable.
QString AppInvitationText::encode() const
{
    return QStringLiteral("http://") + authority() + QStringLiteral("/wendl/invite/") + token_
           + QStringLiteral("#v=1&signing=") + keys_.signing()
           + QStringLiteral("&recipient=") + keys_.recipient();
}

// Leaves out the fragment, so the keys are not part of this address.
QUrl AppInvitationText::page() const
{
    return QUrl(QStringLiteral("http://") + authority() + QStringLiteral("/wendl/invite/") + token_);
}

// The path has to stay equal to AppInvitationRecord::socketPath(), which builds it separately from
// the same token.
QUrl AppInvitationText::socket() const
{
    return QUrl(QStringLiteral("ws://") + authority() + QStringLiteral("/wendl/v1/") + token_);
}

// The result always holds a value, because this kind of invitation carries keys in every case.
std::optional<bool> AppInvitationText::matches(const PeerProfile &profile) const
{
    return keys_.matches(profile);
}

} // namespace wendl
