#pragma once

#include "core/json.h"
#include "identity/peer_profile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCborMap>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace wendl {

class MeshIdentity;

// Who a media parcel is for, as the engine admits it: addressed to this device, sent by it, a stop
// it issues for its own file or reception, or relayed between two other members.
enum class GroupMediaDirection { incoming, outgoing, localStop, forward };

// The header of a group media parcel. Immutable; an instance that exists is valid.
class GroupMediaHeader {
public:
    static constexpr std::int64_t maxInteger = (std::int64_t(1) << 53) - 1;
    static constexpr qsizetype maxGroupLength = 64;
    static constexpr qsizetype maxMemberLength = 128;
    static constexpr qsizetype maxReferenceBytes = 256;

    // FormatError "Invalid group media context" at the first broken rule.
    GroupMediaHeader(std::int64_t version, QString group, std::int64_t epoch, QString sender, QString target,
                     QString reference, QString kind, std::optional<QString> acknowledged,
                     std::optional<QString> route = std::nullopt, std::int64_t routeRevision = 0);

    // The body map without the sealed parts (keys 8 and 9).
    QCborMap toMap() const;
    // FormatError "Invalid group media header" for keys of the wrong type, then the constructor's.
    static GroupMediaHeader fromMap(const QCborMap &map);
    // Standard base64 of the canonical CBOR [version, group, epoch, sender, target, reference,
    // kind, acknowledged or null]: the associated data of the payload's seal.
    QString context() const;

    // One of the six kinds this version knows.
    static bool knownKind(const QString &kind);
    // Version 1 and a known kind.
    bool supported() const;

    std::int64_t version() const { return version_; }
    const QString &group() const { return group_; }
    std::int64_t epoch() const { return epoch_; }
    const QString &sender() const { return sender_; }
    const QString &target() const { return target_; }
    const QString &reference() const { return reference_; }
    const QString &kind() const { return kind_; }
    const std::optional<QString> &acknowledged() const { return acknowledged_; }
    const std::optional<QString> &route() const { return route_; }
    std::int64_t routeRevision() const { return routeRevision_; }

    friend bool operator==(const GroupMediaHeader &, const GroupMediaHeader &) = default;

private:
    std::int64_t version_;
    QString group_;
    std::int64_t epoch_;
    QString sender_;
    QString target_;
    QString reference_;
    QString kind_;
    std::optional<QString> acknowledged_;
    std::optional<QString> route_;
    std::int64_t routeRevision_;
};

// One signed unit of group media traffic: canonical CBOR [body, signature], the body a map of the
// header and the payload sealed for the target, signed by the sender. Immutable and cheap to copy;
// only made by parse.
class GroupMediaParcel {
public:
    static constexpr qsizetype maxBytes = 16384;
    static constexpr qsizetype signatureLength = 64;
    static constexpr qsizetype minSealedData = 28;
    static constexpr qsizetype maxSealedData = 8192;
    // The base64 length of maxBytes.
    static constexpr qsizetype maxRecordText = 21848;

    // FormatError "Group media parcel too large", "Invalid signed group media parcel", "Invalid
    // group media body", "Invalid group media ciphertext" and the header's errors; CBOR errors of
    // the outer array pass through.
    static GroupMediaParcel parse(QByteArrayView bytes);

    // Seals `plaintext` for the target and signs the parcel as the local identity. FormatError
    // "Unbound group media identity" unless the sender profile carries the identity's keys and the
    // target profile carries keys; UnsupportedError "Unknown group media kind"; ArgumentError
    // "Sealed packet too large"; then every check of parse.
    static QCoro::Task<GroupMediaParcel> seal(std::optional<QString> acknowledged, PeerProfile senderProfile,
                                              std::int64_t epoch, QString group,
                                              std::shared_ptr<const MeshIdentity> identity, QString kind,
                                              QByteArray plaintext, QString reference, std::optional<QString> route,
                                              std::int64_t routeRevision, PeerProfile targetProfile);

    // The plaintext, while `current` holds and the local profile is the target with the
    // identity's keys (else StateError "Group media authorization changed"). FormatError "Invalid
    // group media signature", UpdateRequiredError "Group media update required", and the seal's
    // opening errors.
    QCoro::Task<QByteArray> open(PeerProfile senderProfile, std::function<bool()> current,
                                 std::shared_ptr<const MeshIdentity> identity, PeerProfile localProfile) const;

    // True only for the sender's profile, with keys, whose signature verifies; never raises.
    QCoro::Task<bool> authenticate(PeerProfile profile) const;
    bool authenticateNow(const PeerProfile &profile) const;

    // Lowercase hexadecimal SHA-256 of the body.
    const QString &id() const { return d_->id; }
    const QByteArray &bytes() const { return d_->bytes; }
    const QByteArray &body() const { return d_->body; }
    const QByteArray &signature() const { return d_->signature; }
    const GroupMediaHeader &header() const { return d_->header; }
    // Base64 of the sealed payload's ephemeral key and data; only in supported parcels.
    const std::optional<QString> &key() const { return d_->key; }
    const std::optional<QString> &data() const { return d_->data; }
    bool supported() const { return d_->header.supported(); }

    // {"format": "groupMedia", "packet": base64 of bytes}.
    Json toRecord() const;
    // FormatError "Invalid saved group media parcel", then parse's errors.
    static GroupMediaParcel restore(const Json &record);

    // Canonical CBOR [frame label, body]: what the sender signs.
    static QByteArray signatureInput(QByteArrayView body);

private:
    struct Data {
        QByteArray bytes;
        QByteArray body;
        QByteArray signature;
        GroupMediaHeader header;
        std::optional<QString> key;
        std::optional<QString> data;
        QString id;
    };
    // The signing key text the signature last verified against: the bytes never change, so the
    // same key gives the same answer.
    struct Verified {
        std::mutex lock;
        std::optional<QString> signing;
    };
    explicit GroupMediaParcel(std::shared_ptr<const Data> data) : d_(std::move(data)) {}
    std::shared_ptr<const Data> d_;
    std::shared_ptr<Verified> verified_ = std::make_shared<Verified>();
};

// A recipient's acknowledgement state, in the order a file moves through them.
enum class GroupMediaAckState { stored, delivered, read };

// The payload of an "ack" parcel: canonical CBOR [1, state code] (more elements are tolerated).
class GroupMediaAck {
public:
    static constexpr qsizetype maxBytes = 8164;

    explicit GroupMediaAck(GroupMediaAckState state) : state_(state) {}

    // The wire code of a state: stored 0, delivered 1, read 2.
    static std::int64_t code(GroupMediaAckState state);

    QByteArray encode() const;
    // FormatError "Group media acknowledgement too large", "Invalid group media acknowledgement",
    // "Invalid group media acknowledgement state"; UpdateRequiredError "Group media
    // acknowledgement update required", "Group media acknowledgement state update required".
    static GroupMediaAck decode(QByteArrayView bytes);

    GroupMediaAckState state() const { return state_; }

private:
    GroupMediaAckState state_;
};

} // namespace wendl
