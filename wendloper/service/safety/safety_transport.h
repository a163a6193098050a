#pragma once

// What the safety services use of the transport service: contacts and their standing, private
// groups and the idempotent group post, protocol time, the mesh identity and the public area.

#include "core/json.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "mesh/area/author_update.h"
#include "mesh/area/public_area.h"
#include "safety/shared_location.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace wendloper {

// A stored private group as the safety services read it.
struct SafetyGroup {
    QString id;
    QString name;
    // Raised on every membership change.
    std::int64_t epoch = 0;
    // The manifest's members.
    QList<wendl::PeerProfile> members;
    // The member ids that have joined.
    QSet<QString> joined;
    bool accepted = false;
    bool declined = false;
    // The stored group posts ("id", "author", "text", "sos", "status", ...).
    std::vector<wendl::Json> messages;

    bool isMember(const QString &memberId) const
    {
        for (const wendl::PeerProfile &member : members) {
            if (member.id == memberId) {
                return true;
            }
        }
        return false;
    }
};

// The named values of a group post.
struct SafetyGroupPost {
    std::optional<wendl::Timestamp> actionTime;
    std::optional<QString> actionToken;
    std::optional<wendl::Json> arrival;
    std::optional<QString> arrivalToken;
    std::optional<std::int64_t> expectedEpoch;
    std::optional<int> express;
    std::optional<wendl::SharedLocation> location;
    bool meetingPoint = false;
    bool safetyStatus = false;
    std::optional<QString> safetyToken;
    bool sos = false;
    std::optional<QString> sosToken;
    std::optional<wendl::AuthorUpdate> sosUpdate;
    std::optional<QString> sosUpdateToken;
};

class SafetyTransport {
public:
    static constexpr const char *kGroupsUnavailable = "Groups unavailable";
    static constexpr const char *kEmergencyPostingUnavailable = "Emergency posting unavailable";

    virtual ~SafetyTransport() = default;

    // Contacts with a known identity that are not blocked, in the transport's order.
    virtual QList<wendl::PeerProfile> knownContacts() const = 0;
    virtual bool hasConversationConsent(const QString &peerId) const = 0;
    virtual bool hasVerifiedIdentity(const QString &peerId) const = 0;
    virtual bool isBlocked(const QString &peerId) const = 0;
    // The user's contacts are restricted to people added in person.
    virtual bool restrictedContacts() const = 0;

    virtual bool groupsAvailable() const = 0;
    virtual QList<SafetyGroup> groups() const = 0;
    virtual std::optional<SafetyGroup> groupById(const QString &groupId) const = 0;
    // Groups whose stored records the group engine set aside at its start.
    virtual QSet<QString> unreadableGroups() const = 0;
    virtual bool groupPermitted(const QString &groupId) const = 0;
    // The post id: the group identity's id, ":" and the action token. StateError "Groups
    // unavailable", "Request already has different content", "Meeting recipients changed", ...
    virtual QCoro::Task<QString> postGroup(QString groupId, QString text, SafetyGroupPost post) = 0;
    // StateError "Arrival recipients changed" / "Original arrival unavailable".
    virtual QCoro::Task<> retryArrival(QString groupId, QString messageId, std::int64_t epoch) = 0;
    virtual QString localGroupMemberId() const = 0;

    virtual wendl::Timestamp protocolNow() const = 0;
    // The public id of the node's mesh identity.
    virtual QString meshPublicId() const = 0;
    virtual void recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt) = 0;

    virtual QString publicSosAlias() const = 0;
    // StateError "Emergency posting unavailable", "Public rate limit", "Public SOS expired", ...
    virtual QCoro::Task<wendl::AreaPost> publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt,
                                                    QString sosId, QString authorName,
                                                    std::optional<wendl::SharedLocation> location) = 0;
    // StateError "Public update unavailable".
    virtual QCoro::Task<wendl::AreaPost> publishAreaUpdate(QString postId, QString text,
                                                           wendl::AuthorUpdateStatus status,
                                                           std::optional<QString> id) = 0;
    virtual QList<wendl::AreaPost> areaPosts() const = 0;
    // Own post or update id → the number of nearby devices that took it over.
    virtual QMap<QString, int> areaRelayCounts() const = 0;
};

} // namespace wendloper
