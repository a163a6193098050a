#include "transport/local/nearby_connection_manager.h"

#include "testing/fake_connection_map.h"
#include "testing/fake_messaging_peers.h"
#include "testing/fake_nearby_service.h"
#include "testing/fake_transport_ports.h"
#include "transport/local/nearby_discovery_name.h"
#include "transport/ports/nearby_sessions.h"

#include "core/bytes.h"
#include "core/time_source.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

TEST(NearbyDiscoveryName, TheAgeStandsBetweenTheBarsFrom18On)
{
    struct Case {
        const char *name;
        std::optional<int> age;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"no age", std::nullopt, "Ana||f@42"},
        {"17", 17, "Ana||f@42"},
        {"18", 18, "Ana|18|f@42"},
        {"21", 21, "Ana|21|f@42"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(nearbyDiscoveryName(QStringLiteral("Ana||f"), QStringLiteral("42"), each.age),
                  QString::fromUtf8(each.expected));
    }
    EXPECT_EQ(nearbyDiscoveryName(QStringLiteral("Ana"), QStringLiteral("42")), QStringLiteral("Ana||@42"));
    EXPECT_EQ(nearbyDiscoveryName(QStringLiteral("  An\u200Ba  ||"), QStringLiteral("42")), QStringLiteral("Ana||@42"));
}

TEST(NearbyDiscoveryName, ALongNicknameIsCutSoThatTheNameFills131Bytes)
{
    const QString deviceId = QStringLiteral("0123456789abcdef"); // suffix "||@" + 16 + "f" = 20 bytes
    const QString name = nearbyDiscoveryName(QString(200, QLatin1Char('A')) + QStringLiteral("||f"), deviceId);
    EXPECT_EQ(name, QString(108, QLatin1Char('A')) + QChar(0x2026) + QStringLiteral("||f@") + deviceId);
    EXPECT_EQ(wendl::utf8Length(name), 131);

    // Multi-byte letters are cut whole.
    const QString wide = nearbyDiscoveryName(QString(100, QChar(0x00E9)) + QStringLiteral("||f"), deviceId);
    EXPECT_EQ(wide, QString(54, QChar(0x00E9)) + QChar(0x2026) + QStringLiteral("||f@") + deviceId);

    // A nickname that just fits stays whole.
    const QString fits = nearbyDiscoveryName(QString(111, QLatin1Char('B')) + QStringLiteral("||f"), deviceId);
    EXPECT_EQ(wendl::utf8Length(fits), 131);
    EXPECT_FALSE(fits.contains(QChar(0x2026)));
}

TEST(NearbyDiscoveryName, ASuffixOver127BytesIsRefused)
{
    // "||@" and the id: 3 + 124 = 127 bytes fit, one more does not.
    const QString ids(124, QLatin1Char('d'));
    EXPECT_EQ(nearbyDiscoveryName(QStringLiteral("Anna"), ids), QStringLiteral("Anna||@") + ids); // 131 bytes
    const QString name = nearbyDiscoveryName(QStringLiteral("Annab"), ids);
    EXPECT_EQ(name, QStringLiteral("A\u2026||@") + ids);
    EXPECT_EQ(wendl::utf8Length(name), 131);
    expectError<wendl::ArgumentError>(
        [] { (void)nearbyDiscoveryName(QStringLiteral("Ana"), QString(125, QLatin1Char('d'))); },
        QStringLiteral("Discovery identifier too long"));
}

// Nearby sessions as a table a test fills: which endpoints may be prepared, which hold a session.
class FakeNearbySessions final : public NearbySessions {
public:
    bool prepareNearbySession(const QString &endpointId, const QString &deviceId, const QString &) override
    {
        prepared.push_back({endpointId, deviceId});
        if (!allowPrepare) {
            return false;
        }
        radioDevices.insert(endpointId, deviceId);
        return true;
    }
    QCoro::Task<> startNearbySession(QString endpointId, bool initiator) override
    {
        started.push_back({endpointId, initiator});
        if (sessionOnStart) {
            sessions.insert(endpointId);
        }
        co_return;
    }
    void removeNearbyEndpoint(const QString &endpointId) override
    {
        removed.push_back(endpointId);
        sessions.remove(endpointId);
        radioDevices.remove(endpointId);
    }
    bool hasNearbySession(const QString &endpointId) const override { return sessions.contains(endpointId); }
    void receiveNearbySession(const QString &endpointId, const QByteArray &payload) override
    {
        received.push_back({endpointId, payload});
    }
    bool nearbyPeerAllowed(const QString &deviceId) const override { return !refusedPeers.contains(deviceId); }
    std::optional<wendl::PeerProfile> resolveDiscovery(const QString &aliasId) const override
    {
        const auto found = discovery.constFind(aliasId);
        return found == discovery.cend() ? std::nullopt : std::optional<wendl::PeerProfile>(*found);
    }
    std::optional<QString> getRadioDeviceId(const QString &endpointId) const override
    {
        const auto found = radioDevices.constFind(endpointId);
        return found == radioDevices.cend() ? std::nullopt : std::optional<QString>(*found);
    }
    bool isSecureReady(const QString &peerId) const override { return secureReady.contains(peerId); }
    QString meshIdentityId() const override { return ownId; }

    QString ownId = QStringLiteral("42");
    bool allowPrepare = true;
    bool sessionOnStart = true;
    QSet<QString> sessions;
    QSet<QString> refusedPeers;
    QSet<QString> secureReady;
    QHash<QString, QString> radioDevices;
    QHash<QString, wendl::PeerProfile> discovery;
    std::vector<std::pair<QString, QString>> prepared;
    std::vector<std::pair<QString, bool>> started;
    std::vector<QString> removed;
    std::vector<std::pair<QString, QByteArray>> received;
};

class NearbyConnectionManagerTest : public ::testing::Test {
protected:
    NearbyRequestScreen screen()
    {
        return {[this] { ++shown; }, [this] { ++hidden; }};
    }

    void request(const QString &endpointId)
    {
        run(manager().requestDevice(
            endpointId, [this](const QString &id, NearbyConnectionStatus) { results.push_back(id); },
            [this](const QString &id) { disconnects.push_back(id); }, screen()));
    }

    Logger logger()
    {
        return Logger(QStringLiteral("NearbyConnectionManager"), true, [this](LogLevel level, const QString &entry) {
            if (level == LogLevel::warning) {
                warnings.append(entry);
            } else if (level == LogLevel::error) {
                errors.append(entry);
            }
        });
    }

    // Built on first use, with the facility `facility` names at that moment.
    NearbyConnectionManager &manager()
    {
        if (!manager_) {
            devices_ = run(DeviceService::create(DeviceService::Collaborators{
                nullptr, {}, [this] { return sessions.ownId; }, facility, {}, time, logger()}));
            manager_ = std::make_unique<NearbyConnectionManager>(NearbyConnectionManager::Collaborators{
                *devices_, login, connections, list, time, logger(), sessions, blacklist, lostTimers, nullptr,
                {}, [this](Device device) -> QCoro::Task<> {
                    stored.push_back(device);
                    co_return;
                },
                [this](const Device &device) { notified.push_back(device.id); }});
        }
        return *manager_;
    }

    QStringList warnings;
    QStringList errors;
    FakeNearbyService nearby;
    NearbyConnectionService *facility = nullptr;
    FakeNearbySessions sessions;
    FakeBlacklistService blacklist;
    FakeTransportLogin login{QStringLiteral("42"), QStringLiteral("Ana")};
    FakeConnectionMap connections;
    QProperty<QList<Device>> list;
    std::map<QString, std::unique_ptr<wendl::Timer>> lostTimers;
    wendl::ManualTimeSource time;
    std::unique_ptr<DeviceService> devices_;
    std::unique_ptr<NearbyConnectionManager> manager_;
    std::vector<Device> stored;
    std::vector<QString> notified;
    int shown = 0;
    int hidden = 0;
    std::vector<QString> results;
    std::vector<QString> disconnects;
};

TEST_F(NearbyConnectionManagerTest, WithoutTheFacilityARequestIsLoggedAndMayRunAgainAtOnce)
{
    request(QStringLiteral("ep"));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(hidden, 1);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Connection request failed: ")));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Nearby requires Android")));
    EXPECT_FALSE(manager().requestPending(QStringLiteral("ep")));
    request(QStringLiteral("ep"));
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(warnings.size(), 2);
}

TEST_F(NearbyConnectionManagerTest, ASuccessfulRequestBlocksARepeatFor30Seconds)
{
    facility = &nearby;
    login.sharesGender = true;
    login.genderCode = QStringLiteral("f");
    request(QStringLiteral("ep"));
    ASSERT_EQ(nearby.requests.size(), 1u);
    EXPECT_EQ(nearby.requests[0].endpointId, QStringLiteral("ep"));
    EXPECT_EQ(nearby.requests[0].endpointName, QStringLiteral("Ana||f@42"));
    EXPECT_TRUE(warnings.isEmpty());
    EXPECT_EQ(hidden, 1);

    request(QStringLiteral("ep"));
    EXPECT_EQ(nearby.requests.size(), 1u);
    EXPECT_EQ(shown, 1); // the repeat did nothing at all
    time.advance(NearbyConnectionManager::kRepeatBlock - std::chrono::milliseconds(1));
    request(QStringLiteral("ep"));
    EXPECT_EQ(nearby.requests.size(), 1u);
    time.advance(std::chrono::milliseconds(1));
    request(QStringLiteral("ep"));
    EXPECT_EQ(nearby.requests.size(), 2u);
}

TEST_F(NearbyConnectionManagerTest, AFailedRequestRunsAgainAtOnce)
{
    facility = &nearby;
    nearby.requestError = QStringLiteral("Endpoint unknown");
    request(QStringLiteral("ep"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0].contains(QStringLiteral("Connection request failed: ")), true);
    nearby.requestError.reset();
    request(QStringLiteral("ep"));
    EXPECT_EQ(nearby.requests.size(), 2u);
    EXPECT_EQ(warnings.size(), 1);
}

TEST_F(NearbyConnectionManagerTest, ARequestWaitsAtMost15Seconds)
{
    facility = &nearby;
    nearby.requestAnswer.emplace();
    const wendl::Future<void> requesting = wendl::share(manager().requestDevice(QStringLiteral("ep"), {}, {}, screen()));
    settle();
    EXPECT_TRUE(manager().requestPending(QStringLiteral("ep")));
    EXPECT_EQ(hidden, 0);
    time.advance(NearbyConnectionManager::kRequestTimeout);
    settle();
    ASSERT_TRUE(requesting.isReady());
    EXPECT_FALSE(requesting.hasError());
    EXPECT_EQ(hidden, 1);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_FALSE(manager().requestPending(QStringLiteral("ep")));

    // The facility answering after the time-out changes nothing.
    nearby.requestAnswer->complete();
    settle();
    EXPECT_EQ(warnings.size(), 1);
    EXPECT_EQ(hidden, 1);
}

TEST_F(NearbyConnectionManagerTest, TheProfileTextFollowsDiscoverabilityAndGenderSharing)
{
    facility = &nearby;
    login.genderCode = QStringLiteral("m");
    request(QStringLiteral("one")); // gender not shared
    login.visible = false;
    login.sharesGender = true;
    request(QStringLiteral("two"));
    ASSERT_EQ(nearby.requests.size(), 2u);
    EXPECT_EQ(nearby.requests[0].endpointName, QStringLiteral("Ana||@42"));
    EXPECT_EQ(nearby.requests[1].endpointName, QStringLiteral("Wendloper||@42"));
}

TEST_F(NearbyConnectionManagerTest, AnEndpointNameThatCannotBeBuiltFailsTheRequestQuietly)
{
    facility = &nearby;
    sessions.ownId = QString(200, QLatin1Char('d'));
    request(QStringLiteral("ep"));
    EXPECT_TRUE(nearby.requests.empty());
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Discovery identifier too long")));
    EXPECT_EQ(hidden, 1);
}

TEST_F(NearbyConnectionManagerTest, TheFacilitysHandlersReachTheCallbacks)
{
    facility = &nearby;
    request(QStringLiteral("ep"));
    ASSERT_EQ(nearby.requests.size(), 1u);
    const NearbyConnectionHandlers handlers = nearby.requests[0].handlers;
    handlers.onConnectionInitiated(QStringLiteral("ep"), NearbyConnectionInfo{QStringLiteral("Bo||@7"), false});
    run(handlers.onConnectionResult(QStringLiteral("ep"), NearbyConnectionStatus::connected));
    handlers.onDisconnected(QStringLiteral("ep"));
    EXPECT_EQ(results, (std::vector<QString>{QStringLiteral("ep")}));
    EXPECT_EQ(disconnects, (std::vector<QString>{QStringLiteral("ep")}));
}

TEST_F(NearbyConnectionManagerTest, DisconnectingADeviceWithoutAMappingStillCleansUp)
{
    Device shown;
    shown.id = QStringLiteral("dev");
    Device other;
    other.id = QStringLiteral("other");
    list = QList<Device>{shown, other, shown};
    int refreshes = 0;
    run(manager().disconnectDevice(QStringLiteral("dev"), [&] { ++refreshes; }));
    ASSERT_EQ(list.value().size(), 1);
    EXPECT_EQ(list.value()[0].id, QStringLiteral("other"));
    EXPECT_EQ(connections.unregistered, (std::vector<QString>{QStringLiteral("dev")}));
    EXPECT_EQ(refreshes, 1);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0].contains(
                  QStringLiteral("No endpoint mapping found for device dev, proceeding with local cleanup")),
              true);
}

TEST_F(NearbyConnectionManagerTest, DisconnectingAMappedDeviceDropsItsEndpointOrLogsTheFailure)
{
    connections.endpoints[QStringLiteral("dev")] = QStringLiteral("radio:ep");
    int refreshes = 0;
    run(manager().disconnectDevice(QStringLiteral("dev"), [&] { ++refreshes; })); // no facility
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(connections.unregistered.empty());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Error disconnecting the device: ")));
    EXPECT_TRUE(errors[0].contains(QStringLiteral("Nearby requires Android")));

    manager_.reset();
    facility = &nearby;
    run(manager().disconnectDevice(QStringLiteral("dev"), [&] { ++refreshes; }));
    EXPECT_EQ(nearby.disconnected, (std::vector<QString>{QStringLiteral("radio:ep")}));
    EXPECT_EQ(connections.unregistered, (std::vector<QString>{QStringLiteral("dev")}));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(errors.size(), 1);
}

} // namespace
} // namespace wendloper
