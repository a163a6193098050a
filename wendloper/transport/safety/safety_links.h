#pragma once

// The transport as the safety services see it: the contacts' standing, the private groups as
// stored records and their idempotent posts through the group links, and the public SOS on the
// area board.

#include "service/safety/safety_transport.h"
#include "transport/ports/transport_context.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendloper {

class AreaBoard;
class ContactStanding;
class GroupLinks;
class TransportStack;

class SafetyLinks final : public SafetyTransport {
public:
    SafetyLinks(TransportContext context, GroupLinks &groups, TransportStack &stack, ContactStanding &contacts,
                AreaBoard &area);
    SafetyLinks(const SafetyLinks &) = delete;
    SafetyLinks &operator=(const SafetyLinks &) = delete;

    QList<wendl::PeerProfile> knownContacts() const override;
    bool hasConversationConsent(const QString &peerId) const override;
    bool hasVerifiedIdentity(const QString &peerId) const override;
    bool isBlocked(const QString &peerId) const override;
    bool restrictedContacts() const override;

    bool groupsAvailable() const override;
    QList<SafetyGroup> groups() const override;
    std::optional<SafetyGroup> groupById(const QString &groupId) const override;
    QSet<QString> unreadableGroups() const override;
    bool groupPermitted(const QString &groupId) const override;
    QCoro::Task<QString> postGroup(QString groupId, QString text, SafetyGroupPost post) override;
    QCoro::Task<> retryArrival(QString groupId, QString messageId, std::int64_t epoch) override;
    QString localGroupMemberId() const override;

    wendl::Timestamp protocolNow() const override;
    QString meshPublicId() const override;
    // Moves a consented contact's consent to the activity time (now without one) plus a day.
    void recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt) override;

    QString publicSosAlias() const override;
    QCoro::Task<wendl::AreaPost> publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt, QString sosId,
                                            QString authorName,
                                            std::optional<wendl::SharedLocation> location) override;
    QCoro::Task<wendl::AreaPost> publishAreaUpdate(QString postId, QString text, wendl::AuthorUpdateStatus status,
                                                   std::optional<QString> id) override;
    QList<wendl::AreaPost> areaPosts() const override;
    QMap<QString, int> areaRelayCounts() const override;

private:
    TransportContext context_;
    GroupLinks &groups_;
    TransportStack &stack_;
    ContactStanding &contacts_;
    AreaBoard &area_;
};

} // namespace wendloper
