/*
 * Builds, checks, writes and reads one monitor message. The constructor holds the field rules, so
 * a message built locally and one read by parse() pass the same checks. parse() itself sorts out
 * foreign messages and wrong JSON types, then hands the fields on. toJson() writes the map, and
 * the constructor encodes that same map to measure it, so it must work as soon as the members are
 * set.
 */
#include "monitor/baby_monitor_signal.h"

#include "codec/binary_codec.h"
#include "codec/inventory_ids.h"
#include "core/errors.h"
#include "monitor/local_media_policy.h"
#include "monitor/local_monitor_video_policy.h"

#include <QStringList>

#include <limits>

namespace wendl {
namespace {

constexpr const char *kKind = "babyMonitor";
constexpr std::int64_t kVersion = 1;

// These three methods must carry a recording id, and they alone may set the video flag.
bool recordingMethod(BabyMonitorMethod method)
{
    return method == BabyMonitorMethod::recordRequest || method == BabyMonitorMethod::recordAck ||
           method == BabyMonitorMethod::recordStop;
}

// These two methods must carry both a challenge and a reply flag; all others must have neither.
bool challengeMethod(BabyMonitorMethod method)
{
    return method == BabyMonitorMethod::heartbeat || method == BabyMonitorMethod::video;
}

bool mediaMethod(BabyMonitorMethod method)
{
    return method == BabyMonitorMethod::offer || method == BabyMonitorMethod::answer ||
           method == BabyMonitorMethod::candidate;
}

bool isBoolean(const std::optional<Json> &state)
{
    return state && state->is_boolean();
}

// Both bounds are included. A missing state, or one that does not read as a signed 64-bit integer,
// is refused.
bool integerWithin(const std::optional<Json> &state, std::int64_t min, std::int64_t max)
{
    if (!state) {
        return false;
    }
    const std::optional<std::int64_t> value = json::integer(*state);
    return value && *value >= min && *value <= max;
}

// Compares code units with ASCII ranges, so letters and digits of other scripts are refused.
// "audio_0" passes; "a b" and an empty id do not.
bool midShape(const QString &mid)
{
    if (mid.isEmpty() || mid.size() > BabyMonitorSignal::maxMidLength) {
        return false;
    }
    for (const QChar c : mid) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
              u == u'-')) {
            return false;
        }
    }
    return true;
}

// The session comes first, which parse() relies on. A valid message adds at most one more id,
// because no method takes both a recording and a challenge.
QStringList idList(const QString &session, const std::optional<QString> &recording,
                   const std::optional<QString> &challenge)
{
    QStringList ids{session};
    if (recording) {
        ids.append(*recording);
    }
    if (challenge) {
        ids.append(*challenge);
    }
    return ids;
}

// The per-method rule for the description, the candidate or the state.
void checkMethodFields(BabyMonitorMethod method, const std::optional<QString> &text, const std::optional<QString> &mid,
                       const std::optional<Json> &state)
{
    switch (method) {
    case BabyMonitorMethod::offer:
    case BabyMonitorMethod::answer:
        // The text is tested for video first and then judged by the matching rule, so descriptions
        // with and without video can both pass.
        if (!text || !LocalMonitorVideoPolicy::accepts(*text, method == BabyMonitorMethod::offer,
                                                       LocalMonitorVideoPolicy::hasVideo(*text))) {
            raise<FormatError>("Invalid monitor audio description");
        }
        return;
    case BabyMonitorMethod::candidate:
        // The media id is optional, but one that is present must have the right shape.
        if (!text || !LocalMediaPolicy::acceptsCandidate(*text) || (mid && !midShape(*mid))) {
            raise<FormatError>("Invalid monitor candidate");
        }
        return;
    case BabyMonitorMethod::video:
        if (!isBoolean(state)) {
            raise<FormatError>("Invalid video control");
        }
        return;
    case BabyMonitorMethod::ready:
        if (!integerWithin(state, 0, 1)) {
            raise<FormatError>("Invalid monitor delivery");
        }
        return;
    case BabyMonitorMethod::heartbeat:
        // Takes -1 to 100 inclusive, so -1 and 100 pass while -2 and 101 are refused.
        if (!integerWithin(state, -1, 100)) {
            raise<FormatError>("Invalid monitor battery");
        }
        return;
    case BabyMonitorMethod::recordAck:
        if (!isBoolean(state)) {
            raise<FormatError>("Invalid recording acknowledgement");
        }
        return;
    case BabyMonitorMethod::capabilities:
        if (!integerWithin(state, 0, BabyMonitorSignal::maxCapabilities)) {
            raise<FormatError>("Invalid local media capabilities");
        }
        return;
    case BabyMonitorMethod::join:
    case BabyMonitorMethod::stop:
    case BabyMonitorMethod::recordRequest:
    case BabyMonitorMethod::recordStop:
    case BabyMonitorMethod::noise:
        // These methods carry no state at all, so even a false or a 0 is an error.
        if (state) {
            raise<FormatError>("Unexpected monitor state");
        }
        return;
    }
    // Reached only by a value outside the enum; the cases above all return or raise.
    raise<FormatError>("Invalid monitor method");
}

// An integer of the wire beyond the signed 64-bit range lies outside every range a field allows;
// it stands in as the largest signed value, which every range check refuses.
std::int64_t wireInteger(const Json &value)
{
    return json::integer(value).value_or(std::numeric_limits<std::int64_t>::max());
}

} // namespace

// The ids are packed from the members because the parameters have been moved from. Members are
// initialised in the order of their declaration, so packedIds_ must be declared after the session,
// the recording and the challenge.
BabyMonitorSignal::BabyMonitorSignal(BabyMonitorMethod method, std::int64_t sequence, QString session, Options options)
    : method_(method), sequence_(sequence), session_(std::move(session)), mediaLine_(options.mediaLine),
      mediaVideo_(options.mediaVideo), recording_(std::move(options.recording)),
      challenge_(std::move(options.challenge)), text_(std::move(options.text)), mid_(std::move(options.mid)),
      reply_(options.reply), state_(std::move(options.state)),
      packedIds_(InventoryIds::pack(idList(session_, recording_, challenge_)))
{
    if (sequence_ < 0 || sequence_ > maxSequence) {
        raise<FormatError>("Invalid monitor sequence");
    }
    // Comparing for equality refuses both mistakes, a recording method without an id and another
    // method with one.
    if (recording_.has_value() != recordingMethod(method_)) {
        raise<FormatError>("Invalid recording purpose");
    }
    if (challenge_.has_value() != challengeMethod(method_) || reply_.has_value() != challengeMethod(method_)) {
        raise<FormatError>("Invalid monitor challenge");
    }
    checkMethodFields(method_, text_, mid_, state_);
    if ((mediaLine_ != 0 && mediaLine_ != 1) || (mediaLine_ == 1 && method_ != BabyMonitorMethod::candidate) ||
        (mediaVideo_ && !recordingMethod(method_))) {
        raise<FormatError>("Unexpected monitor media binding");
    }
    if (mid_ && method_ != BabyMonitorMethod::candidate) {
        raise<FormatError>("Unexpected monitor media ID");
    }
    if (text_ && !mediaMethod(method_)) {
        raise<FormatError>("Unexpected monitor text");
    }
    // checkMethodFields() does not look at the state of an offer, answer or candidate, so a stray
    // one is caught here.
    if (state_ && mediaMethod(method_)) {
        raise<FormatError>("Unexpected monitor media state");
    }
    // The map holds the text's bytes, so a longer text cannot fit; measuring it would only meet
    // the encoder's own packet limit.
    if ((text_ && text_->toUtf8().size() > maxEncodedBytes) ||
        BinaryCodec::encodeMap(toJson()).size() > maxEncodedBytes) {
        raise<FormatError>("Oversized monitor signal");
    }
}

// Optional fields are written only when set, and the media line and video flag only when they
// differ from 0 and false. parse() fills in the same defaults, so leaving them out loses nothing
// and keeps the message small.
Json BabyMonitorSignal::toJson() const
{
    Json map = Json::object();
    map["kind"] = kKind;
    map["version"] = kVersion;
    map["packedIds"] = json::fromString(packedIds_);
    // The enum's number goes on the wire, so reordering the methods would change the meaning of
    // messages between two builds.
    map["method"] = int(method_);
    map["sequence"] = sequence_;
    if (state_) {
        map["state"] = *state_;
    }
    if (text_) {
        map["text"] = json::fromString(*text_);
    }
    if (mid_) {
        map["note"] = json::fromString(*mid_);
    }
    if (reply_) {
        map["ack"] = *reply_;
    }
    if (mediaLine_ != 0) {
        map["mediaLine"] = mediaLine_;
    }
    if (mediaVideo_) {
        map["mediaVideo"] = true;
    }
    return map;
}

// Two outcomes must be kept apart: nullopt means the message is not for this code, by kind,
// version or a newer method, while a FormatError means it claims to be and is malformed.
std::optional<BabyMonitorSignal> BabyMonitorSignal::parse(const Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const std::string *kind = json::rawTextField(value, "kind");
    const Json *version = json::field(value, "version");
    if (!kind || *kind != kKind || !version || json::integer(*version) != kVersion) {
        return std::nullopt;
    }
    const Json *methodField = json::field(value, "method");
    // A negative number is refused here because reading it as unsigned below would turn it into a
    // huge index and pass it off as a newer method.
    if (!methodField || !methodField->is_number_integer() ||
        (!methodField->is_number_unsigned() && methodField->get<std::int64_t>() < 0)) {
        raise<FormatError>("Invalid monitor method");
    }
    // A method of a later revision is not for this one.
    const auto index = methodField->get<std::uint64_t>();
    // The range is tested before the cast, so the enum value made below is one that exists.
    if (index >= std::uint64_t(babyMonitorMethodCount)) {
        return std::nullopt;
    }
    const auto method = BabyMonitorMethod(index);

    const Json *packed = json::field(value, "packedIds");
    const QStringList ids = InventoryIds::unpack(packed ? *packed : Json());
    const Json *sequence = json::field(value, "sequence");
    const Json *ack = json::field(value, "ack");
    const Json *text = json::field(value, "text");
    const Json *note = json::field(value, "note");
    const Json *mediaLine = json::field(value, "mediaLine");
    const Json *mediaVideo = json::field(value, "mediaVideo");
    // Checks just presence and JSON types; ranges and the match of fields to the method are left
    // to the constructor. One id is the session alone, two add a challenge or a recording.
    if (ids.isEmpty() || ids.size() > 2 || !sequence || !sequence->is_number_integer() || (ack && !ack->is_boolean()) ||
        (text && !text->is_string()) || (note && !note->is_string()) ||
        (mediaLine && !mediaLine->is_number_integer()) || (mediaVideo && !mediaVideo->is_boolean())) {
        raise<FormatError>("Invalid monitor signal");
    }

    Options options;
    // The method decides what the second id means. A join with two ids gets a recording here and
    // is then refused by the constructor as "Invalid recording purpose".
    if (ids.size() == 2) {
        (challengeMethod(method) ? options.challenge : options.recording) = ids[1];
    }
    if (ack) {
        options.reply = ack->get<bool>();
    }
    if (text) {
        options.text = json::toQString(*text);
    }
    if (note) {
        options.mid = json::toQString(*note);
    }
    options.mediaLine = mediaLine ? wireInteger(*mediaLine) : 0;
    options.mediaVideo = mediaVideo && mediaVideo->get<bool>();
    // Copied as it came, since its allowed type depends on the method.
    if (const Json *state = json::field(value, "state")) {
        options.state = *state;
    }
    // The constructor may still raise, so a caller must expect a FormatError even after the type
    // checks have passed.
    return BabyMonitorSignal(method, wireInteger(*sequence), ids[0], std::move(options));
}

} // namespace wendl
