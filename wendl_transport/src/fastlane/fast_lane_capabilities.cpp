/*
 * Describes what two devices can do for a fast lane and decides which media they may try.
 * Capabilities travel as a JSON map: toPrivateMap() writes it, and fromPrivateMap() reads it
 * strictly for the platform and the two lists but leniently for flags and list entries.
 * selectFastLaneMedia() intersects both sides' capabilities and filters the result by access and
 * route length. WifiAwareRolePolicy remembers per peer which Wi-Fi Aware role to prefer, and
 * FastLaneTiming spaces out retries.
 */
#include "fastlane/fast_lane_capabilities.h"

#include "core/errors.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace wendl {

namespace {

// The name tables are indexed by enum value in both directions, so their order must follow the
// enumerators. Reordering one side alone would silently swap meanings in the exchanged maps.
constexpr std::array<const char *, 5> kPlatformNames{"android", "apple", "windows", "linux", "web"};
constexpr std::array<const char *, 5> kMediumNames{"applePeerToPeer", "lan", "nearby", "wifiAware", "hotspot"};
constexpr std::array<const char *, 2> kAwareModeNames{"androidNan", "pairedR4"};
constexpr std::array<const char *, 2> kRoleNames{"listener", "connector"};

// The match is exact and case-sensitive, and the index found becomes the enum value: "lan" sits at
// index 1 of kMediumNames and yields FastLaneMedium(1), while "LAN" yields nullopt.
template <typename E, std::size_t N>
std::optional<E> parseName(const std::array<const char *, N> &names, const QString &name)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (name == QLatin1String(names[i])) {
            return E(i);
        }
    }
    return std::nullopt;
}

[[noreturn]] void invalidCapabilities()
{
    raise<FormatError>("Invalid private fast-lane capabilities");
}

// A missing key or a value of another type counts as false and raises no error: the number 1 and
// the string "true" both read as false.
bool exactlyTrue(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

// Entries that are not strings or have unknown names are skipped, so one unfamiliar entry does not
// spoil the whole map. Duplicates merge in the set: ["lan", "lan", 7] gives just lan.
template <typename E, std::size_t N>
std::set<E> namesIn(const Json &list, const std::array<const char *, N> &names)
{
    std::set<E> values;
    for (const Json &entry : list) {
        if (entry.is_string()) {
            if (const auto value = parseName<E>(names, QString::fromStdString(entry.get<std::string>()))) {
                values.insert(*value);
            }
        }
    }
    return values;
}

template <typename E, std::size_t N>
Json namesOf(const std::set<E> &values, const std::array<const char *, N> &names)
{
    Json list = Json::array();
    // The set iterates in enum order, so equal sets produce identical arrays.
    for (const E value : values) {
        list.push_back(names[std::size_t(value)]);
    }
    return list;
}

} // namespace

QString fastLanePlatformName(FastLanePlatform platform)
{
    return QString::fromLatin1(kPlatformNames[std::size_t(platform)]);
}
QString fastLaneMediumName(FastLaneMedium medium)
{
    return QString::fromLatin1(kMediumNames[std::size_t(medium)]);
}
QString fastLaneAwareModeName(FastLaneAwareMode mode)
{
    return QString::fromLatin1(kAwareModeNames[std::size_t(mode)]);
}
QString fastLaneRoleName(FastLaneRole role)
{
    return QString::fromLatin1(kRoleNames[std::size_t(role)]);
}
std::optional<FastLanePlatform> parseFastLanePlatform(const QString &name)
{
    return parseName<FastLanePlatform>(kPlatformNames, name);
}
std::optional<FastLaneMedium> parseFastLaneMedium(const QString &name)
{
    return parseName<FastLaneMedium>(kMediumNames, name);
}
std::optional<FastLaneAwareMode> parseFastLaneAwareMode(const QString &name)
{
    return parseName<FastLaneAwareMode>(kAwareModeNames, name);
}
std::optional<FastLaneRole> parseFastLaneRole(const QString &name)
{
    return parseName<FastLaneRole>(kRoleNames, name);
}

bool validFastLaneToken(const QString &token)
{
    // Checks the form alone: 24 characters of the URL-safe base64 alphabet, without padding. The
    // explicit ranges keep out non-ASCII letters and digits that QChar's own classification would
    // accept.
    return token.size() == 24 && std::all_of(token.begin(), token.end(), [](QChar c) {
               return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                      c == u'-' || c == u'_';
           });
}

bool validFastLaneFileHash(const QString &hash)
{
    // The length of a SHA-256 digest in hexadecimal; uppercase digits are refused, so equal hashes
    // have one spelling.
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

FastLaneCapabilities::FastLaneCapabilities(FastLanePlatform platform, std::set<FastLaneMedium> media, Flags flags)
    : platform_(platform), media_(std::move(media)), flags_(std::move(flags))
{
}

Json FastLaneCapabilities::toPrivateMap() const
{
    Json map = Json::object();
    // The keys written here must stay the same as those fromPrivateMap() looks up; a renamed flag
    // would read as false on the other side.
    map["platform"] = kPlatformNames[std::size_t(platform_)];
    map["media"] = namesOf(media_, kMediumNames);
    map["awareModes"] = namesOf(flags_.awareModes, kAwareModeNames);
    map["googlePlayServices"] = flags_.googlePlayServices;
    map["canHostHotspot"] = flags_.canHostHotspot;
    map["canJoinHotspot"] = flags_.canJoinHotspot;
    map["sharedNetworkInUse"] = flags_.sharedNetworkInUse;
    map["wifiAwareInUse"] = flags_.wifiAwareInUse;
    map["nearbyInUse"] = flags_.nearbyInUse;
    return map;
}

FastLaneCapabilities FastLaneCapabilities::fromPrivateMap(const Json &map)
{
    if (!map.is_object()) {
        invalidCapabilities();
    }
    const auto platform = map.find("platform");
    const auto media = map.find("media");
    const auto modes = map.find("awareModes");
    // The order inside each pair matters: an iterator is compared with end() before it is
    // dereferenced.
    if (platform == map.end() || !platform->is_string() || media == map.end() || !media->is_array() ||
        modes == map.end() || !modes->is_array()) {
        invalidCapabilities();
    }
    const auto parsed = parseFastLanePlatform(QString::fromStdString(platform->get<std::string>()));
    if (!parsed) {
        invalidCapabilities();
    }
    Flags flags;
    flags.awareModes = namesIn<FastLaneAwareMode>(*modes, kAwareModeNames);
    flags.googlePlayServices = exactlyTrue(map, "googlePlayServices");
    flags.canHostHotspot = exactlyTrue(map, "canHostHotspot");
    flags.canJoinHotspot = exactlyTrue(map, "canJoinHotspot");
    flags.sharedNetworkInUse = exactlyTrue(map, "sharedNetworkInUse");
    flags.wifiAwareInUse = exactlyTrue(map, "wifiAwareInUse");
    flags.nearbyInUse = exactlyTrue(map, "nearbyInUse");
    return FastLaneCapabilities(*parsed, namesIn<FastLaneMedium>(*media, kMediumNames), std::move(flags));
}

std::vector<FastLaneMedium> selectFastLaneMedia(const FastLaneAccess &access, const FastLaneCapabilities &local,
                                                const FastLaneCapabilities &remote)
{
    // A restricted access needs both verified and authorized. An unknown hop count passes this
    // gate, but a known one below 1 ends the selection.
    if (!access.eligible || (access.restricted && !(access.verified && access.authorized)) ||
        (access.routeHops && *access.routeHops < 1)) {
        return {};
    }
    std::set<FastLaneMedium> common;
    // std::set_intersection needs both ranges sorted the same way, which std::set guarantees.
    std::set_intersection(local.media().begin(), local.media().end(), remote.media().begin(), remote.media().end(),
                          std::inserter(common, common.end()));
    std::set<FastLaneAwareMode> modes;
    std::set_intersection(local.awareModes().begin(), local.awareModes().end(), remote.awareModes().begin(),
                          remote.awareModes().end(), std::inserter(modes, modes.end()));
    // An empty optional does not equal 1, so an unknown hop count makes both oneHop and near
    // false, and lan is then the one medium that can still be selected.
    const bool oneHop = access.routeHops == 1;
    const bool near = access.routeHops && *access.routeHops <= 2;
    const auto both = [&](FastLanePlatform platform) {
        return local.platform() == platform && remote.platform() == platform;
    };
    const bool bothAndroid = both(FastLanePlatform::android);
    const bool nearbyBusy = local.nearbyInUse() || remote.nearbyInUse();
    // A shared pairedR4 mode serves any pair of platforms, but a shared androidNan mode counts
    // only between two Android devices.
    const bool aware = modes.contains(FastLaneAwareMode::pairedR4) ||
                       (bothAndroid && modes.contains(FastLaneAwareMode::androidNan));
    // One side must host while the other joins. Two devices that can both host but not join do not
    // make a pair.
    const bool hotspotPair = (remote.canHostHotspot() && local.canJoinHotspot()) ||
                             (local.canHostHotspot() && remote.canJoinHotspot());
    const bool networksFree = !local.sharedNetworkInUse() && !remote.sharedNetworkInUse() &&
                              !local.wifiAwareInUse() && !remote.wifiAwareInUse();

    std::vector<FastLaneMedium> selected;
    // Results are appended in the order of the calls below, so reordering the calls changes the
    // order the caller receives.
    const auto offer = [&](FastLaneMedium medium, bool when) {
        if (when && common.contains(medium)) {
            selected.push_back(medium);
        }
    };
    offer(FastLaneMedium::applePeerToPeer, oneHop && both(FastLanePlatform::apple));
    offer(FastLaneMedium::lan, true);
    offer(FastLaneMedium::nearby, near && bothAndroid && local.googlePlayServices() && remote.googlePlayServices() &&
                                      !nearbyBusy);
    // Two Android devices may be two hops apart; other pairs must be direct. An Android and a
    // Windows device sharing pairedR4 can thus use Wi-Fi Aware at one hop but not at two.
    offer(FastLaneMedium::wifiAware, near && (bothAndroid || oneHop) && aware && !nearbyBusy);
    // The strictest case: a direct route, a host and a joiner, and neither device using Nearby, a
    // shared network or Wi-Fi Aware.
    offer(FastLaneMedium::hotspot, oneHop && !nearbyBusy && networksFree && hotspotPair);
    return selected;
}

// An unknown peer reads as a default Record, and the lookup does not add one. Returning a copy
// lets callers build a new record from it after store() has erased the old entry.
WifiAwareRolePolicy::Record WifiAwareRolePolicy::recordOf(const QString &peerId) const
{
    const auto it = std::find_if(records_.begin(), records_.end(), [&](const auto &entry) { return entry.first == peerId; });
    return it == records_.end() ? Record{} : it->second;
}

void WifiAwareRolePolicy::store(const QString &peerId, Record record)
{
    // Removing the old entry first keeps one record per peer and moves it to the end, so the front
    // is the one stored longest ago. It also means that updating a known peer in a full list
    // evicts nobody else.
    forget(peerId);
    if (records_.size() >= std::size_t(kMaxPeers)) {
        records_.erase(records_.begin());
    }
    records_.emplace_back(peerId, record);
}

bool WifiAwareRolePolicy::preferListener(const QString &peerId) const
{
    return recordOf(peerId).listener;
}

// Returns true when this failure reaches the threshold: the count restarts at 0 and the listener
// role becomes preferred. Further failures never switch the preference back; peerRequestsClient()
// does, and forgetting or evicting the peer drops it.
bool WifiAwareRolePolicy::clientFailed(const QString &peerId)
{
    const Record current = recordOf(peerId);
    const int count = current.failures + 1;
    if (count >= kFailuresToSwap) {
        store(peerId, Record{0, true});
        return true;
    }
    store(peerId, Record{count, current.listener});
    return false;
}

void WifiAwareRolePolicy::connected(const QString &peerId)
{
    // A success clears the failures but keeps the role that worked. The old record is read before
    // store() removes it.
    store(peerId, Record{0, recordOf(peerId).listener});
}

void WifiAwareRolePolicy::peerRequestsClient(const QString &peerId)
{
    store(peerId, Record{0, false});
}

void WifiAwareRolePolicy::forget(const QString &peerId)
{
    std::erase_if(records_, [&](const auto &entry) { return entry.first == peerId; });
}

// Doubles the first delay once per failure up to the cap: 0 failures give kFirstDelay, 1 gives
// twice that and 3 give eight times, unless kMaxDelay is smaller.
Micros FastLaneTiming::retryDelay(int failures)
{
    if (failures < 0) {
        raise<ArgumentError>("Invalid failures");
    }
    Micros delay = kFirstDelay;
    // Stopping at the cap keeps a large failure count from overflowing the delay; the last
    // doubling may overshoot, which std::min corrects.
    for (int i = 0; i < failures && delay < kMaxDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, kMaxDelay);
}

} // namespace wendl
