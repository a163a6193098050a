// The recording time label and what a recording's card says.
#include "view/widgets/babyphone/recording_labels.h"

#include "l10n/generated/app_localizations.h"
#include "service/attachments/attachment_names.h"

#include "codec/inventory_ids.h"
#include "core/bytes.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

// Compares what recordingTimeLabel and recordingSummary return with literal strings, or with texts
// taken from the same catalogue that was passed in. The summary tests build their recordings with
// recording(), which fixes the identity and the creation time and leaves state, sizes and duration
// to the test. They hold the catalogue in a local shared pointer while they pass it on by
// reference, so it outlives the calls.
std::shared_ptr<const AppLocalizations> english()
{
    return lookupAppLocalizations(u"en");
}

// The three optionals go into the fields as given, so a test decides which facts the card can
// know. The id is the same for all recordings built here.
MonitorRecording recording(MonitorRecordingState state, std::optional<std::int64_t> closedBytes,
                           std::optional<std::int64_t> bytes, std::optional<std::int64_t> durationMs)
{
    MonitorRecordingFields fields;
    fields.id = wendl::base64UrlEncode(QByteArray(wendl::InventoryIds::idBytes, '\x05'));
    fields.account = QStringLiteral("account");
    fields.peer = QStringLiteral("peer");
    // 28 December 2026, 14:03 UTC. A time zone shift of up to 14 hours either way stays within
    // 2026, the year the heading is searched for.
    fields.createdAt = MonitorRecordingTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28).time_since_epoch()
                                            + 14h + 3min);
    fields.reservedBytes = 1'000'000;
    fields.state = state;
    fields.closedBytes = closedBytes;
    fields.bytes = bytes;
    fields.durationMs = durationMs;
    // The hash comes with the final size: a recording without bytes gets neither.
    if (bytes)
        fields.sha256 = QString(64, u'a');
    return MonitorRecording(fields);
}

} // namespace

TEST(RecordingTimeLabel, SecondsMinutesAndHoursWithTheirRounding)
{
    struct Case {
        std::chrono::microseconds duration;
        bool roundUp;
        const char *expected;
    };
    // 59'001 ms is cut to 0:59 but rounds up to 60 s, which carries into 1:00; 3599'001 ms carries
    // twice, into 1:00:00. Rounding up starts from whole milliseconds: 1 ms gives 0:01, while 999
    // us still gives 0:00. Negative durations end at zero in both directions.
    const Case cases[] = {
        {0s, false, "0:00"},          {65s, false, "1:05"},         {3599s, false, "59:59"},
        {3600s, false, "1:00:00"},    {7384s, false, "2:03:04"},    {59'001ms, false, "0:59"},
        {59'001ms, true, "1:00"},     {1ms, true, "0:01"},          {999us, false, "0:00"},
        {999us, true, "0:00"},        {3599'001ms, true, "1:00:00"}, {36'000s, false, "10:00:00"},
        {-5s, false, "0:00"},         {-5s, true, "0:00"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(recordingTimeLabel(c.duration, QStringLiteral("en"), c.roundUp), QString::fromLatin1(c.expected))
            << c.duration.count() << "us roundUp " << c.roundUp;
    }
}

// Arabic writes ASCII digits in this catalogue; Persian and Bengali write their own.
TEST(RecordingTimeLabel, UsesTheLocalesDigits)
{
    // 7384 s is 2 * 3600 + 3 * 60 + 4. The digits change with the locale, but the colon stays the
    // ASCII one.
    EXPECT_EQ(recordingTimeLabel(7384s, QStringLiteral("fa")), QStringLiteral("\u06F2:\u06F0\u06F3:\u06F0\u06F4"));
    EXPECT_EQ(recordingTimeLabel(65s, QStringLiteral("bn")), QStringLiteral("\u09E7:\u09E6\u09EB"));
    EXPECT_EQ(recordingTimeLabel(65s, QStringLiteral("ar")), QStringLiteral("1:05"));
}

TEST(RecordingSummary, FactsFollowSizesAndState)
{
    const std::shared_ptr<const AppLocalizations> texts = english();
    const QString kept = texts->babyMonitorKept();
    const QString interrupted = texts->babyMonitorRecordInterrupted();

    // A ready recording: its duration rounded up, its final size, no state text.
    RecordingSummaryView ready = recordingSummary(recording(MonitorRecordingState::ready, 4096, 4096, 59'001),
                                                  std::nullopt, QStringLiteral("en"), *texts);
    EXPECT_EQ(ready.facts, QStringList({QStringLiteral("1:00"), attachmentSizeLabel(4096, *texts)}));
    // The index of the duration within facts, for a caller that treats that entry apart; -1 stands
    // for no duration, as with the pending recording below.
    EXPECT_EQ(ready.durationFact, 0);

    RecordingSummaryView retained = recordingSummary(recording(MonitorRecordingState::retained, 4096, 4096, 1000),
                                                     std::nullopt, QStringLiteral("en"), *texts);
    EXPECT_EQ(retained.facts.last(), kept);

    // Interrupted ones: only what was closed is known.
    RecordingSummaryView pending = recordingSummary(recording(MonitorRecordingState::pending, 2048, {}, {}),
                                                    std::nullopt, QStringLiteral("en"), *texts);
    // The size comes from closedBytes here, since bytes is empty.
    EXPECT_EQ(pending.facts, QStringList({attachmentSizeLabel(2048, *texts), interrupted}));
    EXPECT_EQ(pending.durationFact, -1);
    RecordingSummaryView deleting = recordingSummary(recording(MonitorRecordingState::deleting, {}, {}, {}),
                                                     std::nullopt, QStringLiteral("en"), *texts);
    // With neither size nor duration the state text stands alone; no empty entries are left for
    // the missing facts.
    EXPECT_EQ(deleting.facts, QStringList({interrupted}));
}

TEST(RecordingSummary, TheNameHeadsTheDateWhenGiven)
{
    const std::shared_ptr<const AppLocalizations> texts = english();
    const MonitorRecording ready = recording(MonitorRecordingState::ready, 4096, 4096, 1000);
    const RecordingSummaryView unnamed = recordingSummary(ready, std::nullopt, QStringLiteral("en"), *texts);
    EXPECT_FALSE(unnamed.nameHeading);
    EXPECT_TRUE(unnamed.date.isEmpty());
    // Year and colon are looked for instead of the whole string, so the locale's exact date format
    // is not pinned.
    EXPECT_TRUE(unnamed.heading.contains(QStringLiteral("2026"))) << unnamed.heading.toStdString();
    EXPECT_TRUE(unnamed.heading.contains(u':')) << unnamed.heading.toStdString();

    const RecordingSummaryView named = recordingSummary(ready, QStringLiteral("Bob"), QStringLiteral("en"), *texts);
    EXPECT_TRUE(named.nameHeading);
    EXPECT_EQ(named.heading, QStringLiteral("Bob"));
    // A name takes over the heading, and the very string that headed the unnamed card moves to
    // date.
    EXPECT_EQ(named.date, unnamed.heading);

    const RecordingSummaryView persian = recordingSummary(ready, std::nullopt, QStringLiteral("fa"), *texts);
    // The creation date has a 2 in its year and its day, so an ASCII digit left in the Persian
    // heading would be noticed.
    EXPECT_FALSE(persian.heading.contains(u'2')) << persian.heading.toStdString();
}
