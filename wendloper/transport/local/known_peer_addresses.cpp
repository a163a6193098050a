/*
 * Remembers per contact where it was last reached and turns that into a list of addresses to dial
 * again. load() fills the table from the preferences, the note methods and forget() change it in
 * memory, and save() writes it back as one JSON text. `dirty_` links them: it is set when the
 * table and the stored text may differ, and save() skips the write while it is clear.
 */
#include "transport/local/known_peer_addresses.h"

#include "platform/preference_store.h"
#include "transport/local/reconnect_addresses.h"

#include "core/errors.h"
#include "core/json.h"

#include <QRegularExpression>

namespace wendloper {

namespace {

// Tolerates a damaged or missing value: anything but an array gives an empty list, and items that
// are not strings are skipped.
QStringList textList(const wendl::Json &value)
{
    QStringList list;
    if (!value.is_array()) {
        return list;
    }
    for (const wendl::Json &item : value) {
        if (item.is_string()) {
            list.append(wendl::json::toQString(item));
        }
    }
    return list;
}

wendl::Json jsonList(const QStringList &list)
{
    wendl::Json array = wendl::Json::array();
    for (const QString &item : list) {
        array.push_back(wendl::json::fromString(item));
    }
    return array;
}

// An empty alias fails this test, so callers may pass one when the peer showed none.
bool aliasForm(const QString &alias)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
    return form.match(alias).hasMatch();
}

} // namespace

KnownPeerAddresses::KnownPeerAddresses(PreferenceStore &preferences) : preferences_(preferences) {}

void KnownPeerAddresses::load(const QMap<QString, QString> &known)
{
    entries_.clear();
    dirty_ = false;
    const std::optional<QString> text = preferences_.getString(QString::fromLatin1(kPreferenceKey));
    if (!text) {
        return;
    }
    wendl::Json stored;
    try {
        stored = wendl::json::parse(*text);
    } catch (const wendl::WendlError &) {
        dirty_ = true; // written again in a readable form by the next save
        return;
    }
    if (!stored.is_object()) {
        dirty_ = true;
        return;
    }
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        const QString contactId = QString::fromStdString(it.key());
        // An entry left out here marks the table dirty, so that the next save also removes it from
        // the stored text.
        if (!known.contains(contactId) || !it.value().is_object()) {
            dirty_ = true;
            continue;
        }
        Entry entry;
        // What the file says passes the same rules as what the sessions and presences gave.
        entry.dialled = redialAddresses(textList(it.value().value("dialled", wendl::Json()))).mid(0, kMaxDialled);
        entry.announced = reconnectAddresses(textList(it.value().value("announced", wendl::Json())));
        const std::optional<QString> alias = wendl::json::textField(it.value(), "alias");
        entry.alias = alias && aliasForm(*alias) ? *alias : QString();
        // An alias without an address gives nothing to dial, so such an entry is not kept.
        if (!entry.dialled.isEmpty() || !entry.announced.isEmpty()) {
            entries_.insert(contactId, entry);
        }
    }
}

// Storing an equal entry leaves `dirty_` alone, so a contact reached again at the same address
// causes no write.
void KnownPeerAddresses::put(const QString &contactId, Entry entry)
{
    const auto found = entries_.constFind(contactId);
    if (found != entries_.cend() && *found == entry) {
        return;
    }
    entries_.insert(contactId, std::move(entry));
    dirty_ = true;
}

void KnownPeerAddresses::noteDialled(const QString &contactId, const QString &address, const QString &alias)
{
    const QStringList kept = redialAddresses({address});
    if (kept.isEmpty()) {
        return;
    }
    Entry entry = entries_.value(contactId);
    // Removing before prepending moves a known address to the front without doubling it. From [a,
    // b, c, d], noting c gives [c, a, b, d], and noting e gives [e, a, b, c].
    entry.dialled.removeAll(kept.first());
    entry.dialled.prepend(kept.first());
    entry.dialled = entry.dialled.mid(0, kMaxDialled);
    // An alias of the wrong form does not erase the one already held.
    if (aliasForm(alias)) {
        entry.alias = alias;
    }
    put(contactId, std::move(entry));
}

void KnownPeerAddresses::noteAnnounced(const QString &contactId, const QStringList &addresses, const QString &alias)
{
    Entry entry = entries_.value(contactId);
    // Replaces the former list instead of adding to it: addresses missing from the latest
    // announcement are dropped.
    entry.announced = reconnectAddresses(addresses);
    if (aliasForm(alias)) {
        entry.alias = alias;
    }
    if (entry.dialled.isEmpty() && entry.announced.isEmpty()) {
        forget(contactId);
        return;
    }
    put(contactId, std::move(entry));
}

void KnownPeerAddresses::forget(const QString &contactId)
{
    if (entries_.remove(contactId) > 0) {
        dirty_ = true;
    }
}

QCoro::Task<> KnownPeerAddresses::save(QMap<QString, QString> known)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (known.contains(it.key())) {
            ++it;
        } else {
            it = entries_.erase(it);
            dirty_ = true;
        }
    }
    if (!dirty_) {
        co_return;
    }
    // Cleared before the wait, not after it, so that a change made during the write sets it again
    // and reaches the next save.
    dirty_ = false;
    wendl::Json stored = wendl::Json::object();
    for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) {
        wendl::Json entry = wendl::Json::object();
        entry["dialled"] = jsonList(it->dialled);
        entry["announced"] = jsonList(it->announced);
        entry["alias"] = wendl::json::fromString(it->alias);
        stored[it.key().toStdString()] = std::move(entry);
    }
    QCoro::Task<bool> writing =
        preferences_.setString(QString::fromLatin1(kPreferenceKey), wendl::json::writeString(stored));
    if (!co_await std::move(writing)) {
        dirty_ = true; // the next pass writes again
    }
}

QStringList KnownPeerAddresses::contacts() const
{
    // QHash has no fixed order; sorting makes the result repeatable.
    QStringList ids = entries_.keys();
    ids.sort();
    return ids;
}

QStringList KnownPeerAddresses::addresses(const QString &contactId) const
{
    const Entry entry = entries_.value(contactId);
    QStringList all;
    // Dialled [x, y] and announced [y, z] give [x, y, z]: an address in both lists keeps its
    // earlier place, and the limit cuts from the announced end.
    for (const QString &address : entry.dialled + entry.announced) {
        if (all.size() < kMaxReconnectAddresses && !all.contains(address)) {
            all.append(address);
        }
    }
    return all;
}

QString KnownPeerAddresses::alias(const QString &contactId) const
{
    return entries_.value(contactId).alias;
}

} // namespace wendloper
