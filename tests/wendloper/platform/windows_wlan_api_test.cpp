#include "platform/native_windows_wlan_api.h"
#include "platform/windows_wlan_api.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

using namespace wendloper;

namespace {

template <typename Call> void expectCode(Call &&call, const QString &code)
{
    wendl::test::expectError<WindowsWlanFailure>(std::forward<Call>(call),
                                                 QStringLiteral("Windows WLAN unavailable (") + code + ')');
}

TEST(WindowsWlanRulesTest, ReturnCodes)
{
    EXPECT_NO_THROW(checkWlanCode(0));
    expectCode([] { checkWlanCode(5); }, QStringLiteral("PERMISSION"));
    expectCode([] { checkWlanCode(1168); }, QStringLiteral("UNAVAILABLE"));
    EXPECT_EQ(WindowsWlanFailure(QStringLiteral("BUSY")).code(), QStringLiteral("BUSY"));
}

TEST(WindowsWlanRulesTest, PublicNetworkAnswers)
{
    EXPECT_EQ(windowsPublicNetworkAnswer(0, 1), std::optional<bool>(true));
    EXPECT_EQ(windowsPublicNetworkAnswer(0, 0), std::optional<bool>(false));
    EXPECT_EQ(windowsPublicNetworkAnswer(1168, 1), std::nullopt);
    EXPECT_EQ(windowsPublicNetworkAnswer(2250, 0), std::nullopt);
    for (const auto &[code, value] : {std::pair{0u, 2}, {0u, -1}, {50u, 1}, {5u, 1}, {87u, 0}}) {
        SCOPED_TRACE(testing::Message() << code << "/" << value);
        EXPECT_THROW(windowsPublicNetworkAnswer(code, value), WindowsPublicNetworkRequired);
    }
}

TEST(WindowsWlanRulesTest, ProfileNameLengths)
{
    expectCode([] { checkWlanProfileName(QString()); }, QStringLiteral("INVALID_PROFILE"));
    expectCode([] { checkWlanProfileName(QString(256, QLatin1Char('p'))); }, QStringLiteral("INVALID_PROFILE"));
    EXPECT_NO_THROW(checkWlanProfileName(QString(255, QLatin1Char('p'))));
}

TEST(WindowsWlanRulesTest, InterfaceIdsAreTheGuidBytesInMemoryOrder)
{
    WlanGuid guid{};
    for (int i = 0; i < 16; ++i) {
        guid[i] = std::uint8_t(0xf0 + i);
    }
    const QString id = wlanInterfaceId(guid);
    EXPECT_EQ(id, QStringLiteral("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
    EXPECT_EQ(wlanGuidOf(id), guid);
    for (const QString &bad : {QStringLiteral("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"), QStringLiteral("{f0f1f2f3}"),
                               id.left(31), id + QLatin1Char('0'), QStringLiteral("g0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")}) {
        EXPECT_EQ(wlanGuidOf(bad), std::nullopt) << bad.toStdString();
    }
}

TEST(WindowsWlanRulesTest, TemporaryProfileMatchesItsVector)
{
    const QJsonObject vector = QJsonDocument::fromJson(wendl::test::readVector("wlan-temporary-profile.json")).object();
    const wendl::HotspotParameters parameters(vector["host"].toString(), vector["password"].toString(),
                                              vector["port"].toInt(), vector["ssid"].toString());
    const QString profile = temporaryWindowsWlanProfile(vector["token"].toString(), parameters);
    EXPECT_EQ(profile, vector["profile"].toString());

    QXmlStreamReader reader(profile);
    ASSERT_TRUE(reader.readNextStartElement());
    EXPECT_EQ(reader.name(), QStringLiteral("WLANProfile"));
    EXPECT_EQ(reader.namespaceUri(), QStringLiteral("http://www.microsoft.com/networking/WLAN/profile/v1"));
    QString keyMaterial;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QStringLiteral("keyMaterial")) {
            keyMaterial = reader.readElementText();
        }
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    EXPECT_EQ(keyMaterial, parameters.password());
}

TEST(WindowsWlanRulesTest, TemporaryProfileNeedsAWellFormedToken)
{
    const wendl::HotspotParameters parameters(QStringLiteral("192.168.49.1"), QStringLiteral("correct horse"), 8443,
                                              QStringLiteral("DIRECT-wendl"));
    wendl::test::expectError<wendl::FormatError>(
        [&] { temporaryWindowsWlanProfile(QStringLiteral("abc</name>defghijklmnopq"), parameters); },
        QStringLiteral("Invalid temporary Wi-Fi profile token"));
}

// The Windows calls in memory: one adapter, scripted states, codes and addresses.
class FakeWlanSystem final : public native::WlanSystem {
public:
    native::GuidBytes guid{{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8}};
    std::deque<std::uint32_t> states{1}; // the last one repeats
    std::uint32_t stateCode = 0;
    std::uint32_t stateSize = 4;
    std::vector<std::u16string> saved{u"Home"};
    std::uint32_t disconnectCode = 0;
    std::vector<native::Ipv4Entry> addresses;
    std::vector<std::pair<bool, std::u16string>> connects;
    int closes = 0;

    std::uint32_t openHandle(std::uint64_t &handle) override
    {
        handle = 42;
        return 0;
    }
    std::uint32_t closeHandle(std::uint64_t) override
    {
        ++closes;
        return 0;
    }
    std::uint32_t enumInterfaces(std::uint64_t, std::vector<native::GuidBytes> &guids) override
    {
        guids.push_back(guid);
        return 0;
    }
    std::uint32_t interfaceState(std::uint64_t, const native::GuidBytes &, std::uint32_t &size,
                                 std::uint32_t &state) override
    {
        size = stateSize;
        state = states.front();
        if (states.size() > 1) {
            states.pop_front();
        }
        return stateCode;
    }
    std::uint32_t profileNames(std::uint64_t, const native::GuidBytes &, std::vector<std::u16string> &names) override
    {
        names = saved;
        return 0;
    }
    std::uint32_t connect(std::uint64_t, const native::GuidBytes &, bool temporary, const std::u16string &profile) override
    {
        connects.emplace_back(temporary, profile);
        return 0;
    }
    std::uint32_t disconnect(std::uint64_t, const native::GuidBytes &) override { return disconnectCode; }
    std::uint32_t interfaceIndex(const native::GuidBytes &, std::uint32_t &index) override
    {
        index = 7;
        return 0;
    }
    std::uint32_t ipv4Addresses(std::uint32_t index, std::vector<native::Ipv4Entry> &entries) override
    {
        EXPECT_EQ(index, 7u);
        entries = addresses;
        return 0;
    }
};

class FakeWifiHelper final : public native::WifiHelper {
public:
    std::atomic<int> connectionCalls{0};
    std::u16string profileName = u"Home";
    std::uint32_t connectionCode = 0;

    native::HelperCall connection(const native::GuidBytes &, std::uint32_t timeoutMs, std::u16string &profile,
                                  std::u16string &ssid) override
    {
        EXPECT_EQ(timeoutMs, 15000u);
        ++connectionCalls;
        profile = profileName;
        ssid = u"Home SSID";
        return {native::HelperCall::Load::called, connectionCode};
    }
    native::HelperCall publicNetwork(const native::GuidBytes &, std::int32_t &value) override
    {
        value = 1;
        return {native::HelperCall::Load::noLibrary, 0};
    }
};

class NativeWindowsWlanApiTest : public testing::Test {
protected:
    NativeWindowsWlanApiTest()
    {
        auto owned = std::make_unique<FakeWlanSystem>();
        system = owned.get();
        helper = std::make_shared<FakeWifiHelper>();
        api = std::make_unique<NativeWindowsWlanApi>(std::move(owned), helper);
    }
    QString listed() { return wendl::test::run(api->interfaces()).value(0); }

    FakeWlanSystem *system = nullptr;
    std::shared_ptr<FakeWifiHelper> helper;
    std::unique_ptr<NativeWindowsWlanApi> api;
};

TEST_F(NativeWindowsWlanApiTest, AnInterfaceIsKnownOnlyOnceListed)
{
    const QString id = wlanInterfaceId(system->guid);
    expectCode([&] { wendl::test::run(api->connection(id)); }, QStringLiteral("INTERFACE"));
    expectCode([&] { wendl::test::run(api->localAddress(id)); }, QStringLiteral("INTERFACE"));
    EXPECT_EQ(listed(), id);
    EXPECT_EQ(id, QStringLiteral("1032547698badcfe0102030405060708"));
}

TEST_F(NativeWindowsWlanApiTest, ConnectionReadsTheHelperOnlyWhileConnected)
{
    const QString id = listed();
    system->states = {4};
    EXPECT_EQ(wendl::test::run(api->connection(id)), std::nullopt);
    EXPECT_EQ(helper->connectionCalls, 0);

    system->states = {1};
    EXPECT_EQ(wendl::test::run(api->connection(id)),
              (WindowsWlanConnection{QStringLiteral("Home"), QStringLiteral("Home SSID"), true, false}));

    helper->profileName = u"Wendloper-abcdefghijklmnopqrstuvwx";
    EXPECT_TRUE(wendl::test::run(api->connection(id))->temporary);

    // Disconnected while the helper ran: nothing rather than the stale profile.
    system->states = {1, 4};
    EXPECT_EQ(wendl::test::run(api->connection(id)), std::nullopt);

    system->states = {1};
    helper->connectionCode = 5;
    expectCode([&] { wendl::test::run(api->connection(id)); }, QStringLiteral("PERMISSION"));
}

TEST_F(NativeWindowsWlanApiTest, StateQueryOutcomes)
{
    const QString id = listed();
    system->stateCode = 5023; // ERROR_INVALID_STATE: disconnected
    EXPECT_EQ(wendl::test::run(api->connection(id)), std::nullopt);
    system->stateCode = 0;
    system->stateSize = 8;
    expectCode([&] { wendl::test::run(api->connection(id)); }, QStringLiteral("INVALID_STATE"));
}

TEST_F(NativeWindowsWlanApiTest, LocalAddressIsTheFirstHotspotAddress)
{
    const QString id = listed();
    EXPECT_EQ(wendl::test::run(api->localAddress(id)), std::nullopt);
    system->addresses = {{{127, 0, 0, 1}, 8}, {{203, 0, 113, 5}, 24}};
    EXPECT_EQ(wendl::test::run(api->localAddress(id)), std::nullopt);
    system->addresses = {{{127, 0, 0, 1}, 8}, {{192, 168, 49, 20}, 24}, {{10, 0, 0, 2}, 8}};
    EXPECT_EQ(wendl::test::run(api->localAddress(id)), (WindowsWlanAddress{QStringLiteral("192.168.49.20"), 24}));
}

TEST_F(NativeWindowsWlanApiTest, ConnectsWithTheProfileTextOrASavedName)
{
    const QString id = listed();
    const wendl::HotspotParameters parameters(QStringLiteral("192.168.49.1"), QStringLiteral("correct horse"), 8443,
                                              QStringLiteral("DIRECT-wendl"));
    const QString token = QStringLiteral("abcdefghijklmnopqrstuvwx");
    wendl::test::run(api->connectTemporary(id, token, parameters));
    wendl::test::run(api->connectProfile(id, QString(255, QLatin1Char('h'))));
    expectCode([&] { wendl::test::run(api->connectProfile(id, QString(256, QLatin1Char('h')))); },
               QStringLiteral("INVALID_PROFILE"));
    ASSERT_EQ(system->connects.size(), 2u);
    EXPECT_TRUE(system->connects[0].first);
    EXPECT_EQ(QString::fromStdU16String(system->connects[0].second), temporaryWindowsWlanProfile(token, parameters));
    EXPECT_FALSE(system->connects[1].first);

    system->disconnectCode = 5023; // already disconnected
    EXPECT_NO_THROW(wendl::test::run(api->disconnect(id)));
    system->disconnectCode = 87;
    expectCode([&] { wendl::test::run(api->disconnect(id)); }, QStringLiteral("UNAVAILABLE"));
}

TEST_F(NativeWindowsWlanApiTest, AMissingHelperLibraryIsRaisedAsItIs)
{
    const QString id = listed();
    wendl::test::expectError<wendl::UnsupportedError>([&] { wendl::test::run(api->readWindowsPublicNetwork(id)); },
                                                      QStringLiteral("Wi-Fi helper library unavailable"));
    expectCode([&] { wendl::test::run(api->readWindowsPublicNetwork(QStringLiteral("wlan0"))); },
               QStringLiteral("INTERFACE"));
}

TEST_F(NativeWindowsWlanApiTest, AfterCloseEveryCallFails)
{
    const QString id = listed();
    wendl::test::run(api->close());
    wendl::test::run(api->close());
    EXPECT_EQ(system->closes, 1);
    expectCode([&] { wendl::test::run(api->interfaces()); }, QStringLiteral("CLOSED"));
    expectCode([&] { wendl::test::run(api->connection(id)); }, QStringLiteral("CLOSED"));
    expectCode([&] { wendl::test::run(api->connectProfile(id, QStringLiteral("Home"))); }, QStringLiteral("CLOSED"));
    expectCode([&] { wendl::test::run(api->disconnect(id)); }, QStringLiteral("CLOSED"));
    expectCode([&] { wendl::test::run(api->localAddress(id)); }, QStringLiteral("INTERFACE"));
}

} // namespace
