/*
 * Exercises a location stored as integers in units of 1e-7 degree, with optional accuracy and fix
 * age. Values enter by three routes: typed text and JSON, which yield an empty optional on bad
 * input, and the constructor, which throws FormatError. They leave as JSON, as display
 * coordinates, as a geo URI, or as a text line appended to a message for readers that show plain
 * text. The helpers flatten a location into a comparable struct, so one assertion covers its four
 * numbers.
 */
#include "safety/shared_location.h"

#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace std::chrono_literals;

namespace {

// Signed 64-bit members can also hold values the class refuses, such as -1 or 4294967296, which
// lets the constructor test use the same struct for its inputs.
struct Fields {
    std::int64_t latitudeE7;
    std::int64_t longitudeE7;
    std::optional<std::int64_t> accuracyMeters;
    std::optional<std::int64_t> fixAgeSeconds;
    friend bool operator==(const Fields &, const Fields &) = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure output. It
// has to stay in the namespace of Fields, or failures would print raw bytes.
void PrintTo(const Fields &f, std::ostream *os)
{
    *os << '(' << f.latitudeE7 << ", " << f.longitudeE7 << ", accuracy "
        << (f.accuracyMeters ? std::to_string(*f.accuracyMeters) : "none") << ", age "
        << (f.fixAgeSeconds ? std::to_string(*f.fixAgeSeconds) : "none") << ')';
}

Fields fieldsOf(const SharedLocation &location)
{
    return {location.latitudeE7(), location.longitudeE7(), location.accuracyMeters(), location.fixAgeSeconds()};
}

std::optional<Fields> typed(const char *latitude, const char *longitude)
{
    // Latitude and longitude are parsed together: one bad text makes the whole result empty, even
    // when the other is fine.
    const auto location = SharedLocation::parseCoordinates(QString::fromUtf8(latitude), QString::fromUtf8(longitude));
    return location ? std::optional(fieldsOf(*location)) : std::nullopt;
}

// The text itself must be well-formed JSON here; the cases test what tryParse makes of the parsed
// value.
std::optional<Fields> parsed(const char *jsonText)
{
    const auto location = SharedLocation::tryParse(json::parse(jsonText));
    return location ? std::optional(fieldsOf(*location)) : std::nullopt;
}

} // namespace

TEST(SharedLocation, TypedCoordinatesReadPlainDecimalsAndRoundHalvesAwayFromZero)
{
    // Expected pairs are degrees times 10^7: 48.85661 gives 488566100. Halves round away from
    // zero, so -0.00000005 is -0.5 units and becomes -1, while 0.000000012345 is about 0.12 units
    // and becomes 0. The range applies before rounding: 90.00000001 would round to exactly
    // 900000000, yet it is refused. A comma serves as the decimal sign, so "1,234.5" has two of
    // them and fails. Exponents too small for a double, or too long for a 64-bit integer, still
    // read as zero.
    const struct {
        const char *latitude;
        const char *longitude;
        std::optional<std::pair<std::int64_t, std::int64_t>> expected;
    } cases[] = {
        {" 48,85661 ", "2,35222", std::pair{488566100, 23522200}},
        {"48.85661", "\t2.35222\n", std::pair{488566100, 23522200}},
        {"-0.00000005", "1.00000005", std::pair{-1, 10000001}},
        {"90", "-180", std::pair{900000000, -1800000000}},
        {"-90.0", "+180.", std::pair{-900000000, 1800000000}},
        {".5", "5e1", std::pair{5000000, 500000000}},
        {"4.885661E1", "235.222e-2", std::pair{488566100, 23522200}},
        {"1e-400", "-1e-999999999999999999999", std::pair{0, 0}},
        {"0.000000012345", "0", std::pair{0, 0}},
        {"1,234.5", "0", std::nullopt},
        {"NaN", "0", std::nullopt},
        {"0", "Infinity", std::nullopt},
        {"91", "0", std::nullopt},
        {"90.00000001", "0", std::nullopt},
        {"0", "180.0000001", std::nullopt},
        {"1e999", "0", std::nullopt},
        {"", "0", std::nullopt},
        {"0", "   ", std::nullopt},
        {"abc", "0", std::nullopt},
        {"0x10", "0", std::nullopt},
        {"1_000", "0", std::nullopt},
        {".", "0", std::nullopt},
        {"-", "0", std::nullopt},
        {"1e", "0", std::nullopt},
        {"1e+", "0", std::nullopt},
        {"1 2", "0", std::nullopt},
        {"\xd9\xa4\xd9\xa8", "0", std::nullopt}, // Arabic-Indic digits are not ASCII digits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.latitude) + " | " + c.longitude);
        const std::optional<Fields> result = typed(c.latitude, c.longitude);
        if (!c.expected) {
            EXPECT_FALSE(result.has_value());
            continue;
        }
        // ASSERT rather than EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, (Fields{c.expected->first, c.expected->second, std::nullopt, std::nullopt}));
    }
}

TEST(SharedLocation, JsonFormReadsOnlyIntegersWithinBounds)
{
    // An age of 0 is a set value and differs from an absent one. The unknown key x is ignored.
    EXPECT_EQ(parsed(R"({"latitudeE7":488566100,"longitudeE7":23522200,"accuracyMeters":12,"fixAgeSeconds":0,"x":1})"),
              (Fields{488566100, 23522200, 12, 0}));
    // Both bounds are inclusive, and an explicit null accuracy reads the same as a missing one.
    EXPECT_EQ(parsed(R"({"latitudeE7":-900000000,"longitudeE7":1800000000,"accuracyMeters":null})"),
              (Fields{-900000000, 1800000000, std::nullopt, std::nullopt}));
    // 4294967295 is 2^32 - 1, the highest accuracy and age accepted; one more is refused below.
    EXPECT_EQ(parsed(R"({"latitudeE7":0,"longitudeE7":0,"accuracyMeters":4294967295,"fixAgeSeconds":4294967295})"),
              (Fields{0, 0, 4294967295, 4294967295}));
    // A bad optional field spoils the whole location rather than being dropped: a negative
    // accuracy or an age given as text yields nothing, although both coordinates are valid. 5.0
    // fails because it is a float, not because of its value.
    for (const char *unreadable : {
             R"({"latitudeE7":900000001,"longitudeE7":0})",
             R"({"latitudeE7":0,"longitudeE7":-1800000001})",
             R"({"latitudeE7":48.8,"longitudeE7":0})",
             R"({"latitudeE7":5.0,"longitudeE7":0})",
             R"({"latitudeE7":"488566100","longitudeE7":0})",
             R"({"latitudeE7":18446744073709551616,"longitudeE7":0})",
             R"({"latitudeE7":0})",
             R"({"latitudeE7":0,"longitudeE7":0,"accuracyMeters":-1})",
             R"({"latitudeE7":0,"longitudeE7":0,"accuracyMeters":4294967296})",
             R"({"latitudeE7":0,"longitudeE7":0,"fixAgeSeconds":"3"})",
             R"({"latitudeE7":0,"longitudeE7":0,"fixAgeSeconds":1.5})",
             R"([0,0])",
             R"(null)",
         }) {
        SCOPED_TRACE(unreadable);
        EXPECT_FALSE(parsed(unreadable).has_value());
    }
}

TEST(SharedLocation, ToJsonWritesOptionalFieldsOnlyWhenSet)
{
    EXPECT_EQ(json::write(SharedLocation(1, -2).toJson()), QByteArray(R"({"latitudeE7":1,"longitudeE7":-2})"));
    EXPECT_EQ(json::write(SharedLocation(1, -2, 25, 3).toJson()),
              QByteArray(R"({"latitudeE7":1,"longitudeE7":-2,"accuracyMeters":25,"fixAgeSeconds":3})"));
    // Accuracy and age are independent: a missing accuracy leaves no null behind and doesn't
    // suppress the age.
    EXPECT_EQ(json::write(SharedLocation(1, -2, std::nullopt, 3).toJson()),
              QByteArray(R"({"latitudeE7":1,"longitudeE7":-2,"fixAgeSeconds":3})"));
}

TEST(SharedLocation, ConstructorRefusesEveryFieldOutOfBounds)
{
    const struct {
        const char *name;
        Fields fields;
    } cases[] = {
        {"latitude above", {900000001, 0, std::nullopt, std::nullopt}},
        {"latitude below", {-900000001, 0, std::nullopt, std::nullopt}},
        {"longitude above", {0, 1800000001, std::nullopt, std::nullopt}},
        {"negative accuracy", {0, 0, -1, std::nullopt}},
        {"accuracy above 32 bits", {0, 0, 4294967296, std::nullopt}},
        {"negative fix age", {0, 0, std::nullopt, -1}},
        {"fix age above 32 bits", {0, 0, std::nullopt, 4294967296}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same message covers whichever field is out of bounds, so the trace name is what
        // tells the cases apart on failure.
        test::expectError<FormatError>(
            [&] { SharedLocation(c.fields.latitudeE7, c.fields.longitudeE7, c.fields.accuracyMeters, c.fields.fixAgeSeconds); },
            QStringLiteral("Invalid location"));
    }
}

TEST(SharedLocation, CoordinatesAndUriUseSevenDecimals)
{
    const SharedLocation sydney(-338688000, 1512093000, 25);
    // The seven decimals are kept with trailing zeros: -338688000 becomes -33.8688000. Display
    // text has a space after the comma, the URI has none.
    EXPECT_EQ(sydney.coordinates(), QStringLiteral("-33.8688000, 151.2093000"));
    EXPECT_EQ(sydney.uri().toString(), QStringLiteral("geo:-33.8688000,151.2093000;u=25"));
    EXPECT_EQ(sydney.uri().scheme(), QStringLiteral("geo"));
    // With a whole part of zero the minus sign can't come from the integer division, so -1 must
    // still print as -0.0000001.
    EXPECT_EQ(SharedLocation(0, -1).uri().toString(), QStringLiteral("geo:0.0000000,-0.0000001"));
    EXPECT_EQ(SharedLocation(-900000000, 1800000000, 0).coordinates(), QStringLiteral("-90.0000000, 180.0000000"));
    // An accuracy of 0 is set and so still writes u=0; the location above without one has no u
    // part.
    EXPECT_EQ(SharedLocation(-900000000, 1800000000, 0).uri().toString(),
              QStringLiteral("geo:-90.0000000,180.0000000;u=0"));
}

TEST(SharedLocation, FallbackIsAppendedAfterTrimmingAndStrippedOnlyWhenItMatches)
{
    const SharedLocation paris(488566000, 23522000, 12);
    const QString withText = paris.withFallback(QStringLiteral(" hi "));
    EXPECT_EQ(withText, QStringLiteral("hi\ngeo:48.8566000,2.3522000;u=12"));
    EXPECT_EQ(paris.withoutFallback(withText), QStringLiteral("hi"));
    // The newline is written even for empty text. That keeps the suffix the same in both cases and
    // lets withoutFallback return exactly the empty string.
    EXPECT_EQ(paris.withFallback(QString()), QStringLiteral("\ngeo:48.8566000,2.3522000;u=12"));
    EXPECT_EQ(paris.withoutFallback(paris.withFallback(QString())), QString());

    const SharedLocation otherAccuracy(488566000, 23522000, 13);
    // The suffix is rebuilt from the location's own values and compared as a whole. Here u=13
    // meets u=12, so the text comes back untouched, as it does for a location without accuracy.
    EXPECT_EQ(otherAccuracy.withoutFallback(withText), withText);
    EXPECT_EQ(SharedLocation(488566000, 23522000).withoutFallback(withText), withText);
    // Only the suffix goes; the rest is not trimmed again.
    EXPECT_EQ(paris.withoutFallback(QStringLiteral(" hi \ngeo:48.8566000,2.3522000;u=12")), QStringLiteral(" hi "));
}

TEST(SharedLocation, AgedByAddsWholeSecondsAndClampsAtTheBound)
{
    // Part seconds are cut, not rounded: 1900 ms adds 1 and 999999 us adds 0.
    EXPECT_EQ(fieldsOf(SharedLocation(1, 2, 3, 10).agedBy(1900ms)), (Fields{1, 2, 3, 11}));
    EXPECT_EQ(fieldsOf(SharedLocation(1, 2, 3, 10).agedBy(999999us)), (Fields{1, 2, 3, 10}));
    // 4294967285 + 20 would be 4294967305, above the 32-bit bound, so the age stops at 4294967295.
    EXPECT_EQ(fieldsOf(SharedLocation(1, 2, std::nullopt, 4294967285).agedBy(20s)),
              (Fields{1, 2, std::nullopt, 4294967295}));
    // The largest microsecond count is roughly 9.2e12 seconds, so the sum must be clamped before
    // it is narrowed to 32 bits.
    EXPECT_EQ(fieldsOf(SharedLocation(1, 2, std::nullopt, 0).agedBy(Micros(std::numeric_limits<std::int64_t>::max()))),
              (Fields{1, 2, std::nullopt, 4294967295}));
    // An unknown age stays unknown however much time passes; it doesn't start counting from zero.
    EXPECT_EQ(fieldsOf(SharedLocation(1, 2, 3).agedBy(3600s)), (Fields{1, 2, 3, std::nullopt}));
    test::expectError<ArgumentError>([] { SharedLocation(1, 2, 3, 10).agedBy(-1us); },
                                     QStringLiteral("Negative elapsed time"));
    // The sign is checked even when there is no age to change.
    test::expectError<ArgumentError>([] { SharedLocation(1, 2).agedBy(-1us); }, QStringLiteral("Negative elapsed time"));
}

TEST(RestrictedLocationException, IsAStateErrorWithItsFixedText)
{
    try {
        // Caught through the base class, so this also proves that handlers for StateError take it
        // and that typeName still reports the derived type.
        throw RestrictedLocationException();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.typeName(), "RestrictedLocationException");
        EXPECT_EQ(error.message(), QStringLiteral("Meeting points are unavailable with restricted contacts"));
    }
}
