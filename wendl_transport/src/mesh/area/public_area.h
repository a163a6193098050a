#pragma once

#include "core/json.h"
#include "core/timestamp.h"
#include "mesh/area/area_voice.h"
#include "mesh/area/author_update.h"
#include "safety/mutual_aid.h"
#include "safety/shared_location.h"
#include "identity/peer_profile.h"

#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>

namespace wendl {

// How far a public post travels over ordinary links, as its hop budget.
enum class AreaReach : std::uint8_t { close, surroundings, zone };

struct AreaReachHops {
    AreaReach reach;
    int hops;
};
inline constexpr std::array<AreaReachHops, 3> areaReaches{{
    {AreaReach::close, 1},
    {AreaReach::surroundings, 3},
    {AreaReach::zone, 7},
}};

// The wire number of a reach: 1, 3 or 7.
constexpr int hops(AreaReach reach)
{
    for (const AreaReachHops &entry : areaReaches) {
        if (entry.reach == reach) {
            return entry.hops;
        }
    }
    return 0;
}

// The reach whose number is `value`; none for any other value.
std::optional<AreaReach> areaReachOf(std::int64_t value);

// What a publisher puts into an original post; the body follows the fixed rules of the area
// (alerts travel as zone, voice posts as close, express codes and positions only where allowed).
struct AreaPostContent {
    QString id = {};
    QString authorId = {};
    QString authorName = {};
    // The author's public keys {"signing", "recipient"}.
    Json identity = {};
    QString text = {};
    std::optional<std::int64_t> express = {};
    std::optional<MutualAid> aid = {};
    std::optional<AreaVoiceDescriptor> voice = {};
    bool alert = false;
    bool sos = false;
    AreaReach reach = AreaReach::surroundings;
    // 6 h for alerts and 3 h otherwise unless given (a republished SOS keeps what remains).
    std::optional<std::int64_t> lifetimeMs = {};
    std::optional<SharedLocation> location = {};
};

// One post of the public area "Around me", as every receiver reads it from the JSON body of a
// signed public envelope: a text post, an alert (perhaps an SOS, perhaps with a position), an
// express post, a mutual-aid post, a voice post, or an author update of an earlier post. An
// immutable value; copies share their data.
class AreaPost {
public:
    static constexpr std::int64_t protocolVersion = 4;
    static constexpr qsizetype maxTextBytes = 2048;
    static constexpr std::int64_t maxLifetimeMs = 10'800'000;
    static constexpr std::int64_t maxAlertLifetimeMs = 21'600'000;
    static constexpr int voiceFastHops = 7;

    // FormatError "Aid requires an ordinary original post", "Public author must contain minimal
    // public fields", "Invalid public post", "Location requires an explicit alert", "Invalid
    // location", or the profile's "Invalid peer profile". Keys holding null count as absent.
    static AreaPost parse(const Json &body, Timestamp localReceivedAt, Timestamp localDeadline);

    // The body of an original post, keys in publishing order. The caller signs it and checks it
    // with parse before it is sent.
    static Json originalBody(const AreaPostContent &content);
    // The body of an author update of `original`: its profile, alert, sos and reach, the lifetime
    // that `original` has left at `now`, and a new token as id unless `id` is given.
    static Json updateBody(const AreaPost &original, const QString &text, AuthorUpdateStatus status,
                           Timestamp now, std::optional<QString> id = std::nullopt);

    // A copy with these updates attached, in this order.
    AreaPost withUpdates(QList<AreaPost> updates) const;

    const QString &id() const;
    const PeerProfile &profile() const;
    const QString &text() const;
    bool alert() const;
    bool sos() const;
    std::optional<std::int64_t> express() const;
    const std::optional<AreaVoiceDescriptor> &voice() const;
    int voiceFastReach() const;
    const std::optional<MutualAid> &aid() const;
    const std::optional<SharedLocation> &location() const;
    AreaReach reach() const;
    Timestamp localReceivedAt() const;
    Timestamp localDeadline() const;
    const std::optional<AuthorUpdate> &update() const;
    const QList<AreaPost> &updates() const;

    // True once an attached update resolved the post or called it a false alarm.
    bool ended() const;
    bool activeAlert() const { return alert() && !ended(); }

private:
    struct Data;
    explicit AreaPost(std::shared_ptr<const Data> data);
    std::shared_ptr<const Data> d_;
};

void PrintTo(const AreaPost &post, std::ostream *os);

} // namespace wendl
