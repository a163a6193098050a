#pragma once

// Both ends of the public tunnel as the router sees them: the offer it hands to the egress for
// each public frame it sends or relays, and the packet the tunnel delivers inbound.

#include "core/timestamp.h"
#include "mesh/area/public_area.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendl {

// One public frame offered to the tunnel. The three reads ask the router each time, so an offer
// falls stale by itself once the router drops, replaces or expires the frame or clears the
// public history.
struct MeshPublicTunnelOffer {
    QString id;
    // The frame's canonical body, a point and its signature: how the far side recognises a frame
    // it has carried already.
    QString identity;
    std::int64_t remainingHops = 1;
    bool sos = false;
    // The device relays the frame ("hops" above 0) rather than authoring it.
    bool relayed = false;
    Timestamp deadline;

    // The wire bytes to carry now, none once stale or for an SOS-only offer.
    std::optional<QByteArray> currentBytes() const { return readBytes ? readBytes() : std::nullopt; }
    // The SOS whose readable copy may be written now; always none for other offers.
    std::optional<AreaPost> currentSos() const { return readSos ? readSos() : std::nullopt; }
    // The one right to write the SOS copy of this id.
    bool claimSosCopy() const { return claim && claim(); }

    // Filled by the router.
    std::function<std::optional<QByteArray>()> readBytes;
    std::function<std::optional<AreaPost>()> readSos;
    std::function<bool()> claim;
};

// A public frame that arrived through the tunnel, as the router reads it.
class MeshPublicTunnelPacket {
public:
    virtual ~MeshPublicTunnelPacket() = default;
    // The carried frame re-encoded for admission into the own mesh; none once not current.
    virtual std::optional<QByteArray> admissionBytes() const = 0;
    // True while the packet's claim still holds.
    virtual bool current() const = 0;
    virtual Timestamp expiry() const = 0;
};

} // namespace wendl
