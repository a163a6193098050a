// The social profile readers on hostile input: arbitrary bytes to SocialProfileControl::decode, and
// the same bytes, when they are JSON, to readPayload, SocialProfileWire::read and
// SocialProfileAnnouncement::read. Only our errors may come out of decode; what any reader accepts
// re-encodes by this device's rules and reads back equal.

#include "core/errors.h"
#include "core/json.h"
#include "features/social/social_profile_announcement.h"
#include "features/social/social_profile_control.h"
#include "features/social/social_profile_wire.h"

#include <QByteArray>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace wendl;

// readJson tries each value against all of these. decodeBytes needs no such list, because it
// requires encryptedPublicProfile of every control it gets.
constexpr ProfileSurface surfaces[] = {ProfileSurface::publicAnnouncement,
                                       ProfileSurface::encryptedPublicProfile,
                                       ProfileSurface::encryptedProfile};

// Aborts instead of using assert, so the condition still counts in a build with NDEBUG, and the
// fuzzer records the input as a crash.
void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// A projection that shows exactly what was received.
SocialProfileProjection shown(const ReceivedSocialProfile &profile, ProfileSurface surface)
{
    SocialProfileProjection projection;
    projection.surface = surface;
    projection.visible = true;
    projection.avatar = profile.avatar;
    projection.about = profile.about;
    projection.availability = profile.availability;
    projection.interests = profile.interests;
    projection.photo = profile.photoHint;
    projection.age = profile.age;
    return projection;
}

// A missing remaining time stays missing and does not become zero, so the round trip can tell the
// two apart.
std::optional<std::chrono::microseconds> remainingOf(const ReceivedSocialProfile &profile)
{
    if (!profile.remaining) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(*profile.remaining);
}

// The profile must come from a read with this same surface and hints setting, since the second
// read has to give an equal one. An empty result from that read fails the comparison too.
void wireRoundTrip(const ReceivedSocialProfile &profile, ProfileSurface surface, bool hints)
{
    const auto list = SocialProfileWire::encode(shown(profile, surface), remainingOf(profile), surface);
    if (!list) {
        // Only a profile that shares nothing encodes to none.
        check(profile == ReceivedSocialProfile{});
        return;
    }
    check(SocialProfileWire::read(*list, surface, hints) == profile);
}

// A reply that shares nothing re-encodes without a profile, which reads back as none.
bool sameControl(const ReceivedSocialProfileControl &again, const ReceivedSocialProfileControl &first)
{
    // Maps both a missing profile and a default one to nullopt. If the first control holds
    // ReceivedSocialProfile{} and the second holds none, both sides become nullopt and compare
    // equal.
    const auto shared = [](const ReceivedSocialProfileControl &control) {
        const auto &profile = control.profile();
        return profile && *profile != ReceivedSocialProfile{} ? profile : std::nullopt;
    };
    return again.method() == first.method() && again.id() == first.id()
           && again.surface() == first.surface() && shared(again) == shared(first);
}

// Builds the outgoing control from what was received. A query carries only its id and surface; a
// reply leaves the switch and is built from its profile below.
SocialProfileControl reEncoded(const ReceivedSocialProfileControl &control)
{
    switch (control.method()) {
    case SocialProfileMethod::query:
        return SocialProfileControl::query(control.id(), control.surface());
    case SocialProfileMethod::reply:
        break;
    }
    // Without a profile there is nothing to pass to shown(), so the reply gets a projection with
    // only its surface set.
    if (!control.profile()) {
        SocialProfileProjection nothing;
        nothing.surface = control.surface();
        return SocialProfileControl::reply(control.id(), nothing, std::nullopt);
    }
    return SocialProfileControl::reply(control.id(), shown(*control.profile(), control.surface()),
                                       remainingOf(*control.profile()));
}

void decodeBytes(const QByteArray &input)
{
    // An error in the first pass, without hints, ends the function, so the pass with hints runs
    // only when the first did not throw.
    for (const bool hints : {false, true}) {
        std::optional<ReceivedSocialProfileControl> control;
        try {
            control = SocialProfileControl::decode(input, hints);
        } catch (const FormatError &) {
            return;
        } catch (const UpdateRequiredError &) {
            return;
        }
        // No control is not an error: the other hints setting is still tried.
        if (!control) {
            continue;
        }
        check(control->surface() == ProfileSurface::encryptedPublicProfile);
        // This stands outside the try block on purpose of the check: an error thrown while reading
        // back our own encoding escapes and ends the run.
        const auto again = SocialProfileControl::decode(reEncoded(*control).encode(), hints);
        check(again && sameControl(*again, *control));
    }
}

// One value gets six profile reads (three surfaces, two hints settings) and four control reads
// (two encrypted surfaces, two settings). Nothing is caught here, so these readers must reject by
// an empty result, not by throwing.
void readJson(const Json &value)
{
    for (const ProfileSurface surface : surfaces) {
        for (const bool hints : {false, true}) {
            if (const auto profile = SocialProfileWire::read(value, surface, hints)) {
                wireRoundTrip(*profile, surface, hints);
            }
            if (surface == ProfileSurface::publicAnnouncement) {
                continue;
            }
            if (const auto control = SocialProfileControl::readPayload(value, surface, hints)) {
                const Json payload = reEncoded(*control).toPayload();
                const auto again = SocialProfileControl::readPayload(payload, surface, hints);
                check(again && sameControl(*again, *control));
            }
        }
    }
    // Outside the loops because this reader takes neither a surface nor a hints setting.
    if (const auto announcement = SocialProfileAnnouncement::read(value)) {
        check(SocialProfileAnnouncement::read(announcement->socialProfile()) == announcement);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Wraps the fuzzer's buffer without copying it, so the array must not be used after this call
    // returns.
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                     qsizetype(size));
    // Runs before the JSON parse, so input that is not JSON still reaches the decoder.
    decodeBytes(input);
    Json value;
    try {
        value = json::parse(input);
    } catch (const FormatError &) {
        return 0;
    }
    readJson(value);
    return 0;
}
