// Author updates of the device's own public posts, published through the publication chain and
// held by the author-update journal.

#include "mesh/mesh_router.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "mesh/area/area_update_journal.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

namespace wendl {
namespace {

// Recent uses are compared strictly below this span, so a use exactly 60 seconds old no longer
// counts.
constexpr Micros updateWindow = std::chrono::seconds(60);
// The limit applies per signer: with uses at 0, 10, 20 and 30 seconds, a fifth update is refused
// until the first use reaches 60 seconds of age.
constexpr int maxOwnUpdates = 4;

// A field missing on either side counts as a mismatch, so two identities that both lack the key
// never compare as equal.
bool sameKey(const Json &a, const std::optional<Json> &b, const char *key)
{
    const Json *left = json::field(a, key);
    const Json *right = b ? json::field(*b, key) : nullptr;
    return left && right && *left == *right;
}

} // namespace

// The work runs as one action handed to _serializePublic, and the post comes back through a shared
// optional. The action either fills that optional or raises, which is why the final dereference
// needs no check of its own.
QCoro::Task<AreaPost> MeshRouter::publishUpdate(QString originalId, QString text, std::optional<QString> updateId,
                                                AuthorUpdateStatus status)
{
    const MeshRouterDeps::PublicTunnelEgress bridge = _capturePublicTunnelEgress();
    auto result = std::make_shared<std::optional<AreaPost>>();
    std::function<QCoro::Task<>()> action = [this, originalId, text, updateId, status, result,
                                             bridge]() -> QCoro::Task<> {
        QPointer<MeshRouter> self(this);
        RouterState &s = state_;
        const std::optional<AreaPost> original = _originalPublicPost(originalId);
        if (!original || s._disposed) {
            raise<StateError>("Original public message unavailable");
        }
        // A caller that passes its own id can repeat the call and be recognised below; without
        // one, each call gets a fresh token and counts as a new update.
        const QString id = updateId ? *updateId : SocialProfileControl::newToken();
        if (!isToken(id)) {
            raise<ArgumentError>("Invalid public update id");
        }
        const QString trimmed = text.trimmed();
        const auto &held = _areaUpdates->frames();
        // Repeating a held id with the same original, status and trimmed text returns the
        // journal's post again, without signing, spending rate or sending. The same id with other
        // content raises instead of replacing the held frame.
        if (const auto repeat = held.find(id); repeat != held.end()) {
            const Json body = MeshWire::body(repeat->second);
            const Json *field = json::field(body, "update");
            const std::optional<AuthorUpdate> update = field ? AuthorUpdate::tryParse(*field) : std::nullopt;
            const std::optional<Timestamp> relay = _areaUpdates->relayDeadline(id);
            if (!update || update->ref != originalId || update->status != status ||
                json::textField(body, "text") != trimmed || !relay) {
                raise<StateError>("Public update id has different content");
            }
            result->emplace(AreaPost::parse(body, now(), *relay));
            co_return;
        }
        // An id already used by another public frame is refused here, and so is an update to a
        // post whose journal state has ended.
        if (s._seen.contains(id) || s._publicFrames.contains(id) || s._queue.contains(id) ||
            _areaUpdates->decorate(*original).ended()) {
            raise<StateError>("Public update unavailable");
        }
        // The update must be signed by the identity that wrote the original: this device's main
        // one, or another that ownRecipient supplies. Both public keys are compared as well,
        // because a matching id alone is not accepted.
        const QString authorId = original->profile().id;
        const MeshIdentity *signer = authorId == identity_->id() ? identity_
                                     : deps_.ownRecipient        ? deps_.ownRecipient(authorId)
                                                                 : nullptr;
        if (!signer || !sameKey(signer->publicKeys(), original->profile().identity, "signing") ||
            !sameKey(signer->publicKeys(), original->profile().identity, "recipient")) {
            raise<StateError>("Original signing identity unavailable");
        }
        const Timestamp time = now();
        const bool info = status == AuthorUpdateStatus::info;
        // Only info updates respect the pause shared with ordinary posts or alerts. Other statuses
        // skip it but still count towards the window limit below.
        if (info) {
            const std::optional<Timestamp> last = original->alert() ? s._lastOwnAlert : s._lastOwnPost;
            const Micros pause = original->alert() ? alertPause : postPause;
            if (last && time.micros() - last->micros() < pause.count()) {
                raise<StateError>("Public rate limit");
            }
        }
        const QString rateKey = QStringLiteral("local-update:") + signer->id();
        // This only counts. The use is claimed after the journal has accepted the update, so a
        // failed signing or a refused admission costs no allowance.
        int recent = 0;
        if (const auto uses = s._publicRates.find(rateKey + QStringLiteral(":post")); uses != s._publicRates.end()) {
            for (const Timestamp at : uses->second) {
                recent += time.micros() - at.micros() < updateWindow.count() ? 1 : 0;
            }
        }
        if (recent >= maxOwnUpdates) {
            raise<StateError>("Public rate limit");
        }
        const Json body = AreaPost::updateBody(*original, trimmed, status, time, id);
        const AreaPost post = AreaPost::parse(body, time, original->localDeadline());
        const QString bodyText = json::writeString(body);
        Json frame = co_await MeshWire::sign(bodyText, *signer);
        // s refers into the router, which may be destroyed while the coroutine is suspended, so
        // this check must come before any further use of s.
        if (!self) {
            raise<StateError>("Router disposed");
        }
        // The journal takes its frame by move, while the original frame is still needed for the
        // tunnel offer and the dissemination.
        Json journalFrame = frame;
        const Timestamp originalDeadline = original->localDeadline();
        const AreaUpdateAdmission admission = co_await _areaUpdates->retain(std::move(journalFrame), originalDeadline);
        if (!self) {
            raise<StateError>("Router disposed");
        }
        if (!admission.accepted) {
            raise<StateError>("Public update unavailable");
        }
        // Router state changes only from here on, once the journal holds the update. If the
        // journal gives no relay deadline, the original's deadline applies.
        s._deadlines.insert_or_assign(id, _areaUpdates->relayDeadline(id).value_or(originalDeadline));
        s._seen.insert_or_assign(id, time);
        _claimPublicRate(rateKey, false, maxOwnUpdates);
        _offerPublicTunnel(bridge, frame, body);
        if (info) {
            (original->alert() ? s._lastOwnAlert : s._lastOwnPost) = time;
        }
        // The listener receives the post returned by the journal's admission, not the one parsed
        // above. The local copy stays valid across the suspension.
        if (admission.post && deps_.onAreaPost) {
            const AreaPost linked = *admission.post;
            co_await deps_.onAreaPost(linked);
            if (!self) {
                raise<StateError>("Router disposed");
            }
        }
        result->emplace(_finishPublication(_disseminate(post, std::move(frame))));
    };
    co_await _serializePublic(std::move(action));
    co_return **result;
}

} // namespace wendl
