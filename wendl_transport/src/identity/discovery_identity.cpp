/*
 * Manages the device's rotating alias identities together with the contact records that let known
 * peers recognise them, and stores both in the metadata of the private identity. create() restores
 * the saved state and then forces a rotation, so an alias exists before the object is handed out.
 * Changes go to memory first and are then written by _persist, which saves the stored Json of a
 * record and not its parsed fields. A contact's secret gives the tags put into the own public
 * profile and is also used to match the tags seen in others. ContactSecrets answers read-only
 * questions from the same records.
 */
#include "identity/discovery_identity.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "core/utf8.h"
#include "crypto/crypto.h"

#include <algorithm>

namespace wendl {
namespace {

std::string key(const QString &text)
{
    return text.toStdString();
}

using json::field;

// A missing time and one that cannot be parsed both give nullopt, so callers treat them alike.
std::optional<Timestamp> timeField(const Json &map, const char *name)
{
    const std::optional<QString> text = json::textField(map, name);
    return text ? Timestamp::parseIso(*text) : std::nullopt;
}

// A broken profile counts as a missing one, so one damaged record does not stop the restore of the
// others.
std::optional<PeerProfile> profileOf(const Json *value)
{
    if (!value) {
        return std::nullopt;
    }
    try {
        return PeerProfile::fromJson(*value);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

// The private identity id behind a stored profile: the id of its public key map.
std::optional<QString> keyFingerprint(const Json *profile)
{
    const Json *identity = profile ? field(*profile, "identity") : nullptr;
    if (!identity || !identity->is_object()) {
        return std::nullopt;
    }
    try {
        return MeshIdentity::publicId(*identity);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

// Compares with every candidate in constant time and does not stop at a match, so the time taken
// does not tell which tag fitted.
bool containsTag(const QStringList &tags, const QString &tag)
{
    const QByteArray wanted = tag.toLatin1();
    bool found = false;
    for (const QString &candidate : tags) {
        found |= crypto::constantTimeEquals(candidate.toLatin1(), wanted);
    }
    return found;
}

// In microseconds, and negative when "then" lies after "now", as happens when the clock is set
// back. Callers that must not accept a future time test for that themselves.
std::int64_t age(Timestamp now, Timestamp then)
{
    return now.micros() - then.micros();
}

} // namespace

// Reads the fields used in memory out of the stored Json and keeps that Json whole, because it is
// what gets written back. A method that changes a parsed field must change the stored one too, or
// the change is lost at the next start.
DiscoveryIdentity::ContactRecord DiscoveryIdentity::ContactRecord::read(Json stored)
{
    ContactRecord record;
    record.profile = profileOf(field(stored, "profile"));
    // The namespace is spelled out because the member of the same name hides the function.
    record.keyFingerprint = wendl::keyFingerprint(field(stored, "profile"));
    record.wireProfile = profileOf(field(stored, "wireProfile"));
    record.currentAlias = json::textField(stored, "currentAlias");
    if (const std::optional<QString> secret = json::textField(stored, "secret")) {
        record.secret = base64Decode(*secret);
    }
    record.lastOutbound = timeField(stored, "lastOutbound");
    record.generation = json::intField(stored, "generation");
    record.verified = json::isTrue(stored, "verified");
    record.inPersonAuthorized = json::isTrue(stored, "inPersonAuthorized");
    record.recognitionDisabled = json::isTrue(stored, "recognitionDisabled");
    // Moved last, as the reads above still look into it.
    record.stored = std::move(stored);
    return record;
}

DiscoveryIdentity::AliasBinding DiscoveryIdentity::AliasBinding::read(Json stored)
{
    AliasBinding binding;
    const Json *profile = field(stored, "profile");
    binding.profile = profileOf(profile);
    // Read apart from the profile, so that forget() can find and remove a binding even if its
    // profile does not parse.
    binding.profileId = profile ? json::textField(*profile, "id") : std::nullopt;
    binding.verified = timeField(stored, "verified");
    binding.stored = std::move(stored);
    return binding;
}

DiscoveryIdentity::DiscoveryIdentity(MeshIdentity &privateIdentity, ProtocolNow now,
                                     PersistOperation persist)
    : private_(privateIdentity), now_(std::move(now)), persist_(std::move(persist))
{
}

DiscoveryIdentity::~DiscoveryIdentity() = default;

QCoro::Task<std::unique_ptr<DiscoveryIdentity>>
DiscoveryIdentity::create(MeshIdentity &privateIdentity, ProtocolNow now, PersistOperation persist)
{
    std::unique_ptr<DiscoveryIdentity> discovery(
        new DiscoveryIdentity(privateIdentity, std::move(now), std::move(persist)));
    // Must come before the rotation, which raises the restored generation and writes the state
    // back. The other way round, it would overwrite the saved contacts with an empty set.
    co_await discovery->_restore();
    co_await discovery->rotate(true);
    co_return discovery;
}

QCoro::Task<void> DiscoveryIdentity::_restore()
{
    const Json *state = field(private_.metadata(), metadataKey);
    if (!state || !state->is_object()) {
        co_return;
    }
    // A copy, because the loop below suspends while it restores keys, and the metadata behind the
    // pointer could be changed meanwhile.
    const Json saved = *state;
    const Timestamp now = now_();
    if (const auto generation = json::intField(saved, "generation")) {
        generation_ = *generation;
    }
    if (const Json *keys = field(saved, "keys"); keys && keys->is_array()) {
        for (const Json &entry : *keys) {
            const std::optional<Timestamp> created = timeField(entry, "created");
            if (!created) {
                continue;
            }
            // The alias that was current at the last write was saved with a null time. It counts
            // as retired now, so it can still be found for a full lifetime after the restart.
            const Timestamp retired = timeField(entry, "retired").value_or(now);
            if (age(now, retired) > retiredRecipientLifetime.count()) {
                continue;
            }
            const Json *secret = field(entry, "key");
            // Unlike a damaged contact, which is skipped, an entry without a key text makes the
            // whole restore fail, and create() with it.
            if (!secret || !secret->is_string()) {
                throw FormatError(QStringLiteral("Invalid identity"));
            }
            auto identity = co_await MeshIdentity::restore(json::toQString(*secret));
            if (_find(identity->id())) {
                continue;
            }
            // Always with a retired time, since no restored identity becomes the current one
            // again.
            identities_.push_back({std::move(identity), *created, retired});
        }
    }

    const Json *contacts = field(saved, "contacts");
    // Without a "contacts" map the records are taken from "trusted". Only verified contacts are
    // written there, so the flag is set on each of them.
    const bool fromTrusted = !contacts;
    if (fromTrusted) {
        contacts = field(saved, "trusted");
    }
    if (contacts && contacts->is_object()) {
        for (const auto &[id, record] : contacts->items()) {
            if (!record.is_object()) {
                continue;
            }
            Json copy = record;
            if (fromTrusted) {
                copy["verified"] = true;
            }
            ContactRecord read = ContactRecord::read(std::move(copy));
            if (read.lastOutbound) {
                // Remembers the time the saved state already holds; recordOutbound measures from
                // it whether a new write is due.
                persistedOutbound_[utf8::decode(id)] = *read.lastOutbound;
            }
            contacts_[utf8::decode(id)] = std::move(read);
        }
    }
    if (const Json *bindings = field(saved, "bindings"); bindings && bindings->is_object()) {
        for (const auto &[alias, binding] : bindings->items()) {
            if (binding.is_object()) {
                bindings_[utf8::decode(alias)] = AliasBinding::read(binding);
            }
        }
    }
}

// ---- Rotation ----------------------------------------------------------------------------------

Future<bool> DiscoveryIdentity::rotate(bool force)
{
    // The interval is tested inside _rotate, so it is judged when the work runs and not when it is
    // asked for.
    return rotationChain_.run<bool>([this, force] { return _rotate(force); });
}

QCoro::Task<bool> DiscoveryIdentity::_rotate(bool force)
{
    if (!force && current_ && age(now_(), rotated_) < minRotationInterval.count()) {
        co_return false;
    }
    // Made before anything is changed, so a failure here leaves the present alias in use. The time
    // is read after the wait, so the old alias is retired at the moment of the real switch.
    std::unique_ptr<MeshIdentity> fresh = co_await MeshIdentity::create();
    const Timestamp now = now_();
    for (KeptIdentity &kept : identities_) {
        if (kept.identity.get() == current_) {
            kept.retired = now;
        }
    }
    // The raw pointer stays valid when the owner is moved into the list below, as that moves the
    // unique_ptr and not the identity itself.
    current_ = fresh.get();
    ++generation_;
    rotated_ = now;
    identities_.push_back({std::move(fresh), now, std::nullopt});

    std::erase_if(identities_, [this, now](const KeptIdentity &kept) {
        return kept.identity.get() != current_ && kept.retired
               && age(now, *kept.retired) > retiredRecipientLifetime.count();
    });
    // New identities are appended, so the first one that is not current has been in the list
    // longest. maxIdentities must be at least 1: with 0 only the current one would be left, and
    // there would be nothing to erase.
    while (identities_.size() > maxIdentities) {
        const auto oldest = std::find_if(identities_.begin(), identities_.end(),
                                         [this](const KeptIdentity &kept) {
                                             return kept.identity.get() != current_;
                                         });
        identities_.erase(oldest);
    }
    for (auto it = bindings_.begin(); it != bindings_.end();) {
        const std::optional<Timestamp> &verified = it->second.verified;
        if (verified && age(now, *verified) > bindingLifetime.count()) {
            it = bindings_.erase(it);
        } else {
            ++it;
        }
    }
    // The new alias is already in use in memory while this write runs.
    co_await _persistLater();
    co_return true;
}

const DiscoveryIdentity::KeptIdentity *DiscoveryIdentity::_find(const QString &id) const
{
    for (const KeptIdentity &kept : identities_) {
        if (kept.identity->id() == id) {
            return &kept;
        }
    }
    return nullptr;
}

const MeshIdentity &DiscoveryIdentity::current() const
{
    Q_ASSERT_X(current_, "DiscoveryIdentity::current", "create() rotates before returning");
    return *current_;
}

bool DiscoveryIdentity::owns(const QString &id) const
{
    return _find(id) != nullptr;
}

const MeshIdentity *DiscoveryIdentity::recipient(const QString &id) const
{
    const KeptIdentity *kept = _find(id);
    if (!kept) {
        return nullptr;
    }
    // Expired identities are erased only by a rotation, so the age is tested again here. owns()
    // has no such test and stays true until the identity is erased.
    if (kept->retired && age(now_(), *kept->retired) > retiredRecipientLifetime.count()) {
        return nullptr;
    }
    return kept->identity.get();
}

std::vector<const MeshIdentity *> DiscoveryIdentity::recentlyRetired() const
{
    const Timestamp now = now_();
    std::vector<const KeptIdentity *> recent;
    for (const KeptIdentity &kept : identities_) {
        if (kept.identity.get() != current_ && kept.retired) {
            const std::int64_t since = age(now, *kept.retired);
            // A negative age means the clock was set back after the retirement; such an identity
            // is left out.
            if (since >= 0 && since <= recentlyRetiredWindow.count()) {
                recent.push_back(&kept);
            }
        }
    }
    // The latest retired comes first, and equal times keep the order of the list.
    std::stable_sort(recent.begin(), recent.end(), [](const KeptIdentity *a, const KeptIdentity *b) {
        return *a->retired > *b->retired;
    });
    std::vector<const MeshIdentity *> result;
    result.reserve(recent.size());
    for (const KeptIdentity *kept : recent) {
        result.push_back(kept->identity.get());
    }
    return result;
}

// ---- Persisting --------------------------------------------------------------------------------

Future<void> DiscoveryIdentity::_persistLater()
{
    // _persist collects the state when it runs, so a write also carries changes made after it was
    // asked for.
    return persistChain_.run<void>([this] { return _persist(); });
}

QCoro::Task<void> DiscoveryIdentity::_persist()
{
    // A rotation may run while secrets are exported, so each identity is looked up again.
    QStringList ids;
    for (const KeptIdentity &kept : identities_) {
        ids.append(kept.identity->id());
    }
    Json keys = Json::array();
    for (const QString &id : ids) {
        const KeptIdentity *kept = _find(id);
        if (!kept) {
            continue;
        }
        // Read before the wait: a rotation during it can change the list and leave the pointer
        // dangling.
        const Timestamp created = kept->created;
        const std::optional<Timestamp> retired =
            kept->identity.get() == current_ ? std::nullopt : kept->retired;
        const QString secret = co_await kept->identity->exportSecret();
        Json entry = Json::object();
        entry["key"] = json::fromString(secret);
        entry["created"] = json::fromString(created.toIsoUtc());
        entry["retired"] = retired ? json::fromString(retired->toIsoUtc()) : Json(nullptr);
        keys.push_back(std::move(entry));
    }
    // From here until the state is put into the metadata nothing suspends, so the contacts, the
    // bindings and the outbound times in "written" belong to the same moment.
    Json state = Json::object();
    state["generation"] = generation_;
    state["keys"] = std::move(keys);
    Json contacts = Json::object();
    Json trusted = Json::object();
    OrderedMap<QString, Timestamp> written;
    for (const auto &[id, record] : contacts_) {
        contacts[key(id)] = record.stored;
        // Verified contacts are written a second time. The restore reads this map only when there
        // is no "contacts" map.
        if (record.verified) {
            trusted[key(id)] = record.stored;
        }
        if (record.lastOutbound) {
            written[id] = *record.lastOutbound;
        }
    }
    Json bindings = Json::object();
    for (const auto &[alias, binding] : bindings_) {
        bindings[key(alias)] = binding.stored;
    }
    state["contacts"] = std::move(contacts);
    state["bindings"] = std::move(bindings);
    state["trusted"] = std::move(trusted);
    private_.metadata()[metadataKey] = std::move(state);

    // If this throws, persistedOutbound_ keeps its old times, so recordOutbound does not take
    // unsaved ones for saved.
    co_await persist_();
    // Only what this write carried counts as saved; later changes are saved by a later write.
    persistedOutbound_ = std::move(written);
}

// ---- Contacts ----------------------------------------------------------------------------------

const DiscoveryIdentity::ContactRecord *DiscoveryIdentity::_contact(const QString &contactId) const
{
    const auto it = contacts_.find(contactId);
    return it == contacts_.end() ? nullptr : &it->second;
}

// The tag is the first recognitionTagBytes bytes of an HMAC over a fixed label and the alias, with
// the shared secret as key. As the alias is part of the message, the tags change with each
// rotation, and a tag copied to another alias does not match.
QString DiscoveryIdentity::recognitionTag(QByteArrayView secret, QStringView alias)
{
    QByteArray message(labels::discoveryRecognition.data(),
                       qsizetype(labels::discoveryRecognition.size()));
    message += alias.toUtf8();
    return base64UrlEncode(crypto::hmacSha256(secret, message).first(recognitionTagBytes));
}

// An empty filter lets all contacts through that allowsRecognition accepts.
std::vector<QString> DiscoveryIdentity::_eligible(const ContactFilter &filter) const
{
    std::vector<QString> eligible;
    for (const auto &[contactId, record] : contacts_) {
        if (allowsRecognition(contactId) && (!filter || filter(contactId))) {
            eligible.push_back(contactId);
        }
    }
    return eligible;
}

// Builds the profile shown to others under the current alias, with the alias's id and keys instead
// of the private ones. When the user is not visible, a fixed name replaces the personal fields,
// but the tags are still added so that contacts can recognise the device.
PeerProfile DiscoveryIdentity::publicProfile(const PeerProfile &own,
                                             const ContactFilter &filter) const
{
    PeerProfile profile;
    profile.id = current().id();
    profile.identity = current().publicKeys();
    profile.visible = own.visible;
    if (own.visible) {
        profile.name = own.name;
        profile.gender = own.gender;
        profile.socialProfile = own.socialProfile;
        profile.supportsSocialProfile = own.supportsSocialProfile;
        profile.hasAge = own.hasAge;
        // An age below the published minimum goes out as 0, while hasAge still says that one is
        // set.
        profile.age = own.hasAge && own.age >= PeerProfile::minPublishedAge ? own.age : 0;
    } else {
        profile.name = QStringLiteral("Wendloper");
    }

    const std::vector<QString> eligible = _eligible(filter);
    const auto n = std::int64_t(eligible.size());
    // Also keeps the modulo below from dividing by zero.
    if (n > 0) {
        // The window is in microseconds and the clock value in milliseconds, hence the division by
        // 1000. Calls within one window get the same index.
        const std::int64_t windowIndex = now_().millis() / (tagWindow.count() / 1000);
        // Moves on by tagsPerWindow contacts per window, so each gets its turn. With 5 contacts
        // and 2 tags, window 3 starts at 6 % 5 = 1 and takes 1 and 2, window 4 starts at 3 and
        // takes 3 and 4, and window 5 takes 0 and 1.
        const std::int64_t start = (windowIndex * tagsPerWindow) % n;
        // Stops at n, so that with few contacts none is tagged twice.
        for (std::int64_t i = 0; i < std::min<std::int64_t>(n, tagsPerWindow); ++i) {
            const ContactRecord &record = contacts_.at(eligible[std::size_t((start + i) % n)]);
            // A contact without a secret uses up its turn and adds no tag.
            if (record.secret) {
                profile.recognition.append(recognitionTag(*record.secret, profile.id));
            }
        }
    }
    return profile;
}

std::optional<PeerProfile> DiscoveryIdentity::currentPublicProfile(const QString &contactId) const
{
    const ContactRecord *record = _contact(contactId);
    return record ? record->wireProfile : std::nullopt;
}

std::optional<QString> DiscoveryIdentity::_recognizeContact(const PeerProfile &seen)
{
    if (seen.recognition.isEmpty()) {
        return std::nullopt;
    }
    // The cached answer for an alias holds only as long as it shows the same tags, so the joined
    // tags are kept with it.
    const QString fingerprint = seen.recognition.join(QLatin1Char(','));
    if (const auto it = recognitionCache_.find(seen.id);
        it != recognitionCache_.end() && it->second.fingerprint == fingerprint) {
        // This may be an empty answer: aliases that matched nobody are cached as well, which saves
        // an HMAC per contact each time a stranger is seen again.
        return it->second.contactId;
    }
    std::optional<QString> found;
    // The first contact in record order whose tag is among those seen wins.
    for (const auto &[contactId, record] : contacts_) {
        if (record.secret && containsTag(seen.recognition, recognitionTag(*record.secret, seen.id))) {
            found = contactId;
            break;
        }
    }
    // Room is made only for a new alias, as replacing the answer of a known one does not make the
    // cache grow.
    if (!recognitionCache_.contains(seen.id) && recognitionCache_.size() >= recognitionCacheSize) {
        recognitionCache_.erase(recognitionCache_.begin());
    }
    recognitionCache_[seen.id] = CachedRecognition{fingerprint, found};
    return found;
}

std::optional<PeerProfile> DiscoveryIdentity::recognize(const PeerProfile &seen)
{
    const std::optional<QString> contactId = _recognizeContact(seen);
    const ContactRecord *record = contactId ? _contact(*contactId) : nullptr;
    // Returns the contact's stored profile and not the one seen, which carries just the alias.
    return record ? record->profile : std::nullopt;
}

Future<void> DiscoveryIdentity::rememberRecognized(const PeerProfile &seen)
{
    const std::optional<QString> contactId = _recognizeContact(seen);
    // While the binding is still valid nothing is written, so repeated sightings cost no writes.
    // Once it has expired, the next sighting makes a new one.
    if (!contactId || !_contact(*contactId) || authenticated(seen.id)) {
        return Future<void>::ready();
    }
    ContactRecord &record = contacts_[*contactId];
    record.stored["currentAlias"] = key(seen.id);
    record.stored["wireProfile"] = seen.toJson();
    record.currentAlias = seen.id;
    // Read back from the Json just stored, so memory holds what a restart would give.
    record.wireProfile = profileOf(field(record.stored, "wireProfile"));
    Json binding = Json::object();
    // The binding points to the contact's own profile, so authenticated() answers for this alias
    // with the known person and not with the alias.
    binding["profile"] = record.stored.contains("profile") ? record.stored["profile"] : Json(nullptr);
    binding["verified"] = json::fromString(now_().toIsoUtc());
    bindings_[seen.id] = AliasBinding::read(std::move(binding));
    return _persistLater();
}

std::optional<PeerProfile> DiscoveryIdentity::authenticated(const QString &alias) const
{
    const auto it = bindings_.find(alias);
    if (it == bindings_.end()) {
        return std::nullopt;
    }
    const AliasBinding &binding = it->second;
    if (!binding.verified || age(now_(), *binding.verified) > bindingLifetime.count()) {
        return std::nullopt;
    }
    // The contact must still exist, whatever the age of the binding.
    if (!binding.profile || !_contact(binding.profile->id)) {
        return std::nullopt;
    }
    return binding.profile;
}

bool DiscoveryIdentity::isCurrentAlias(const QString &alias, const QString &contactId) const
{
    const ContactRecord *record = _contact(contactId);
    return record && record->currentAlias == alias;
}

// Adds or updates a contact after an exchange and binds the alias to it. The two refusals come
// first and return a failed future before anything has changed.
Future<void> DiscoveryIdentity::bind(Binding binding)
{
    if (binding.inPerson && !binding.verified) {
        return Future<void>::failed(std::make_exception_ptr(
            ArgumentError(QStringLiteral("In-person authorization requires code verification"))));
    }
    const Json contactJson = binding.contact.toJson();
    const ContactRecord *old = _contact(binding.contact.id);
    // A known contact id may not come back with other keys; the id would then stand for a
    // different identity.
    if (old && old->keyFingerprint != keyFingerprint(&contactJson)) {
        return Future<void>::failed(
            std::make_exception_ptr(StateError(QStringLiteral("Peer identity changed"))));
    }
    // A new contact or secret can change earlier answers, among them the cached misses.
    recognitionCache_.clear();

    // Without a stored generation this is -1, so a binding of generation 0 is newer. With 7
    // stored, 7 or 8 replaces the profile and the alias, while 6 leaves them as they are.
    const std::int64_t storedGeneration = old && old->generation ? *old->generation : -1;
    const bool newer = binding.generation >= storedGeneration;
    const Json none(nullptr);
    // Gives references into the old record, so every use must come before the contact is replaced
    // further down.
    const auto oldField = [&](const char *name) -> const Json & {
        const Json *value = old ? field(old->stored, name) : nullptr;
        return value ? *value : none;
    };

    Json record = Json::object();
    // Verification is kept: a later binding without it does not take it away, clearVerification
    // does.
    record["verified"] = binding.verified || (old && old->verified);
    if (binding.inPerson || (old && old->inPersonAuthorized)) {
        record["inPersonAuthorized"] = true;
    }
    record["lastOutbound"] = oldField("lastOutbound");
    record["recognitionDisabled"] = old && old->recognitionDisabled;
    if (newer) {
        // When a link profile is given, it takes the place of the alias as the contact's current
        // one.
        const PeerProfile &wire = binding.link ? *binding.link : binding.alias;
        record["profile"] = contactJson;
        record["currentAlias"] = key(wire.id);
        record["wireProfile"] = wire.toJson();
        record["generation"] = binding.generation;
    } else {
        record["profile"] = oldField("profile");
        record["currentAlias"] = oldField("currentAlias");
        record["wireProfile"] = oldField("wireProfile");
        record["generation"] = oldField("generation");
    }
    // The old secret stays unless a new one is asked for, so tags already made from it still
    // match.
    record["secret"] = binding.refreshSecret || !old
                           ? json::fromString(base64Encode(binding.secret))
                           : oldField("secret");
    contacts_[binding.contact.id] = ContactRecord::read(std::move(record));

    Json made = Json::object();
    made["profile"] = contactJson;
    made["verified"] = json::fromString(now_().toIsoUtc());
    const AliasBinding bound = AliasBinding::read(std::move(made));
    // This happens for an older generation too: the alias is bound to the contact even when the
    // record kept its newer profile. A link with another id gets the same binding.
    bindings_[binding.alias.id] = bound;
    if (binding.link && binding.link->id != binding.alias.id) {
        bindings_[binding.link->id] = bound;
    }
    return _persistLater();
}

Future<void> DiscoveryIdentity::clearVerification(const QString &contactId)
{
    auto it = contacts_.find(contactId);
    if (it == contacts_.end()) {
        return Future<void>::ready();
    }
    ContactRecord &record = it.value();
    record.stored["verified"] = false;
    // Removed along with the verification, since bind() would otherwise carry the authorization
    // over to the next record.
    record.stored.erase("inPersonAuthorized");
    record.verified = false;
    record.inPersonAuthorized = false;
    return _persistLater();
}

Future<void> DiscoveryIdentity::forget(const QString &contactId)
{
    recognitionCache_.clear();
    contacts_.erase(contactId);
    // If the contact is added again later, its first outbound time is then saved at once instead
    // of being measured against the old one.
    persistedOutbound_.erase(contactId);
    for (auto it = bindings_.begin(); it != bindings_.end();) {
        if (it->second.profileId == contactId) {
            it = bindings_.erase(it);
        } else {
            ++it;
        }
    }
    return _persistLater();
}

Future<void> DiscoveryIdentity::setRecognition(const QString &contactId, bool enabled)
{
    auto it = contacts_.find(contactId);
    if (it == contacts_.end()) {
        return Future<void>::ready();
    }
    ContactRecord &record = it.value();
    // The stored flag has the opposite sense of the argument: it is true when recognition is off.
    record.stored["recognitionDisabled"] = !enabled;
    record.recognitionDisabled = !enabled;
    recognitionCache_.clear();
    return _persistLater();
}

// The order of the tests is the rule: a disabled contact is refused even if verified, a verified
// one is allowed without a time limit, and any other needs an outbound time within the window.
bool DiscoveryIdentity::allowsRecognition(const QString &contactId) const
{
    const ContactRecord *record = _contact(contactId);
    if (!record || record->recognitionDisabled) {
        return false;
    }
    if (record->verified) {
        return true;
    }
    if (!record->lastOutbound) {
        return false;
    }
    const std::int64_t since = age(now_(), *record->lastOutbound);
    // A time in the future is refused, and so is an age of exactly the window, which makes
    // recognitionDeadline() the first moment at which an unverified contact is refused.
    return since >= 0 && since < outboundRecognitionWindow.count();
}

std::optional<Timestamp> DiscoveryIdentity::recognitionDeadline(const QString &contactId) const
{
    const ContactRecord *record = _contact(contactId);
    if (!record || !record->lastOutbound) {
        return std::nullopt;
    }
    return record->lastOutbound->plusMicros(outboundRecognitionWindow.count());
}

// Records that something was sent to the contact, which opens or extends its recognition window.
// The value in memory changes at once, but it is written only when it has moved far enough from
// the saved one.
Future<void> DiscoveryIdentity::recordOutbound(const QString &contactId, Timestamp time)
{
    auto it = contacts_.find(contactId);
    if (it == contacts_.end()) {
        return Future<void>::ready();
    }
    const Timestamp now = now_();
    const std::int64_t since = age(now, time);
    // A time from the future or one whose window has already passed is ignored.
    if (since < 0 || since >= outboundRecognitionWindow.count()) {
        return Future<void>::ready();
    }
    std::optional<Timestamp> stored = it->second.lastOutbound;
    if (stored && *stored > now) {
        // Written under a clock that ran ahead; keeping it would refuse every later update.
        stored = now;
    }
    // Keeps the later of the two, so a report that comes in late does not shorten the window: with
    // 10:00 stored, 09:50 changes nothing.
    const Timestamp value = stored && *stored > time ? *stored : time;
    ContactRecord &record = it.value();
    record.stored["lastOutbound"] = json::fromString(value.toIsoUtc());
    record.lastOutbound = timeField(record.stored, "lastOutbound");
    recognitionCache_.clear();

    if (const auto saved = persistedOutbound_.find(contactId); saved != persistedOutbound_.end()) {
        const std::int64_t moved = age(value, saved->second);
        // With a step of 60 seconds and 12:00:00 saved, 12:00:40 stays in memory and 12:01:10 is
        // written. A value before the saved one is written too, as the saved time then came from a
        // clock that ran ahead.
        if (moved >= 0 && moved < outboundPersistStep.count()) {
            return Future<void>::ready();
        }
    }
    // While an earlier outbound write is still running, its future is shared instead of asking for
    // another write.
    if (outboundPersist_ && !outboundPersist_->isReady()) {
        return *outboundPersist_;
    }
    outboundPersist_ = _persistLater();
    return *outboundPersist_;
}

// Needs the verification as well as the authorization, so losing the first also ends the second.
bool DiscoveryIdentity::hasInPersonAuthorization(const QString &contactId) const
{
    const ContactRecord *record = _contact(contactId);
    return record && record->verified && record->inPersonAuthorized;
}

QList<PeerProfile> DiscoveryIdentity::knownContacts() const
{
    QList<PeerProfile> profiles;
    for (const auto &[id, record] : contacts_) {
        if (record.profile) {
            profiles.append(*record.profile);
        }
    }
    return profiles;
}

// Only verified contacts with a readable key map give a pin; contactKeys() below returns the same
// ids of keys without asking for verification.
OrderedMap<QString, QString> DiscoveryIdentity::pins() const
{
    OrderedMap<QString, QString> pins;
    for (const auto &[id, record] : contacts_) {
        if (record.verified && record.keyFingerprint) {
            pins.emplace(id, *record.keyFingerprint);
        }
    }
    return pins;
}

OrderedMap<QString, QString> DiscoveryIdentity::contactKeys() const
{
    OrderedMap<QString, QString> keys;
    for (const auto &[id, record] : contacts_) {
        if (record.keyFingerprint) {
            keys.emplace(id, *record.keyFingerprint);
        }
    }
    return keys;
}

// ---- The view of contact secrets ----------------------------------------------------------------

const MeshIdentity &ContactSecrets::currentAlias() const
{
    return discovery_.current();
}

QString ContactSecrets::privateId() const
{
    return discovery_.private_.id();
}

std::vector<QString> ContactSecrets::eligible(const ContactFilter &filter) const
{
    return discovery_._eligible(filter);
}

bool ContactSecrets::allowsRecognition(const QString &contactId) const
{
    return discovery_.allowsRecognition(contactId);
}

// Answers for any known contact, even one that may not be recognised now, which
// allowsRecognition() tells separately. An unknown contact and one without a secret both give
// nullopt.
std::optional<QByteArray> ContactSecrets::secret(const QString &contactId) const
{
    const auto *record = discovery_._contact(contactId);
    return record ? record->secret : std::nullopt;
}

std::optional<QString> ContactSecrets::keyFingerprint(const QString &contactId) const
{
    const auto *record = discovery_._contact(contactId);
    return record ? record->keyFingerprint : std::nullopt;
}

std::optional<PeerProfile> ContactSecrets::profile(const QString &contactId) const
{
    const auto *record = discovery_._contact(contactId);
    return record ? record->profile : std::nullopt;
}

PeerProfile ContactSecrets::untaggedProfile(const PeerProfile &own) const
{
    // The filter refuses every contact, so publicProfile finds none eligible and skips the tags,
    // while the other fields are filled in as usual.
    return discovery_.publicProfile(own, [](const QString &) { return false; });
}

} // namespace wendl
