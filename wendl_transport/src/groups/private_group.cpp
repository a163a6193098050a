/*
 * Reads, checks and stores signed group manifests, together with what this device knows about the
 * group. A manifest text enters through verifyManifest, which runs its checks in a fixed order and
 * builds a record only when they have passed, or through restore, which rebuilds a record from
 * stored JSON and checks only the shape of the fields. The accessors then read the manifest
 * through parsed(), which keeps one parse result per text and shares it between copies of a
 * record. Members also appear as commitments, hashes over the group id, the member id and both
 * keys; the roster and retired lists of a manifest consist of these, so they can be matched
 * against profiles.
 */
#include "groups/private_group.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"

#include <QSet>

namespace wendl {

namespace {

[[noreturn]] void invalidManifest()
{
    raise<FormatError>("Invalid group manifest");
}

const Json &manifestField(const Json &manifest, const char *key)
{
    const Json *value = json::field(manifest, key);
    if (!value) {
        invalidManifest();
    }
    return *value;
}

QString textOf(const Json &manifest, const char *key)
{
    const Json &value = manifestField(manifest, key);
    if (!value.is_string()) {
        invalidManifest();
    }
    return json::toQString(value);
}

std::int64_t manifestEpoch(const Json &manifest)
{
    const std::optional<std::int64_t> epoch = json::integer(manifestField(manifest, "epoch"));
    if (!epoch) {
        invalidManifest();
    }
    return *epoch;
}

QList<PeerProfile> manifestMembers(const Json &manifest)
{
    const Json &members = manifestField(manifest, "members");
    if (!members.is_array()) {
        invalidManifest();
    }
    QList<PeerProfile> profiles;
    for (const Json &member : members) {
        if (!member.is_object()) {
            invalidManifest();
        }
        profiles.append(PeerProfile::fromJson(member));
    }
    return profiles;
}

// Gives JSON null for a missing identity or key instead of failing. memberCommitment relies on
// this to hash an array that always has five elements, and sameGroupKeys to compare profiles
// without an identity.
Json identityKey(const PeerProfile &profile, const char *key)
{
    if (!profile.identity || !profile.identity->is_object()) {
        return nullptr;
    }
    const Json *value = json::field(*profile.identity, key);
    return value ? *value : Json(nullptr);
}

// Dereferences profile.identity unchecked, so a caller must first make sure that it is present and
// an object. Text that does not decode counts as a bad key, just like a wrong length.
bool keyOf32Bytes(const PeerProfile &profile, const char *key)
{
    const std::string *text = json::rawTextField(*profile.identity, key);
    if (!text) {
        return false;
    }
    const std::optional<QByteArray> bytes = base64DecodeUtf8(*text);
    return bytes && bytes->size() == 32;
}

// Checks the form only, not what was hashed. 32 bytes are 256 bits, which take 43 base64 digits of
// 6 bits each and one '=' to fill the last group of four, hence 44 characters in the URL alphabet
// with '-' and '_'.
bool isCommitment(const Json &value)
{
    if (!value.is_string()) {
        return false;
    }
    const std::string &text = value.get_ref<const std::string &>();
    if (text.size() != 44 || text.back() != '=') {
        return false;
    }
    for (std::size_t i = 0; i < 43; ++i) {
        const char c = text[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The texts of an optional array key: none when absent or null, FormatError(message) when it is
// not an array of distinct texts.
std::optional<QStringList> distinctTexts(const Json &manifest, const char *key, const char *message)
{
    const Json *value = json::field(manifest, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_array()) {
        raise<FormatError>(message);
    }
    // The list keeps the order of the manifest; the set only makes the search for duplicates
    // quick.
    QStringList texts;
    QSet<QString> seen;
    for (const Json &element : *value) {
        if (!element.is_string()) {
            raise<FormatError>(message);
        }
        const QString text = json::toQString(element);
        if (seen.contains(text)) {
            raise<FormatError>(message);
        }
        seen.insert(text);
        texts.append(text);
    }
    return texts;
}

} // namespace

PrivateGroup::PrivateGroup(QString manifestText, QString signatureText)
    : manifest(std::move(manifestText)), signature(std::move(signatureText))
{
}

// The text is compared on each call because `manifest` is a public field and may be assigned after
// a parse. A changed text gets a new Parsed object; the old one is left as it is, since copies of
// this record may still point to it. The returned reference lasts until this record parses another
// text or, if no copy shares the result, until the record is destroyed.
const PrivateGroup::Parsed &PrivateGroup::parsed() const
{
    if (!parsed_ || parsed_->manifest != manifest) {
        auto read = std::make_shared<Parsed>();
        read->manifest = manifest;
        read->content = json::parse(manifest, QStringLiteral("Invalid group manifest"));
        if (!read->content.is_object()) {
            invalidManifest();
        }
        // Reached only by a text that is a JSON object, so a bad text is never kept and fails
        // again on the next call.
        parsed_ = std::move(read);
    }
    return *parsed_;
}

Json PrivateGroup::content() const
{
    return parsed().content;
}

// These accessors raise FormatError when their field is absent or has the wrong type. A record
// from restore can therefore still throw here, as its manifest text was not parsed on the way in.
QString PrivateGroup::id() const { return textOf(parsed().content, "id"); }
QString PrivateGroup::name() const { return textOf(parsed().content, "name"); }
QString PrivateGroup::owner() const { return textOf(parsed().content, "owner"); }
std::int64_t PrivateGroup::epoch() const { return manifestEpoch(parsed().content); }
QList<PeerProfile> PrivateGroup::members() const
{
    // The member list is built on first use and stored in the shared parse result, so copies of
    // the record with the same text profit from it too. Nothing here locks that mutable field.
    const Parsed &read = parsed();
    if (!read.members) {
        read.members = manifestMembers(read.content);
    }
    return *read.members;
}

std::optional<QStringList> PrivateGroup::rosterCommitments() const
{
    // Nullopt means the manifest has no roster, which differs from an empty list; includesOnly
    // answers false for the first.
    return distinctTexts(content(), "roster", "Invalid group roster commitments");
}

QStringList PrivateGroup::retiredCommitments() const
{
    // Here absent, null and empty all mean that nobody is retired, so the difference is dropped.
    return distinctTexts(content(), "retired", "Invalid retired group members").value_or(QStringList());
}

std::optional<PeerProfile> PrivateGroup::member(const QString &memberId) const
{
    // Returns a copy, which stays usable after the group changes, unlike the pointer from
    // memberEntry.
    const PeerProfile *entry = memberEntry(memberId);
    return entry ? std::optional<PeerProfile>(*entry) : std::nullopt;
}

const PeerProfile *PrivateGroup::memberEntry(const QString &memberId) const
{
    // The list read once, walked in place: a loop over a returned copy would detach it.
    const Parsed &read = parsed();
    if (!read.members) {
        read.members = manifestMembers(read.content);
    }
    for (const PeerProfile &profile : std::as_const(*read.members)) {
        if (profile.id == memberId) {
            return &profile;
        }
    }
    return nullptr;
}

// With roster [A, B, C] and retired [B], profiles for A and C give true and a profile for A alone
// gives false, because C is unaccounted for. Profiles that match no roster entry do not affect the
// answer.
bool PrivateGroup::includesOnly(const QList<PeerProfile> &profiles) const
{
    const Json manifestObject = content();
    const std::optional<QStringList> roster =
        distinctTexts(manifestObject, "roster", "Invalid group roster commitments");
    // Without a roster there is nothing to compare the profiles with, so the answer has to be no.
    if (!roster) {
        return false;
    }
    const QString groupId = textOf(manifestObject, "id");
    const QStringList retired =
        distinctTexts(manifestObject, "retired", "Invalid retired group members").value_or(QStringList());
    QSet<QString> given;
    for (const PeerProfile &profile : profiles) {
        given.insert(memberCommitment(groupId, profile));
    }
    for (const QString &commitment : *roster) {
        if (!retired.contains(commitment) && !given.contains(commitment)) {
            return false;
        }
    }
    return true;
}

// The order of the elements, the label and the JSON form are all part of the hash. Changing any of
// them changes every commitment, and rosters in manifests that are already signed would no longer
// match their members. Encoding as a JSON array also keeps the borders between the texts, so
// "ab","c" and "a","bc" hash differently.
QString PrivateGroup::memberCommitment(const QString &groupId, const PeerProfile &profile)
{
    const Json array = Json::array({std::string(labels::groupRoster), json::fromString(groupId),
                                    json::fromString(profile.id), identityKey(profile, "signing"),
                                    identityKey(profile, "recipient")});
    return base64UrlEncode(crypto::sha256(json::write(array)));
}

Json PrivateGroup::toJson(bool withMessages) const
{
    Json invitedJson = Json::array();
    for (const PeerProfile &profile : invited) {
        invitedJson.push_back(profile.toJson());
    }
    Json names = Json::array();
    for (const QString &name : invitationNames) {
        names.push_back(json::fromString(name));
    }
    Json joinedJson = Json::array();
    for (const QString &memberId : joined) {
        joinedJson.push_back(json::fromString(memberId));
    }
    Json stored = Json::object();
    stored["manifest"] = json::fromString(manifest);
    stored["signature"] = json::fromString(signature);
    stored["accepted"] = accepted;
    stored["declined"] = declined;
    stored["nextSequence"] = nextSequence;
    stored["replayWindows"] = replayWindows;
    stored["invitationNames"] = std::move(names);
    stored["invited"] = std::move(invitedJson);
    stored["joined"] = std::move(joinedJson);
    // The engine stores each message under its own key and asks for the record without them. Such
    // a form must get its "messages" array back before restore accepts it.
    if (withMessages) {
        Json list = Json::array();
        for (const GroupMessage &message : messages) {
            list.push_back(*message);
        }
        stored["messages"] = std::move(list);
    }
    return stored;
}

// Manifest, signature, joined and messages are required; the sequence, replay windows, invitation
// names and invited profiles keep their defaults when absent, but fail when present with the wrong
// type. Each call of invalid() leaves by exception, so the dereferences after the checks are
// reached only with a value.
PrivateGroup PrivateGroup::restore(const Json &stored)
{
    auto invalid = [] { raise<FormatError>("Invalid stored group"); };
    const std::optional<QString> manifestText = json::textField(stored, "manifest");
    const std::optional<QString> signatureText = json::textField(stored, "signature");
    if (!manifestText || !signatureText) {
        invalid();
    }
    PrivateGroup group(*manifestText, *signatureText);
    group.accepted = json::isTrue(stored, "accepted");
    group.declined = json::isTrue(stored, "declined");
    if (const Json *sequence = json::field(stored, "nextSequence")) {
        const std::optional<std::int64_t> value = json::integer(*sequence);
        if (!value) {
            invalid();
        }
        group.nextSequence = *value;
    }
    if (const Json *windows = json::field(stored, "replayWindows")) {
        if (!windows->is_object()) {
            invalid();
        }
        group.replayWindows = *windows;
    }
    if (const Json *names = json::field(stored, "invitationNames")) {
        if (!names->is_array()) {
            invalid();
        }
        for (const Json &name : *names) {
            if (!name.is_string()) {
                invalid();
            }
            group.invitationNames.append(json::toQString(name));
        }
    }
    if (const Json *invited = json::field(stored, "invited")) {
        if (!invited->is_array()) {
            invalid();
        }
        for (const Json &profile : *invited) {
            group.invited.append(PeerProfile::fromJson(profile));
        }
    }
    const Json *joined = json::field(stored, "joined");
    const Json *messages = json::field(stored, "messages");
    if (!joined || !joined->is_array() || !messages || !messages->is_array()) {
        invalid();
    }
    for (const Json &memberId : *joined) {
        if (!memberId.is_string()) {
            invalid();
        }
        const QString text = json::toQString(memberId);
        // A repeated id is dropped quietly, not refused, and the first place is kept. This
        // restores the rule that `joined` holds each id once in joining order.
        if (!group.joined.contains(text)) {
            group.joined.append(text);
        }
    }
    for (const Json &message : *messages) {
        // Each message gets an object of its own, because the engine later tells an edited message
        // from an untouched one by its pointer.
        group.messages.push_back(std::make_shared<Json>(message));
    }
    return group;
}

PrivateGroup PrivateGroup::verifyManifest(const QString &manifestText, const QString &signatureText)
{
    // The limit counts UTF-8 bytes, not characters. The same bytes are parsed and handed to the
    // signature check, so what is read is exactly what the owner signed.
    const QByteArray bytes = manifestText.toUtf8();
    if (bytes.size() > maxManifestBytes) {
        raise<FormatError>("Group too large");
    }
    const Json manifestObject = json::parse(bytes, QStringLiteral("Invalid group manifest"));
    if (!manifestObject.is_object()) {
        invalidManifest();
    }
    const QString groupId = textOf(manifestObject, "id");
    const QString name = textOf(manifestObject, "name");
    const QString owner = textOf(manifestObject, "owner");
    const std::int64_t epoch = manifestEpoch(manifestObject);
    const QList<PeerProfile> members = manifestMembers(manifestObject);
    // Both characters serve as separators in the engine's keys. If '|' were allowed, group "a|b"
    // with message "c" and group "a" with message "b|c" would share the key "message|a|b|c"; ':'
    // ends the group id in the seen keys.
    if (groupId.isEmpty() || groupId.size() > maxIdLength || groupId.contains(u':') || groupId.contains(u'|')) {
        invalidManifest();
    }
    // The trimmed name only shows whether anything visible is left. The length limit applies to
    // the name as written, so 80 letters followed by a space fail.
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || name.size() > maxNameLength || epoch < 1 || members.isEmpty() ||
        members.size() > maxMembers) {
        invalidManifest();
    }
    QSet<QString> ids;
    // Points into `members`, which is const and outlives every use of the pointer below.
    const PeerProfile *ownerProfile = nullptr;
    for (const PeerProfile &profile : members) {
        if (ids.contains(profile.id)) {
            invalidManifest();
        }
        ids.insert(profile.id);
        if (profile.id == owner && !ownerProfile) {
            ownerProfile = &profile;
        }
    }
    if (!ownerProfile) {
        invalidManifest();
    }
    // The order of these conditions matters: keyOf32Bytes dereferences the identity, so the tests
    // for its presence and type must come before it.
    for (const PeerProfile &profile : members) {
        if (profile.id.contains(u'|') || !profile.identity || !profile.identity->is_object() ||
            !keyOf32Bytes(profile, "recipient") || !keyOf32Bytes(profile, "signing")) {
            raise<FormatError>("Invalid member keys");
        }
    }
    QStringList commitments;
    for (const PeerProfile &profile : members) {
        commitments.append(memberCommitment(groupId, profile));
    }
    std::optional<QStringList> roster;
    // An absent or null roster is accepted and leaves `roster` empty. One that is present must
    // have between 1 and maxMembers entries, each in commitment form, before distinctTexts looks
    // for duplicates.
    if (const Json *rosterValue = json::field(manifestObject, "roster"); rosterValue && !rosterValue->is_null()) {
        auto invalidRoster = [] { raise<FormatError>("Invalid group roster commitments"); };
        if (!rosterValue->is_array() || rosterValue->empty() || rosterValue->size() > std::size_t(maxMembers)) {
            invalidRoster();
        }
        for (const Json &element : *rosterValue) {
            if (!isCommitment(element)) {
                invalidRoster();
            }
        }
        roster = distinctTexts(manifestObject, "roster", "Invalid group roster commitments");
        // Each listed member must be in the roster, but the roster may hold further commitments
        // without a listed member, such as retired ones.
        for (const QString &commitment : commitments) {
            if (!roster->contains(commitment)) {
                invalidRoster();
            }
        }
    }
    const QStringList retired =
        distinctTexts(manifestObject, "retired", "Invalid retired group members").value_or(QStringList());
    // A retired entry must be in the roster and must not belong to a listed member. Without a
    // roster any entry at all fails, while an empty list passes.
    for (const QString &entry : retired) {
        if (!roster || !roster->contains(entry) || commitments.contains(entry)) {
            raise<FormatError>("Invalid retired group members");
        }
    }
    bool signed_ = false;
    // A WendlError from the check, such as one for a malformed signature, is turned into the same
    // error as a signature that does not match. Other exceptions pass through.
    try {
        signed_ = MeshIdentity::verifyNow(bytes, signatureText, *ownerProfile->identity);
    } catch (const WendlError &) {
        signed_ = false;
    }
    if (!signed_) {
        raise<FormatError>("Invalid group signature");
    }
    // The texts go in unchanged, because a manifest serialised again might differ from the bytes
    // that were signed. The flags keep their defaults, so the new record is pending.
    return PrivateGroup(manifestText, signatureText);
}

// Compares the keys only, not the ids. A key that both profiles lack counts as equal, since both
// sides read as null.
bool sameGroupKeys(const PeerProfile &a, const PeerProfile &b)
{
    return identityKey(a, "signing") == identityKey(b, "signing") &&
           identityKey(a, "recipient") == identityKey(b, "recipient");
}

} // namespace wendl
