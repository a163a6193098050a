#pragma once

// What both ends of a fast lane share: the media and platforms, the capabilities a device
// announces, the rule that picks the media two devices may try, the memory of who listens on
// Wi-Fi Aware and the spacing of retries.

#include "core/json.h"
#include "core/time_source.h"

#include <QString>

#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace wendl {

// Names are the wire names ("linux" for linuxOs: `linux` is a predefined macro of some compilers).
enum class FastLanePlatform { android, apple, windows, linuxOs, web };
// Also the order of preference.
enum class FastLaneMedium { applePeerToPeer, lan, nearby, wifiAware, hotspot };
enum class FastLaneAwareMode { androidNan, pairedR4 };
// listener hosts or listens; connector joins or connects.
enum class FastLaneRole { listener, connector };

QString fastLanePlatformName(FastLanePlatform platform);
QString fastLaneMediumName(FastLaneMedium medium);
QString fastLaneAwareModeName(FastLaneAwareMode mode);
QString fastLaneRoleName(FastLaneRole role);
std::optional<FastLanePlatform> parseFastLanePlatform(const QString &name);
std::optional<FastLaneMedium> parseFastLaneMedium(const QString &name);
std::optional<FastLaneAwareMode> parseFastLaneAwareMode(const QString &name);
std::optional<FastLaneRole> parseFastLaneRole(const QString &name);

// Everything of the capabilities beside the platform and the media.
struct FastLaneCapabilityFlags {
    std::set<FastLaneAwareMode> awareModes;
    bool googlePlayServices = false;
    bool canHostHotspot = false;
    bool canJoinHotspot = false;
    // Live connections over the shared local network that leaving it would cut.
    bool sharedNetworkInUse = false;
    bool wifiAwareInUse = false;
    bool nearbyInUse = false;
};

// An attempt token or network prompt id: 24 characters of A-Z, a-z, 0-9, "-" and "_".
bool validFastLaneToken(const QString &token);
// 64 lower-case hexadecimal characters.
bool validFastLaneFileHash(const QString &hash);

class FastLaneCapabilities {
public:
    using Flags = FastLaneCapabilityFlags;

    FastLaneCapabilities(FastLanePlatform platform, std::set<FastLaneMedium> media, Flags flags = {});

    FastLanePlatform platform() const { return platform_; }
    const std::set<FastLaneMedium> &media() const { return media_; }
    const std::set<FastLaneAwareMode> &awareModes() const { return flags_.awareModes; }
    bool googlePlayServices() const { return flags_.googlePlayServices; }
    bool canHostHotspot() const { return flags_.canHostHotspot; }
    bool canJoinHotspot() const { return flags_.canJoinHotspot; }
    bool sharedNetworkInUse() const { return flags_.sharedNetworkInUse; }
    bool wifiAwareInUse() const { return flags_.wifiAwareInUse; }
    bool nearbyInUse() const { return flags_.nearbyInUse; }

    Json toPrivateMap() const;
    // FormatError "Invalid private fast-lane capabilities" for an unknown platform or when
    // "media" or "awareModes" is not a list. Unknown names are ignored; a flag is true only when
    // its entry is exactly true.
    static FastLaneCapabilities fromPrivateMap(const Json &map);

private:
    FastLanePlatform platform_;
    std::set<FastLaneMedium> media_;
    Flags flags_;
};

// The access facts of one peer that a fast lane is decided on.
struct FastLaneAccess {
    // The peer's identity fingerprint as the transport knows it now.
    QString fingerprint;
    // The hop count of the shortest mesh route; none without a route.
    std::optional<int> routeHops;
    bool eligible = false;
    bool verified = false;
    bool restricted = false;
    bool authorized = false;
};

// The media two devices may try for `access`'s peer, best first.
std::vector<FastLaneMedium> selectFastLaneMedia(const FastLaneAccess &access, const FastLaneCapabilities &local,
                                                const FastLaneCapabilities &remote);

// Per peer: connector failures in a row and whether this side listens next time.
class WifiAwareRolePolicy {
public:
    static constexpr int kMaxPeers = 30;
    static constexpr int kFailuresToSwap = 3;

    bool preferListener(const QString &peerId) const;
    // True on the failure that makes this side the listener (and asks the peer to connect).
    bool clientFailed(const QString &peerId);
    void connected(const QString &peerId);
    void peerRequestsClient(const QString &peerId);
    void forget(const QString &peerId);
    int size() const { return int(records_.size()); }

private:
    struct Record {
        int failures = 0;
        bool listener = false;
    };
    Record recordOf(const QString &peerId) const;
    void store(const QString &peerId, Record record);

    // Oldest write first.
    std::vector<std::pair<QString, Record>> records_;
};

struct FastLaneTiming {
    static constexpr Micros kFirstDelay = std::chrono::seconds(3);
    static constexpr Micros kMaxDelay = std::chrono::seconds(300);

    // 3 s doubled once per failure, at most 300 s. ArgumentError "Invalid failures" below 0.
    static Micros retryDelay(int failures);
};

} // namespace wendl
