#pragma once

// The ids of endpoints and links as one value: a kind and the id behind it, read from and written
// to their text forms here and nowhere else.
//
//   "lan:<n>"          a live local-network session (also the id of a LAN mesh link)
//   "mesh:<alias>"     a peer reached over the mesh under its current alias
//   "radio:<id>"       a local session over the nearby-connections facility
//   "ble:c:<address>"  a Bluetooth LE link where this node is central
//   "ble:p:<address>"  a Bluetooth LE link where this node is peripheral
//   "bitchat:<id>"     a Bitchat link or public-tunnel ingress
//   "join:<address>"   a WebSocket address found on the local network, not yet connected
//   "<id>"             a platform nearby endpoint (no prefix at all)

#include <QString>
#include <QStringView>

#include <optional>

namespace wendloper {

enum class EndpointKind {
    lan,
    mesh,
    radio,
    bleCentral,
    blePeripheral,
    bitchat,
    nearby,
    join,
};

class EndpointId {
public:
    // `id` must not be empty; a nearby id holds no ':'. Anything else is a StateError.
    EndpointId(EndpointKind kind, QString id);

    static EndpointId lan(QString id) { return EndpointId(EndpointKind::lan, std::move(id)); }
    static EndpointId mesh(QString alias) { return EndpointId(EndpointKind::mesh, std::move(alias)); }
    static EndpointId radio(QString id) { return EndpointId(EndpointKind::radio, std::move(id)); }
    static EndpointId join(QString address) { return EndpointId(EndpointKind::join, std::move(address)); }

    // The endpoint a text names, or none for an empty id, an unknown prefix or a malformed
    // Bluetooth key.
    static std::optional<EndpointId> parse(QStringView text);
    // The id behind `text` when it parses to `kind`, else none.
    static std::optional<QString> idOf(QStringView text, EndpointKind kind);
    static bool is(QStringView text, EndpointKind kind) { return idOf(text, kind).has_value(); }
    // A Bluetooth LE link from its physical key ("c:<address>" or "p:<address>"), or none.
    static std::optional<EndpointId> bleLink(QStringView physicalKey);

    EndpointKind kind() const { return kind_; }
    const QString &id() const { return id_; }
    QString text() const;

    bool isBle() const { return kind_ == EndpointKind::bleCentral || kind_ == EndpointKind::blePeripheral; }
    // The endpoints a secure session serves: local network, mesh and radio.
    bool isSecure() const
    {
        return kind_ == EndpointKind::lan || kind_ == EndpointKind::mesh || kind_ == EndpointKind::radio;
    }
    // "c:<address>" or "p:<address>" for a Bluetooth LE link; none for every other kind.
    std::optional<QString> blePhysicalKey() const;

    friend bool operator==(const EndpointId &a, const EndpointId &b) = default;

private:
    EndpointKind kind_;
    QString id_;
};

} // namespace wendloper
