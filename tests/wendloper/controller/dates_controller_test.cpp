// Relative message times in Berlin on a manual clock, across an ordinary day and the night after
// the spring clock change (30 March 2025 had 23 hours).
#include "controller/dates_controller.h"

#include "controller/controller_log.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <ctime>

using namespace wendloper;

namespace {

const QTimeZone kBerlin("Europe/Berlin");

// Builds the instant in an explicit zone, so its meaning does not depend on the local zone of the
// process.
QDateTime berlin(int year, int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), kBerlin);
}

// The process's local zone is Berlin while the test runs.
class BerlinTime {
public:
    // Whether TZ was set is remembered separately, because qgetenv returns an empty array both for
    // an unset variable and for one set to nothing.
    BerlinTime() : previous_(qgetenv("TZ")), had_(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", "Europe/Berlin");
        // The C library keeps its own copy of the zone rules; without this call it could go on
        // using the former zone after the variable changed.
        tzset();
    }
    // Restores the variable or removes it again, then has the zone reread, so later tests in the
    // same process see the zone they started with.
    ~BerlinTime()
    {
        if (had_) {
            qputenv("TZ", previous_);
        } else {
            qunsetenv("TZ");
        }
        tzset();
    }

private:
    QByteArray previous_;
    bool had_;
};

TEST(DatesController, TextsFollowTheLocalCalendar)
{
    BerlinTime zone;
    // Confirms that Qt really picked up the changed zone; otherwise the calendar cases below would
    // test some other local time.
    ASSERT_EQ(QDateTime::currentDateTime().timeZone().id(), QByteArray("Europe/Berlin"));
    const std::shared_ptr<const AppLocalizations> en = lookupAppLocalizations(u"en");
    // Uses the application's own formatter for the expected clock part, so the cases check which
    // form is chosen and not how a time is written.
    const auto timeText = [](const QDateTime &at) {
        return LocaleFormat::formatDate(QStringLiteral("jm"), QStringLiteral("en"), at.toLocalTime());
    };
    const QDateTime noon = berlin(2025, 6, 12, 12, 0);
    const QDateTime past = berlin(2025, 6, 11, 23, 50);
    // Only 40 minutes lie between these two, but midnight does too. Going back 24 hours from 00:30
    // on 31 March reaches 23:30 on 29 March and skips the 30th altogether, so "yesterday" has to
    // come from the calendar date.
    const QDateTime afterChange = berlin(2025, 3, 31, 0, 30);
    const QDateTime beforeChange = berlin(2025, 3, 30, 23, 50);
    // The cases sit on either side of each limit. Sixty seconds is still "Just now" and 61 is not;
    // 3 days 23 hours before Thursday noon is Sunday 13:00 and gets the weekday, while four full
    // days is the same Sunday at 12:00 and gets the date.
    const struct {
        const char *name;
        QDateTime now;
        QDateTime time;
        QString expected;
    } cases[] = {
        {"59 s ago", noon, noon.addSecs(-59), QStringLiteral("Just now")},
        {"60 s ago", noon, noon.addSecs(-60), QStringLiteral("Just now")},
        {"5 min ahead", noon, noon.addSecs(300), QStringLiteral("Just now")},
        {"61 s ago", noon, noon.addSecs(-61), timeText(noon.addSecs(-61))},
        {"23:50 seen at 00:30", berlin(2025, 6, 12, 0, 30), past, QStringLiteral("Yesterday, ") + timeText(past)},
        {"23:50 seen at 00:30 after a 23-hour day", afterChange, beforeChange,
         QStringLiteral("Yesterday, ") + timeText(beforeChange)},
        {"3 d 23 h ago", noon, noon.addSecs(-(3 * 86'400 + 23 * 3600)),
         QStringLiteral("Sunday, ") + timeText(noon.addSecs(-(3 * 86'400 + 23 * 3600)))},
        {"4 d ago", noon, noon.addDays(-4), QStringLiteral("6/8/2025, ") + timeText(noon.addDays(-4))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own clock, set to that case's "now", so no case depends on the real
        // time or on the one before.
        wendl::ManualTimeSource clock(wendl::Timestamp::fromDateTime(c.now));
        DatesController dates(clock, Logger(QStringLiteral("DatesController"), false, {}, lcController()));
        EXPECT_EQ(dates.getVerboseDateTimeRepresentation(c.time, *en), c.expected);
    }
    // The text of "61 s ago" is a clock time.
    EXPECT_TRUE(timeText(noon.addSecs(-61)).startsWith(QStringLiteral("11:58")));
}

TEST(DatesController, ArabicUsesItsCataloguesWordsAndDigits)
{
    BerlinTime zone;
    const std::shared_ptr<const AppLocalizations> ar = lookupAppLocalizations(u"ar");
    const QDateTime now = berlin(2025, 6, 12, 12, 0);
    wendl::ManualTimeSource clock(wendl::Timestamp::fromDateTime(now));
    DatesController dates(clock, Logger(QStringLiteral("DatesController"), false, {}, lcController()));
    EXPECT_EQ(dates.getVerboseDateTimeRepresentation(now.addSecs(-10), *ar), ar->just_now());
    const QString yesterday = dates.getVerboseDateTimeRepresentation(now.addDays(-1), *ar);
    // The catalogue's phrase takes the formatted time as an argument, so the language decides
    // where it stands in the sentence; the expectation is built through the same entry.
    EXPECT_EQ(yesterday, ar->yesterday(LocaleFormat::formatDate(QStringLiteral("jm"), QStringLiteral("ar"),
                                                                now.addDays(-1).toLocalTime())));
}

} // namespace
