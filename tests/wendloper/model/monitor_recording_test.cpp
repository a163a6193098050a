/*
 * Checks the rules for a monitor recording record and the exact text in which it is stored. Each
 * test starts from one valid set of fields or one valid text and changes a single aspect, so a
 * refusal can be traced to that change. Construction throws on a broken rule, whereas decoding
 * returns no value for any text refused here. Encoding picks the lowest version that can hold the
 * fields present, so a record may be written with a lower version than it was read with.
 */
#include "model/monitor_recording.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <functional>

using namespace wendloper;
using wendl::test::expectError;

namespace {

// Valid sample values: an id of 24 characters and a digest of 64 lower-case hex digits. The table
// below breaks both rules once.
const QString kId = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA");
const QString kDigest = QString(64, QLatin1Char('a'));

MonitorRecordingTime at(std::int64_t micros)
{
    return MonitorRecordingTime(std::chrono::microseconds(micros));
}

// A valid pending record with a reservation and no closed-file data. Its kind is left at the
// default, and its time falls on a whole millisecond, 123 ms after the second.
MonitorRecordingFields base()
{
    MonitorRecordingFields fields;
    fields.id = kId;
    fields.account = QStringLiteral("me");
    fields.peer = QStringLiteral("baby");
    fields.createdAt = at(1'767'000'000'123'000);
    fields.reservedBytes = 1000;
    return fields;
}

TEST(MonitorRecordingTest, ConstructionChecksItsRulesInOrder)
{
    // A wrong id raises FormatError, the other broken rules ArgumentError; the format flag says
    // which of the two is expected.
    struct Case {
        const char *name;
        std::function<void(MonitorRecordingFields &)> change;
        const char *error; // nullptr: valid
        bool format = false;
    };
    // The limits are tested from both sides: 256 characters pass and 257 fail, 2,000,000,000 bytes
    // pass and one more fails. Bytes, duration and digest belong together: ready requires all
    // three, pending allows none and deleting may carry them. When the id and the account are both
    // wrong, the error is about the id, so the order of the checks is part of the contract.
    const std::vector<Case> cases = {
        {"23-character id", [](auto &f) { f.id.chop(1); }, "Invalid inventory ID", true},
        {"id and account both wrong", [](auto &f) { f.id = "bad"; f.account.clear(); }, "Invalid inventory ID", true},
        {"257-character peer", [](auto &f) { f.peer = QString(257, 'p'); }, "Invalid local recording binding"},
        {"256-character account", [](auto &f) { f.account = QString(256, 'a'); }, nullptr},
        {"video without reservation",
         [](auto &f) { f.kind = MonitorRecordingKind::audioVideo; f.reservedBytes.reset(); },
         "Video recording requires a fresh reservation"},
        {"reservation 0", [](auto &f) { f.reservedBytes = 0; }, "Invalid recording byte reservation"},
        {"reservation 2,000,000,001", [](auto &f) { f.reservedBytes = 2'000'000'001; },
         "Invalid recording byte reservation"},
        {"reservation 2,000,000,000", [](auto &f) { f.reservedBytes = 2'000'000'000; }, nullptr},
        {"closed partial = reservation", [](auto &f) { f.closedBytes = 1000; }, nullptr},
        {"closed partial one more", [](auto &f) { f.closedBytes = 1001; }, "Invalid closed partial size"},
        {"closed partial negative", [](auto &f) { f.closedBytes = -1; }, "Invalid closed partial size"},
        {"two of three closed-file fields",
         [](auto &f) { f.bytes = 10; f.durationMs = 5; f.state = MonitorRecordingState::ready; },
         "Invalid closed recording metadata"},
        {"upper-case digest",
         [](auto &f) {
             f.bytes = 10;
             f.durationMs = 5;
             f.sha256 = QString(64, 'A');
             // The state is ready and the other two values are good, which leaves the upper-case
             // digest as the one fault.
             f.state = MonitorRecordingState::ready;
         },
         "Invalid closed recording metadata"},
        {"bytes above reservation",
         [](auto &f) { f.bytes = 1001; f.durationMs = 5; f.sha256 = kDigest; f.state = MonitorRecordingState::ready; },
         "Invalid closed recording metadata"},
        {"ready without bytes", [](auto &f) { f.state = MonitorRecordingState::ready; },
         "Closed recording metadata required"},
        {"pending with bytes", [](auto &f) { f.bytes = 10; f.durationMs = 5; f.sha256 = kDigest; },
         "Pending recording has no closed-file proof"},
        {"deleting with bytes",
         [](auto &f) {
             // Deleting may keep the data of the closed file, so a finished recording can enter
             // this state without losing it.
             f.bytes = 10;
             f.durationMs = 5;
             f.sha256 = kDigest;
             f.state = MonitorRecordingState::deleting;
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh fields for each case, so changes do not add up.
        MonitorRecordingFields fields = base();
        c.change(fields);
        if (!c.error) {
            EXPECT_NO_THROW(MonitorRecording{fields});
        } else if (c.format) {
            // The braces matter: with parentheses this statement would declare a variable called
            // fields instead of constructing a record.
            expectError<wendl::FormatError>([&] { MonitorRecording{fields}; }, QString::fromLatin1(c.error));
        } else {
            expectError<wendl::ArgumentError>([&] { MonitorRecording{fields}; }, QString::fromLatin1(c.error));
        }
    }
}

TEST(MonitorRecordingTest, TheStoredFormIsCompactInKeyOrderAtTheLowestVersion)
{
    MonitorRecordingFields fields = base();
    // A reservation alone needs version 2. The comparison covers the whole text, so the key order,
    // the missing spaces and the three fraction digits are all fixed.
    EXPECT_EQ(MonitorRecording(fields).encode(),
              QStringLiteral(R"({"version":2,"id":"AAAAAAAAAAAAAAAAAAAAAAAA","account":"me","peer":"baby",)"
                             R"("createdAt":"2025-12-29T09:20:00.123Z","state":"pending","reservedBytes":1000})"));
    // Zero is a value, not an absence: closedBytes is written and raises the version to 3.
    fields.closedBytes = 0;
    // 123 microseconds do not fit into three digits, so the fraction grows to six: .000123.
    fields.createdAt = at(1'767'000'000'000'123);
    const MonitorRecording partial(fields);
    EXPECT_EQ(partial.encode(),
              QStringLiteral(R"({"version":3,"id":"AAAAAAAAAAAAAAAAAAAAAAAA","account":"me","peer":"baby",)"
                             R"("createdAt":"2025-12-29T09:20:00.000123Z","state":"pending","reservedBytes":1000,)"
                             R"("closedBytes":0})"));
    EXPECT_EQ(MonitorRecording::decode(partial.encode()), partial);
    // Video needs the kind key and with it version 4, whether or not closedBytes is set.
    fields.kind = MonitorRecordingKind::audioVideo;
    const MonitorRecording video(fields);
    EXPECT_TRUE(video.encode().startsWith(QStringLiteral(R"({"version":4,)")));
    EXPECT_TRUE(video.encode().contains(QStringLiteral(R"("state":"pending","kind":"audioVideo","reservedBytes")")));
    EXPECT_EQ(MonitorRecording::decode(video.encode()), video);

    MonitorRecordingFields unreserved = base();
    // Without a reservation the record falls back to version 1.
    unreserved.reservedBytes.reset();
    EXPECT_TRUE(MonitorRecording(unreserved).encode().startsWith(QStringLiteral(R"({"version":1,)")));
    // One microsecond before 1970 must be rounded down, not towards zero: the milliseconds are -1,
    // where plain integer division would give 0.
    EXPECT_EQ(formatMonitorRecordingTime(at(-1)), QStringLiteral("1969-12-31T23:59:59.999999Z"));
    EXPECT_EQ(monitorRecordingMillis(at(-1)), -1);
}

TEST(MonitorRecordingTest, DecodingRefusesEveryTextThatIsNotExactlyAStoredRecord)
{
    const QString head = QStringLiteral(R"("id":"AAAAAAAAAAAAAAAAAAAAAAAA","account":"me","peer":"baby",)");
    // The argument rest begins with its own comma or is empty. All four values go in with one arg
    // call, which does not look for placeholders in inserted text; the float case depends on this,
    // as its %1 must survive until the digest is filled in.
    const auto text = [&](const char *version, const char *rest, const char *created = "2025-12-29T09:20:00.123Z") {
        return QStringLiteral(R"({"version":%1,%2"createdAt":"%3","state":"pending"%4})")
            .arg(QLatin1String(version), head, QLatin1String(created), QLatin1String(rest));
    };
    // Two valid texts come first, to show that the refusals below are due to the cases and not to
    // the helper.
    ASSERT_TRUE(MonitorRecording::decode(text("2", R"(,"reservedBytes":5)")));
    ASSERT_TRUE(MonitorRecording::decode(text("1", "")));
    struct Case {
        const char *name;
        QString stored;
    };
    // A time has exactly one accepted spelling, the one the encoder writes: Z rather than an
    // offset, and three digits when the microseconds end in 000. Keys must match the version
    // exactly, so a null reservation in version 1 is refused like an unknown key. The last case is
    // well-formed JSON that breaks a construction rule; it too gives no value and no exception.
    const std::vector<Case> cases = {
        {"unknown key", text("2", R"(,"reservedBytes":5,"extra":1)")},
        {"v2 without reservedBytes", text("2", "")},
        {"v1 with reservedBytes null", text("1", R"(,"reservedBytes":null)")},
        {"v3 without closedBytes", text("3", R"(,"reservedBytes":5)")},
        {"kind in v3", text("3", R"(,"kind":"audio","reservedBytes":5,"closedBytes":1)")},
        {"v4 with another kind", text("4", R"(,"kind":"video","reservedBytes":5)")},
        {"version 5", text("5", R"(,"reservedBytes":5)")},
        {"version as text", text("\"2\"", R"(,"reservedBytes":5)")},
        {"offset instead of Z", text("2", R"(,"reservedBytes":5)", "2025-12-29T09:20:00.123+00:00")},
        {"six zero digits", text("2", R"(,"reservedBytes":5)", "2025-12-29T09:20:00.123000")},
        {"six zero digits with Z", text("2", R"(,"reservedBytes":5)", "2025-12-29T09:20:00.000000Z")},
        {"no fraction", text("2", R"(,"reservedBytes":5)", "2025-12-29T09:20:00Z")},
        {"day 30 of February", text("2", R"(,"reservedBytes":5)", "2025-02-30T09:20:00.123Z")},
        {"float bytes",
         text("2", R"(,"reservedBytes":5,"bytes":1.0,"durationMs":1,"sha256":"%1")").arg(kDigest)
             .replace(QStringLiteral("pending"), QStringLiteral("ready"))},
        {"unknown state",
         text("2", R"(,"reservedBytes":5)").replace(QStringLiteral("pending"), QStringLiteral("done"))},
        {"not an object", QStringLiteral("[2]")},
        {"not JSON", QStringLiteral("{")},
        {"invalid record", text("2", R"(,"reservedBytes":0)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(MonitorRecording::decode(c.stored)) << c.stored.toStdString();
    }
}

TEST(MonitorRecordingTest, AVersion4AudioRecordWritesBackWithoutItsKind)
{
    // The placeholder at the end takes either nothing or a closedBytes entry, so one text serves
    // both halves of the test.
    const QString stored = QStringLiteral(
        R"({"version":4,"id":"AAAAAAAAAAAAAAAAAAAAAAAA","account":"me","peer":"baby",)"
        R"("createdAt":"2025-12-29T09:20:00.123Z","state":"pending","kind":"audio","reservedBytes":5%1})");
    const std::optional<MonitorRecording> plain = MonitorRecording::decode(stored.arg(QString()));
    ASSERT_TRUE(plain);
    // Audio is the default kind, so it is understood when read but not written back. Encoding a
    // decoded record therefore need not reproduce the stored text.
    EXPECT_EQ(plain->kind(), MonitorRecordingKind::audio);
    EXPECT_TRUE(plain->encode().startsWith(QStringLiteral(R"({"version":2,)")));
    EXPECT_FALSE(plain->encode().contains(QStringLiteral("kind")));
    const std::optional<MonitorRecording> partial =
        MonitorRecording::decode(stored.arg(QStringLiteral(R"(,"closedBytes":3)")));
    ASSERT_TRUE(partial);
    // The closedBytes entry still needs version 3, so the version drops by one step here and by
    // two above.
    EXPECT_TRUE(partial->encode().startsWith(QStringLiteral(R"({"version":3,)")));
    EXPECT_FALSE(partial->encode().contains(QStringLiteral("kind")));
}

TEST(MonitorRecordingTest, WithStateKeepsTheIdentityAndSamePurposeIgnoresTheState)
{
    const MonitorRecording pending(base());
    // withState returns a new record and leaves pending as it was, which the comparisons below
    // depend on.
    const MonitorRecording ready =
        pending.withState(MonitorRecordingState::ready, {.bytes = 10, .durationMs = 4, .sha256 = kDigest});
    EXPECT_TRUE(ready.samePurpose(pending));
    EXPECT_EQ(ready.reservedBytes(), 1000);
    // Without new metadata the existing values carry over, so the 10 bytes are still there after
    // the change to retained.
    EXPECT_EQ(ready.withState(MonitorRecordingState::retained).bytes(), 10);
    MonitorRecordingFields other = base();
    // The creation time belongs to the purpose down to the microsecond; the state does not.
    other.createdAt += std::chrono::microseconds(1);
    EXPECT_FALSE(MonitorRecording(other).samePurpose(pending));
    // A pending record has no closed-file data to carry over, so a move to ready without supplying
    // it fails under the same rule as in the constructor.
    expectError<wendl::ArgumentError>(
        [&] { pending.withState(MonitorRecordingState::ready); }, QStringLiteral("Closed recording metadata required"));
}

} // namespace
