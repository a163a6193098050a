#pragma once

// What the moment owners use of the transport service: the known contacts, a contact's standing
// and the changes that can end it.

#include "identity/peer_profile.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class MomentTransport {
public:
    // Held to keep a watch running; dropping it ends the watch.
    using Watch = std::shared_ptr<void>;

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
};

} // namespace wendloper
