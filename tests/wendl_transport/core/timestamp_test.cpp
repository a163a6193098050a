/*
 * Checks how a Timestamp, a count of microseconds since the epoch, is written as ISO text and read
 * back. The UTC form ends in Z, while the local forms carry no zone and are read as local time, so
 * those tests compare with Qt's own conversion and hold in whatever zone the machine uses.
 * parseIso() returns an empty optional for text it refuses, and a table of near misses shows how
 * narrow the accepted form is.
 */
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
    // Milliseconds round down, not toward zero: one microsecond before the epoch belongs to
    // millisecond −1, where plain integer division would give 0.
    EXPECT_EQ(t.millis(), -1);
}

TEST(Timestamp, LocalFormHasNoZoneAndParsesBackAsLocalTime)
{
    const Timestamp t = Timestamp::fromMicros(1'706'704'496'000'007);
    const QString local = t.toIsoLocal();
    // 19 characters up to the seconds, the point and six digits of fraction.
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
    // Taking three characters off the full form turns ".123000" into ".123".
    EXPECT_EQ(whole.toIsoLocalShort(), whole.toIsoLocal().chopped(3));
    EXPECT_TRUE(whole.toIsoLocalShort().endsWith(QStringLiteral(".123")));
    const Timestamp fine = Timestamp::fromMicros(1'706'704'496'123'004);
    // With 4 µs left over the fraction stays at six digits, ".123004", since dropping them would
    // lose time.
    EXPECT_EQ(fine.toIsoLocalShort(), fine.toIsoLocal());
    EXPECT_EQ(Timestamp::parseIso(whole.toIsoLocalShort()), whole);
}

TEST(Timestamp, ParsesShorterFractionsAndOffsets)
{
    struct Case {
        const char *text;
        std::int64_t micros;
    };
    // A short fraction is filled up on the right, so ".1" is 100,000 µs. An offset is subtracted
    // to reach UTC: 14:34:56+02:00 and 07:04:56-05:30 are both 12:34:56 UTC.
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
        // Stops here on a refused text, because the next line reads the optional.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->micros(), c.micros);
    }
}

TEST(Timestamp, StrictParsingRefusesEverythingElse)
{
    // Apart from the empty text, each entry is a near miss: no time part, a space for the T, a
    // month of one digit, a day or hour out of range, an empty or seven-digit fraction, a doubled
    // or lower-case Z, an offset without its colon, or a stray character at either end.
    for (const char *bad : {"", "2024-01-31", "2024-01-31 12:34:56Z", "2024-1-31T12:34:56Z",
                            "2024-02-30T12:00:00Z", "2024-01-31T24:00:00Z", "2024-01-31T12:34:56.Z",
                            "2024-01-31T12:34:56.1234567Z", "2024-01-31T12:34:56ZZ", "2024-01-31T12:34:56+0200",
                            "2024-01-31T12:34:56+02:00x", "x2024-01-31T12:34:56Z", "2024-01-31T12:34:56z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Timestamp::parseIso(QString::fromLatin1(bad)).has_value());
    }
}

// The forms are built without Qt where they can be: they must match Qt's conversion, across leap
// days, century rules, the epoch, the ends of time_t and the years Qt alone formats.
TEST(Timestamp, FormsMatchQtAcrossTheCalendar)
{
    const auto qtForm = [](const QDateTime &at, std::int64_t micros) {
        // In C++ the remainder of a negative number is negative, so it is shifted into range: −1
        // gives −1, then 999,999. The second remainder brings positive values back below
        // 1,000,000.
        const std::int64_t fraction = ((micros % 1'000'000) + 1'000'000) % 1'000'000;
        // QDateTime holds milliseconds only, so Qt writes up to the seconds and the six digits are
        // added by hand.
        return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.")) + QStringLiteral("%1").arg(fraction, 6, 10,
                                                                                             QLatin1Char('0'));
    };
    const std::int64_t cases[] = {
        0,
        -1,
        951'782'400'000'000 - 1,           // 2000-02-28T23:59:59.999999Z
        951'782'400'000'000 + 86'400'000'000, // 2000-03-01
        4'107'542'400'000'000,             // 2100-03-01
        1'711'846'800'000'000 - 1,         // around a European spring change
        1'711'846'800'000'000,
        1'730'595'600'000'123,             // around a North American autumn change
        2'147'483'647'999'999,             // the last second of a 32-bit time_t
        2'147'483'648'000'000,
        -2'208'988'800'000'000,            // 1900-01-01
        -62'135'510'400'000'000,           // 0001-01-02, a local year 1 in every zone
        253'402'214'399'999'999,           // 9999-12-30T23:59:59.999999Z
    };
    for (const std::int64_t micros : cases) {
        SCOPED_TRACE(micros);
        const Timestamp t = Timestamp::fromMicros(micros);
        const QDateTime utc = QDateTime::fromMSecsSinceEpoch(t.millis(), Qt::UTC);
        EXPECT_EQ(t.toIsoUtc(), qtForm(utc, micros) + QLatin1Char('Z'));
        EXPECT_EQ(t.toIsoLocal(), qtForm(utc.toLocalTime(), micros));
        // The local form read back as Qt reads a local wall time.
        const QString local = t.toIsoLocal();
        const QDateTime wall(QDate::fromString(local.left(10), Qt::ISODate),
                             QTime::fromString(local.mid(11, 8), Qt::ISODate), Qt::LocalTime);
        // Position 20 is just past the point, so this is the fraction in microseconds, added to
        // the whole seconds Qt read.
        const std::int64_t fraction = local.mid(20).toLongLong();
        // Compared with Qt's reading and not with t, because a local time that occurs twice when
        // clocks go back does not tell which of the two was meant. The UTC form has no such doubt
        // and must give t itself.
        EXPECT_EQ(Timestamp::parseIso(local), Timestamp::fromMicros(wall.toMSecsSinceEpoch() * 1000 + fraction));
        EXPECT_EQ(Timestamp::parseIso(t.toIsoUtc()), t);
    }
}
