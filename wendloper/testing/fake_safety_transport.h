#pragma once

// A double of the transport as the safety services see it: contacts, groups and the public area
// from public fields, with the idempotent group post and the public SOS rules of the real one.

#include "service/safety/safety_transport.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace wendloper {

class FakeSafetyTransport final : public SafetyTransport {
public:
    static constexpr wendl::Micros kPublicInterval = std::chrono::seconds(120);
    static constexpr wendl::Micros kPublicSosLifetime = std::chrono::hours(6);

    struct GroupPostRecord {
        QString groupId;
        QString postId;
        QString text;
        SafetyGroupPost post;
    };

    FakeSafetyTransport(const wendl::TimeSource &time, QString localId)
        : localId(std::move(localId)), time_(time)
    {
    }

    // Contacts with a known identity, in order; blocked ones are left out of knownContacts.
    QList<wendl::PeerProfile> contacts;
    QSet<QString> consented;
    QSet<QString> verified;
    QSet<QString> blocked;
    bool restricted = false;
    bool available = true;
    QList<SafetyGroup> groupList;
    QSet<QString> unreadable;
    // Groups not permitted under the contact restriction.
    QSet<QString> forbidden;
    QString localId;
    QString meshId = QStringLiteral("mesh-identity");
    // The signing identity's public keys, needed to publish public posts.
    std::optional<wendl::Json> identityKeys;
    bool publicAvailable = true;
    // The next group post, or public SOS, fails with this state error.
    std::optional<QString> failNextPost;
    std::optional<QString> failNextPublish;
    // Awaited by every group post before it is made.
    std::function<QCoro::Task<>()> beforePost;

    std::vector<GroupPostRecord> groupPosts;
    QList<wendl::AreaPost> published;
    QMap<QString, int> relayCounts;
    std::vector<std::pair<QString, std::optional<wendl::Timestamp>>> localActivity;

    // Adds a contact with a known identity and conversation consent.
    void addContact(const QString &id, const QString &name, bool verifiedIdentity = false);
    // A group the user joined with the given other joined members, accepted at `epoch`.
    SafetyGroup &addGroup(const QString &id, const QString &name, std::int64_t epoch, QStringList otherMembers);
    // Sets one member's receipt status of a stored group post.
    void setMemberStatus(const QString &groupId, const QString &postId, const QString &memberId, const QString &status);

    QList<wendl::PeerProfile> knownContacts() const override;
    bool hasConversationConsent(const QString &peerId) const override;
    bool hasVerifiedIdentity(const QString &peerId) const override { return verified.contains(peerId); }
    bool isBlocked(const QString &peerId) const override { return blocked.contains(peerId); }
    bool restrictedContacts() const override { return restricted; }
    bool groupsAvailable() const override { return available; }
    QList<SafetyGroup> groups() const override { return available ? groupList : QList<SafetyGroup>(); }
    std::optional<SafetyGroup> groupById(const QString &groupId) const override;
    QSet<QString> unreadableGroups() const override { return unreadable; }
    bool groupPermitted(const QString &groupId) const override;
    QCoro::Task<QString> postGroup(QString groupId, QString text, SafetyGroupPost post) override;
    QCoro::Task<> retryArrival(QString groupId, QString messageId, std::int64_t epoch) override;
    QString localGroupMemberId() const override { return localId; }
    wendl::Timestamp protocolNow() const override { return time_.now(); }
    QString meshPublicId() const override { return meshId; }
    void recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt) override
    {
        localActivity.emplace_back(peerId, activityAt);
    }
    QString publicSosAlias() const override { return meshId; }
    QCoro::Task<wendl::AreaPost> publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt, QString sosId,
                                            QString authorName,
                                            std::optional<wendl::SharedLocation> location) override;
    QCoro::Task<wendl::AreaPost> publishAreaUpdate(QString postId, QString text, wendl::AuthorUpdateStatus status,
                                                   std::optional<QString> id) override;
    QList<wendl::AreaPost> areaPosts() const override { return published; }
    QMap<QString, int> areaRelayCounts() const override { return relayCounts; }

private:
    SafetyGroup *findGroup(const QString &groupId);

    const wendl::TimeSource &time_;
    std::optional<wendl::Timestamp> lastPublic_;
};

} // namespace wendloper
