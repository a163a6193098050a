// The hello on each link: the own claim sent, the peer's read, and which central a pair of links
// to one peer keeps.

#include "transport/ble/ble_mesh_transport_p.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/json.h"

#include <QRegularExpression>

#include <algorithm>

namespace wendloper {

using namespace blemesh;
using wendl::Future;
using wendl::Json;

namespace {

// Accepts lowercase hex only, so one id has one spelling and the plain string comparisons of ids
// below hold.
bool isPeerId(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(id).hasMatch();
}

} // namespace

// A new device beyond the 128 remembered pushes out whichever entry comes first in the container,
// not the oldest. Updating a known device evicts nothing.
void BleMeshTransport::State::rememberPeer(const QString &device, const QString &peer)
{
    if (!peerIds.contains(device) && int(peerIds.size()) >= maxRememberedDevices) {
        peerIds.erase(peerIds.begin());
    }
    peerIds[device] = peer;
}

// Names the end that should be central when two links lead to one peer; the link's peerId must be
// set. An end that cannot be peripheral has to be central, so abilities come first, then the
// finding leases. Otherwise the smaller id wins, which both ends work out alike: for 3a… and 9f…
// each picks 3a….
QString BleMeshTransport::State::_preferredCentral(const Link &link)
{
    const QString &peer = *link.peerId;
    if (!peripheralCapable()) {
        return link.localId;
    }
    if (!link.peerPeripheral) {
        return peer;
    }
    if (const std::optional<bool> central = _findingCentral(peer)) {
        return *central ? link.localId : peer;
    }
    return std::min(link.localId, peer);
}

// On a peripheral link the peer is the central, so its peerId must be known by then.
QString BleMeshTransport::State::centralOf(const Link &link)
{
    return link.role == BleRole::central ? link.localId : *link.peerId;
}

QCoro::Task<> BleMeshTransport::State::_hello(LinkPtr link)
{
    // Stamped before the send, so the time counts from the attempt even if the send is slow or
    // fails.
    link->lastHelloAt = now();
    Json hello = Json::object();
    hello["version"] = helloVersion;
    hello["id"] = link->localId.toStdString();
    hello["peripheral"] = peripheralCapable();
    BleSendOptions options;
    options.kind = BleFrameKind::hello;
    Future<void> sent = link->queue->send(
        wendl::BinaryCodec::frame(wendl::BinaryFrameType::sessionControl, wendl::BinaryCodec::encodeMap(hello)),
        std::move(options));
    co_await sent;
}

QCoro::Task<> BleMeshTransport::State::_receiveHello(LinkPtr link, BleFrame frame)
{
    // An oversized hello is dropped before parsing and the link stays. A wrong frame type raises,
    // and bad fields, another version or the own id close the link.
    if (frame.bytes.size() > maxHelloBytes) {
        co_return;
    }
    const wendl::BinaryFrame parsed = wendl::BinaryCodec::parse(frame.bytes);
    if (parsed.type != wendl::BinaryFrameType::sessionControl) {
        wendl::raise<wendl::FormatError>("Invalid BLE hello");
    }
    const Json hello = wendl::BinaryCodec::decodeMap(parsed.payload);
    const std::optional<QString> id = wendl::json::textField(hello, "id");
    const std::optional<bool> peripheral = wendl::json::boolField(hello, "peripheral");
    if (wendl::json::intField(hello, "version") != helloVersion || !id || !isPeerId(*id) || *id == link->localId
        || !peripheral) {
        co_await _close(link, false);
        co_return;
    }
    if (link->role == BleRole::peripheral && link->peerId && frame.linkId != link->linkId) {
        // The central connected again: a fresh link takes over.
        const QString device = link->device;
        _remove(link);
        co_await _open(device, BleRole::peripheral);
        // Looked up again because the slot may have changed during the await.
        link = linkAt(keyOf(BleRole::peripheral, device));
        if (!link || !link->live()) {
            co_return;
        }
        link->lastActivityAt = now();
    }
    // A link's peer is fixed by its first hello; a later one with another id is ignored. Only the
    // peripheral side answers a repeat, otherwise the two ends would keep answering each other.
    if (link->peerId) {
        if (link->role == BleRole::peripheral && *id == *link->peerId) {
            co_await _hello(link);
            if (ownsOpening(link) && link->attached) {
                co_await router.announce();
            }
        }
        co_return;
    }
    link->peerId = *id;
    rememberPeer(link->device, *id);
    link->peerPeripheral = *peripheral;
    link->linkId = frame.linkId;
    if (link->role == BleRole::peripheral) {
        co_await _hello(link);
    }
    // The link may have been closed or replaced while the reply was being sent.
    if (!ownsOpening(link)) {
        co_return;
    }
    // Duplicates: only links on which the router verified the peer take part; this one is not
    // verified yet, so it closes no other link here (the maintenance pass resolves them).
    const QString preferred = _preferredCentral(*link);
    for (const LinkPtr &other : valuesOf(links)) {
        if (other == link || !other->live() || !leadsTo(*other, *id)) {
            continue;
        }
        // The new link gives way if the verified one already has the preferred central or if it
        // lacks it itself. If only the new link has it, both stay for now.
        if (centralOf(*other) == preferred || centralOf(*link) != preferred) {
            co_await _close(link);
            co_return;
        }
    }
    if (!bitchatLinks.empty()) {
        // Passes no pending limit, as this link already has its slot; only the attached limit and
        // a Bitchat link to the same device count.
        const auto chosen = _bitchatPreemptionsFor(link->device, attachedCount(), std::nullopt);
        if (!chosen.empty()) {
            const std::optional<std::exception_ptr> failure = co_await _preemptBitchatLinks(chosen);
            if (failure) {
                if (ownsOpening(link)) {
                    co_await _close(link);
                }
                std::rethrow_exception(*failure);
            }
            if (!ownsOpening(link)) {
                co_return;
            }
        }
    }
    // Counted again, since the awaits above may have changed the numbers and preemption may not
    // have made room. Nothing suspends between this test and the attach.
    if (attachedCount() + int(bitchatLinks.size()) >= maxAttachedLinks) {
        co_await _close(link);
        co_return;
    }
    co_await _attach(link);
}

} // namespace wendloper
