#pragma once

// The LAN addresses at which known contacts were last reached, kept across restarts, so that
// connection maintenance can dial them again where no DNS-SD announces them. Only contacts that
// completed pairing are kept. For each: the addresses this node dialled when a session then
// authenticated as the contact (loopback allowed), the private non-loopback addresses of the
// contact's own last presence, and the alias it last showed. Stored as one JSON text in the
// preferences; an unreadable text counts as none.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

namespace wendloper {

class PreferenceStore;

class KnownPeerAddresses {
public:
    static constexpr const char *kPreferenceKey = "lan_known_peer_addresses";
    // Dialled addresses kept per contact, newest first.
    static constexpr qsizetype kMaxDialled = 4;

    explicit KnownPeerAddresses(PreferenceStore &preferences);

    // Reads the stored text; entries of contacts not in `known` are left out.
    void load(const QMap<QString, QString> &known);
    void noteDialled(const QString &contactId, const QString &address, const QString &alias);
    void noteAnnounced(const QString &contactId, const QStringList &addresses, const QString &alias);
    void forget(const QString &contactId);
    // Keeps only the contacts of `known`; writes when something changed since the last write.
    QCoro::Task<> save(QMap<QString, QString> known);

    // The contacts with at least one address.
    QStringList contacts() const;
    // The dialled addresses first, then the announced ones, at most kMaxReconnectAddresses.
    QStringList addresses(const QString &contactId) const;
    QString alias(const QString &contactId) const;

private:
    struct Entry {
        QStringList dialled;
        QStringList announced;
        QString alias;
        friend bool operator==(const Entry &, const Entry &) = default;
    };
    void put(const QString &contactId, Entry entry);

    PreferenceStore &preferences_;
    QHash<QString, Entry> entries_;
    bool dirty_ = false;
};

} // namespace wendloper
