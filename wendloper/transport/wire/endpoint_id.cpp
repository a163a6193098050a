/*
 * Reads endpoint texts into a kind and an id and writes them back, with one prefix table serving
 * both directions. Every EndpointId passes through the constructor's check, so a value that exists
 * has a usable id. parse is the base that idOf and bleLink build on, and it reports bad text as
 * none where the constructor raises.
 */
#include "transport/wire/endpoint_id.h"

#include "core/errors.h"

#include <array>

namespace wendloper {

namespace {

struct Prefix {
    EndpointKind kind;
    QLatin1String text;
};

// The longer Bluetooth prefixes come first; "nearby" has none.
constexpr std::array<Prefix, 7> kPrefixes{{
    {EndpointKind::bleCentral, QLatin1String("ble:c:")},
    {EndpointKind::blePeripheral, QLatin1String("ble:p:")},
    {EndpointKind::lan, QLatin1String("lan:")},
    {EndpointKind::mesh, QLatin1String("mesh:")},
    {EndpointKind::radio, QLatin1String("radio:")},
    {EndpointKind::bitchat, QLatin1String("bitchat:")},
    {EndpointKind::join, QLatin1String("join:")},
}};

// A nearby endpoint has no row and gets an empty prefix, so its text is the bare id.
QLatin1String prefixOf(EndpointKind kind)
{
    for (const Prefix &prefix : kPrefixes) {
        if (prefix.kind == kind) {
            return prefix.text;
        }
    }
    return {};
}

// A nearby id with a colon could be read back as another kind: "lan:5" would parse as lan with id
// "5". Prefixed kinds may hold colons, as Bluetooth addresses do.
bool validFor(EndpointKind kind, QStringView id)
{
    return !id.isEmpty() && (kind != EndpointKind::nearby || !id.contains(QLatin1Char(':')));
}

} // namespace

EndpointId::EndpointId(EndpointKind kind, QString id) : kind_(kind), id_(std::move(id))
{
    // Checks the member, because the parameter id has been moved from by now.
    if (!validFor(kind_, id_)) {
        wendl::raise<wendl::StateError>("Invalid endpoint id");
    }
}

// The first prefix that fits decides. "mesh:" alone is none and does not fall through to nearby;
// "ble:x:1" fits no row and fails as nearby for its colons.
std::optional<EndpointId> EndpointId::parse(QStringView text)
{
    for (const Prefix &prefix : kPrefixes) {
        if (text.startsWith(prefix.text)) {
            const QStringView id = text.sliced(prefix.text.size());
            if (!validFor(prefix.kind, id)) {
                return std::nullopt;
            }
            return EndpointId(prefix.kind, id.toString());
        }
    }
    // "ble:" with a role other than c or p is no link of ours.
    if (!validFor(EndpointKind::nearby, text)) {
        return std::nullopt;
    }
    return EndpointId(EndpointKind::nearby, text.toString());
}

std::optional<QString> EndpointId::idOf(QStringView text, EndpointKind kind)
{
    std::optional<EndpointId> endpoint = parse(text);
    if (!endpoint || endpoint->kind_ != kind) {
        return std::nullopt;
    }
    return std::move(endpoint->id_);
}

// Puts "ble:" before the key and lets parse judge it: "c:AA" becomes "ble:c:AA", while "x:AA"
// gives none.
std::optional<EndpointId> EndpointId::bleLink(QStringView physicalKey)
{
    std::optional<EndpointId> link = parse(QString(QLatin1String("ble:")) + physicalKey.toString());
    if (!link || !link->isBle()) {
        return std::nullopt;
    }
    return link;
}

QString EndpointId::text() const
{
    return QString(prefixOf(kind_)) + id_;
}

// The reverse of bleLink: the role letter and the id, without the "ble:" in front.
std::optional<QString> EndpointId::blePhysicalKey() const
{
    if (!isBle()) {
        return std::nullopt;
    }
    return (kind_ == EndpointKind::bleCentral ? QStringLiteral("c:") : QStringLiteral("p:")) + id_;
}

} // namespace wendloper
