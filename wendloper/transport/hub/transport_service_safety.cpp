// The transport as the safety services see it. Group posts and arrival retries are the group
// operations' (transport_service_groups.cpp); the public SOS is the area port's
// (transport_service_area.cpp).

#include "transport/hub/transport_service.h"

#include "transport/area/area_board.h"
#include "transport/features/feature_ports.h"

#include "identity/mesh_identity.h"

namespace wendloper {

bool TransportService::isBlocked(const QString &peerId) const
{
    return _blocked(peerId);
}

QList<SafetyGroup> TransportService::groups() const
{
    QList<SafetyGroup> out;
    const SetByInitialize<TransportGroupEngine> &engine = stack_->groupEngine();
    for (const PrivateGroup &group : stack_->bindableGroups().value()) {
        SafetyGroup safety;
        safety.id = group.id;
        safety.name = group.name;
        safety.epoch = group.epoch;
        safety.accepted = group.accepted;
        safety.declined = group.declined;
        safety.joined = group.joined;
        const std::shared_ptr<const wendl::PrivateGroup> record =
            engine.isSet() ? engine->groupRecord(group.id) : nullptr;
        if (record) {
            safety.members = record->members();
            for (const wendl::GroupMessage &message : record->messages) {
                safety.messages.push_back(*message);
            }
        } else {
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

std::optional<SafetyGroup> TransportService::groupById(const QString &groupId) const
{
    for (const SafetyGroup &group : groups()) {
        if (group.id == groupId) {
            return group;
        }
    }
    return std::nullopt;
}

QSet<QString> TransportService::unreadableGroups() const
{
    const SetByInitialize<TransportGroupEngine> &engine = stack_->groupEngine();
    return engine.isSet() ? engine->quarantinedGroups() : QSet<QString>();
}

QString TransportService::meshPublicId() const
{
    return localIdentityFingerprint();
}

QList<wendl::AreaPost> TransportService::areaPosts() const
{
    return area_->posts();
}

QMap<QString, int> TransportService::areaRelayCounts() const
{
    return area_->custody();
}

} // namespace wendloper
