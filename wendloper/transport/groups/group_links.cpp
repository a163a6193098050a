/*
 * Builds the links that group media travels over and passes group operations on to the engine. For
 * a capable contact, mediaLinks takes the first usable path: fast lane, then the committed channel
 * of a local session, then mesh. A link carries a current check, which compares what was captured
 * at its making with the state now, and a send that runs this check first; a stale link is
 * replaced, not repaired. Creating, deciding, reading, leaving and posting go through
 * requireGroups, which raises while groups are unavailable.
 */
#include "transport/groups/group_links.h"

#include "transport/contacts/contact_standing.h"
#include "transport/features/authenticated_fast_lane.h"
#include "transport/features/feature_ports.h"
#include "transport/files/file_control.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/ports/transport_group_engine.h"
#include "transport/routes/envelope_routes.h"
#include "model/application_envelope.h"

#include "service/safety/safety_transport.h"

#include "core/async.h"
#include "core/errors.h"
#include "groups/group_errors.h"
#include "groups/group_media_parcel.h"
#include "groups/group_media_transfer.h"
#include "groups/private_group.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "session/committed_channel.h"

namespace wendloper {

namespace {

// {"type": "groupMedia", "payload": parcel} in an application frame.
QByteArray groupMediaApplication(const QByteArray &parcel)
{
    return ApplicationEnvelope(ApplicationType::groupMedia, wendl::json::fromBytes(parcel)).encode();
}

// A probe goes without a receipt wait; every other parcel waits for one.
bool parcelWantsReceipt(const QByteArray &parcel)
{
    try {
        return wendl::GroupMediaParcel::parse(parcel).header().kind() != u"query";
    } catch (const wendl::FormatError &) {
        // A parcel that cannot be read is sent with a receipt wait, as if it were an ordinary one.
        return true;
    }
}

} // namespace

// The services are kept as references and must outlive this object. The links it hands out may
// live longer, so they reach this object, the lanes and the local sessions through weak pointers.
GroupLinks::GroupLinks(TransportContext context, GroupLinksPort &port, ContactStanding &contacts, FastLanes &lanes,
                       LocalSessions &local, MeshNoiseSessions &noise, EnvelopeRoutes &routes, FileControl &files,
                       std::shared_ptr<FeaturePorts> features)
    : context_(std::move(context)), port_(port), contacts_(contacts), lanes_(lanes), local_(local), noise_(noise),
      routes_(routes), files_(files), features_(std::move(features))
{
}

GroupLinks::~GroupLinks() = default;

void GroupLinks::setCapabilities(const QMap<QString, bool> &groups, const QMap<QString, bool> &media)
{
    // Replaces both maps whole: a contact missing from the new ones loses its capability.
    groupCapabilities = groups;
    groupMediaCapabilities = media;
}

void GroupLinks::recordCapabilities(const QString &peerId, bool groups, bool media)
{
    // Each map is changed in a copy and assigned in one step. Groups are assigned before media, so
    // code that runs between the two assignments sees the new group value beside the old media
    // value.
    QMap<QString, bool> groupsNow = groupCapabilities.value();
    QMap<QString, bool> mediaNow = groupMediaCapabilities.value();
    groupsNow.insert(peerId, groups);
    mediaNow.insert(peerId, media);
    groupCapabilities = groupsNow;
    groupMediaCapabilities = mediaNow;
}

bool GroupLinks::groupPermitted(const QString &groupId) const
{
    const std::shared_ptr<TransportGroupEngine> engine = port_.groupEngine();
    // Without an engine or a record the answer is false, even when contacts are not restricted;
    // the overload below never sees such a group.
    if (!engine) {
        return false;
    }
    const std::shared_ptr<const wendl::PrivateGroup> record = engine->groupRecord(groupId);
    return record && groupPermitted(*record);
}

bool GroupLinks::groupPermitted(const wendl::PrivateGroup &group) const
{
    if (!contacts_.restrictedContacts()) {
        return true;
    }
    // The user's own profile has to be in the list, as the group's members include it. With A and
    // B authorized, a group of the user and A is permitted, and one of the user, A and C is not.
    QList<wendl::PeerProfile> allowed{port_.profile()};
    for (const wendl::PeerProfile &contact : contacts_.knownContacts()) {
        if (contacts_.isAuthorizedContact(contact.id)) {
            allowed.append(contact);
        }
    }
    return group.includesOnly(allowed);
}

QList<wendl::PeerProfile> GroupLinks::groupContacts() const
{
    const QMap<QString, bool> capable = groupCapabilities.value();
    QList<wendl::PeerProfile> contacts;
    for (const wendl::PeerProfile &contact : context_.discoveryIdentity->contacts()) {
        // A contact with no entry in the map counts as not capable.
        if (capable.value(contact.id, false) && context_.hasConversationConsent(contact.id) &&
            !context_.blocked(contact.id)) {
            contacts.append(contact);
        }
    }
    return contacts;
}

// The links run this again before they send. The revision is the one read when the link was made:
// a link made at 7 fails once accessRevision gives 8, even if the contact is permitted again.
bool GroupLinks::mediaPermitted(const wendl::PeerProfile &contact, std::int64_t revision) const
{
    if (context_.closed() || !port_.groupsAvailable() || !context_.dependencies.login->communicationAllowed() ||
        !groupMediaCapabilities.value().value(contact.id) || files_.revoking(contact.id) ||
        contacts_.accessRevision(contact.id) != revision || !context_.hasConversationConsent(contact.id) ||
        context_.blocked(contact.id) || !contacts_._contactPermitted(contact.id) || !contact.identity) {
        return false;
    }
    try {
        // Compares the identity inside the captured profile with the fingerprint known now, so a
        // link made for an earlier identity ends. An identity that cannot be read counts as not
        // permitted.
        return contacts_.knownFingerprint(contact.id) == wendl::MeshIdentity::publicId(*contact.identity);
    } catch (const wendl::FormatError &) {
        return false;
    }
}

GroupMediaLink GroupLinks::fastLink(const wendl::PeerProfile &contact,
                                    std::shared_ptr<AuthenticatedFastLane> lane) const
{
    const std::weak_ptr<const GroupLinks> weak = weak_from_this();
    const std::weak_ptr<FastLanes> weakLanes = lanes_.weak_from_this();
    // Read when the link is made, so that a later change of access ends this link.
    const std::int64_t revision = contacts_.accessRevision(contact.id);
    auto current = [weak, weakLanes, contact, lane, revision] {
        const std::shared_ptr<const GroupLinks> self = weak.lock();
        const std::shared_ptr<FastLanes> lanes = weakLanes.lock();
        // The lane is compared as an object, not by its state alone. After a reconnect the contact
        // has another lane, and a link to the old one ends although the contact can be reached.
        return self && lanes && self->mediaPermitted(contact, revision) && lanes->lane(contact.id) == lane &&
               lane->connected();
    };
    GroupMediaLink link;
    link.peer = contact;
    link.fast = true;
    link.current = current;
    link.send = [current, lane](QByteArray parcel, wendl::TransmissionPriority priority) -> QCoro::Task<> {
        // Nothing has been sent at this point, so a stale link ends as a cancelled admission, not
        // as a failed delivery.
        if (!current()) {
            throw wendl::GroupAdmissionCancelled();
        }
        co_await lane->send(groupMediaApplication(parcel), parcelWantsReceipt(parcel), priority);
    };
    return link;
}

// The channel must not be null, since the current check calls it; directLinkFor and mediaLinks
// both test it beforehand.
GroupMediaLink GroupLinks::directLink(const wendl::PeerProfile &contact, const QString &endpointId,
                                      QPointer<wendl::SecureSession> session,
                                      std::shared_ptr<wendl::CommittedChannel> channel) const
{
    const std::int64_t revision = contacts_.accessRevision(contact.id);
    const std::weak_ptr<const GroupLinks> weak = weak_from_this();
    const std::weak_ptr<LocalSessions> sessions = local_.weak_from_this();
    auto current = [weak, sessions, contact, endpointId, session, channel, revision] {
        const std::shared_ptr<const GroupLinks> self = weak.lock();
        const std::shared_ptr<LocalSessions> held = sessions.lock();
        // The session is a QPointer and turns null when its object is destroyed. It must be tested
        // before the comparison: an endpoint that is gone also reads as null, and the two would be
        // equal.
        return self && held && self->mediaPermitted(contact, revision) && session &&
               held->sessions().value(endpointId) == session && sessionOpen(session) &&
               held->committedChannel(endpointId) == channel && !channel->isClosed();
    };
    GroupMediaLink link;
    link.peer = contact;
    link.fast = true;
    link.current = current;
    link.send = [current, channel](QByteArray parcel, wendl::TransmissionPriority priority) -> QCoro::Task<> {
        if (!current()) {
            throw wendl::GroupAdmissionCancelled();
        }
        co_await channel->send(groupMediaApplication(parcel), parcelWantsReceipt(parcel), priority);
    };
    return link;
}

// Null when the peer is not among the group contacts. The lane's state is not tested here; the
// link's current check does that before a send.
std::shared_ptr<GroupMediaLink> GroupLinks::fastLinkFor(const QString &peerId,
                                                        const std::shared_ptr<AuthenticatedFastLane> &lane) const
{
    std::shared_ptr<GroupMediaLink> link;
    for (const wendl::PeerProfile &contact : groupContacts()) {
        if (contact.id == peerId) {
            link = std::make_shared<GroupMediaLink>(fastLink(contact, lane));
        }
    }
    return link;
}

std::shared_ptr<GroupMediaLink> GroupLinks::directLinkFor(const QString &peerId, const QString &endpointId,
                                                          QPointer<wendl::SecureSession> session) const
{
    const std::shared_ptr<wendl::CommittedChannel> channel = local_.committedChannel(endpointId);
    // Tested once before the search, because directLink relies on a channel being there.
    if (!channel || !sessionOpen(session)) {
        return nullptr;
    }
    for (const wendl::PeerProfile &contact : groupContacts()) {
        if (contact.id == peerId) {
            return std::make_shared<GroupMediaLink>(directLink(contact, endpointId, session, channel));
        }
    }
    return nullptr;
}

std::optional<GroupMediaLink> GroupLinks::meshLink(const wendl::PeerProfile &contact) const
{
    if (!context_.discoveryIdentity.isSet() || !context_.mesh.isSet()) {
        return std::nullopt;
    }
    const std::optional<wendl::PeerProfile> wire = context_.discoveryIdentity->currentPublicProfile(contact.id);
    // A contact without a public profile or without a route gets no link at all, rather than one
    // that would fail on its first send.
    if (!wire || !context_.mesh->hasRoute(wire->id)) {
        return std::nullopt;
    }
    const QString identityId = context_.discoveryIdentity->current().id();
    // Taken as it is, even when there is no session yet. What counts is that it stays the same: a
    // session set up or replaced later ends this link, and the next call of mediaLinks makes a new
    // one.
    const SessionPtr noise = noise_.record(contact.id).session;
    const std::int64_t revision = contacts_.accessRevision(contact.id);
    const std::weak_ptr<const GroupLinks> weak = weak_from_this();
    // Routing goes by this profile's id, while permission and sealing go by contact.id.
    const wendl::PeerProfile recipient = *wire;
    auto current = [weak, contact, recipient, identityId, noise, revision] {
        const std::shared_ptr<const GroupLinks> self = weak.lock();
        return self && self->context_.discoveryIdentity.isSet() && self->context_.mesh.isSet() &&
               self->mediaPermitted(contact, revision) &&
               self->context_.discoveryIdentity->current().id() == identityId &&
               self->noise_.record(contact.id).session == noise && self->context_.mesh->hasRoute(recipient.id);
    };
    GroupMediaLink link;
    link.peer = contact;
    link.fast = false;
    link.current = current;
    // The captures belong to the callable and are read again after the sealing wait, so the link
    // must be kept until the task has ended.
    link.send = [current, weak, contact, recipient, identityId](QByteArray parcel,
                                                               wendl::TransmissionPriority priority) -> QCoro::Task<> {
        if (!current()) {
            throw wendl::GroupAdmissionCancelled();
        }
        // Held in the frame across the sealing wait, so the routes reached through this object
        // stay usable while sealing runs.
        const std::shared_ptr<const GroupLinks> s = weak.lock();
        const wendl::MeshIdentity *identity = s ? s->context_.discoveryIdentity->recipient(identityId) : nullptr;
        if (!identity) {
            throw wendl::GroupAdmissionCancelled();
        }
        const QByteArray sealed =
            co_await s->routes_._sealMeshApplication(contact.id, groupMediaApplication(parcel), identity);
        // Route, access, Noise session or identity can change while sealing waits, so the whole
        // check runs a second time before the packet goes to the mesh.
        if (!current()) {
            throw wendl::GroupAdmissionCancelled();
        }
        const std::shared_ptr<const GroupLinks> again = weak.lock();
        // Looked up again by id instead of reusing the pointer from before the wait.
        const wendl::MeshIdentity *signer = again ? again->context_.discoveryIdentity->recipient(identityId) : nullptr;
        if (!signer) {
            throw wendl::GroupAdmissionCancelled();
        }
        wendl::MeshSendOptions options;
        options.waitForReceipt = parcelWantsReceipt(parcel);
        // Only parcels sent at media priority are marked as bulk; a parcel at another priority is
        // not.
        options.bulk = priority == wendl::TransmissionPriority::media;
        options.recipientProfile = recipient;
        options.priority = priority;
        co_await again->context_.mesh->send(recipient.id, sealed, signer, std::move(options));
    };
    return link;
}

// Gives at most one link for each contact. The order of the tests is the order of preference, and
// each continue keeps a slower link from being added beside a faster one.
QList<std::shared_ptr<GroupMediaLink>> GroupLinks::mediaLinks() const
{
    QList<std::shared_ptr<GroupMediaLink>> links;
    ConnectionService *connections = context_.connections();
    for (const wendl::PeerProfile &contact : groupContacts()) {
        if (!groupMediaCapabilities.value().value(contact.id)) {
            continue;
        }
        const std::shared_ptr<AuthenticatedFastLane> lane = lanes_.lane(contact.id);
        // A lane that exists but is not connected does not count, and the search goes on to the
        // local session.
        if (lane && lane->connected()) {
            links.append(std::make_shared<GroupMediaLink>(fastLink(contact, lane)));
            continue;
        }
        // There may be no connection service, in which case only the fast lane and the mesh are
        // tried.
        const std::optional<QString> endpoint = connections ? connections->getEndpointId(contact.id) : std::nullopt;
        if (endpoint) {
            const SessionPtr session = local_.sessions().value(*endpoint);
            const std::shared_ptr<wendl::CommittedChannel> channel = local_.committedChannel(*endpoint);
            // An endpoint with a closed session or without a committed channel falls through to
            // the mesh instead of leaving the contact without a link.
            if (sessionOpen(session) && channel) {
                links.append(std::make_shared<GroupMediaLink>(directLink(contact, *endpoint, session, channel)));
                continue;
            }
        }
        if (std::optional<GroupMediaLink> mesh = meshLink(contact)) {
            links.append(std::make_shared<GroupMediaLink>(std::move(*mesh)));
        }
    }
    return links;
}

// The group operations over the engine.

std::shared_ptr<TransportGroupEngine> GroupLinks::requireGroups() const
{
    // Returned as a shared pointer that callers keep in their coroutine frame, so the engine lives
    // until their wait is over even if the port lets go of it meanwhile.
    const std::shared_ptr<TransportGroupEngine> engine = port_.groupEngine();
    if (!context_.dependencies.login->communicationAllowed() || !port_.groupsAvailable() || !engine) {
        wendl::raise<wendl::StateError>(SafetyTransport::kGroupsUnavailable);
    }
    return engine;
}

QCoro::Task<PrivateGroup> GroupLinks::createGroup(QString name, QList<wendl::PeerProfile> members)
{
    const std::shared_ptr<TransportGroupEngine> engine = requireGroups();
    const std::shared_ptr<const wendl::PrivateGroup> created = co_await engine->create(std::move(name), std::move(members));
    co_return groupListing(created);
}

QCoro::Task<> GroupLinks::decideGroup(QString groupId, bool accept)
{
    const std::shared_ptr<TransportGroupEngine> engine = requireGroups();
    co_await engine->decide(std::move(groupId), accept);
}

QCoro::Task<> GroupLinks::readGroup(QString groupId, std::optional<QSet<QString>> messageIds)
{
    const std::shared_ptr<TransportGroupEngine> engine = requireGroups();
    co_await engine->markRead(std::move(groupId), std::move(messageIds));
}

QCoro::Task<> GroupLinks::leaveGroup(QString groupId)
{
    const std::shared_ptr<TransportGroupEngine> engine = requireGroups();
    co_await engine->leave(std::move(groupId));
}

QCoro::Task<QString> GroupLinks::postRequest(QString groupId, QString text, wendl::GroupPostRequest request)
{
    const std::shared_ptr<TransportGroupEngine> engine = requireGroups();
    // With restricted contacts, a location passes only in an SOS post and a meeting point never
    // does. A location with sos set goes through, the same location without it raises, and a
    // meeting point raises even with sos set.
    if (contacts_.restrictedContacts() && (request.meetingPoint || (request.location && !request.sos))) {
        wendl::raise<wendl::StateError>("Meeting point unavailable with restricted contacts");
    }
    // Neither an attachment nor a commit guard can come in by this path: both are cleared before
    // the engine sees the request.
    request.attachment.reset();
    request.commitGuard = {};
    co_return co_await engine->post(std::move(groupId), std::move(text), std::move(request));
}

namespace {

// A value the caller handed over as JSON text, read with `read`; ArgumentError `error` when it does not read.
template<typename T>
std::optional<T> readJsonText(const std::optional<QString> &text, const char *error)
{
    // A field left out stays out, while a field that is given but cannot be read raises. The post
    // is thus never sent with a part silently missing.
    if (!text) {
        return std::nullopt;
    }
    std::optional<T> value;
    // Text that is not JSON leaves value empty, and so does JSON of the wrong shape, so both end
    // in the same ArgumentError.
    try {
        value = T::tryParse(wendl::json::parse(*text));
    } catch (const wendl::FormatError &) {
    }
    if (!value) {
        wendl::raise<wendl::ArgumentError>(error);
    }
    return value;
}

// The same rule for a value that is already JSON: absent gives no value, unreadable raises.
template<typename T>
std::optional<T> readJson(const std::optional<wendl::Json> &value, const char *error)
{
    if (!value) {
        return std::nullopt;
    }
    std::optional<T> read = T::tryParse(*value);
    if (!read) {
        wendl::raise<wendl::ArgumentError>(error);
    }
    return read;
}

} // namespace

namespace {

// The fields both post option forms carry alike.
template<typename Options>
wendl::GroupPostRequest sharedRequest(const Options &options)
{
    // Arrival, location and SOS update are left unset here, because the two forms carry them in
    // different types; each caller fills them in.
    wendl::GroupPostRequest request;
    request.actionTime = options.actionTime;
    request.actionToken = options.actionToken;
    request.arrivalToken = options.arrivalToken;
    request.expectedEpoch = options.expectedEpoch;
    request.express = options.express;
    request.meetingPoint = options.meetingPoint;
    request.safetyStatus = options.safetyStatus;
    request.safetyToken = options.safetyToken;
    request.sos = options.sos;
    request.sosToken = options.sosToken;
    request.sosUpdateToken = options.sosUpdateToken;
    return request;
}

} // namespace

// Not a coroutine itself, so unreadable options raise at the call, before there is a task.
// Failures found in postRequest come out when the task is awaited.
QCoro::Task<QString> GroupLinks::postGroup(QString groupId, QString text, GroupPostOptions options)
{
    wendl::GroupPostRequest request = sharedRequest(options);
    request.arrival = readJsonText<wendl::ArrivalCheckIn>(options.arrival, "Invalid arrival check-in");
    request.location = readJsonText<wendl::SharedLocation>(options.location, "Invalid location");
    request.sosUpdate = readJsonText<wendl::AuthorUpdate>(options.sosUpdate, "Invalid SOS update");
    return postRequest(std::move(groupId), std::move(text), std::move(request));
}

QCoro::Task<> GroupLinks::postGroup(QString groupId, QString text)
{
    // The text goes out with a default request, and the string that postRequest returns is
    // dropped.
    co_await postRequest(std::move(groupId), std::move(text), wendl::GroupPostRequest());
}

QCoro::Task<QString> GroupLinks::postGroup(QString groupId, QString text, SafetyGroupPost post)
{
    wendl::GroupPostRequest request = sharedRequest(post);
    // In this form only the arrival is still JSON; location and SOS update arrive as typed values
    // and are copied.
    request.arrival = readJson<wendl::ArrivalCheckIn>(post.arrival, "Invalid arrival check-in");
    request.location = post.location;
    request.sosUpdate = post.sosUpdate;
    return postRequest(std::move(groupId), std::move(text), std::move(request));
}

QCoro::Task<> GroupLinks::retryArrival(QString groupId, QString messageId, std::int64_t epoch)
{
    const std::shared_ptr<TransportGroupEngine> engine = requireGroups();
    co_await engine->retryArrival(std::move(groupId), std::move(messageId), epoch);
}

QCoro::Task<> GroupLinks::recoverGroups()
{
    // Goes straight to the port without requireGroups, so recovery can be asked for while group
    // operations would still raise.
    const wendl::Future<void> recovery = port_.recoverGroups();
    co_await recovery;
}

Detach GroupLinks::attachGroupMedia(std::shared_ptr<GroupMediaTransfer> transfer,
                                    std::function<QCoro::Task<>(QString)> revoke)
{
    // One transfer at a time. A null transfer is refused here, before the slot is taken; revoke is
    // not tested.
    if (context_.closed() || features_->attached(FeatureKind::groupMedia) || !transfer) {
        wendl::raise<wendl::StateError>("Group media already attached or transport closed");
    }
    // Transfer and revoke go into one receiver, so they are attached and detached together. The
    // attached test just above is what the dereference of the result relies on.
    const std::optional<FeaturePorts::Detach> detach = features_->attach<FeatureKind::groupMedia>(
        std::make_shared<GroupMediaReceiver>(GroupMediaReceiver{std::move(transfer), std::move(revoke)}));
    // Detaching is a plain call that waits for nothing, unlike the detach of the finding receiver.
    return [detach = *detach] { detach(); };
}

} // namespace wendloper
