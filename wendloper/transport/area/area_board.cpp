/*
 * Holds the public area posts this node knows and decides which may be shown, flagged, answered or
 * spoken over. Posts come in through receive(), which replaces the value of the posts property,
 * while visiblePosts() filters on each read, so a new block, mute or restriction takes effect
 * without rewriting the list. Publishing passes the login, contact and policy gates and then goes
 * to the mesh router. Coroutines that change the list hold the board through shared_from_this(),
 * and the callbacks it hands out for floors and voice publication hold it weakly, so a shared_ptr
 * must own it.
 */
#include "transport/area/area_board.h"

#include "transport/contacts/contact_standing.h"
#include "transport/features/area_voice_endpoint.h"
#include "transport/features/feature_ports.h"
#include "transport/groups/group_links.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/ports/transport_group_engine.h"
#include "transport/ports/transport_ports.h"
#include "transport/routes/envelope_routes.h"
#include "transport/wire/endpoint_id.h"

#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/reactive_effect.h"
#include "service/safety/safety_transport.h"

#include "core/async.h"
#include "core/errors.h"
#include "groups/private_group.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "safety/shared_location.h"

#include <QProperty>

#include <algorithm>

namespace wendloper {

namespace {

// Returns a copy, so the result stays valid when the list is replaced afterwards.
std::optional<wendl::AreaPost> postWithId(const QList<wendl::AreaPost> &posts, const QString &id)
{
    for (const wendl::AreaPost &post : posts) {
        if (post.id() == id) {
            return post;
        }
    }
    return std::nullopt;
}

bool endpointEnabled(const std::shared_ptr<AreaVoiceEndpoint> &endpoint)
{
    // A missing endpoint and an endpoint without an enabled callback both count as disabled.
    return endpoint && endpoint->enabled && endpoint->enabled();
}

// The alias and profile a public hold went out under, kept until its release.
struct PublicFloorCapture {
    // Both are empty while no hold is open, which is how a release without a hold is recognised.
    std::optional<QString> alias;
    std::optional<wendl::PeerProfile> profile;
};

// A finished task for callbacks that are not coroutines themselves but must still return one.
QCoro::Task<> nothingToSend()
{
    co_return;
}

// Whether the node takes area voice, re-evaluated whenever a property it reads changes.
struct AreaVoiceEffect {
    QProperty<bool> value;
    QPropertyNotifier notifier;
    std::optional<bool> last;
};

} // namespace

AreaBoard::AreaBoard(TransportContext context, AreaBoardPort &port, ContactStanding &contacts, PairingBroker &pairing,
                     EnvelopeRoutes &routes, GroupLinks &groups, std::shared_ptr<FeaturePorts> features,
                     int flagMinimum, double flagRatio)
    : context_(std::move(context)), port_(port), contacts_(contacts), pairing_(pairing), routes_(routes),
      groups_(groups), features_(std::move(features)), flagPolicy_(flagMinimum, flagRatio)
{
}

bool AreaBoard::contentHidden(const QString &contentId) const
{
    // The policy service is optional. Without it nothing is hidden or muted, whereas
    // canPublishVoice() refuses without it.
    const CommunityPolicyService *policy = context_.dependencies.communityPolicy;
    return policy && policy->isHidden(contentId);
}

bool AreaBoard::authorMuted(const QString &alias, const QString &author) const
{
    const CommunityPolicyService *policy = context_.dependencies.communityPolicy;
    if (!policy) {
        return false;
    }
    const QStringList muted = policy->mutedAuthorIds();
    // A mute may name the alias on the post or the contact behind it, so both are looked up.
    return muted.contains(alias) || muted.contains(author);
}

bool AreaBoard::isOwnPost(const wendl::AreaPost &post) const
{
    // Ownership is asked of the discovery identity rather than read off the current alias, which
    // can rotate after a post went out.
    return context_.discoveryIdentity->owns(post.profile().id);
}

QCoro::Task<wendl::AreaPost> AreaBoard::publish(QString text, std::optional<int> express, wendl::AreaReach reach,
                                                AreaPublishOptions options)
{
    const TransportLogin &login = *context_.dependencies.login;
    // A refusal is raised inside the coroutine, so the caller meets it on awaiting the returned
    // task.
    if (!login.communicationAllowed() || contacts_.restrictedContacts() || !login.discoverable()) {
        wendl::raise<wendl::StateError>("Public posting unavailable");
    }
    wendl::MeshPublishOptions publish;
    publish.aid = std::move(options.aid);
    // Left alone when the caller gives no value, so that the default in the publish options
    // stands.
    if (express) {
        publish.express = *express;
    }
    publish.reach = reach;
    co_return co_await context_.mesh->publish(std::move(text), options.alert, std::move(publish));
}

QCoro::Task<wendl::AreaPost> AreaBoard::publishUpdate(QString postId, QString text, wendl::AuthorUpdateStatus status,
                                                      std::optional<QString> id)
{
    const TransportLogin &login = *context_.dependencies.login;
    // The search covers the whole held list, not the visible one: under restriction an ordinary
    // post of one's own is no longer visible, yet its author can still send an update other than
    // info.
    const std::optional<wendl::AreaPost> original = postWithId(posts_.value(), postId);
    bool refused = context_.closed() || !login.communicationAllowed() || !original || !isOwnPost(*original);
    // An info update is held to the gates of a new post, except that an SOS may be updated while
    // its author is not discoverable. Other statuses skip both checks, so an author who has since
    // become restricted or undiscoverable can still send them.
    if (!refused && status == wendl::AuthorUpdateStatus::info) {
        refused = contacts_.restrictedContacts() || (!original->sos() && !login.discoverable());
    }
    if (refused) {
        wendl::raise<wendl::StateError>("Public update unavailable");
    }
    co_return co_await context_.mesh->publishUpdate(std::move(postId), std::move(text), std::move(id), status);
}

QCoro::Task<wendl::AreaPost> AreaBoard::publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt,
                                                   QString sosId, QString authorName,
                                                   std::optional<wendl::SharedLocation> location)
{
    // An SOS needs an open context, a started mesh and permitted communication. Restriction and
    // discoverability, which stop an ordinary post in publish(), do not stop it.
    if (context_.closed() || !port_.meshStarted() || !context_.dependencies.login->communicationAllowed()) {
        wendl::raise<wendl::StateError>(SafetyTransport::kEmergencyPostingUnavailable);
    }
    wendl::MeshPublishOptions publish;
    publish.sos = true;
    publish.point = std::move(location);
    publish.sosId = std::move(sosId);
    publish.sosAlias = std::move(sosAlias);
    publish.sosName = std::move(authorName);
    publish.sosCreated = createdAt;
    // The true marks the post as an alert. Alerts stay visible under restriction and are the last
    // to go when the list is trimmed.
    co_return co_await context_.mesh->publish(std::move(text), true, std::move(publish));
}

QList<wendl::AreaPost> AreaBoard::visiblePosts() const
{
    const wendl::Timestamp now = context_.now();
    const bool restricted = contacts_.restrictedContacts();
    QList<wendl::AreaPost> visible;
    for (const wendl::AreaPost &post : posts_.value()) {
        const QString &alias = post.profile().id;
        const QString author = port_.areaAuthorId(alias);
        // A deadline equal to now has already passed. Hidden content is not filtered here, so
        // callers that care, such as receive() and canReplyTo(), ask contentHidden() as well.
        if (post.localDeadline() > now && (!restricted || post.alert()) && !context_.blocked(author) &&
            !authorMuted(alias, author)) {
            visible.append(post);
        }
    }
    return visible;
}

QCoro::Task<> AreaBoard::receive(wendl::AreaPost post, bool notify)
{
    const std::shared_ptr<AreaBoard> self = shared_from_this();
    if (context_.closed() || !context_.dependencies.login->communicationAllowed() ||
        context_.blocked(port_.areaAuthorId(post.profile().id))) {
        co_return;
    }
    const wendl::Timestamp now = context_.now();
    // Pruning and inserting happen on a copy that is assigned once, so observers see one change.
    // Expired posts are dropped only when another post arrives; until then visiblePosts() leaves
    // them out.
    QList<wendl::AreaPost> posts = posts_.value();
    posts.removeIf([now](const wendl::AreaPost &held) { return !(held.localDeadline() > now); });

    const auto held = std::find_if(posts.begin(), posts.end(),
                                   [&post](const wendl::AreaPost &entry) { return entry.id() == post.id(); });
    // A post with a known id replaces the held copy in its place. It keeps its position for
    // trimming and does not count as new, so a repeat or an update raises no second notice.
    const bool fresh = held == posts.end();
    if (fresh) {
        posts.append(post);
    } else {
        *held = post;
    }
    posts_ = posts;
    if (fresh && notify && post.voice()) {
        newVoicePosts_.add(post);
    }

    const bool own = isOwnPost(post);
    if (own) {
        // Updates have ids and acceptance counts of their own, so they are asked for beside the
        // post. recordCustody() drops counts for ids not yet listed, and this picks up such a
        // count once the post is in the list. A count of zero leaves the stored value as it is.
        QStringList ids{post.id()};
        for (const wendl::AreaPost &update : post.updates()) {
            ids.append(update.id());
        }
        for (const QString &id : ids) {
            const int accepted = context_.mesh->publicAcceptedCount(id);
            if (accepted > 0) {
                QMap<QString, int> custody = custody_.value();
                custody.insert(id, accepted);
                custody_ = custody;
            }
        }
    }

    // The earliest ordinary post goes first, and an alert goes only when the list holds nothing
    // else. If the list is full of alerts and an ordinary post arrives, the newcomer is the one
    // removed; if another alert arrives, the first alert in the list goes.
    while (posts_.value().size() > kMaxPosts) {
        QList<wendl::AreaPost> trimmed = posts_.value();
        const auto ordinary = std::find_if(trimmed.begin(), trimmed.end(),
                                           [](const wendl::AreaPost &entry) { return !entry.alert(); });
        trimmed.erase(ordinary != trimmed.end() ? ordinary : trimmed.begin());
        posts_ = trimmed;
    }

    // The rest concerns notices alone: ordinary posts, one's own alerts and alerts that arrive
    // before the mesh has started end here, though they are already listed.
    const auto &onAlert = context_.dependencies.onAreaAlert;
    if (!post.alert() || !port_.meshStarted() || own || !onAlert) {
        co_return;
    }
    // An ended alert always goes to the controller, which withdraws its notice.
    bool raise = post.ended();
    // A running alert is raised on its first arrival only. The lookup comes after trimming and
    // goes through the visible posts, so a muted, expired or already trimmed alert raises nothing.
    if (!raise && fresh && notify && !contentHidden(post.id())) {
        raise = postWithId(visiblePosts(), post.id()).has_value();
    }
    if (raise) {
        try {
            onAlert(post);
        } catch (const std::exception &) {
            // The notice is lost; the post stays listed.
        }
    }
}

// The mesh revision is read for the read alone, so that a binding over this result follows changes
// in the mesh.
bool AreaBoard::isFlagged(const wendl::AreaPost &post) const
{
    (void)port_.meshRevision();
    const wendl::Timestamp now = context_.now();
    std::vector<wendl::AreaFlag> candidates;
    bool tunnelled = false;
    for (const wendl::AreaFlag &flag : flags_.value()) {
        // Flags from blocked people are left out before counting, so they can neither flag a post
        // nor bring in the tunnel sources below.
        if (context_.blocked(port_.areaAuthorId(flag.flagger.id))) {
            continue;
        }
        tunnelled = tunnelled || (flag.flaggedPost == post.id() && flag.localDeadline > now &&
                                  EndpointId::is(flag.source, EndpointKind::bitchat));
        candidates.push_back(flag);
    }
    // Flags are weighed against the links now active. The tunnel's sources join them only when a
    // live flag on this very post came from an endpoint of that kind; an expired flag or one on
    // another post does not bring them in.
    QSet<QString> links = context_.mesh->activeLinkIds();
    if (tunnelled) {
        links.unite(port_.tunnelFlagSources());
    }
    return flagPolicy_.flagged(post.id(), candidates, links, now, [this](const wendl::PeerProfile &flagger) {
        return port_.verifiedContact(flagger.id);
    });
}

QCoro::Task<> AreaBoard::flag(QString postId)
{
    // Does nothing when communication is not allowed, where the publishing methods raise an error.
    if (context_.dependencies.login->communicationAllowed()) {
        co_await context_.mesh->flagPublic(std::move(postId));
    }
}

QCoro::Task<> AreaBoard::blockAuthor(QString alias)
{
    const std::shared_ptr<AreaBoard> self = shared_from_this();
    // Resolved before the first wait, so the alias and the contact that get blocked belong to the
    // same lookup.
    const QString author = port_.areaAuthorId(alias);
    co_await context_.dependencies.blacklist->add(alias);
    // The two differ when the alias resolves to a known contact. The contact is then blocked too
    // and its pairing reset; otherwise the alias is all there is to block.
    if (author != alias) {
        co_await context_.dependencies.blacklist->add(author);
        co_await port_.resetPairing(author);
    }
    // Read after the waits, since receive() may have replaced the list meanwhile. Only posts under
    // this alias are removed; posts by the same contact under another alias stay held, and
    // visiblePosts() hides them because their author is blocked.
    QList<wendl::AreaPost> posts = posts_.value();
    if (posts.removeIf([&alias](const wendl::AreaPost &post) { return post.profile().id == alias; }) > 0) {
        posts_ = posts;
    }
}

QCoro::Task<> AreaBoard::clearHistory()
{
    const std::shared_ptr<AreaBoard> self = shared_from_this();
    // A coroutine lambda reads its captures from the lambda object, which therefore has to outlive
    // the run. Awaited directly, it lives in this coroutine's frame; passed on, it belongs to the
    // endpoint's guarded run.
    AreaVoiceEndpoint::Step erase = [self]() -> QCoro::Task<> {
        const SetByInitialize<wendl::MeshRouter> &mesh = self->context_.mesh;
        // The router may not be set yet or may be disposed already; then just the lists in memory
        // are emptied. Otherwise its history goes first, and if that fails the lists stay as they
        // were.
        if (mesh.isSet() && !mesh->isDisposed()) {
            co_await mesh->clearPublicHistory();
        }
        self->posts_ = QList<wendl::AreaPost>();
        self->custody_ = QMap<QString, int>();
    };
    // When an attached endpoint offers a guarded run, the erasure goes through it, so the endpoint
    // decides how it fits in with its own work.
    const std::shared_ptr<AreaVoiceEndpoint> endpoint = features_->get<FeatureKind::areaVoice>();
    if (endpoint && endpoint->guardedRun) {
        co_await endpoint->guardedRun(std::move(erase));
    } else {
        co_await erase();
    }
}

void AreaBoard::recordCustody(const QString &id, const std::optional<QString> &reference, int count)
{
    if (context_.closed() || reference) {
        return;
    }
    // Ids of posts and of their updates both count as current; a count for anything else is
    // dropped.
    QSet<QString> current;
    for (const wendl::AreaPost &post : posts_.value()) {
        current.insert(post.id());
        for (const wendl::AreaPost &update : post.updates()) {
            current.insert(update.id());
        }
    }
    if (!current.contains(id)) {
        return;
    }
    QMap<QString, int> custody = custody_.value();
    // Counts of posts that have left the list are cleared here rather than when the post goes.
    // With p1 at 2 and p2 at 1 stored and p2 no longer listed, recording 3 for p1 leaves p1 at 3
    // alone.
    for (auto entry = custody.begin(); entry != custody.end();) {
        entry = current.contains(entry.key()) ? std::next(entry) : custody.erase(entry);
    }
    custody.insert(id, count);
    custody_ = custody;
}

// The common gate for hearing and speaking. canPublishVoice() adds what speaking in public needs:
// a discoverable login and an acknowledged public notice.
bool AreaBoard::voicePermitted() const
{
    return !context_.closed() && context_.dependencies.login->communicationAllowed() &&
           !contacts_.restrictedContacts();
}

bool AreaBoard::canPublishVoice() const
{
    const CommunityPolicyService *policy = context_.dependencies.communityPolicy;
    return voicePermitted() && context_.dependencies.login->discoverable() && policy &&
           policy->publicNoticeAcknowledged();
}

// Follows the login, contact and policy values behind voicePermitted() and canPublishVoice(). A
// new gate added there must be followed here too, or the effect would not run when it changes.
void AreaBoard::followVoiceGates(ReactiveEffect &effect)
{
    const TransportDependencies &d = context_.dependencies;
    effect.follow(d.login->bindableCommunicationAllowed());
    effect.follow(d.login->bindableDiscoverable());
    if (d.contactAccess) {
        effect.follow(d.contactAccess->bindableRestricted());
    }
    if (d.communityPolicy) {
        effect.follow(d.communityPolicy->bindablePublicNoticeAcknowledged());
    }
    effect.follow(bindablePosts());
}

bool AreaBoard::mayUseVoice(const wendl::AreaPost &post) const
{
    // Judges the post as passed in, without looking it up in the list, so a caller holding an old
    // copy gets an answer for that copy.
    if (!voicePermitted() || post.ended() || !(post.localDeadline() > context_.now())) {
        return false;
    }
    const QString &alias = post.profile().id;
    const QString author = port_.areaAuthorId(alias);
    return !context_.blocked(author) && !contentHidden(post.id()) && !authorMuted(alias, author);
}

bool AreaBoard::voiceAvailable() const
{
    return voicePermitted() && endpointEnabled(features_->get<FeatureKind::areaVoice>());
}

QCoro::Task<wendl::AreaPost> AreaBoard::publishVoiceOnce(QString voiceId, QString text,
                                                         wendl::AreaVoiceDescriptor descriptor,
                                                         std::function<QCoro::Task<>(QString, QString)> retain,
                                                         std::function<bool()> purpose)
{
    // The purpose callback is required: an empty one refuses the publication just as one that
    // answers false does.
    if (!canPublishVoice() || !endpointEnabled(features_->get<FeatureKind::areaVoice>()) || !purpose || !purpose()) {
        wendl::raise<wendl::StateError>("Public voice publication unavailable");
    }
    const std::weak_ptr<const AreaBoard> weak = weak_from_this();
    // The router gets this check to ask again later, as the gates or the purpose may change while
    // publishing is under way. It holds the board weakly and answers false once the board is gone.
    std::function<bool()> current = [weak, purpose] {
        const std::shared_ptr<const AreaBoard> self = weak.lock();
        return self && self->canPublishVoice() && purpose();
    };
    co_return co_await context_.mesh->publishVoiceOnce(std::move(voiceId), std::move(text), std::move(current),
                                                       std::move(retain), std::move(descriptor));
}

Detach AreaBoard::attachVoice(std::shared_ptr<AreaVoiceEndpoint> endpoint)
{
    // One endpoint may be attached at a time; the next can follow after a detach.
    if (context_.closed() || features_->get<FeatureKind::areaVoice>() || !endpoint) {
        wendl::raise<wendl::StateError>("Public voice already attached");
    }
    const std::weak_ptr<const AreaBoard> weak = weak_from_this();
    // The announcement tells peers whether this node takes area voice.
    auto announce = [weak] {
        const std::shared_ptr<const AreaBoard> self = weak.lock();
        if (!self || self->context_.closed()) {
            return;
        }
        const SetByInitialize<wendl::MeshRouter> &mesh = self->context_.mesh;
        if (!mesh.isSet() || mesh->isDisposed()) {
            return;
        }
        wendl::Future<void> announcing = wendl::share(mesh->announce());
        announcing.whenSettled([](const wendl::Future<void> &) {}); // a failed announcement is ignored
    };
    auto effect = std::make_shared<AreaVoiceEffect>();
    // The effect goes with the endpoint, by its detach or at shutdown.
    const std::optional<FeaturePorts::Detach> detach =
        features_->attach<FeatureKind::areaVoice>(endpoint, [effect]() mutable {
            // The notifier goes first, so taking the binding away cannot trigger another
            // evaluation. The binding must go because it captures the board by plain pointer and
            // shares ownership of the endpoint.
            effect->notifier = QPropertyNotifier();
            effect->value.takeBinding();
            effect.reset();
        });
    // Weak, because the effect stores the notifier that stores this callback; a strong pointer
    // would make the effect own itself.
    const std::weak_ptr<AreaVoiceEffect> weakEffect = effect;
    auto evaluate = [weakEffect, announce] {
        const std::shared_ptr<AreaVoiceEffect> held = weakEffect.lock();
        if (!held) {
            return;
        }
        const bool value = held->value.value();
        // An empty last value differs from both true and false. Going from empty to false
        // announces, false to false does not, and false to true announces again.
        if (held->last != value) {
            held->last = value;
            announce();
        }
    };
    // The plain this is valid only until the detach callback removes the binding, so that has to
    // happen before the board is destroyed.
    effect->value.setBinding([this, endpoint] { return endpointEnabled(endpoint) && voicePermitted(); });
    effect->notifier = effect->value.addNotifier(evaluate);
    evaluate(); // the first evaluation counts as a change
    return [detach = *detach] { detach(); };
}

std::vector<wendl::AreaVoiceLink> AreaBoard::voiceLinks() const
{
    return context_.mesh->areaVoiceLinks();
}

TalkieFloorPort AreaBoard::publicFloor()
{
    const std::weak_ptr<AreaBoard> weak = weak_from_this();
    // Fixed when the port is made. If the login's device id changes later, signals sent through
    // this port no longer pass their check.
    const QString deviceId = context_.dependencies.login->deviceId();
    // Shared, so that copies of the send callback see the same hold and a release finds what its
    // hold stored.
    auto capture = std::make_shared<PublicFloorCapture>();
    return TalkieFloorPort{
        TalkieFloorObservations(floors_, QStringLiteral("public")),
        [weak, deviceId, capture](wendl::TalkieFloorSignal signal, TalkieFloorPort::StillWanted stillWanted) {
            const std::shared_ptr<AreaBoard> self = weak.lock();
            if (!self) {
                return nothingToSend();
            }
            const SetByInitialize<wendl::DiscoveryIdentity> &discovery = self->context_.discoveryIdentity;
            const bool holds = signal.state();
            // Each hold signal stores the identity of that moment. If a hold is repeated after a
            // rotation, the release follows the newer alias.
            if (holds) {
                capture->alias = discovery->current().id();
                capture->profile = self->port_.publicProfile();
            }
            // A release goes out under the alias and profile of its hold, even after a rotation.
            const wendl::MeshIdentity *identity = capture->alias ? discovery->recipient(*capture->alias) : nullptr;
            // Identity and profile are taken out before the capture is cleared. A second release
            // then finds nothing and sends nothing, as does a release whose alias the discovery
            // identity no longer recognises.
            const std::optional<wendl::PeerProfile> profile = capture->profile;
            if (!holds) {
                *capture = PublicFloorCapture();
            }
            if (!identity || !profile) {
                return nothingToSend();
            }
            // Checked again by the router through this callback. A hold needs the full right to
            // publish, while a release needs just the common voice gate, so someone who stops
            // being discoverable while speaking can still give the floor back.
            std::function<bool()> current = [weak, deviceId, holds, stillWanted] {
                const std::shared_ptr<AreaBoard> held = weak.lock();
                return held && stillWanted && stillWanted() && held->voicePermitted() &&
                       held->context_.dependencies.login->deviceId() == deviceId &&
                       (!holds || held->canPublishVoice());
            };
            return self->context_.mesh->sendTalkieFloor(signal, std::move(current), *profile, *identity);
        },
        [weak](const QString &alias) {
            const std::shared_ptr<AreaBoard> self = weak.lock();
            if (!self || !self->voicePermitted()) {
                return false;
            }
            const QString author = self->port_.areaAuthorId(alias);
            return !self->context_.blocked(author) && !self->authorMuted(alias, author);
        },
        256,
    };
}

TalkieFloorPort AreaBoard::privateFloor(const QString &peerId)
{
    const std::weak_ptr<AreaBoard> weak = weak_from_this();
    return TalkieFloorPort{
        TalkieFloorObservations(floors_, QStringLiteral("private:") + peerId),
        [weak, peerId](wendl::TalkieFloorSignal signal, TalkieFloorPort::StillWanted stillWanted) {
            const std::shared_ptr<AreaBoard> self = weak.lock();
            if (!self) {
                return nothingToSend();
            }
            // A private signal travels as an application envelope over the routes to the peer, not
            // through the router's public floor call.
            const QByteArray bytes = ApplicationEnvelope(ApplicationType::talkieFloor, signal.toJson()).encode();
            return self->routes_._sendTransientApplication(peerId, bytes, std::move(stillWanted));
        },
        [weak, peerId](const QString &speaker) {
            // Only the peer itself may be heard on this floor. The peer id is passed to
            // authorMuted() twice because there is no separate alias here.
            const std::shared_ptr<AreaBoard> self = weak.lock();
            return self && speaker == peerId && self->port_.floorContactAllowed(peerId) &&
                   !self->authorMuted(peerId, peerId);
        },
        1,
    };
}

TalkieFloorPort AreaBoard::groupFloor(const QString &groupId)
{
    const std::weak_ptr<AreaBoard> weak = weak_from_this();
    return TalkieFloorPort{
        TalkieFloorObservations(floors_, QStringLiteral("group:") + groupId),
        [weak, groupId](wendl::TalkieFloorSignal signal, TalkieFloorPort::StillWanted stillWanted) -> QCoro::Task<> {
            // The engine is looked up for each signal, as there may be none, and the signal is
            // then dropped without an error. The local pointers keep board and engine alive
            // through the wait.
            const std::shared_ptr<AreaBoard> self = weak.lock();
            const std::shared_ptr<TransportGroupEngine> engine = self ? self->port_.groupEngine() : nullptr;
            if (!engine) {
                co_return;
            }
            co_await engine->sendTalkieFloor(groupId, std::move(signal), std::move(stillWanted));
        },
        [weak, groupId](const QString &speaker) {
            const std::shared_ptr<AreaBoard> self = weak.lock();
            const std::shared_ptr<TransportGroupEngine> engine = self ? self->port_.groupEngine() : nullptr;
            // The group must be usable before the speaker is looked at: a closed context,
            // unavailable groups, a missing engine or a quarantined group silences everyone.
            if (!self || self->context_.closed() || !self->port_.groupsAvailable() || !engine ||
                engine->quarantinedGroups().contains(groupId)) {
                return false;
            }
            // The record must be accepted and permitted, and the speaker must both have a member
            // entry and be among the joined; either one alone is not enough.
            const std::shared_ptr<const wendl::PrivateGroup> record = engine->groupRecord(groupId);
            return record && record->accepted && self->groups_.groupPermitted(*record) &&
                   record->joined.contains(speaker) && record->member(speaker) && !self->context_.blocked(speaker) &&
                   !self->authorMuted(speaker, speaker);
        },
        16,
    };
}

void AreaBoard::observePublicFloor(const wendl::PeerProfile &profile, const wendl::TalkieFloorSignal &signal)
{
    // Mutes are not tested here; the speaker check of publicFloor() covers them.
    if (voicePermitted() && !context_.blocked(port_.areaAuthorId(profile.id)) && floorsOpen()) {
        floors_.publish(wendl::TalkieFloorObservation{QStringLiteral("public"), profile.id, profile.name, signal});
    }
}

// Private replies to a post's author.

int AreaBoard::estimatedAudience(wendl::AreaReach reach) const
{
    (void)port_.meshRevision();
    return context_.mesh->estimatedAudience(reach);
}

bool AreaBoard::namesAuthor(const QString &key, const QString &alias, const QString &author) const
{
    // If alias x resolves to contact P, a key matches when it is x or when it resolves to P as
    // well, such as another alias of the same person. If x resolves to nothing but itself, x is
    // the one key that matches.
    return key == alias || (author != alias && port_.areaAuthorId(key) == author);
}

bool AreaBoard::canReplyTo(const wendl::AreaPost &post) const
{
    if (!context_.dependencies.login->communicationAllowed() || contacts_.restrictedContacts() || !post.aid() ||
        post.ended() || isOwnPost(post)) {
        return false;
    }
    // The caller's copy may be out of date, so the held post is looked up and its end checked once
    // more. A post that has expired, been trimmed or been muted is not found among the visible
    // ones.
    const std::optional<wendl::AreaPost> shown = postWithId(visiblePosts(), post.id());
    return shown && !shown->ended() && !contentHidden(post.id()) &&
           pairing_.canRequestPeer(port_.areaAuthorId(post.profile().id));
}

std::optional<PeerConnectionRequest> AreaBoard::replyRequest(const wendl::AreaPost &post) const
{
    const QString &alias = post.profile().id;
    const QString author = port_.areaAuthorId(alias);
    const QHash<QString, PeerConnectionRequest> &requests = pairing_.requestsByPeer();
    for (auto entry = requests.cbegin(); entry != requests.cend(); ++entry) {
        // Requests that need a code comparison are passed over. The keys may be aliases or contact
        // ids, so all entries are compared through namesAuthor() instead of looking up one key.
        if (!entry.value().requiresCodeComparison() && namesAuthor(entry.key(), alias, author)) {
            return entry.value();
        }
    }
    return std::nullopt;
}

bool AreaBoard::replyPending(const wendl::AreaPost &post) const
{
    (void)pairing_.pairingRevision();
    // A reply counts as pending when a pairing session exists with the author or an invitation to
    // them is recorded, under any id that names them.
    const QString &alias = post.profile().id;
    const QString author = port_.areaAuthorId(alias);
    const QMap<QString, SessionPtr> &sessions = pairing_.pairingSessions();
    for (auto session = sessions.cbegin(); session != sessions.cend(); ++session) {
        if (namesAuthor(session.key(), alias, author)) {
            return true;
        }
    }
    const QSet<QString> &invited = pairing_.invitedPeers();
    return std::any_of(invited.cbegin(), invited.cend(),
                       [&](const QString &peer) { return namesAuthor(peer, alias, author); });
}

QCoro::Task<bool> AreaBoard::requestReply(wendl::AreaPost post)
{
    const std::shared_ptr<AreaBoard> self = shared_from_this();
    // A pending reply is refused here, so asking twice does not send a second request.
    if (!canReplyTo(post) || replyPending(post)) {
        co_return false;
    }
    const QString &alias = post.profile().id;
    const QString author = port_.areaAuthorId(alias);
    const wendl::MeshRouter &router = *context_.mesh;
    for (const wendl::MeshPeer &peer : router.peers()) {
        // The first routable peer that names the author is asked under its own id, which can
        // differ from the alias on the post. Without such a peer the result is false and no
        // request goes out.
        if (namesAuthor(peer.id(), alias, author) && router.hasRoute(peer.id())) {
            co_return co_await pairing_.requestMeshPeer(peer.id(), MeshPeerRequest{});
        }
    }
    co_return false;
}

std::optional<QString> AreaBoard::conversationId(const wendl::AreaPost &post) const
{
    (void)pairing_.pairingRevision();
    const QString &alias = post.profile().id;
    const QString author = port_.areaAuthorId(alias);
    // A conversation exists only with a known contact: the alias must resolve to another id, and
    // that id must have conversation consent. The contact id is returned, not the alias.
    if (author != alias && contacts_.hasConversationConsent(author)) {
        return author;
    }
    return std::nullopt;
}

} // namespace wendloper
