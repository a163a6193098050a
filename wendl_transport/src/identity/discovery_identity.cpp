#include "identity/discovery_identity.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "crypto/crypto.h"
#include "lan/lan_admission.h"
#include "lan/lan_attributes.h"

#include <QCborValue>

#include <algorithm>

namespace wendl {
namespace {

std::string key(const QString &text)
{
    return text.toStdString();
}

const Json *field(const Json &map, const char *name)
{
    if (!map.is_object()) {
        return nullptr;
    }
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &*it;
}

std::optional<Timestamp> timeField(const Json &map, const char *name)
{
    const Json *value = field(map, name);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return Timestamp::parseIso(json::toQString(*value));
}

bool boolField(const Json &map, const char *name)
{
    const Json *value = field(map, name);
    return value && value->is_boolean() && value->get<bool>();
}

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

bool containsTag(const QStringList &tags, const QString &tag)
{
    const QByteArray wanted = tag.toLatin1();
    bool found = false;
    for (const QString &candidate : tags) {
        found |= crypto::constantTimeEquals(candidate.toLatin1(), wanted);
    }
    return found;
}

std::int64_t age(Timestamp now, Timestamp then)
{
    return now.micros() - then.micros();
}

} // namespace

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
    const Json saved = *state;
    const Timestamp now = now_();
    if (const Json *generation = field(saved, "generation");
        generation && generation->is_number_integer()) {
        generation_ = generation->get<std::int64_t>();
    }
    if (const Json *keys = field(saved, "keys"); keys && keys->is_array()) {
        for (const Json &entry : *keys) {
            const std::optional<Timestamp> created = timeField(entry, "created");
            if (!created) {
                continue;
            }
            const Timestamp retired = timeField(entry, "retired").value_or(now);
            if (age(now, retired) > retiredRecipientLifetime.count()) {
                continue;
            }
            const Json *secret = field(entry, "key");
            if (!secret || !secret->is_string()) {
                throw FormatError(QStringLiteral("Invalid identity"));
            }
            auto identity = co_await MeshIdentity::restore(json::toQString(*secret));
            if (_find(identity->id())) {
                continue;
            }
            identities_.push_back({std::move(identity), *created, retired});
        }
    }

    const Json *contacts = field(saved, "contacts");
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
            if (const auto outbound = timeField(copy, "lastOutbound")) {
                persistedOutbound_[QString::fromStdString(id)] = *outbound;
            }
            contacts_[id] = std::move(copy);
        }
    }
    if (const Json *bindings = field(saved, "bindings"); bindings && bindings->is_object()) {
        for (const auto &[alias, binding] : bindings->items()) {
            if (binding.is_object()) {
                bindings_[alias] = binding;
            }
        }
    }
}

// ---- Rotation ----------------------------------------------------------------------------------

Future<bool> DiscoveryIdentity::rotate(bool force)
{
    return rotationChain_.run<bool>([this, force] { return _rotate(force); });
}

QCoro::Task<bool> DiscoveryIdentity::_rotate(bool force)
{
    if (!force && current_ && age(now_(), rotated_) < minRotationInterval.count()) {
        co_return false;
    }
    std::unique_ptr<MeshIdentity> fresh = co_await MeshIdentity::create();
    const Timestamp now = now_();
    for (KeptIdentity &kept : identities_) {
        if (kept.identity.get() == current_) {
            kept.retired = now;
        }
    }
    current_ = fresh.get();
    ++generation_;
    rotated_ = now;
    identities_.push_back({std::move(fresh), now, std::nullopt});

    std::erase_if(identities_, [this, now](const KeptIdentity &kept) {
        return kept.identity.get() != current_ && kept.retired
               && age(now, *kept.retired) > retiredRecipientLifetime.count();
    });
    while (identities_.size() > maxIdentities) {
        const auto oldest = std::find_if(identities_.begin(), identities_.end(),
                                         [this](const KeptIdentity &kept) {
                                             return kept.identity.get() != current_;
                                         });
        identities_.erase(oldest);
    }
    for (auto it = bindings_.begin(); it != bindings_.end();) {
        const auto verified = timeField(*it, "verified");
        if (verified && age(now, *verified) > bindingLifetime.count()) {
            it = bindings_.erase(it);
        } else {
            ++it;
        }
    }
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
            if (since >= 0 && since <= recentlyRetiredWindow.count()) {
                recent.push_back(&kept);
            }
        }
    }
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
    Json state = Json::object();
    state["generation"] = generation_;
    state["keys"] = std::move(keys);
    state["contacts"] = contacts_;
    state["bindings"] = bindings_;
    Json trusted = Json::object();
    for (const auto &[id, record] : contacts_.items()) {
        if (boolField(record, "verified")) {
            trusted[id] = record;
        }
    }
    state["trusted"] = std::move(trusted);
    private_.metadata()[metadataKey] = std::move(state);

    OrderedMap<QString, Timestamp> written;
    for (const auto &[id, record] : contacts_.items()) {
        if (const auto outbound = timeField(record, "lastOutbound")) {
            written[QString::fromStdString(id)] = *outbound;
        }
    }
    co_await persist_();
    // Only what this write carried counts as saved; later changes are saved by a later write.
    persistedOutbound_ = std::move(written);
}

// ---- Contacts ----------------------------------------------------------------------------------

const Json *DiscoveryIdentity::_contact(const QString &contactId) const
{
    const auto it = contacts_.find(key(contactId));
    return it == contacts_.end() ? nullptr : &*it;
}

std::optional<QByteArray> DiscoveryIdentity::_secret(const Json &record) const
{
    const Json *secret = field(record, "secret");
    if (!secret || !secret->is_string()) {
        return std::nullopt;
    }
    return base64Decode(json::toQString(*secret));
}

QString DiscoveryIdentity::recognitionTag(QByteArrayView secret, QStringView alias)
{
    QByteArray message(labels::discoveryRecognition.data(),
                       qsizetype(labels::discoveryRecognition.size()));
    message += alias.toUtf8();
    return base64UrlEncode(crypto::hmacSha256(secret, message).first(16));
}

std::vector<QString> DiscoveryIdentity::_eligible(const ContactFilter &filter) const
{
    std::vector<QString> eligible;
    for (const auto &[id, record] : contacts_.items()) {
        const QString contactId = QString::fromStdString(id);
        if (allowsRecognition(contactId) && (!filter || filter(contactId))) {
            eligible.push_back(contactId);
        }
    }
    return eligible;
}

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
        profile.age = own.hasAge && own.age >= PeerProfile::minPublishedAge ? own.age : 0;
    } else {
        profile.name = QStringLiteral("Wendloper");
    }

    const std::vector<QString> eligible = _eligible(filter);
    const auto n = std::int64_t(eligible.size());
    if (n > 0) {
        const std::int64_t windowIndex = now_().millis() / (tagWindow.count() / 1000);
        const std::int64_t start = (windowIndex * tagsPerWindow) % n;
        for (std::int64_t i = 0; i < std::min<std::int64_t>(n, tagsPerWindow); ++i) {
            const Json &record = contacts_.at(key(eligible[std::size_t((start + i) % n)]));
            if (const auto secret = _secret(record)) {
                profile.recognition.append(recognitionTag(*secret, profile.id));
            }
        }
    }
    return profile;
}

std::optional<PeerProfile> DiscoveryIdentity::currentPublicProfile(const QString &contactId) const
{
    const Json *record = _contact(contactId);
    return record ? profileOf(field(*record, "wireProfile")) : std::nullopt;
}

std::optional<QString> DiscoveryIdentity::_recognizeContact(const PeerProfile &seen)
{
    if (seen.recognition.isEmpty()) {
        return std::nullopt;
    }
    const QString fingerprint = seen.recognition.join(QLatin1Char(','));
    if (const auto it = recognitionCache_.find(seen.id);
        it != recognitionCache_.end() && it->second.fingerprint == fingerprint) {
        return it->second.contactId;
    }
    std::optional<QString> found;
    for (const auto &[id, record] : contacts_.items()) {
        const auto secret = _secret(record);
        if (secret && containsTag(seen.recognition, recognitionTag(*secret, seen.id))) {
            found = QString::fromStdString(id);
            break;
        }
    }
    if (!recognitionCache_.contains(seen.id) && recognitionCache_.size() >= recognitionCacheSize) {
        recognitionCache_.erase(recognitionCache_.begin());
    }
    recognitionCache_[seen.id] = CachedRecognition{fingerprint, found};
    return found;
}

std::optional<PeerProfile> DiscoveryIdentity::recognize(const PeerProfile &seen)
{
    const std::optional<QString> contactId = _recognizeContact(seen);
    const Json *record = contactId ? _contact(*contactId) : nullptr;
    return record ? profileOf(field(*record, "profile")) : std::nullopt;
}

Future<void> DiscoveryIdentity::rememberRecognized(const PeerProfile &seen)
{
    const std::optional<QString> contactId = _recognizeContact(seen);
    if (!contactId || !_contact(*contactId) || authenticated(seen.id)) {
        return Future<void>::ready();
    }
    Json &record = contacts_[key(*contactId)];
    record["currentAlias"] = key(seen.id);
    record["wireProfile"] = seen.toJson();
    Json binding = Json::object();
    binding["profile"] = record.contains("profile") ? record["profile"] : Json(nullptr);
    binding["verified"] = json::fromString(now_().toIsoUtc());
    bindings_[key(seen.id)] = std::move(binding);
    return _persistLater();
}

std::optional<PeerProfile> DiscoveryIdentity::authenticated(const QString &alias) const
{
    const auto it = bindings_.find(key(alias));
    if (it == bindings_.end()) {
        return std::nullopt;
    }
    const auto verified = timeField(*it, "verified");
    if (!verified || age(now_(), *verified) > bindingLifetime.count()) {
        return std::nullopt;
    }
    std::optional<PeerProfile> profile = profileOf(field(*it, "profile"));
    if (!profile || !_contact(profile->id)) {
        return std::nullopt;
    }
    return profile;
}

bool DiscoveryIdentity::isCurrentAlias(const QString &alias, const QString &contactId) const
{
    const Json *record = _contact(contactId);
    const Json *current = record ? field(*record, "currentAlias") : nullptr;
    return current && current->is_string() && json::toQString(*current) == alias;
}

Future<void> DiscoveryIdentity::bind(Binding binding)
{
    if (binding.inPerson && !binding.verified) {
        return Future<void>::failed(std::make_exception_ptr(
            ArgumentError(QStringLiteral("In-person authorization requires code verification"))));
    }
    const Json contactJson = binding.contact.toJson();
    const Json *old = _contact(binding.contact.id);
    if (old && keyFingerprint(field(*old, "profile")) != keyFingerprint(&contactJson)) {
        return Future<void>::failed(
            std::make_exception_ptr(StateError(QStringLiteral("Peer identity changed"))));
    }
    recognitionCache_.clear();

    std::int64_t storedGeneration = -1;
    if (const Json *generation = old ? field(*old, "generation") : nullptr;
        generation && generation->is_number_integer()) {
        storedGeneration = generation->get<std::int64_t>();
    }
    const bool newer = binding.generation >= storedGeneration;
    const Json none(nullptr);
    const auto oldField = [&](const char *name) -> const Json & {
        const Json *value = old ? field(*old, name) : nullptr;
        return value ? *value : none;
    };

    Json record = Json::object();
    record["verified"] = binding.verified || (old && boolField(*old, "verified"));
    if (binding.inPerson || (old && boolField(*old, "inPersonAuthorized"))) {
        record["inPersonAuthorized"] = true;
    }
    record["lastOutbound"] = oldField("lastOutbound");
    record["recognitionDisabled"] = old && boolField(*old, "recognitionDisabled");
    if (newer) {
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
    record["secret"] = binding.refreshSecret || !old
                           ? json::fromString(base64Encode(binding.secret))
                           : oldField("secret");
    contacts_[key(binding.contact.id)] = std::move(record);

    Json made = Json::object();
    made["profile"] = contactJson;
    made["verified"] = json::fromString(now_().toIsoUtc());
    bindings_[key(binding.alias.id)] = made;
    if (binding.link && binding.link->id != binding.alias.id) {
        bindings_[key(binding.link->id)] = made;
    }
    return _persistLater();
}

Future<void> DiscoveryIdentity::clearVerification(const QString &contactId)
{
    const auto it = contacts_.find(key(contactId));
    if (it == contacts_.end()) {
        return Future<void>::ready();
    }
    (*it)["verified"] = false;
    it->erase("inPersonAuthorized");
    return _persistLater();
}

Future<void> DiscoveryIdentity::forget(const QString &contactId)
{
    recognitionCache_.clear();
    contacts_.erase(key(contactId));
    persistedOutbound_.erase(contactId);
    for (auto it = bindings_.begin(); it != bindings_.end();) {
        const Json *profile = field(*it, "profile");
        const Json *id = profile ? field(*profile, "id") : nullptr;
        if (id && id->is_string() && json::toQString(*id) == contactId) {
            it = bindings_.erase(it);
        } else {
            ++it;
        }
    }
    return _persistLater();
}

Future<void> DiscoveryIdentity::setRecognition(const QString &contactId, bool enabled)
{
    const auto it = contacts_.find(key(contactId));
    if (it == contacts_.end()) {
        return Future<void>::ready();
    }
    (*it)["recognitionDisabled"] = !enabled;
    recognitionCache_.clear();
    return _persistLater();
}

bool DiscoveryIdentity::allowsRecognition(const QString &contactId) const
{
    const Json *record = _contact(contactId);
    if (!record || boolField(*record, "recognitionDisabled")) {
        return false;
    }
    if (boolField(*record, "verified")) {
        return true;
    }
    const auto outbound = timeField(*record, "lastOutbound");
    if (!outbound) {
        return false;
    }
    const std::int64_t since = age(now_(), *outbound);
    return since >= 0 && since < outboundRecognitionWindow.count();
}

std::optional<Timestamp> DiscoveryIdentity::recognitionDeadline(const QString &contactId) const
{
    const Json *record = _contact(contactId);
    const auto outbound = record ? timeField(*record, "lastOutbound") : std::nullopt;
    if (!outbound) {
        return std::nullopt;
    }
    return outbound->plusMicros(outboundRecognitionWindow.count());
}

Future<void> DiscoveryIdentity::recordOutbound(const QString &contactId, Timestamp time)
{
    const auto it = contacts_.find(key(contactId));
    if (it == contacts_.end()) {
        return Future<void>::ready();
    }
    const Timestamp now = now_();
    const std::int64_t since = age(now, time);
    if (since < 0 || since >= outboundRecognitionWindow.count()) {
        return Future<void>::ready();
    }
    std::optional<Timestamp> stored = timeField(*it, "lastOutbound");
    if (stored && *stored > now) {
        // Written under a clock that ran ahead; keeping it would refuse every later update.
        stored = now;
    }
    const Timestamp value = stored && *stored > time ? *stored : time;
    (*it)["lastOutbound"] = json::fromString(value.toIsoUtc());
    recognitionCache_.clear();

    if (const auto saved = persistedOutbound_.find(contactId); saved != persistedOutbound_.end()) {
        const std::int64_t moved = age(value, saved->second);
        if (moved >= 0 && moved < outboundPersistStep.count()) {
            return Future<void>::ready();
        }
    }
    if (outboundPersist_ && !outboundPersist_->isReady()) {
        return *outboundPersist_;
    }
    outboundPersist_ = _persistLater();
    return *outboundPersist_;
}

bool DiscoveryIdentity::hasInPersonAuthorization(const QString &contactId) const
{
    const Json *record = _contact(contactId);
    return record && boolField(*record, "verified") && boolField(*record, "inPersonAuthorized");
}

QList<PeerProfile> DiscoveryIdentity::knownContacts() const
{
    QList<PeerProfile> profiles;
    for (const auto &[id, record] : contacts_.items()) {
        if (auto profile = profileOf(field(record, "profile"))) {
            profiles.append(std::move(*profile));
        }
    }
    return profiles;
}

OrderedMap<QString, QString> DiscoveryIdentity::pins() const
{
    OrderedMap<QString, QString> pins;
    for (const auto &[id, record] : contacts_.items()) {
        if (boolField(record, "verified")) {
            if (auto fingerprint = keyFingerprint(field(record, "profile"))) {
                pins.emplace(QString::fromStdString(id), std::move(*fingerprint));
            }
        }
    }
    return pins;
}

OrderedMap<QString, QString> DiscoveryIdentity::contactKeys() const
{
    OrderedMap<QString, QString> keys;
    for (const auto &[id, record] : contacts_.items()) {
        if (auto fingerprint = keyFingerprint(field(record, "profile"))) {
            keys.emplace(QString::fromStdString(id), std::move(*fingerprint));
        }
    }
    return keys;
}

// ---- LAN admission and Bitchat recognition ------------------------------------------------------

PeerProfile DiscoveryIdentity::lanProfile(const PeerProfile &own, const QString &contactId) const
{
    PeerProfile profile = publicProfile(own, [](const QString &) { return false; });
    profile.socialProfile.reset();
    profile.supportsSocialProfile = false;
    const Json *record = _contact(contactId);
    if (record && allowsRecognition(contactId)) {
        if (const auto secret = _secret(*record)) {
            profile.recognition = {recognitionTag(*secret, profile.id)};
        }
    }
    return profile;
}

OrderedMap<QString, QString> DiscoveryIdentity::lanAttributes(const PeerProfile &profile)
{
    return LanAttributes::of(profile);
}

std::optional<QCborMap> DiscoveryIdentity::lanAdmission(const QString &contactId,
                                                        const QString &remoteAlias,
                                                        QByteArrayView nonce) const
{
    const Json *record = _contact(contactId);
    if (!record || !allowsRecognition(contactId) || nonce.size() != lanNonceLength
        || !isLowerHex(remoteAlias, 64)) {
        return std::nullopt;
    }
    const auto secret = _secret(*record);
    const auto receiverId = keyFingerprint(field(*record, "profile"));
    if (!secret || !receiverId) {
        return std::nullopt;
    }
    QCborMap admission;
    admission.insert(QStringLiteral("from"), current().id());
    admission.insert(QStringLiteral("to"), remoteAlias);
    admission.insert(QStringLiteral("proof"),
                     lanAdmissionCode(*secret, current().id(), *receiverId, remoteAlias, nonce));
    return admission;
}

std::optional<DiscoveryIdentity::LanAdmitted>
DiscoveryIdentity::verifyLanAdmission(QByteArrayView nonce, const QCborMap &admission,
                                      const ContactFilter &filter) const
{
    const QCborValue to = admission.value(QStringLiteral("to"));
    const QCborValue from = admission.value(QStringLiteral("from"));
    const QCborValue proof = admission.value(QStringLiteral("proof"));
    if (!to.isString() || to.toString() != current().id() || nonce.size() != lanNonceLength
        || !from.isString() || !isLowerHex(from.toString(), 64) || !proof.isByteArray()
        || proof.toByteArray().size() != lanProofLength) {
        return std::nullopt;
    }
    const QString sender = from.toString();
    const QByteArray received = proof.toByteArray();
    for (const QString &contactId : _eligible(filter)) {
        const auto secret = _secret(*_contact(contactId));
        if (!secret) {
            continue;
        }
        const QByteArray expected =
            lanAdmissionCode(*secret, sender, private_.id(), current().id(), nonce);
        if (crypto::constantTimeEquals(expected, received)) {
            return LanAdmitted{sender, contactId};
        }
    }
    return std::nullopt;
}

std::optional<DiscoveryIdentity::BitchatTag>
DiscoveryIdentity::bitchatRecognitionTag(QByteArrayView bitchatKey,
                                         const std::optional<QString> &previousContactId,
                                         const ContactFilter &filter) const
{
    if (bitchatKey.size() != bitchatKeyLength) {
        return std::nullopt;
    }
    std::vector<QString> eligible = _eligible(filter);
    std::erase_if(eligible, [this](const QString &id) { return !_secret(*_contact(id)); });
    if (eligible.empty()) {
        return std::nullopt;
    }
    std::size_t next = 0;
    if (previousContactId) {
        const auto previous = std::find(eligible.begin(), eligible.end(), *previousContactId);
        if (previous != eligible.end()) {
            next = std::size_t(previous - eligible.begin() + 1) % eligible.size();
        }
    }
    const QString &contactId = eligible[next];
    return BitchatTag{contactId, bitchatRecognitionCode(*_secret(*_contact(contactId)), bitchatKey)};
}

std::optional<PeerProfile> DiscoveryIdentity::recognizeBitchat(QByteArrayView bitchatKey,
                                                               QByteArrayView tag,
                                                               const ContactFilter &filter) const
{
    if (bitchatKey.size() != bitchatKeyLength || tag.size() != bitchatTagLength) {
        return std::nullopt;
    }
    std::optional<QString> match;
    int matches = 0;
    for (const QString &contactId : _eligible(filter)) {
        const auto secret = _secret(*_contact(contactId));
        if (secret && crypto::constantTimeEquals(bitchatRecognitionCode(*secret, bitchatKey), tag)) {
            match = contactId;
            ++matches;
        }
    }
    if (matches != 1) {
        return std::nullopt;
    }
    return profileOf(field(*_contact(*match), "profile"));
}

} // namespace wendl
