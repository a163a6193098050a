#include "testing/fake_location_source.h" // compiled here; screen tests use it
#include "service/safety/location_source.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// What a screen does with a source: read a position, or learn the issue to offer settings for.
std::variant<wendl::SharedLocation, LocationIssue> readPosition(LocationSource &source)
{
    try {
        return wendl::test::run(source.currentLocation());
    } catch (const LocationUnavailableError &error) {
        return error.issue();
    }
}

} // namespace

TEST(DeviceLocationSource, TheDesktopIsNeverAuthorisedAndReportsNoPosition)
{
    DeviceLocationSource source;
    EXPECT_FALSE(wendl::test::run(source.authorized()));
    const auto result = readPosition(source);
    ASSERT_TRUE(std::holds_alternative<LocationIssue>(result));
    EXPECT_EQ(std::get<LocationIssue>(result), LocationIssue::unsupported);
    wendl::test::run(source.openSettings(LocationIssue::unsupported));
    try {
        wendl::test::run(source.currentLocation());
        ADD_FAILURE() << "a position was read";
    } catch (const wendl::StateError &error) {
        EXPECT_STREQ(error.typeName(), "LocationUnavailableError");
        EXPECT_EQ(error.message(), QStringLiteral("Location unavailable"));
    }
}
