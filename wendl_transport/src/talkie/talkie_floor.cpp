/*
 * Tracks who is speaking in one scope through three time-limited tables: current speakers, peers
 * held off, and intents already seen. The signal class turns an intent into JSON and back, and
 * receive() applies one intent from one peer. No timer runs here: receive(), speakers(), busy()
 * and nextExpiry() prune against the clock first, so a lapse takes effect at the next such call.
 */
#include "talkie/talkie_floor.h"

#include "codec/inventory_ids.h"
#include "core/errors.h"

namespace wendl {
namespace {

constexpr const char *kKind = "talkieFloor";
constexpr std::int64_t kVersion = 1;

} // namespace

// The initialisers rely on id_ being declared before packedIds_: the parameter has been moved from
// by then, so the packing must read the member.
TalkieFloorSignal::TalkieFloorSignal(QString id, bool state)
    : id_(std::move(id)), packedIds_(InventoryIds::pack({id_})), state_(state)
{
}

Json TalkieFloorSignal::toJson() const
{
    Json map = Json::object();
    map["kind"] = kKind;
    map["version"] = kVersion;
    map["packedIds"] = json::fromString(packedIds_);
    map["state"] = state_;
    return map;
}

std::optional<TalkieFloorSignal> TalkieFloorSignal::parse(const Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const std::string *kind = json::rawTextField(value, "kind");
    const Json *version = json::field(value, "version");
    if (!kind || *kind != kKind || !version || json::integer(*version) != kVersion) {
        return std::nullopt;
    }
    const Json *packed = json::field(value, "packedIds");
    const QStringList ids = InventoryIds::unpack(packed ? *packed : Json());
    const std::optional<bool> state = json::boolField(value, "state");
    if (ids.size() != 1 || !state) {
        raise<FormatError>("Invalid speaking intent");
    }
    return TalkieFloorSignal(ids.front(), *state);
}

TalkieFloor::TalkieFloor(int maxSpeakers, Now now) : maxSpeakers_(maxSpeakers), now_(std::move(now))
{
    if (maxSpeakers < 1 || maxSpeakers > maxSpeakerBound) {
        raise<ArgumentError>("Invalid speaking observation bounds");
    }
}

void TalkieFloor::prune(Micros now)
{
    for (auto it = speaking_.begin(); it != speaking_.end();) {
        if (it->second.until <= now) {
            // The hold-off counts from the lapse, not from the moment it is noticed.
            heldOff_[it->first] = it->second.until + holdOff;
            it = speaking_.erase(it);
        } else {
            ++it;
        }
    }
    // This must follow the loop above, which may add hold-offs that are already over. A speaker
    // who lapsed at 10.5 s is held off until 16.5 s; if the next prune comes at 20 s, the entry is
    // added and dropped in the same pass.
    std::erase_if(heldOff_, [now](const auto &entry) { return entry.second <= now; });
    std::erase_if(replay_, [now](const auto &entry) { return entry.second.until <= now; });
}

bool TalkieFloor::receive(const QString &peerId, const TalkieFloorSignal &signal)
{
    if (closed_ || peerId.isEmpty() || peerId.size() > maxPeerIdLength) {
        return false;
    }
    const Micros now = now_();
    prune(now);
    const auto key = std::make_pair(peerId, signal.id());
    const auto prior = replay_.find(key);
    // A full table refuses unknown intents instead of evicting remembered ones, which could then
    // be replayed. The end of a known intent still gets through, since it overwrites its own
    // entry.
    const bool full = replay_.size() >= std::size_t(replayLimit);

    if (!signal.state()) {
        if (prior != replay_.end() && prior->second.ended) {
            return false;
        }
        if (prior == replay_.end() && full) {
            return false;
        }
        // An end never extends how long its intent is remembered.
        const Micros until = prior != replay_.end() ? prior->second.until : now + replayLifetime;
        replay_.insert_or_assign(key, Seen{true, until});
        const auto speaker = speaking_.find(peerId);
        // The token must match, or a late end would silence a newer clip. Say A starts at 0 s and
        // lapses at 10.5 s, and B starts at 17 s: an end for A at 18 s is recorded, but B keeps
        // the floor.
        if (speaker != speaking_.end() && speaker->second.token == signal.id()) {
            speaking_.erase(speaker);
            heldOff_[peerId] = now + holdOff;
        }
        return true;
    }

    // A repeat, or a start that arrives after its own end.
    if (prior != replay_.end() || full) {
        return false;
    }
    // The intent is remembered before the floor is checked, so a start refused for a hold-off or a
    // full floor is used up; repeating it later is refused too.
    replay_.emplace(key, Seen{false, now + replayLifetime});
    if (speaking_.contains(peerId) || heldOff_.contains(peerId)
        || speaking_.size() >= std::size_t(maxSpeakers_)) {
        return false;
    }
    speaking_.emplace(peerId, Speaking{signal.id(), now + observationLifetime});
    return true;
}

QStringList TalkieFloor::speakers()
{
    prune(now_());
    QStringList peers;
    peers.reserve(qsizetype(speaking_.size()));
    for (const auto &[peerId, entry] : speaking_) {
        peers.append(peerId);
    }
    return peers;
}

bool TalkieFloor::busy()
{
    return !speakers().isEmpty();
}

std::optional<Micros> TalkieFloor::nextExpiry()
{
    prune(now_());
    std::optional<Micros> earliest;
    for (const auto &[peerId, entry] : speaking_) {
        if (!earliest || entry.until < *earliest) {
            earliest = entry.until;
        }
    }
    return earliest;
}

void TalkieFloor::retainWhere(const std::function<bool(const QString &peerId)> &test)
{
    // The replay table is left alone, so a removed peer cannot return with a remembered intent,
    // only with a fresh one.
    std::erase_if(speaking_, [&test](const auto &entry) { return !test(entry.first); });
}

void TalkieFloor::close()
{
    closed_ = true;
    speaking_.clear();
    replay_.clear();
    heldOff_.clear();
}

} // namespace wendl
