// The fast-lane vocabulary: capabilities on the wire, the media two devices may try, the Wi-Fi
// Aware role memory and the retry spacing.

#include "fastlane/fast_lane_capabilities.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace wendl {
namespace {

using M = FastLaneMedium;
using namespace std::chrono_literals;

// A device that can join a hotspot but not host one. It needs androidHost() on the other side for
// the hotspot to be chosen.
FastLaneCapabilities windowsJoiner(std::set<M> media = {M::lan, M::hotspot})
{
    FastLaneCapabilities::Flags flags;
    flags.canJoinHotspot = true;
    return FastLaneCapabilities(FastLanePlatform::windows, std::move(media), flags);
}

// The flags come by value, so adding the hosting ability here leaves the caller's set as it was
// and keeps the busy marks it may carry.
FastLaneCapabilities androidHost(std::set<M> media = {M::lan, M::hotspot}, FastLaneCapabilities::Flags flags = {})
{
    flags.canHostHotspot = true;
    return FastLaneCapabilities(FastLanePlatform::android, std::move(media), flags);
}

// An empty hop count stands for no known route, which is a different case from 0. The access is
// unrestricted unless a test sets more fields.
FastLaneAccess reachable(std::optional<int> hops = 1)
{
    FastLaneAccess access;
    access.eligible = true;
    access.routeHops = hops;
    return access;
}

TEST(FastLaneCapabilitiesMap, KeepsTheKeyOrderAndReadsBack)
{
    FastLaneCapabilities::Flags flags;
    flags.awareModes = {FastLaneAwareMode::pairedR4};
    flags.canJoinHotspot = true;
    flags.nearbyInUse = true;
    // The media are given as hotspot, lan but written as lan, hotspot, so the order on the wire
    // does not follow the caller's order.
    const FastLaneCapabilities caps(FastLanePlatform::windows, {M::hotspot, M::lan}, flags);
    const Json map = caps.toPrivateMap();
    // Comparing the text fixes the key order and shows that flags which are false are written out,
    // not left away.
    EXPECT_EQ(map.dump(), R"({"platform":"windows","media":["lan","hotspot"],"awareModes":["pairedR4"],)"
                          R"("googlePlayServices":false,"canHostHotspot":false,"canJoinHotspot":true,)"
                          R"("sharedNetworkInUse":false,"wifiAwareInUse":false,"nearbyInUse":true})");
    const FastLaneCapabilities back = FastLaneCapabilities::fromPrivateMap(map);
    EXPECT_EQ(back.toPrivateMap(), map);
}

TEST(FastLaneCapabilitiesMap, RefusesBadShapesAndIgnoresUnknownNames)
{
    const auto parse = [](const char *text) { return FastLaneCapabilities::fromPrivateMap(Json::parse(text)); };
    // In turn: an unknown platform, media as a map, missing awareModes, missing platform, and a
    // list in place of the map.
    for (const char *bad : {R"({"platform":"ios","media":[],"awareModes":[]})",
                            R"({"platform":"windows","media":{"lan":true},"awareModes":[]})",
                            R"({"platform":"windows","media":[]})", R"({"media":[],"awareModes":[]})",
                            R"(["windows"])"}) {
        // Caught by hand because the message is checked too; reaching ADD_FAILURE means that
        // nothing was thrown.
        try {
            parse(bad);
            ADD_FAILURE() << bad;
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid private fast-lane capabilities")) << bad;
        }
    }
    // Unknown names and the number 7 are dropped one by one, so lan survives beside them. A flag
    // counts only when it is a real true: the 1 for canHostHotspot reads as false. Flags that are
    // absent do not make the map invalid.
    const FastLaneCapabilities caps = parse(
        R"({"platform":"linux","media":["bluetooth","lan",7],"awareModes":["x"],"canHostHotspot":1,"canJoinHotspot":true})");
    EXPECT_EQ(caps.platform(), FastLanePlatform::linuxOs);
    EXPECT_EQ(caps.media(), std::set<M>{M::lan});
    EXPECT_TRUE(caps.awareModes().empty());
    EXPECT_FALSE(caps.canHostHotspot());
    EXPECT_TRUE(caps.canJoinHotspot());
}

TEST(FastLaneMediaSelection, FollowsHopsHotspotRolesAndAccess)
{
    FastLaneCapabilities::Flags busy;
    busy.nearbyInUse = true;
    FastLaneCapabilities::Flags shared;
    shared.sharedNetworkInUse = true;
    FastLaneAccess restricted = reachable();
    restricted.restricted = true;
    restricted.verified = true;
    // Differs from restricted in one field only, so the two table rows show that verification
    // without authorization is not enough.
    FastLaneAccess restrictedAuthorized = restricted;
    restrictedAuthorized.authorized = true;
    FastLaneAccess ineligible = reachable();
    ineligible.eligible = false;

    struct Case {
        const char *name;
        FastLaneAccess access;
        FastLaneCapabilities local;
        FastLaneCapabilities remote;
        std::vector<M> expected;
    };
    // Hotspot needs a route of exactly one hop, a host on one side and a joiner on the other, and
    // no nearby or shared network use on the host. Plain lan survives two hops and even a missing
    // route, but a hop count of 0 rules out everything. An empty list means that no medium may be
    // tried.
    const std::vector<Case> cases{
        {"one hop, host and joiner", reachable(), windowsJoiner({M::hotspot}), androidHost({M::hotspot}), {M::hotspot}},
        {"lan first", reachable(), windowsJoiner(), androidHost(), {M::lan, M::hotspot}},
        {"two hops", reachable(2), windowsJoiner(), androidHost(), {M::lan}},
        {"no route", reachable(std::nullopt), windowsJoiner(), androidHost(), {M::lan}},
        {"hop count 0", reachable(0), windowsJoiner(), androidHost(), {}},
        {"two joiners", reachable(), windowsJoiner(), windowsJoiner(), {M::lan}},
        {"nearby busy", reachable(), windowsJoiner(), androidHost({M::lan, M::hotspot}, busy), {M::lan}},
        {"shared network in use", reachable(), windowsJoiner(), androidHost({M::lan, M::hotspot}, shared), {M::lan}},
        {"restricted, not authorized", restricted, windowsJoiner(), androidHost(), {}},
        {"restricted, verified and authorized", restrictedAuthorized, windowsJoiner(), androidHost(),
         {M::lan, M::hotspot}},
        {"not eligible", ineligible, windowsJoiner(), androidHost(), {}},
    };
    for (const Case &c : cases) {
        // The vectors are compared in order, so the sequence of the media is part of the
        // expectation.
        EXPECT_EQ(selectFastLaneMedia(c.access, c.local, c.remote), c.expected) << c.name;
    }
}

TEST(FastLaneMediaSelection, RadioMediaNeedTheirPlatformsAndModes)
{
    FastLaneCapabilities::Flags play;
    play.googlePlayServices = true;
    play.awareModes = {FastLaneAwareMode::androidNan};
    // Each device claims every medium, so whatever is missing from a result was removed by the
    // selection.
    const std::set<M> all{M::applePeerToPeer, M::lan, M::nearby, M::wifiAware, M::hotspot};
    const FastLaneCapabilities android(FastLanePlatform::android, all, play);
    // Two hops do not stop nearby or wifiAware between Android devices. applePeerToPeer falls away
    // on this platform, and hotspot has neither a host nor a joiner.
    EXPECT_EQ(selectFastLaneMedia(reachable(2), android, android), (std::vector<M>{M::lan, M::nearby, M::wifiAware}));
    const FastLaneCapabilities apple(FastLanePlatform::apple, all, play);
    // The same flags on Apple devices: Play services do not bring in nearby, and the androidNan
    // mode does not bring in wifiAware.
    EXPECT_EQ(selectFastLaneMedia(reachable(1), apple, apple), (std::vector<M>{M::applePeerToPeer, M::lan}));
    FastLaneCapabilities::Flags r4;
    r4.awareModes = {FastLaneAwareMode::pairedR4};
    const FastLaneCapabilities appleR4(FastLanePlatform::apple, all, r4);
    // With pairedR4 on both sides, wifiAware joins the list.
    EXPECT_EQ(selectFastLaneMedia(reachable(1), appleR4, appleR4),
              (std::vector<M>{M::applePeerToPeer, M::lan, M::wifiAware}));
    // One hop more removes applePeerToPeer and also wifiAware, which the Android pair above kept
    // at this distance.
    EXPECT_EQ(selectFastLaneMedia(reachable(2), appleR4, appleR4), (std::vector<M>{M::lan}));
}

TEST(WifiAwareRoles, ThirdFailureSwapsAndTheOldestPeerIsEvicted)
{
    WifiAwareRolePolicy policy;
    const QString peer = QStringLiteral("peer");
    // The return value tells whether this failure swaps the role: false for the first two, true
    // for the third.
    EXPECT_FALSE(policy.clientFailed(peer));
    EXPECT_FALSE(policy.clientFailed(peer));
    EXPECT_FALSE(policy.preferListener(peer));
    EXPECT_TRUE(policy.clientFailed(peer));
    EXPECT_TRUE(policy.preferListener(peer));
    // A successful connection does not undo the learned role; the request of the peer below does.
    policy.connected(peer);
    EXPECT_TRUE(policy.preferListener(peer));
    policy.peerRequestsClient(peer);
    EXPECT_FALSE(policy.preferListener(peer));

    // Each peer listens; "p0" is written again, so "p1" is the least recently written.
    WifiAwareRolePolicy full;
    // Three failures for each id, so the memory is full and every peer in it prefers to listen.
    for (int i = 0; i < WifiAwareRolePolicy::kMaxPeers; ++i) {
        const QString id = QStringLiteral("p%1").arg(i);
        for (int n = 0; n < 3; ++n) {
            full.clientFailed(id);
        }
    }
    // Changes no role, but moves p0 from the oldest place to the newest.
    full.connected(QStringLiteral("p0"));
    // One peer more than fits, which pushes out p1. A single failure is enough to claim an entry.
    full.clientFailed(QStringLiteral("new"));
    EXPECT_EQ(full.size(), WifiAwareRolePolicy::kMaxPeers);
    EXPECT_TRUE(full.preferListener(QStringLiteral("p0")));
    // An evicted peer is back at the default, as if it had never failed.
    EXPECT_FALSE(full.preferListener(QStringLiteral("p1")));
    EXPECT_TRUE(full.preferListener(QStringLiteral("p2")));
    full.forget(QStringLiteral("p2"));
    EXPECT_FALSE(full.preferListener(QStringLiteral("p2")));
}

TEST(FastLaneRetryDelay, DoublesFromThreeSecondsUpToFiveMinutes)
{
    // The delay is 3 s doubled once per failure: 5 failures give 3 * 32 = 96 s and 6 give 192 s.
    // With 7 it would be 384 s, so the cap of 300 s takes over. The row for 1000 makes sure that a
    // huge count meets the cap and not an overflow.
    const std::vector<std::pair<int, Micros>> table{{0, 3s}, {1, 6s}, {5, 96s}, {6, 192s}, {7, 300s}, {8, 300s},
                                                    {1000, 300s}};
    for (const auto &[failures, delay] : table) {
        EXPECT_EQ(FastLaneTiming::retryDelay(failures), delay) << failures;
    }
    try {
        FastLaneTiming::retryDelay(-1);
        ADD_FAILURE();
    } catch (const ArgumentError &error) {
        // Only the name of the argument is required in the message, not its wording.
        EXPECT_TRUE(error.message().contains(QStringLiteral("failures")));
    }
}

} // namespace
} // namespace wendl
