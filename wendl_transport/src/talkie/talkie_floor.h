#pragma once

#include "core/json.h"
#include "core/time_source.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace wendl {

// A speaking intent: the sender is recording (`state` true) or has ended (`state` false) the
// clip that `id` names. Every recording gets a fresh 24-character token.
class TalkieFloorSignal {
public:
    // FormatError "Invalid inventory ID" for an id that is not a token.
    TalkieFloorSignal(QString id, bool state);

    const QString &id() const { return id_; }
    bool state() const { return state_; }

    // {"kind": "talkieFloor", "version": 1, "packedIds", "state"}, in that order.
    Json toJson() const;
    // None for anything but a map of kind "talkieFloor" and version 1. FormatError "Invalid
    // speaking intent" for another count of ids or a state that is not a boolean; the unpacking
    // errors "Invalid packed inventory" and "Invalid packed inventory length" pass through.
    static std::optional<TalkieFloorSignal> parse(const Json &value);

    friend bool operator==(const TalkieFloorSignal &, const TalkieFloorSignal &) = default;

private:
    QString id_;
    QString packedIds_;
    bool state_;
};

// One speaking intent as a scope saw it: "private:<peer>", "group:<group>" or "public".
struct TalkieFloorObservation {
    QString scope;
    QString peerId;
    QString peerName;
    TalkieFloorSignal signal;
};

// Who holds the floor of one talkie scope, from the speaking intents of its peers. A peer holds
// the floor for at most one observation lifetime per intent, then is held off for a while; every
// intent is remembered for a while so that repeats and late starts after an end are refused.
// Nothing is stored.
class TalkieFloor {
public:
    using Now = std::function<Micros()>;

    static constexpr Micros observationLifetime{10'500'000};
    static constexpr Micros replayLifetime = observationLifetime + Micros(20'000'000);
    static constexpr Micros holdOff{6'000'000};
    static constexpr int replayLimit = 512;
    static constexpr int maxSpeakerBound = 512;
    static constexpr qsizetype maxPeerIdLength = 256;

    // ArgumentError "Invalid speaking observation bounds" unless 1 <= maxSpeakers <= 512.
    TalkieFloor(int maxSpeakers, Now now);

    int maxSpeakers() const { return maxSpeakers_; }

    // Applies one observation; true when it changed the floor. Never raises.
    bool receive(const QString &peerId, const TalkieFloorSignal &signal);
    // The peers holding the floor, in ascending code unit order.
    QStringList speakers();
    bool busy();
    // The earliest time at which a speaker's hold lapses; none without a speaker.
    std::optional<Micros> nextExpiry();
    // Keeps the speakers whose peer id passes `test`; the others leave without a hold-off.
    void retainWhere(const std::function<bool(const QString &peerId)> &test);
    // Final: empties every table, and every later receive answers false.
    void close();

private:
    struct Speaking {
        QString token;
        Micros until;
    };
    struct Seen {
        bool ended;
        Micros until;
    };

    void prune(Micros now);

    int maxSpeakers_;
    Now now_;
    // Sorted by peer id, which is the order speakers() answers in.
    std::map<QString, Speaking> speaking_;
    std::map<std::pair<QString, QString>, Seen> replay_;
    std::map<QString, Micros> heldOff_;
    bool closed_ = false;
};

} // namespace wendl
