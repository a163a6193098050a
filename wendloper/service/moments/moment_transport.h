#pragma once

// What the moment owners use of the transport service: the known contacts, a contact's standing
// and the changes that can end it, its clock, and the contact moment exchange: attaching the
// runtime's endpoint and the ports, authors and receipts the transport makes for it.

#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class TimeSource;
} // namespace wendl

namespace wendloper {

class CommunityPolicyService;
class ContactMomentAuthor;
class ContactMomentEndpoint;
class ContactMomentPort;
class ContactMomentReceipt;

class MomentTransport {
public:
    // Held to keep a watch running; dropping it ends the watch.
    using Watch = std::shared_ptr<void>;
    // Undoes an attachment.
    using AsyncRelease = std::function<QCoro::Task<>()>;
    // The caller's test that its operation is still wanted.
    using Wanted = std::function<bool()>;

    virtual ~MomentTransport() = default;

    virtual QList<wendl::PeerProfile> knownContacts() const = 0;
    // The account's follow of one contact as it stands now: true while the finding access revision
    // and the contact's keys are those of now, consent holds, the contact is not blocked and the
    // community shows them.
    virtual std::function<bool()> captureMomentContactStanding(const QString &peerId) const = 0;
    // Runs `changed` after each change of the known identities, the pairings, the hidden content,
    // the muted authors or the block list, and with `groups` of the groups and whether they are
    // available.
    virtual Watch watchMomentContacts(std::function<void()> changed, bool groups) = 0;
    // The same without the pairings and groups: the changes that can hide a shown moment.
    virtual Watch watchShownMoments(std::function<void()> changed) = 0;
    // The clock that runs the transport's timers.
    virtual wendl::TimeSource &timeSource() const = 0;
    // The public id of the account's keys, and of a contact's known keys.
    virtual QString localIdentityFingerprint() const = 0;
    virtual std::optional<QString> contactIdentityFingerprint(const QString &peerId) const = 0;
    // The hidden and muted content and the community terms the transport applies.
    virtual CommunityPolicyService &communityPolicy() const = 0;
    // Puts the author of a moment on the block list.
    virtual QCoro::Task<> blockMomentAuthor(QString peerId) = 0;

    // StateError "Moment endpoint unavailable".
    virtual AsyncRelease attachContactMoments(std::shared_ptr<ContactMomentEndpoint> endpoint) = 0;
    // The port of a contact with an open channel, or none.
    virtual std::shared_ptr<ContactMomentPort>
    connectedContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &endpoint, const QString &peerId) const = 0;
    // Brings up a session to the contact; none when it could not.
    virtual QCoro::Task<std::shared_ptr<ContactMomentPort>>
    prepareContactMomentPort(std::shared_ptr<ContactMomentEndpoint> endpoint, QString peerId, Wanted stillWanted) = 0;
    virtual std::shared_ptr<ContactMomentAuthor>
    prepareContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &endpoint, const QString &peerId,
                               Wanted stillWanted) = 0;
    virtual bool ownsContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                       const std::shared_ptr<ContactMomentPort> &port) const = 0;
    virtual bool ownsContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                         const std::shared_ptr<ContactMomentAuthor> &author) const = 0;
    virtual bool ownsContactMomentReceipt(const std::shared_ptr<ContactMomentReceipt> &receipt) const = 0;
};

} // namespace wendloper
