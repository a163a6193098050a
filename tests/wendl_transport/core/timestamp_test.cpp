#include "core/timestamp.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace wendl;

TEST(Timestamp, UtcFormKeepsMicroseconds)
{
    const Timestamp t = Timestamp::fromMicros(1'706'704'496'123'456);
    EXPECT_EQ(t.toIsoUtc(), QStringLiteral("2024-01-31T12:34:56.123456Z"));
    EXPECT_EQ(Timestamp::parseIso(t.toIsoUtc()), t);
    EXPECT_EQ(Timestamp::fromMillis(0).toIsoUtc(), QStringLiteral("1970-01-01T00:00:00.000000Z"));
    EXPECT_EQ(t.millis(), 1'706'704'496'123);
}

TEST(Timestamp, BeforeTheEpochFormatsAndRoundTrips)
{
    const Timestamp t = Timestamp::fromMicros(-1);
    EXPECT_EQ(t.toIsoUtc(), QStringLiteral("1969-12-31T23:59:59.999999Z"));
    EXPECT_EQ(Timestamp::parseIso(t.toIsoUtc()), t);
    EXPECT_EQ(t.millis(), -1);
}

TEST(Timestamp, LocalFormHasNoZoneAndParsesBackAsLocalTime)
{
    const Timestamp t = Timestamp::fromMicros(1'706'704'496'000'007);
    const QString local = t.toIsoLocal();
    EXPECT_EQ(local.size(), 26);
    EXPECT_FALSE(local.endsWith(QLatin1Char('Z')));
    EXPECT_TRUE(local.endsWith(QStringLiteral(".000007")));
    EXPECT_EQ(Timestamp::parseIso(local), t);
    const QDateTime expected = QDateTime::fromMSecsSinceEpoch(t.millis()).toLocalTime();
    EXPECT_EQ(local.left(19), expected.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
}

TEST(Timestamp, ShortLocalFormDropsZeroMicroseconds)
{
    const Timestamp whole = Timestamp::fromMicros(1'706'704'496'123'000);
    EXPECT_EQ(whole.toIsoLocalShort(), whole.toIsoLocal().chopped(3));
    EXPECT_TRUE(whole.toIsoLocalShort().endsWith(QStringLiteral(".123")));
    const Timestamp fine = Timestamp::fromMicros(1'706'704'496'123'004);
    EXPECT_EQ(fine.toIsoLocalShort(), fine.toIsoLocal());
    EXPECT_EQ(Timestamp::parseIso(whole.toIsoLocalShort()), whole);
}

TEST(Timestamp, ParsesShorterFractionsAndOffsets)
{
    struct Case {
        const char *text;
        std::int64_t micros;
    };
    const Case cases[] = {
        {"2024-01-31T12:34:56Z", 1'706'704'496'000'000},
        {"2024-01-31T12:34:56.1Z", 1'706'704'496'100'000},
        {"2024-01-31T12:34:56.123Z", 1'706'704'496'123'000},
        {"2024-01-31T14:34:56.123456+02:00", 1'706'704'496'123'456},
        {"2024-01-31T07:04:56.000001-05:30", 1'706'704'496'000'001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = Timestamp::parseIso(QString::fromLatin1(c.text));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->micros(), c.micros);
    }
}

TEST(Timestamp, StrictParsingRefusesEverythingElse)
{
    for (const char *bad : {"", "2024-01-31", "2024-01-31 12:34:56Z", "2024-1-31T12:34:56Z",
                            "2024-02-30T12:00:00Z", "2024-01-31T24:00:00Z", "2024-01-31T12:34:56.Z",
                            "2024-01-31T12:34:56.1234567Z", "2024-01-31T12:34:56ZZ", "2024-01-31T12:34:56+0200",
                            "2024-01-31T12:34:56+02:00x", "x2024-01-31T12:34:56Z", "2024-01-31T12:34:56z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Timestamp::parseIso(QString::fromLatin1(bad)).has_value());
    }
}
