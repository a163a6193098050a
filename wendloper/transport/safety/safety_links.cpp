/*
 * Answers questions about contacts, groups, area posts and the local identity by passing them to
 * the transport parts that own them, and sends group posts and SOS messages the same way. It keeps
 * no copies between calls, so each answer shows the owner's present state. The group list is the
 * one answer put together here, from the stack's bindable groups and the records of the group
 * engine. Asynchronous calls return the owner's task itself, so a failure reaches whoever awaits
 * it.
 */
#include "transport/safety/safety_links.h"

#include "transport/area/area_board.h"
#include "transport/contacts/contact_standing.h"
#include "transport/groups/group_links.h"
#include "transport/ports/transport_group_engine.h"
#include "transport/ports/transport_ports.h"
#include "transport/stack/transport_stack.h"

#include "groups/private_group.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"

namespace wendloper {

// The groups, stack, contacts and area board are borrowed and used by later calls, so they have to
// outlive this object.
SafetyLinks::SafetyLinks(TransportContext context, GroupLinks &groups, TransportStack &stack,
                         ContactStanding &contacts, AreaBoard &area)
    : context_(std::move(context)), groups_(groups), stack_(stack), contacts_(contacts), area_(area)
{
}

QList<wendl::PeerProfile> SafetyLinks::knownContacts() const
{
    return contacts_.knownContacts();
}

bool SafetyLinks::hasConversationConsent(const QString &peerId) const
{
    return contacts_.hasConversationConsent(peerId);
}

bool SafetyLinks::hasVerifiedIdentity(const QString &peerId) const
{
    return contacts_.hasVerifiedIdentity(peerId);
}

bool SafetyLinks::isBlocked(const QString &peerId) const
{
    return context_.blocked(peerId);
}

bool SafetyLinks::restrictedContacts() const
{
    return contacts_.restrictedContacts();
}

bool SafetyLinks::groupsAvailable() const
{
    return stack_.groupsAvailable();
}

// Builds a fresh snapshot on each call. Id, name, epoch and membership answers come from the
// bindable group, members and messages from the engine's record if there is one.
QList<SafetyGroup> SafetyLinks::groups() const
{
    QList<SafetyGroup> out;
    const SetByInitialize<TransportGroupEngine> &engine = stack_.groupEngine();
    for (const PrivateGroup &group : stack_.bindableGroups().value()) {
        SafetyGroup safety;
        safety.id = group.id;
        safety.name = group.name;
        safety.epoch = group.epoch;
        safety.accepted = group.accepted;
        safety.declined = group.declined;
        safety.joined = group.joined;
        // The engine may not be set yet and may have no record for the group. Both cases give null
        // and lead to the fallback.
        const std::shared_ptr<const wendl::PrivateGroup> record =
            engine.isSet() ? engine->groupRecord(group.id) : nullptr;
        if (record) {
            safety.members = record->members();
            for (const wendl::GroupMessage &message : record->messages) {
                safety.messages.push_back(*message);
            }
        } else {
            // Without a record the joined ids stand in as members: profiles with an id and nothing
            // else filled in, and no messages. Callers must not count on a member's name.
            for (const QString &member : group.joined) {
                wendl::PeerProfile profile;
                profile.id = member;
                safety.members.append(profile);
            }
        }
        out.append(safety);
    }
    return out;
}

// Searches a full snapshot, messages included, so repeated lookups are better served by one call
// to groups(). An unknown id gives nullopt.
std::optional<SafetyGroup> SafetyLinks::groupById(const QString &groupId) const
{
    for (const SafetyGroup &group : groups()) {
        if (group.id == groupId) {
            return group;
        }
    }
    return std::nullopt;
}

QSet<QString> SafetyLinks::unreadableGroups() const
{
    const SetByInitialize<TransportGroupEngine> &engine = stack_.groupEngine();
    // Before the engine is set the answer is an empty set, which does not mean that each group was
    // found readable.
    return engine.isSet() ? engine->quarantinedGroups() : QSet<QString>();
}

bool SafetyLinks::groupPermitted(const QString &groupId) const
{
    return groups_.groupPermitted(groupId);
}

QCoro::Task<QString> SafetyLinks::postGroup(QString groupId, QString text, SafetyGroupPost post)
{
    return groups_.postGroup(std::move(groupId), std::move(text), std::move(post));
}

QCoro::Task<> SafetyLinks::retryArrival(QString groupId, QString messageId, std::int64_t epoch)
{
    return groups_.retryArrival(std::move(groupId), std::move(messageId), epoch);
}

QString SafetyLinks::localGroupMemberId() const
{
    return context_.dependencies.login->deviceId();
}

wendl::Timestamp SafetyLinks::protocolNow() const
{
    return context_.now();
}

QString SafetyLinks::meshPublicId() const
{
    // The identity's id is the public id of its keys.
    return context_.identity->id();
}

void SafetyLinks::recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt)
{
    // Without a time of its own the message counts as activity at the context's current time.
    contacts_.recordLocalMessage(peerId, activityAt.value_or(context_.now()));
}

QString SafetyLinks::publicSosAlias() const
{
    // The alias comes from the mesh identity, not from the private identity that meshPublicId
    // reports.
    return context_.mesh->identity().id();
}

QCoro::Task<wendl::AreaPost> SafetyLinks::publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt,
                                                     QString sosId, QString authorName,
                                                     std::optional<wendl::SharedLocation> location)
{
    return area_.publishSos(std::move(text), std::move(sosAlias), createdAt, std::move(sosId), std::move(authorName),
                            std::move(location));
}

QCoro::Task<wendl::AreaPost> SafetyLinks::publishAreaUpdate(QString postId, QString text,
                                                            wendl::AuthorUpdateStatus status,
                                                            std::optional<QString> id)
{
    return area_.publishUpdate(std::move(postId), std::move(text), status, std::move(id));
}

QList<wendl::AreaPost> SafetyLinks::areaPosts() const
{
    return area_.posts();
}

QMap<QString, int> SafetyLinks::areaRelayCounts() const
{
    return area_.custody();
}

} // namespace wendloper
