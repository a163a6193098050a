#pragma once

// Contact moment links: the attached binding, ports to connected contacts, authors that sign for
// one contact, the owners of every port, author and receipt made, the receipt of an incoming
// moment and the refresh that offers a contact the account's moments each time a new port to it
// is made. Moments travel only over a contact's connected private session and one direct link,
// never relayed.

#include "service/moments/moment_transport.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QProperty>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class MeshDirectIngress;
class SecureSession;
} // namespace wendl

namespace wendloper {

class ContactMomentAuthor;
class ContactMomentBinding;
class ContactMomentEndpoint;
class ContactMomentPort;
class ContactMomentReceipt;
class ContactStanding;
class FeaturePorts;
class MeshNoiseSessions;
class WaveRequests;
struct ApplicationIngress;
struct PrivateGroup;
class ContactMomentScope;

// What the moment links read of the rest of the service.
class MomentLinksPort {
public:
    virtual ~MomentLinksPort() = default;

    // The service is being taken apart: nothing new is attached and no port stays current.
    virtual bool disposing() const = 0;
    // The changes the moment owners watch beside the contacts' own.
    virtual QBindable<std::int64_t> pairingRevision() = 0;
    virtual QBindable<QList<PrivateGroup>> groups() = 0;
    virtual QBindable<bool> groupsAvailable() = 0;
};

class MomentLinks final : public MomentTransport, public std::enable_shared_from_this<MomentLinks> {
public:
    using Check = std::function<bool()>;

    MomentLinks(TransportContext context, MomentLinksPort &port, ContactStanding &contacts, MeshNoiseSessions &noise,
                WaveRequests &waves, std::shared_ptr<FeaturePorts> features);
    ~MomentLinks() override;
    MomentLinks(const MomentLinks &) = delete;
    MomentLinks &operator=(const MomentLinks &) = delete;

    // The attached binding; none before an endpoint attached or after it detached.
    std::shared_ptr<ContactMomentBinding> binding() const;

    QList<wendl::PeerProfile> knownContacts() const override;
    // The contact's standing now: holds while its access, fingerprint, consent, block and
    // community visibility stay as they were.
    Check captureMomentContactStanding(const QString &peerId) const override;
    Watch watchMomentContacts(std::function<void()> changed, bool groups) override;
    Watch watchShownMoments(std::function<void()> changed) override;
    wendl::TimeSource &timeSource() const override;
    QString localIdentityFingerprint() const override;
    // The contact's known fingerprint; none without one.
    std::optional<QString> contactIdentityFingerprint(const QString &peerId) const override;
    CommunityPolicyService &communityPolicy() const override;
    QCoro::Task<> blockMomentAuthor(QString peerId) override;

    // StateError "Moment endpoint unavailable".
    AsyncDetach attachContactMoments(std::shared_ptr<ContactMomentEndpoint> endpoint) override;
    std::shared_ptr<ContactMomentPort>
    connectedContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                               const QString &peerId) const override;
    QCoro::Task<std::shared_ptr<ContactMomentPort>>
    prepareContactMomentPort(std::shared_ptr<ContactMomentEndpoint> endpoint, QString peerId,
                             StillWanted stillWanted) override;
    std::shared_ptr<ContactMomentAuthor>
    prepareContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &endpoint, const QString &peerId,
                               StillWanted stillWanted) override;
    bool ownsContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                               const std::shared_ptr<ContactMomentPort> &port) const override;
    bool ownsContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &endpoint,
                                 const std::shared_ptr<ContactMomentAuthor> &author) const override;
    bool ownsContactMomentReceipt(const std::shared_ptr<ContactMomentReceipt> &receipt) const override;

    // The moment scope an incoming packet of the session is received under.
    std::shared_ptr<const ContactMomentScope> captureIngress(const wendl::SecureSession *session) const;
    // FormatError "Original moment receipt unavailable"; MomentOperationCancelled.
    QCoro::Task<> receive(QString peerId, wendl::Json map, ApplicationIngress from);
    // Drops the ports of contacts without a private session and offers the account's moments over
    // every new port.
    QCoro::Task<> refreshConnections();

private:
    // Who made each port, author and receipt: the object itself (so a reused address is never
    // taken for it), its binding and, for ports, the ingress and session it was made for.
    struct Owner {
        std::weak_ptr<const void> object;
        std::weak_ptr<ContactMomentBinding> binding;
        std::shared_ptr<const wendl::MeshDirectIngress> ingress;
        SessionPtr session;
    };
    using Owners = QHash<const void *, Owner>;

    // None when a step fails; UnsupportedError "Moment update required" for a contact whose
    // session did not announce sociable support.
    std::shared_ptr<ContactMomentPort> makePort(const std::shared_ptr<ContactMomentBinding> &binding,
                                                const QString &peerId, SessionPtr expectedSession = {},
                                                Check originalPolicy = {},
                                                std::shared_ptr<const wendl::MeshDirectIngress> ingress = {}) const;
    // The record of `object` when it is the object recorded at its address; otherwise null.
    static const Owner *ownerOf(const Owners &owners, const std::shared_ptr<const void> &object);
    // The binding `object` was made for while it is still the attached, open one; otherwise null.
    std::shared_ptr<ContactMomentBinding> currentBindingOf(const Owners &owners,
                                                           const std::shared_ptr<const void> &object) const;
    // Records `owner` of `object`, dropping the records of objects that are gone.
    static void remember(Owners &owners, Owner owner);

    TransportContext context_;
    MomentLinksPort &port_;
    ContactStanding &contacts_;
    MeshNoiseSessions &noise_;
    WaveRequests &waves_;
    const std::shared_ptr<FeaturePorts> features_;

    mutable Owners portOwners_;
    Owners receiptOwners_;
    Owners authorOwners_;
};

} // namespace wendloper
