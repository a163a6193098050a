#pragma once

#include "core/json.h"
#include "identity/peer_profile.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {

// One message of a group's conversation. Shared between record copies and never edited in place
// once it is part of the engine's state; an edit replaces it by a copy.
using GroupMessage = std::shared_ptr<Json>;

// A private group as a device holds it: the owner-signed manifest text and signature, kept byte
// for byte, and this device's local state of the group. Manifest fields are read from the text
// each time they are asked.
class PrivateGroup {
public:
    static constexpr qsizetype maxManifestBytes = 8192;
    static constexpr qsizetype maxIdLength = 64;
    static constexpr qsizetype maxNameLength = 80;
    static constexpr qsizetype maxMembers = 16;
    static constexpr qsizetype maxMessages = 500;
    static constexpr std::int64_t maxSequence = (std::int64_t(1) << 53) - 1;

    PrivateGroup(QString manifest, QString signature);

    QString manifest;
    QString signature;
    QList<PeerProfile> invited;
    QStringList invitationNames;
    bool accepted = false;
    bool declined = false;
    std::int64_t nextSequence = 0;
    // Author member id to {"maximum": integer, "bits": hexadecimal text}.
    Json replayWindows = Json::object();
    // Member ids, each once, in the order they joined.
    QStringList joined;
    std::vector<GroupMessage> messages;

    bool pending() const { return !accepted && !declined; }

    // The manifest object; FormatError "Invalid group manifest" when the text is not one.
    Json content() const;
    QString id() const;
    QString name() const;
    QString owner() const;
    std::int64_t epoch() const;
    QList<PeerProfile> members() const;
    std::optional<QStringList> rosterCommitments() const;
    QStringList retiredCommitments() const;
    std::optional<PeerProfile> member(const QString &memberId) const;
    // The same entry in place, valid while the group is unchanged; null for a non-member.
    const PeerProfile *memberEntry(const QString &memberId) const;

    // True when the manifest has a roster and every commitment in it that is not retired is the
    // commitment of one of `profiles`.
    bool includesOnly(const QList<PeerProfile> &profiles) const;

    // The 44-character base64url SHA-256 of [roster label, group id, id, signing, recipient].
    static QString memberCommitment(const QString &groupId, const PeerProfile &profile);

    // The stored form; `withMessages` false leaves out the "messages" key.
    Json toJson(bool withMessages = true) const;
    // FormatError "Invalid stored group" for fields of the wrong type.
    static PrivateGroup restore(const Json &stored);

    // A record with the same manifest, flags and sequence and copies of every collection; the
    // message objects themselves stay shared.
    std::shared_ptr<PrivateGroup> copy() const { return std::make_shared<PrivateGroup>(*this); }

private:
    // The manifest text read once; records that share a text share what was read of it.
    struct Parsed {
        QString manifest;
        Json content;
        mutable std::optional<QList<PeerProfile>> members;
    };
    const Parsed &parsed() const;
    mutable std::shared_ptr<const Parsed> parsed_;

public:
    // Verifies a manifest and its owner's signature and returns a record with default local
    // state. FormatError "Group too large", "Invalid group manifest", "Invalid member keys",
    // "Invalid group roster commitments", "Invalid retired group members" or "Invalid group
    // signature", checked in that order.
    static PrivateGroup verifyManifest(const QString &manifest, const QString &signature);
};

// True when the profile's identity keys equal the other's ("signing" and "recipient").
bool sameGroupKeys(const PeerProfile &a, const PeerProfile &b);

} // namespace wendl
