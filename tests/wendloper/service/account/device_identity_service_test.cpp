// The device id over a preference store in memory, a manual clock and a pinned random source.
#include "service/account/device_identity_service.h"

#include "service/account/device_platform_name.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "testing/fake_preference_store.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <QVariant>

#include <memory>

using namespace wendloper;
using wendl::test::run;

namespace {

// Checks how the device id is found, generated, stored and handed on. The fixture owns the store,
// the clock, the log and the recorded bounds, and builds a service around them, so a generated id
// can be worked out in advance. Tests seed the store, call initDeviceId() and then compare the id
// with the store, the log and the draws. The last test puts the service in a registry and reads
// the id from the login controller.
constexpr std::int64_t kMillis = 1'700'000'123'456;

struct DeviceIdFixture {
    FakePreferenceStore preferences;
    wendl::ManualTimeSource time{wendl::Timestamp::fromMillis(kMillis)};
    QStringList log;
    std::vector<std::int64_t> bounds;

    // The callbacks capture this fixture, so it must outlive the returned service; the tests
    // declare the fixture first for that reason.
    DeviceIdentityService service()
    {
        return DeviceIdentityService(
            preferences, time,
            Logger(QStringLiteral("DeviceIdentityService"), true,
                   [this](LogLevel, const QString &entry) { log.append(entry); }),
            [this](std::int64_t bound) {
                bounds.push_back(bound);
                return std::int64_t(424'242);
            });
    }
};

// Twelve hex digits are the first six bytes of the SHA-256 digest.
QString expectedId(const char *text)
{
    return wendl::hexEncode(wendl::crypto::sha256(QByteArray(text))).left(12);
}

} // namespace

TEST(DeviceIdentityService, AnEmptyStoredIdIsReplacedByAHashedOneThatIsStored)
{
    DeviceIdFixture f;
    f.preferences.put(QStringLiteral("device_id"), QString());
    DeviceIdentityService service = f.service();
    EXPECT_EQ(service.deviceId(), QString());

    run(service.initDeviceId());

    // The text is "<platform>_<milliseconds>_<number>".
    EXPECT_EQ(service.deviceId(), expectedId("linux_1700000123456_424242"));
    EXPECT_EQ(service.deviceId().size(), 12);
    // One draw with this bound; the stub answers 424'242, which ends the hashed text.
    EXPECT_EQ(f.bounds, (std::vector<std::int64_t>{999'999'999}));
    EXPECT_EQ(f.preferences.getString(QStringLiteral("device_id")), service.deviceId());
    ASSERT_EQ(f.log.size(), 1);
    EXPECT_TRUE(f.log[0].endsWith(QStringLiteral("Generated hashed fallback Device ID: ") + service.deviceId()));
}

TEST(DeviceIdentityService, AStoredIdOfAnyFormStays)
{
    for (const QString &stored : {QStringLiteral("x"), QStringLiteral("not-hex-and-much-longer-than-twelve")}) {
        SCOPED_TRACE(stored.toStdString());
        DeviceIdFixture f;
        f.preferences.put(QStringLiteral("device_id"), stored);
        DeviceIdentityService service = f.service();
        run(service.initDeviceId());
        EXPECT_EQ(service.deviceId(), stored);
        // Seeding with put() is not recorded as a write, so an empty list shows that the stored id
        // was not even rewritten.
        EXPECT_TRUE(f.preferences.writes().isEmpty());
        EXPECT_TRUE(f.bounds.empty());
        EXPECT_TRUE(f.log.isEmpty());
    }
}

TEST(DeviceIdentityService, AnIdTheStoreDoesNotKeepStillHoldsForTheRun)
{
    DeviceIdFixture f;
    // A value of another type counts as none.
    f.preferences.put(QStringLiteral("device_id"), QVariant(qint64(5)));
    f.preferences.setFailWrites(true);
    DeviceIdentityService service = f.service();
    // The refused write does not surface as an exception here; it only adds a second log entry.
    run(service.initDeviceId());
    EXPECT_EQ(service.deviceId(), expectedId("linux_1700000123456_424242"));
    EXPECT_EQ(f.preferences.getInt(QStringLiteral("device_id")), 5);
    ASSERT_EQ(f.log.size(), 2);
    EXPECT_TRUE(f.log[1].contains(QStringLiteral("Device ID could not be stored")));
}

TEST(DeviceIdentityService, ThisBuildNamesItsPlatformAndDrawsBelowTheBound)
{
    EXPECT_STREQ(devicePlatformName(), "linux");
    // Three values are possible: 0, 1 and 2. If 3 could be drawn as well, 64 even draws would miss
    // it with a chance of about one in a hundred million.
    for (int i = 0; i < 64; ++i) {
        const std::int64_t drawn = DeviceIdentityService::secureRandomBelow(3);
        EXPECT_GE(drawn, 0);
        EXPECT_LT(drawn, 3);
    }
    // No number is both at least 0 and below 0, so this bound is an error.
    EXPECT_THROW(DeviceIdentityService::secureRandomBelow(0), wendl::ArgumentError);
}

TEST(DeviceIdentityService, TheLoginControllerCopiesTheId)
{
    AppServices services;
    auto preferences = std::make_shared<FakePreferenceStore>();
    preferences->put(QStringLiteral("device_id"), QStringLiteral("abc123"));
    wendl::ManualTimeSource time;
    services.add<PreferenceStore>(preferences);
    services.add(std::make_shared<LoggingService>(false));
    auto identity = std::make_shared<DeviceIdentityService>(*preferences, time, Logger(QStringLiteral("DeviceIdentityService")));
    // The id is loaded before the controller is built, so that there is one to copy.
    run(identity->initDeviceId());
    services.add(identity);
    services.add<LocalDeviceId>(identity);
    auto login = std::make_shared<LoginController>(services);
    services.add(login);
    run(wendl::toTask(login->ready()));
    EXPECT_EQ(login->deviceId(), QStringLiteral("abc123"));
    // The clock is declared after the registry and is destroyed before it, so the reset runs while
    // the clock still exists.
    run(wendl::toTask(services.reset()));
}
