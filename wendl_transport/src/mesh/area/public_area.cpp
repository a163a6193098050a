/*
 * Reads the JSON body of a public post into an immutable value, and builds the bodies of original
 * posts and of author updates. Reading refuses a body whose required fields, position or key
 * combinations break the rules, while several optional extras that do not fit are dropped and the
 * post stays. Posts share constant data, so attaching updates makes a new copy of that data
 * instead of changing what other holders see.
 */
#include "mesh/area/public_area.h"

#include "core/errors.h"
#include "core/utf8.h"
#include "features/social/social_profile_control.h"

#include <charconv>
#include <cmath>
#include <ostream>

namespace wendl {
namespace {

constexpr const char *kKind = "public";
constexpr double kMaxLatitude = 90;
constexpr double kMaxLongitude = 180;

// A key present with null counts as absent in a post body.
const Json *present(const Json &body, const char *key)
{
    const Json *value = json::field(body, key);
    return value && !value->is_null() ? value : nullptr;
}

// Equal size plus every listed key being there rules out extra keys, provided `keys` names none
// twice. A null pointer gives false, so a lookup result can be passed in directly.
bool hasExactKeys(const Json *value, std::initializer_list<const char *> keys)
{
    if (!value || !value->is_object() || value->size() != keys.size()) {
        return false;
    }
    for (const char *key : keys) {
        if (!value->contains(key)) {
            return false;
        }
    }
    return true;
}

// Never returns, which is why parse may dereference its optionals right after the checks that call
// this.
[[noreturn]] void invalidPost()
{
    raise<FormatError>("Invalid public post");
}

// The shortest decimal text that reads back as the same double.
QString decimalText(double value)
{
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so 32 always suffice and the error code is not read.
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
}

// Step 6 of the reading: the position, preferring the full value of the E7 keys when they agree
// with the decimal degrees.
SharedLocation readLocation(const Json &location, bool alert)
{
    const Json *latitude = json::field(location, "latitude");
    const Json *longitude = json::field(location, "longitude");
    if (!alert || !latitude || !latitude->is_number() || !longitude || !longitude->is_number()) {
        raise<FormatError>("Location requires an explicit alert");
    }
    const double latitudeDegrees = latitude->get<double>();
    const double longitudeDegrees = longitude->get<double>();
    // The finite test is needed besides the ranges: a NaN compares false with everything and would
    // slip past both limits. Exactly 90 and 180 degrees are accepted.
    if (!std::isfinite(latitudeDegrees) || !std::isfinite(longitudeDegrees)
        || std::fabs(latitudeDegrees) > kMaxLatitude || std::fabs(longitudeDegrees) > kMaxLongitude) {
        raise<FormatError>("Invalid location");
    }
    const std::optional<SharedLocation> position =
        SharedLocation::parseCoordinates(decimalText(latitudeDegrees), decimalText(longitudeDegrees));
    if (!position) {
        raise<FormatError>("Invalid location");
    }
    const std::optional<SharedLocation> full = SharedLocation::tryParse(location);
    // Both readings are compared as E7 integers. If they differ, the decimal degrees win and
    // anything else the full value carried is dropped with it.
    if (full && full->latitudeE7() == position->latitudeE7() && full->longitudeE7() == position->longitudeE7()) {
        return *full;
    }
    return *position;
}

// Copies just the two named keys, so other entries of `identity` stay out of the body. A missing
// key is skipped here, but parse then refuses the profile because it wants exactly both.
Json minimalProfile(const QString &id, const QString &name, const Json &identity)
{
    Json keys = Json::object();
    for (const char *key : {"signing", "recipient"}) {
        if (const Json *value = json::field(identity, key)) {
            keys[key] = *value;
        }
    }
    Json profile = Json::object();
    profile["id"] = json::fromString(id);
    profile["name"] = json::fromString(name);
    profile["identity"] = std::move(keys);
    return profile;
}

} // namespace

// Filled once and then held through a pointer to const. The accessors that return references point
// into it, so those references last only while some post still holds this data.
struct AreaPost::Data {
    QString id;
    PeerProfile profile;
    QString text;
    bool alert = false;
    bool sos = false;
    std::optional<std::int64_t> express;
    std::optional<AreaVoiceDescriptor> voice;
    // 1 to 7, or 0 when the body gives no usable number.
    int voiceFastReach = 0;
    std::optional<MutualAid> aid;
    std::optional<SharedLocation> location;
    AreaReach reach = AreaReach::close;
    Timestamp localReceivedAt;
    Timestamp localDeadline;
    std::optional<AuthorUpdate> update;
    // Empty after parse; withUpdates fills it.
    QList<AreaPost> updates;
};

std::optional<AreaReach> areaReachOf(std::int64_t value)
{
    for (const AreaReachHops &entry : areaReaches) {
        if (entry.hops == value) {
            return entry.reach;
        }
    }
    return std::nullopt;
}

AreaPost::AreaPost(std::shared_ptr<const Data> data) : d_(std::move(data)) {}

// The order of the checks decides which error a body with several faults reports: aid conflicts
// first, then the author, text, reach, lifetime, position and id.
AreaPost AreaPost::parse(const Json &body, Timestamp localReceivedAt, Timestamp localDeadline)
{
    const Json *aid = present(body, "aid");
    const Json *update = present(body, "update");
    const Json *location = present(body, "location");
    // Goes by the keys, not by whether they can be read: an aid that MutualAid would not accept
    // still conflicts with an update.
    if (aid && (json::isTrue(body, "alert") || update || location)) {
        raise<FormatError>("Aid requires an ordinary original post");
    }

    const Json *profile = present(body, "profile");
    // The first test must stay in front, as it proves `profile` non-null before the second
    // dereferences it.
    if (!hasExactKeys(profile, {"id", "name", "identity"})
        || !hasExactKeys(json::field(*profile, "identity"), {"signing", "recipient"})) {
        raise<FormatError>("Public author must contain minimal public fields");
    }

    const std::string *text = json::rawTextField(body, "text");
    const std::optional<bool> alert = json::boolField(body, "alert");
    const bool sos = json::isTrue(body, "sos");
    // The limit counts bytes of the undecoded text, so 1024 two-byte letters fill it. The alert
    // flag is required, while sos may be missing but needs an alert when true.
    if (!text || std::int64_t(text->size()) > maxTextBytes || !alert || (sos && !*alert)) {
        invalidPost();
    }
    QString postText = utf8::decode(*text);
    // Trimming serves this test only; the post keeps its text with the outer spaces.
    if (postText.trimmed().isEmpty()) {
        invalidPost();
    }

    const Json *reachValue = present(body, "reach");
    const std::optional<std::int64_t> reachNumber = reachValue ? json::integer(*reachValue) : std::nullopt;
    const std::optional<AreaReach> reach = reachNumber ? areaReachOf(*reachNumber) : std::nullopt;
    if (!reach || (*alert && *reach != AreaReach::zone)) {
        invalidPost();
    }

    const Json *lifetimeValue = present(body, "lifetimeMs");
    const std::optional<std::int64_t> lifetime = lifetimeValue ? json::integer(*lifetimeValue) : std::nullopt;
    // 18'000'000 ms (5 h) passes for an alert but not for an ordinary post. The value is checked
    // and not stored: the post's expiry is the localDeadline the caller passed.
    if (!lifetime || *lifetime > (*alert ? maxAlertLifetimeMs : maxLifetimeMs)) {
        invalidPost();
    }

    auto data = std::make_shared<Data>();
    // Also called when the post is no alert, so that a position there refuses the whole post
    // instead of being ignored.
    if (location) {
        data->location = readLocation(*location, *alert);
    }

    const std::optional<QString> id = json::textField(body, "id");
    if (!id) {
        invalidPost();
    }
    data->id = *id;
    data->profile = PeerProfile::fromJson(*profile);
    data->text = std::move(postText);
    data->alert = *alert;
    data->sos = sos;
    // An express code on an alert is ignored, not refused.
    if (const Json *express = present(body, "express"); express && !*alert) {
        data->express = json::integer(*express);
    }
    // A voice clip counts only on an ordinary close post; elsewhere it is ignored and the text
    // remains.
    if (!*alert && *reach == AreaReach::close && !aid && !update) {
        if (const Json *voice = present(body, "areaVoice")) {
            data->voice = AreaVoiceDescriptor::tryParse(*voice);
        }
    }
    const std::optional<std::int64_t> fastReach = json::intField(body, "voiceFastReach");
    // Out of range means 0, not the nearest limit: 7 stays 7, but 8 becomes 0.
    data->voiceFastReach = fastReach && *fastReach >= 1 && *fastReach <= voiceFastHops ? int(*fastReach) : 0;
    if (aid) {
        data->aid = MutualAid::tryParse(*aid);
    }
    data->reach = *reach;
    data->localReceivedAt = localReceivedAt;
    data->localDeadline = localDeadline;
    if (update) {
        data->update = AuthorUpdate::tryParse(*update);
    }
    return AreaPost(std::move(data));
}

Json AreaPost::originalBody(const AreaPostContent &content)
{
    // An alert wins over a clip: content with both travels as zone, without the clip. The caller's
    // reach counts only when there is neither.
    const bool voicePost = content.voice && !content.alert;
    const AreaReach reach = content.alert ? AreaReach::zone : voicePost ? AreaReach::close : content.reach;
    Json body = Json::object();
    body["version"] = protocolVersion;
    body["kind"] = kKind;
    body["id"] = json::fromString(content.id);
    body["profile"] = minimalProfile(content.authorId, content.authorName, content.identity);
    body["text"] = json::fromString(content.text.trimmed());
    if (content.express && !content.alert) {
        body["express"] = *content.express;
    }
    // Written for alerts too, so the caller must not combine the two: parse refuses such a body.
    if (content.aid) {
        body["aid"] = content.aid->toJson();
    }
    if (voicePost) {
        body["areaVoice"] = content.voice->toJson();
        body["voiceFastReach"] = voiceFastHops;
    }
    body["alert"] = content.alert;
    if (content.sos) {
        body["sos"] = true;
    }
    if (content.alert) {
        body["wantCustody"] = true;
    }
    body["reach"] = hops(reach);
    // A given lifetime is written as it is; parse refuses one above the limit for its kind.
    body["lifetimeMs"] = content.lifetimeMs.value_or(content.alert ? maxAlertLifetimeMs : maxLifetimeMs);
    if (content.alert && content.location) {
        Json location = Json::object();
        // The degrees are what readLocation requires, so 481234567 is written as 48.1234567. The
        // full value is merged afterwards and replaces any key of the same name.
        location["latitude"] = double(content.location->latitudeE7()) / 1e7;
        location["longitude"] = double(content.location->longitudeE7()) / 1e7;
        location.update(content.location->toJson());
        body["location"] = std::move(location);
    }
    return body;
}

Json AreaPost::updateBody(const AreaPost &original, const QString &text, AuthorUpdateStatus status,
                          Timestamp now, std::optional<QString> id)
{
    const PeerProfile &author = original.profile();
    Json body = Json::object();
    body["version"] = protocolVersion;
    body["kind"] = kKind;
    body["id"] = json::fromString(id ? *id : SocialProfileControl::newToken());
    body["profile"] = minimalProfile(author.id, author.name, author.identity.value_or(Json::object()));
    body["text"] = json::fromString(text.trimmed());
    body["alert"] = original.alert();
    if (original.sos()) {
        body["sos"] = true;
    }
    body["reach"] = hops(original.reach());
    // Microseconds become whole milliseconds: with 90'000'500 left, the body says 90000.
    body["lifetimeMs"] = (original.localDeadline().micros() - now.micros()) / 1000;
    body["update"] = AuthorUpdate{original.id(), status}.toJson();
    // For alerts, only an update that ends the post asks for custody; an info update does not.
    if (original.alert() && status != AuthorUpdateStatus::info) {
        body["wantCustody"] = true;
    }
    return body;
}

// Replaces the attached list instead of adding to it; this post keeps its own.
AreaPost AreaPost::withUpdates(QList<AreaPost> updates) const
{
    auto data = std::make_shared<Data>(*d_);
    data->updates = std::move(updates);
    return AreaPost(std::move(data));
}

const QString &AreaPost::id() const { return d_->id; }
const PeerProfile &AreaPost::profile() const { return d_->profile; }
const QString &AreaPost::text() const { return d_->text; }
bool AreaPost::alert() const { return d_->alert; }
bool AreaPost::sos() const { return d_->sos; }
std::optional<std::int64_t> AreaPost::express() const { return d_->express; }
const std::optional<AreaVoiceDescriptor> &AreaPost::voice() const { return d_->voice; }
int AreaPost::voiceFastReach() const { return d_->voiceFastReach; }
const std::optional<MutualAid> &AreaPost::aid() const { return d_->aid; }
const std::optional<SharedLocation> &AreaPost::location() const { return d_->location; }
AreaReach AreaPost::reach() const { return d_->reach; }
Timestamp AreaPost::localReceivedAt() const { return d_->localReceivedAt; }
Timestamp AreaPost::localDeadline() const { return d_->localDeadline; }
const std::optional<AuthorUpdate> &AreaPost::update() const { return d_->update; }
const QList<AreaPost> &AreaPost::updates() const { return d_->updates; }

// Looks at the attached updates, not at the post's own update, and does not compare their refs
// with this id, so the caller must attach only updates that belong here.
bool AreaPost::ended() const
{
    for (const AreaPost &attached : d_->updates) {
        if (attached.update() && attached.update()->ends()) {
            return true;
        }
    }
    return false;
}

// GoogleTest finds this by its name and signature to show a post in failure messages. Text, author
// and position are left out.
void PrintTo(const AreaPost &post, std::ostream *os)
{
    *os << "AreaPost{" << post.id().toStdString() << (post.alert() ? ", alert" : "")
        << (post.update() ? ", update of " + post.update()->ref.toStdString() : std::string())
        << ", " << post.updates().size() << " updates}";
}

} // namespace wendl
