// The public tunnel bridge: offers of the public frames the router sends or relays to the tunnel
// egress, the SOS copies behind them, arrivals from the tunnel under their guard, and the ration
// of outside public traffic.

#include "mesh/mesh_router.h"

#include "core/errors.h"
#include "mesh/area/area_update_journal.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <algorithm>

namespace wendl {
namespace {

// With up to five writers the default hop limit applies; from six on it is 5.
constexpr std::size_t fewLinks = 6;
constexpr std::int64_t manyLinksHopLimit = 5;
constexpr int sosCopyClaims = 24;
constexpr int externalClaims = 24;
constexpr int externalAnnouncementClaims = 120;

// An already finished task, for the egress wrapper, which is a plain lambda and has to return a
// task even when it does nothing.
QCoro::Task<> nothing()
{
    co_return;
}

// Runs one egress call; the egress may hold the offer until it is done with it.
QCoro::Task<> passOffer(MeshRouterDeps::PublicTunnelEgress egress, std::shared_ptr<const MeshPublicTunnelOffer> offer)
{
    try {
        // The egress receives a reference. Both parameters were taken by value, so this
        // coroutine's frame keeps the offer and the callable alive until the call ends.
        co_await egress(*offer);
    } catch (const std::exception &) {
        qCDebug(meshLog) << "tunnel egress refused an offer:" << describeException(std::current_exception());
    }
}

} // namespace

bool MeshRouter::_publicTunnelKind(const Json &body)
{
    const std::optional<QString> kind = json::textField(body, "kind");
    // A member set to null counts as absent.
    auto present = [&](const char *key) {
        const Json *value = json::field(body, key);
        return value && !value->is_null();
    };
    return (kind == u"public" || kind == u"areaFlag") && !present("areaVoice") && !present("voiceFastReach") &&
           !json::isTrue(body, "bulk") && !json::isTrue(body, "large") && !json::isTrue(body, "directOnly");
}

// Asks for the egress now and returns it in a wrapper tied to the current tunnel generation. An
// empty result means there is nothing to offer to; _offerPublicTunnel and _offerLinkedSosCopies
// accept that and return.
MeshRouterDeps::PublicTunnelEgress MeshRouter::_capturePublicTunnelEgress()
{
    if (state_._disposed || state_._tunnelBusy > 0 || !deps_.publicTunnelEgress) {
        return {};
    }
    MeshRouterDeps::PublicTunnelEgress egress;
    try {
        egress = deps_.publicTunnelEgress();
    } catch (const std::exception &) {
        qCDebug(meshLog) << "tunnel egress unavailable:" << describeException(std::current_exception());
        return {};
    }
    if (!egress) {
        return {};
    }
    QPointer<MeshRouter> self(this);
    const std::uint64_t generation = state_._tunnelGeneration;
    return [self, generation, egress](const MeshPublicTunnelOffer &offer) -> QCoro::Task<> {
        // Checked at call time, since the wrapper may outlive the router. Once the tunnel
        // generation has changed, earlier captures do nothing.
        if (!self || self->state_._disposed || self->state_._tunnelGeneration != generation) {
            return nothing();
        }
        return egress(offer);
    };
}

// The smallest of three limits. Reach 7, hopLimit 6 and six writers give 5. A missing reach counts
// as 0, which leaves nothing to offer; a missing hopLimit takes the default, but an unreadable one
// counts as 0.
std::int64_t MeshRouter::_tunnelHopLimit(const Json &frame, const Json &body) const
{
    const std::int64_t reach = json::intField(body, "reach").value_or(0);
    const std::int64_t hopLimit =
        json::field(frame, "hopLimit") ? json::intField(frame, "hopLimit").value_or(0) : defaultHopLimit;
    const std::int64_t linkLimit = state_._writers.size() < fewLinks ? defaultHopLimit : manyLinksHopLimit;
    return std::min({reach, hopLimit, linkLimit});
}

// Offers a frame only if the router holds the same signed record with a deadline. The offer
// carries closures that check again at each use, because the egress may read it much later.
void MeshRouter::_offerPublicTunnel(const MeshRouterDeps::PublicTunnelEgress &egress, const Json &frame,
                                    const Json &body, bool sosOnly)
{
    const RouterState &s = state_;
    const std::optional<QString> id = json::textField(body, "id");
    const std::optional<std::int64_t> hops = json::intField(frame, "hops");
    if (!egress || !_publicTunnelKind(body) || !id || !json::intField(body, "reach") || !hops) {
        return;
    }
    // Area flags may be held in their own table instead of the frame cache, so both are tried.
    std::optional<Json> record = _cachedFrame(*id);
    if (!record) {
        if (const auto flag = s._flagFrames.find(*id); flag != s._flagFrames.end()) {
            record = flag->second;
        }
    }
    const auto deadline = s._deadlines.find(*id);
    if (!record || deadline == s._deadlines.end() || json::isTrue(*record, "_localBitchatOrigin")) {
        return;
    }
    // Both must be present before comparing, because two missing values would compare equal and an
    // unsigned frame would pass.
    const std::optional<QString> canonical = json::textField(frame, "_canonicalBody");
    const std::optional<QString> signature = json::textField(frame, "signature");
    if (!canonical || !signature || json::textField(*record, "_canonicalBody") != canonical ||
        json::textField(*record, "signature") != signature) {
        return;
    }
    const std::int64_t limit = _tunnelHopLimit(frame, body);
    // With limit 5, a frame at hops 5 has nothing left, while one at hops 2 is offered with three
    // remaining.
    if (*hops >= limit) {
        return;
    }

    // The closures below outlive this call, so they capture copies and a QPointer, not references
    // or table iterators.
    QPointer<MeshRouter> self(this);
    const std::uint64_t generation = s._tunnelGeneration;
    const QString offerId = *id;
    const Timestamp until = deadline->second;
    // The offer stays current while the router holds this very record of the id.
    auto current = [self, generation, offerId, record = *record, until]() {
        if (!self || self->state_._disposed || self->state_._tunnelGeneration != generation ||
            until <= self->now()) {
            return false;
        }
        std::optional<Json> held = self->_cachedFrame(offerId);
        if (!held) {
            const auto flag = self->state_._flagFrames.find(offerId);
            if (flag == self->state_._flagFrames.end()) {
                return false;
            }
            return flag->second == record;
        }
        // Compares the whole record, so a replaced or altered one makes the offer stale even under
        // the same id.
        return *held == record;
    };
    const bool sos = json::textField(body, "kind") == u"public" && json::isTrue(body, "sos");

    auto offer = std::make_shared<MeshPublicTunnelOffer>();
    offer->id = offerId;
    offer->identity = *canonical + QLatin1Char('.') + *signature;
    offer->remainingHops = limit - *hops;
    offer->sos = sos;
    offer->relayed = *hops > 0;
    offer->deadline = until;
    // Encodes the frame only when asked, with the computed limit as its hopLimit. That field lies
    // outside the signed body. An sosOnly offer yields no bytes and can be used only through the
    // SOS calls below.
    offer->readBytes = [self, current, frame, limit, sosOnly]() -> std::optional<QByteArray> {
        if (sosOnly || !current()) {
            return std::nullopt;
        }
        Json copy = frame;
        copy["hopLimit"] = limit;
        try {
            return self->_wireFrame(std::move(copy));
        } catch (const std::exception &) {
            return std::nullopt;
        }
    };
    if (sos) {
        // Reading has no side effects and may be repeated; claiming spends the single claim for
        // this id and counts against the rates.
        offer->readSos = [self, current, offerId, body]() -> std::optional<AreaPost> {
            return current() ? self->_offeredSos(offerId, body) : std::nullopt;
        };
        offer->claim = [self, current, offerId, body]() {
            return current() && self->_claimSosCopy(offerId, body);
        };
    }
    try {
        runDetached(passOffer(egress, std::move(offer)), QStringLiteral("public tunnel offer"));
    } catch (const std::exception &) {
        qCDebug(meshLog) << "tunnel offer failed:" << describeException(std::current_exception());
    }
}

// Offers the held updates of an SOS post as SOS copies only. Updates without a held frame are
// passed over.
void MeshRouter::_offerLinkedSosCopies(const MeshRouterDeps::PublicTunnelEgress &egress, const AreaPost &post)
{
    if (!egress || !post.sos()) {
        return;
    }
    for (const AreaPost &update : post.updates()) {
        const auto &held = _areaUpdates->frames();
        const auto frame = held.find(update.id());
        if (frame == held.end()) {
            continue;
        }
        const Json copy = frame->second;
        // The catch is inside the loop, so one unreadable update does not hold back the rest.
        try {
            _offerPublicTunnel(egress, copy, MeshWire::body(copy), true);
        } catch (const WendlError &) {
            qCDebug(meshLog) << "unreadable held update not offered:" << update.id();
        }
    }
}

// Finds what may be shown for an SOS offer now: the post itself while it is running, or the held
// update with this id. It is evaluated anew on each call, so an SOS that ends in between stops
// being offered.
std::optional<AreaPost> MeshRouter::_offeredSos(const QString &offerId, const Json &body) const
{
    const Json *field = json::field(body, "update");
    const std::optional<AuthorUpdate> update =
        field && !field->is_null() ? AuthorUpdate::tryParse(*field) : std::nullopt;
    // An update that is present but malformed must not be treated as an original post, so it
    // yields nothing.
    if (field && !field->is_null() && !update) {
        return std::nullopt;
    }
    const std::optional<AreaPost> post = _originalPublicPost(update ? update->ref : offerId);
    if (!post || !post->sos()) {
        return std::nullopt;
    }
    const bool ended = _areaUpdates->decorate(*post).ended();
    if (!update) {
        return ended ? std::nullopt : post;
    }
    // After the end, only an update that itself ends the SOS may still go out.
    if (ended && !update->ends()) {
        return std::nullopt;
    }
    for (const AreaPost &held : _areaUpdates->updatesFor(*post)) {
        if (held.id() == offerId) {
            return held;
        }
    }
    return std::nullopt;
}

// Grants one copy per offer id. The claim is stored only after the content, duplicate and rate
// checks have passed.
bool MeshRouter::_claimSosCopy(const QString &offerId, const Json &body)
{
    RouterState &s = state_;
    const std::optional<AreaPost> sos = _offeredSos(offerId, body);
    if (!sos) {
        return false;
    }
    const Timestamp time = now();
    // A claim is forgotten once its frame has left the cache or its deadline is missing or past,
    // which keeps the set bounded by the frames held.
    for (auto it = s._sosCopyClaims.begin(); it != s._sosCopyClaims.end();) {
        const auto deadline = s._deadlines.find(*it);
        it = !_cachedFrame(*it) || deadline == s._deadlines.end() || deadline->second <= time
                 ? s._sosCopyClaims.erase(it)
                 : std::next(it);
    }
    if (s._sosCopyClaims.contains(offerId)) {
        return false;
    }
    // The author's rate is tested first, then a limit of 24 shared by SOS copies from all authors.
    if (!_claimRate(s._authorRates, sos->profile().id, !sos->update()) ||
        !_claimRate(s._sosCopyRates, QStringLiteral("sos-copy"), false, sosCopyClaims)) {
        return false;
    }
    s._sosCopyClaims.insert(offerId);
    return true;
}

// ---- inbound -----------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::receivePublicTunnel(QString sourceId, std::shared_ptr<const MeshPublicTunnelPacket> packet)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    if (s._disposed || s._tunnelBusy > 0 || sourceId.isEmpty() || !packet) {
        co_return;
    }
    const std::uint64_t generation = s._tunnelGeneration;
    const std::optional<QByteArray> bytes = packet->admissionBytes();
    if (!bytes) {
        co_return;
    }
    MeshCurrent guard = [self, generation, packet]() {
        return self && !self->state_._disposed && self->state_._tunnelBusy == 0 &&
               self->state_._tunnelGeneration == generation && packet->current();
    };
    if (!guard()) {
        co_return;
    }
    // Registered before the first suspension, so the work is visible in _tunnelWork for as long as
    // it runs.
    Completer<void> done;
    s._tunnelWork.push_back(done.future());
    std::exception_ptr failure;
    try {
        QString linkId = QStringLiteral("bitchat:") + sourceId;
        QByteArray frame = *bytes;
        MeshCurrent tunnelCurrent = guard;
        const std::optional<Timestamp> expiry = packet->expiry();
        co_await _receive(std::move(linkId), std::move(frame), std::move(tunnelCurrent), expiry);
    } catch (...) {
        // Kept for later, so that the future is completed and the list tidied on failure too; the
        // caller still gets the exception at the end.
        failure = std::current_exception();
    }
    done.complete();
    // `s` refers into the router and may be used only if the router survived the await. `done` is
    // local and can be completed either way.
    if (self) {
        std::erase_if(s._tunnelWork, [](const Future<void> &work) { return work.isReady(); });
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Authored traffic needs a claim for its source and one for its link, 24 each; announcements need
// only the link's, with a limit of 120. A refused source does not reach the link's claim.
bool MeshRouter::claimExternalPublicIngress(const QString &source, bool authored, const QString &linkKey)
{
    RouterState &s = state_;
    if (s._disposed || source.isEmpty() || linkKey.isEmpty()) {
        return false;
    }
    if (authored && !_claimRate(s._publicRates, QStringLiteral("external:") + source, false, externalClaims)) {
        return false;
    }
    return _claimRate(s._publicRates, QStringLiteral("external-link:") + linkKey, false,
                      authored ? externalClaims : externalAnnouncementClaims);
}

} // namespace wendl
