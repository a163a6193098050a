#pragma once

#include "core/async.h"
#include "core/json.h"
#include "core/ordered_map.h"
#include "core/protocol_clock.h"
#include "identity/contact_secrets.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {

// The device as strangers see it: a throw-away identity (the alias) replaced at every start and
// rotated during a run, plus what lets contacts still find each other: contact records with a
// shared recognition secret, bindings from aliases to contacts, and recognition tags (keyed
// digests of the current alias under contacts' secrets) in the public profile.
//
// The state lives in the private identity's metadata under "discovery" and is saved through the
// owner's persist operation. Rotations run one after another, and so do persists. The private
// identity must outlive this object, and this object must outlive its pending operations.
class DiscoveryIdentity {
public:
    using PersistOperation = std::function<QCoro::Task<void>()>;
    using ContactFilter = ContactSecrets::ContactFilter;

    static constexpr Micros minRotationInterval = std::chrono::seconds(900);
    static constexpr std::size_t maxIdentities = 100;
    // A retired alias still opens packets addressed to it for 24 h + 90 s.
    static constexpr Micros retiredRecipientLifetime = std::chrono::seconds(86'490);
    static constexpr Micros bindingLifetime = std::chrono::seconds(87'390);
    static constexpr Micros recentlyRetiredWindow = std::chrono::seconds(90);
    static constexpr Micros outboundRecognitionWindow = std::chrono::hours(24);
    static constexpr Micros tagWindow = std::chrono::seconds(30);
    static constexpr int tagsPerWindow = 16;
    static constexpr std::size_t recognitionCacheSize = 512;
    static constexpr qsizetype recognitionTagBytes = 16;
    static constexpr Micros outboundPersistStep = std::chrono::seconds(300);
    static constexpr const char *metadataKey = "discovery";

    // What `bind` records about a confirmed contact.
    struct Binding {
        PeerProfile alias;               // the profile the contact showed under its alias
        PeerProfile contact;             // the contact's private profile
        QByteArray secret;               // the shared recognition secret
        bool inPerson = false;
        std::optional<PeerProfile> link; // the profile of the link it came over, if any
        std::int64_t generation = 0;
        bool refreshSecret = false;
        bool verified = false;
    };

    // Restores the persisted state, then rotates with force so every start has a new alias.
    // FormatError "Invalid identity" when a persisted key cannot be restored.
    static QCoro::Task<std::unique_ptr<DiscoveryIdentity>> create(MeshIdentity &privateIdentity,
                                                                  ProtocolNow now,
                                                                  PersistOperation persist);

    // Whether a new identity was made; unforced rotations happen at most every 900 s.
    Future<bool> rotate(bool force = false);

    const MeshIdentity &current() const;
    // Counts every public identity made, so a proof names the one it was taken under.
    std::int64_t generation() const { return generation_; }
    bool owns(const QString &id) const;
    // The kept identity with that id unless it was retired more than 86,490 s ago.
    const MeshIdentity *recipient(const QString &id) const;
    // Identities retired at most 90 s ago, most recently retired first.
    std::vector<const MeshIdentity *> recentlyRetired() const;

    // The first recognitionTagBytes of HMAC-SHA256(secret, label || alias), URL-safe base64
    // (24 chars).
    static QString recognitionTag(QByteArrayView secret, QStringView alias);

    PeerProfile publicProfile(const PeerProfile &own, const ContactFilter &filter) const;
    std::optional<PeerProfile> currentPublicProfile(const QString &contactId) const;
    // The stored profile of the contact whose tag of the seen alias the profile carries.
    std::optional<PeerProfile> recognize(const PeerProfile &seen);
    Future<void> rememberRecognized(const PeerProfile &seen);
    std::optional<PeerProfile> authenticated(const QString &alias) const;
    bool isCurrentAlias(const QString &alias, const QString &contactId) const;

    // ArgumentError "In-person authorization requires code verification", StateError "Peer
    // identity changed"; both before anything changes.
    Future<void> bind(Binding binding);
    Future<void> clearVerification(const QString &contactId);
    Future<void> forget(const QString &contactId);
    Future<void> setRecognition(const QString &contactId, bool enabled);
    bool allowsRecognition(const QString &contactId) const;
    std::optional<Timestamp> recognitionDeadline(const QString &contactId) const;
    Future<void> recordOutbound(const QString &contactId, Timestamp time);
    bool hasInPersonAuthorization(const QString &contactId) const;

    QList<PeerProfile> knownContacts() const;
    QList<PeerProfile> contacts() const { return knownContacts(); }
    // Contact id -> key fingerprint (the contact's private identity id), verified contacts only.
    OrderedMap<QString, QString> pins() const;
    OrderedMap<QString, QString> contactKeys() const;

    DiscoveryIdentity(const DiscoveryIdentity &) = delete;
    DiscoveryIdentity &operator=(const DiscoveryIdentity &) = delete;
    ~DiscoveryIdentity();

private:
    friend class ContactSecrets;

    struct KeptIdentity {
        std::unique_ptr<MeshIdentity> identity;
        Timestamp created;
        std::optional<Timestamp> retired;
    };
    struct CachedRecognition {
        QString fingerprint;
        std::optional<QString> contactId;
    };
    // A contact as the predicates read it, taken once from its stored map; `stored` is what is
    // persisted, and every change is made to both.
    struct ContactRecord {
        Json stored = Json::object();
        std::optional<PeerProfile> profile;
        // The private identity id of the stored profile's public keys.
        std::optional<QString> keyFingerprint;
        std::optional<PeerProfile> wireProfile;
        std::optional<QString> currentAlias;
        std::optional<QByteArray> secret;
        std::optional<Timestamp> lastOutbound;
        std::optional<std::int64_t> generation;
        bool verified = false;
        bool inPersonAuthorized = false;
        bool recognitionDisabled = false;

        static ContactRecord read(Json stored);
    };
    // An alias bound to a contact, read once from its stored map like a contact record.
    struct AliasBinding {
        Json stored = Json::object();
        std::optional<PeerProfile> profile;
        std::optional<QString> profileId;
        std::optional<Timestamp> verified;

        static AliasBinding read(Json stored);
    };

    DiscoveryIdentity(MeshIdentity &privateIdentity, ProtocolNow now, PersistOperation persist);

    QCoro::Task<void> _restore();
    QCoro::Task<bool> _rotate(bool force);
    Future<void> _persistLater();
    QCoro::Task<void> _persist();

    const KeptIdentity *_find(const QString &id) const;
    const ContactRecord *_contact(const QString &contactId) const;
    std::optional<QString> _recognizeContact(const PeerProfile &seen);
    std::vector<QString> _eligible(const ContactFilter &filter) const;
    void _setOutbound(const QString &contactId, Timestamp time);

    MeshIdentity &private_;
    ProtocolNow now_;
    PersistOperation persist_;
    std::vector<KeptIdentity> identities_;
    const MeshIdentity *current_ = nullptr;
    Timestamp rotated_;
    std::int64_t generation_ = 0;
    OrderedMap<QString, ContactRecord> contacts_;
    OrderedMap<QString, AliasBinding> bindings_;
    OrderedMap<QString, Timestamp> persistedOutbound_;
    OrderedMap<QString, CachedRecognition> recognitionCache_;
    SerialChain rotationChain_;
    SerialChain persistChain_;
    std::optional<Future<void>> outboundPersist_;
};

} // namespace wendl
