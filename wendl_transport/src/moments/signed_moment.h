#pragma once

#include "core/errors.h"
#include "identity/peer_profile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCborValue>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

class MeshIdentity;

// Raised when the caller's current check says the operation may no longer go on. No message.
class MomentOperationCancelled : public WendlError {
public:
    MomentOperationCancelled() : WendlError(QString()) {}
    const char *typeName() const noexcept override { return "MomentOperationCancelled"; }
};

enum class MomentOperation { publication = 0, withdrawal = 1 };

// True while the operation may go on; anything else (false or a throw) cancels it.
using MomentCurrentCheck = std::function<bool()>;

// The author's profile as it stands now. Its keys may be replaced while an operation runs, so the
// operations ask again after signing or verifying. The profile must live while the operation runs.
using MomentAuthor = std::function<const PeerProfile &()>;
// An author that stays as given.
MomentAuthor fixedMomentAuthor(PeerProfile profile);
// Whether the author's identity holds the "signing" and "recipient" values of `keys`.
bool momentKeysMatch(const PeerProfile &author, const Json &keys);

// Who a moment is for: one contact (kind 0, a peer id) or a group (kind 1, a group id and epoch).
class MomentAudience {
public:
    enum class Kind { contact = 0, group = 1 };

    static constexpr qsizetype maxPeerIdLength = 128;
    static constexpr qsizetype maxGroupIdLength = 64;
    static constexpr std::int64_t maxWhole = (std::int64_t(1) << 53) - 1;

    // An empty contact audience, only as a placeholder to assign to.
    MomentAudience() = default;

    // FormatError "Invalid moment contact" for a peer id that breaks the rule.
    static MomentAudience contact(QString peerId);
    // FormatError "Invalid moment group" for a group id or epoch that breaks the rule.
    static MomentAudience group(QString groupId, std::int64_t epoch);
    // The list [0, peer id] or [1, group id, epoch]; FormatError "Invalid moment audience" for
    // any other shape.
    static MomentAudience fromWire(const QCborValue &value);
    // The same from the JSON form rows keep.
    static MomentAudience fromJson(const Json &value);
    QCborValue toWire() const;
    Json toJson() const;

    // 1 to 128 UTF-16 code units and no "|".
    static bool isPeerId(QStringView id);
    // A number that is finite, whole and within 0 to 2^53-1; none otherwise.
    static std::optional<std::int64_t> whole(const QCborValue &value);

    Kind kind() const { return kind_; }
    bool isContact() const { return kind_ == Kind::contact; }
    const QString &id() const { return id_; }
    std::optional<std::int64_t> epoch() const { return epoch_; }

    friend bool operator==(const MomentAudience &, const MomentAudience &) = default;

private:
    MomentAudience(Kind kind, QString id, std::optional<std::int64_t> epoch)
        : kind_(kind), id_(std::move(id)), epoch_(epoch)
    {
    }

    Kind kind_ = Kind::contact;
    QString id_;
    std::optional<std::int64_t> epoch_;
};

std::size_t qHash(const MomentAudience &audience, std::size_t seed = 0) noexcept;

// What a successful read yields.
struct MomentContent {
    MomentOperation operation = MomentOperation::publication;
    QString reference;
    QString author;
    MomentAudience audience;
    // Publications only.
    std::optional<QString> text;
    // Withdrawals only: lowercase hex SHA-256 of the withdrawn publication's content bytes.
    std::optional<QString> withdrawn;
    QString digest;
};

// The text rules of a publication body: at most 2048 UTF-16 code units, not blank, at most 2048
// UTF-8 bytes, 700 grapheme clusters and 13 lines. The composer's draft text applies the same.
bool momentTextAllowed(QStringView text);

// A signed moment packet: the canonical CBOR list [content bytes, Ed25519 signature].
class SignedMoment {
public:
    static constexpr qsizetype maxPacketBytes = 16384;
    static constexpr qsizetype signatureBytes = 64;
    // The first item of the signed input.
    static constexpr char contentLabel[] = "wendloper moment content 1";

    // FormatError "Moment packet too large" above 16384 bytes, "Invalid signed moment" for any
    // other shape than two byte strings with a 64-byte signature; the signature is not checked.
    static SignedMoment parse(QByteArrayView packet);

    const QByteArray &packet() const { return packet_; }
    const QByteArray &content() const { return content_; }
    const QByteArray &signature() const { return signature_; }
    // Lowercase hex SHA-256 of the content bytes.
    const QString &digest() const { return digest_; }

    // Verifies the packet for the expected audience and author and returns its content.
    QCoro::Task<MomentContent> read(MomentAudience expected, MomentAuthor author,
                                    MomentCurrentCheck current) const;

    static QCoro::Task<SignedMoment> publish(MomentAudience audience, MomentAuthor author,
                                             MomentCurrentCheck current, const MeshIdentity &identity,
                                             QString text, QString reference);
    // Signs the withdrawal of an own publication.
    static QCoro::Task<SignedMoment> withdraw(MomentAudience audience, MomentAuthor author,
                                              MomentCurrentCheck current, const MeshIdentity &identity,
                                              SignedMoment publication);

    // The canonical CBOR list [content label, content bytes] that the author signs.
    static QByteArray signedInput(QByteArrayView content);

private:
    SignedMoment() = default;

    static QCoro::Task<SignedMoment> sign(QCborValue content, MomentAuthor author,
                                          MomentCurrentCheck current, const MeshIdentity &identity);
    static QCoro::Task<bool> verify(QByteArray content, QByteArray signature, MomentAuthor author);

    QByteArray packet_;
    QByteArray content_;
    QByteArray signature_;
    QString digest_;
};

} // namespace wendl
