#pragma once

// A contact's fingerprints put in the standing the way start-up restores them from the discovery
// identity's contacts and pins: the tables as they stand with one entry set, or taken away for none.

#include "transport/contacts/contact_standing.h"

#include <QMap>
#include <QString>

#include <optional>

namespace wendloper {

namespace detail {

inline QMap<QString, QString> withEntry(QMap<QString, QString> map, const QString &peerId,
                                        const std::optional<QString> &fingerprint)
{
    if (fingerprint) {
        map.insert(peerId, *fingerprint);
    } else {
        map.remove(peerId);
    }
    return map;
}

} // namespace detail

inline void restoreKnownFingerprint(ContactStanding &standing, const QString &peerId,
                                    std::optional<QString> fingerprint)
{
    standing.restoreIdentities(detail::withEntry(standing.knownIdentities(), peerId, fingerprint),
                               standing.verifiedIdentities());
}

inline void restoreVerifiedFingerprint(ContactStanding &standing, const QString &peerId,
                                       std::optional<QString> fingerprint)
{
    standing.restoreIdentities(standing.knownIdentities(),
                               detail::withEntry(standing.verifiedIdentities(), peerId, fingerprint));
}

} // namespace wendloper
