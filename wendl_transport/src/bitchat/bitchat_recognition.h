#pragma once

#include "identity/contact_secrets.h"
#include "identity/peer_profile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace wendl {

// The short tag a device carries in its Bitchat announcements for one contact: the first 8 bytes
// of HMAC-SHA256 keyed with the recognition secret over label || the announcing device's 32-byte
// Bitchat key.
QByteArray bitchatRecognitionCode(QByteArrayView secret, QByteArrayView bitchatKey);

// Recognition of contacts through Bitchat announcements, over the recognition secrets of a
// discovery identity.
class BitchatRecognition {
public:
    using ContactFilter = ContactSecrets::ContactFilter;

    static constexpr qsizetype bitchatKeyLength = 32;
    static constexpr qsizetype bitchatTagLength = 8;

    struct BitchatTag {
        QString contactId;
        QByteArray tag; // bitchatTagLength bytes
    };

    explicit BitchatRecognition(ContactSecrets secrets) : secrets_(secrets) {}
    explicit BitchatRecognition(const DiscoveryIdentity &discovery) : secrets_(discovery) {}

    // The eligible contact after `previousContactId` (wrapping) with its tag for this key.
    std::optional<BitchatTag> bitchatRecognitionTag(QByteArrayView bitchatKey,
                                                    const std::optional<QString> &previousContactId,
                                                    const ContactFilter &filter) const;
    // The one eligible contact whose tag matches; nothing when none or several match.
    std::optional<PeerProfile> recognizeBitchat(QByteArrayView bitchatKey, QByteArrayView tag,
                                                const ContactFilter &filter) const;

private:
    ContactSecrets secrets_;
};

} // namespace wendl
