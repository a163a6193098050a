// Arbitrary bytes as a public voice control frame, and as JSON through the readers of the public
// area: the post body, the voice descriptor, the author update and the speaking intent. Only the
// project's own errors may escape a reader, and whatever one accepts is written and read back to
// the same value.
#include "core/errors.h"
#include "core/json.h"
#include "mesh/area/area_voice.h"
#include "mesh/area/area_voice_control.h"
#include "mesh/area/author_update.h"
#include "mesh/area/public_area.h"
#include "talkie/talkie_floor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace wendl;

// Gives the raw bytes to checkControl() first, then, if they parse as JSON, hands the value to
// checkJson(), which runs the four JSON readers on it. A reader may refuse its input without
// consequence; once it accepts, the value is encoded, read again and compared through require().
// That calls std::abort itself, so the checks also hold in builds that define NDEBUG. Nothing is
// carried from one input to the next.
void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Fixed times rather than the clock, so the same bytes give the same result on every run. The
// deadline lies 3,600 seconds after receipt.
const Timestamp kReceived = Timestamp::fromMillis(1'700'000'000'000);
const Timestamp kDeadline = kReceived.plusMicros(3'600'000'000);

// A frame can be refused in two ways, by a WendlError or by an empty optional, and both end the
// check quietly.
void checkControl(QByteArrayView bytes)
{
    std::optional<AreaVoiceControl> control;
    try {
        control = AreaVoiceControl::decode(bytes);
    } catch (const WendlError &) {
        return;
    }
    if (!control) {
        return;
    }
    require(!control->current());
    const QByteArray encoded = control->encode();
    // Outside the try on purpose: an error on bytes that encode() itself wrote is a failure, not a
    // refusal.
    const std::optional<AreaVoiceControl> back = AreaVoiceControl::decode(encoded);
    require(back.has_value());
    require(back->action() == control->action() && back->nonce() == control->nonce()
            && back->postId() == control->postId() && back->inventory() == control->inventory()
            && back->offset() == control->offset() && back->data() == control->data());
    // Compared with the first encoding, not with the input, so an accepted frame need not be in
    // the form encode() writes, but that form must be stable.
    require(back->encode() == encoded);
}

// There is no try here, so tryParse() has to answer bad input with an empty optional; an exception
// would escape and end the run.
void checkDescriptor(const Json &value)
{
    if (const std::optional<AreaVoiceDescriptor> descriptor = AreaVoiceDescriptor::tryParse(value)) {
        require(descriptor->blockCount() >= 1 && descriptor->blockCount() <= AreaVoiceDescriptor::maxBlocks);
        require(AreaVoiceDescriptor::tryParse(descriptor->toJson()) == descriptor);
    }
}

void checkUpdate(const Json &value)
{
    if (const std::optional<AuthorUpdate> update = AuthorUpdate::tryParse(value)) {
        require(AuthorUpdate::tryParse(update->toJson()) == update);
    }
}

void checkSignal(const Json &value)
{
    try {
        if (const std::optional<TalkieFloorSignal> signal = TalkieFloorSignal::parse(value)) {
            require(TalkieFloorSignal::parse(signal->toJson()) == signal);
        }
    } catch (const WendlError &) {
    }
}

// Missing keys never count as equal: the answer is false when either profile lacks its identity or
// one of the two fields. Other identity fields may differ unnoticed.
bool sameKeys(const PeerProfile &a, const PeerProfile &b)
{
    const Json *as = a.identity ? json::field(*a.identity, "signing") : nullptr;
    const Json *bs = b.identity ? json::field(*b.identity, "signing") : nullptr;
    const Json *ar = a.identity ? json::field(*a.identity, "recipient") : nullptr;
    const Json *br = b.identity ? json::field(*b.identity, "recipient") : nullptr;
    return as && bs && ar && br && *as == *bs && *ar == *br;
}

// Two absent positions are equal, one absent is not; returning early also keeps the comparison
// below from dereferencing an empty optional.
bool samePosition(const std::optional<SharedLocation> &a, const std::optional<SharedLocation> &b)
{
    if (!a || !b) {
        return !a && !b;
    }
    return a->latitudeE7() == b->latitudeE7() && a->longitudeE7() == b->longitudeE7()
        && a->accuracyMeters() == b->accuracyMeters() && a->fixAgeSeconds() == b->fixAgeSeconds();
}

void checkPost(const Json &value)
{
    std::optional<AreaPost> post;
    try {
        post = AreaPost::parse(value, kReceived, kDeadline);
    } catch (const WendlError &) {
        return;
    }
    // These rules read "if the first, then the second": an SOS without the alert flag fails, while
    // a post that is no SOS passes either way.
    require(!post->sos() || post->alert());
    require(!post->location() || post->alert());
    require(!post->voice() || (!post->alert() && post->reach() == AreaReach::close && !post->update()));
    require(!post->express() || !post->alert());
    // A post fresh from parse() has neither ended nor gathered updates.
    require(!post->ended() && post->updates().isEmpty());
    // The content built below has no place for an update, so such a post could not come back
    // equal.
    if (post->update()) {
        return;
    }
    // An original written again by a publisher reads back as the same post.
    const AreaPostContent content{.id = post->id(),
                                  .authorId = post->profile().id,
                                  .authorName = post->profile().name,
                                  .identity = *post->profile().identity,
                                  .text = post->text(),
                                  .express = post->express(),
                                  .aid = post->aid(),
                                  .voice = post->voice(),
                                  .alert = post->alert(),
                                  .sos = post->sos(),
                                  .reach = post->reach(),
                                  .location = post->location()};
    // Uses the same two times as the first parse, so a difference can only come from the body.
    const AreaPost back = AreaPost::parse(AreaPost::originalBody(content), kReceived, kDeadline);
    require(back.id() == post->id() && back.profile().id == post->profile().id
            && back.profile().name == post->profile().name && sameKeys(back.profile(), post->profile()));
    // Outer whitespace may be lost in rewriting: " hi " is expected back as "hi".
    require(back.text() == post->text().trimmed() && back.alert() == post->alert() && back.sos() == post->sos());
    require(back.express() == post->express() && back.aid() == post->aid() && back.voice() == post->voice());
    require(back.reach() == post->reach() && samePosition(back.location(), post->location()));
    require(!back.voice() || back.voiceFastReach() == AreaPost::voiceFastHops);
}

void checkJson(const Json &value)
{
    checkPost(value);
    checkDescriptor(value);
    checkUpdate(value);
    checkSignal(value);
    // The nested places where these values travel.
    for (const char *key : {"areaVoice", "update", "payload"}) {
        // Goes one level down only: in {"update": {"payload": x}} the object under "update" is
        // checked, but x is not. Posts are not looked for here.
        if (const Json *nested = json::field(value, key)) {
            checkDescriptor(*nested);
            checkUpdate(*nested);
            checkSignal(*nested);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    checkControl(bytes);
    Json value;
    try {
        value = json::parse(bytes);
    } catch (const FormatError &) {
        return 0;
    }
    checkJson(value);
    return 0;
}
