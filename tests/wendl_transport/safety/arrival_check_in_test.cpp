/*
 * Checks the arrival check-in message and the watch that follows it over time. The message tests
 * try the limits of the constructor, the exact JSON written and the JSON accepted or refused on
 * reading. The watch tests feed numbered revisions at chosen moments and ask when a confirmation
 * and later an alert become due. Times are offsets from one fixed moment, and a watch is not
 * altered by a new revision: applying one returns another watch. The last tests store a watch as
 * remaining durations and restore it at a later moment.
 */
#include "safety/arrival_check_in.h"

#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendl;

namespace wendl {
// Lives in the type's own namespace so that GoogleTest finds it by argument lookup; a failed
// comparison then shows the JSON instead of raw bytes.
void PrintTo(const ArrivalCheckIn &c, std::ostream *os)
{
    *os << json::write(c.toJson()).toStdString();
}
// Taking the checkpoint at the due moment makes the printed due remainder 0 and the alert
// remainder the gap between the two, so the output needs no current time. The absolute due time is
// added because the durations alone would not show it.
void PrintTo(const ArrivalWatch &w, std::ostream *os)
{
    *os << json::write(w.checkpoint(w.dueAt())).toStdString() << " due " << w.dueAt().micros();
}
} // namespace wendl

namespace {

// Exactly 24 characters, the letters a to v plus both permitted signs, underscore and hyphen. The
// id rows below shorten or extend it to miss the length by one.
const QString kId = QStringLiteral("abcdefghijklmnopqrstuv_-");

// The length is passed explicitly, and the view borrows the bytes of `text`, which outlives the
// call.
std::optional<ArrivalCheckIn> parse(const std::string &text)
{
    return ArrivalCheckIn::tryParse(json::parse(QByteArrayView(text.data(), qsizetype(text.size()))));
}

std::string object(const std::string &fields)
{
    return "{" + fields + "}";
}

} // namespace

TEST(ArrivalCheckIn, ConstructorChecksEveryBound)
{
    // Each limit is tried on both sides. The note is measured in UTF-8 bytes, not characters: the
    // euro sign takes three, so 682 of them make 2046 bytes and fit into 2048, while 683 make 2049
    // and do not. A confirmed or cancelled check-in must have no time left.
    const struct {
        const char *name;
        QString id;
        std::int64_t revision;
        ArrivalState state;
        std::int64_t remaining;
        QString note;
        bool valid;
    } cases[] = {
        {"largest revision", kId, 2147483647, ArrivalState::active, 0, {}, true},
        {"revision above 31 bits", kId, 2147483648, ArrivalState::active, 0, {}, false},
        {"negative revision", kId, -1, ArrivalState::active, 0, {}, false},
        {"a whole day", kId, 0, ArrivalState::active, 86400, {}, true},
        {"a day and a second", kId, 0, ArrivalState::active, 86401, {}, false},
        {"negative time", kId, 0, ArrivalState::active, -1, {}, false},
        {"confirmed with time left", kId, 0, ArrivalState::confirmed, 1, {}, false},
        {"cancelled with time left", kId, 0, ArrivalState::cancelled, 1, {}, false},
        {"confirmed", kId, 0, ArrivalState::confirmed, 0, {}, true},
        {"cancelled", kId, 0, ArrivalState::cancelled, 0, {}, true},
        {"2048 ASCII bytes", kId, 0, ArrivalState::active, 0, QString(2048, u'n'), true},
        {"683 three-byte characters", kId, 0, ArrivalState::active, 0, QString(683, QChar(0x20AC)), false},
        {"682 three-byte characters", kId, 0, ArrivalState::active, 0, QString(682, QChar(0x20AC)), true},
        {"23-character id", kId.left(23), 0, ArrivalState::active, 0, {}, false},
        {"25-character id", kId + u'x', 0, ArrivalState::active, 0, {}, false},
        {"id with +", kId.left(23) + u'+', 0, ArrivalState::active, 0, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            const ArrivalCheckIn checkIn(c.id, c.revision, c.state, c.remaining, c.note);
            EXPECT_EQ(checkIn.revision(), c.revision);
            EXPECT_EQ(checkIn.note(), c.note);
            // Whatever the constructor accepts must survive writing and reading, including an
            // empty note, which is left out of the JSON and has to come back as empty.
            EXPECT_EQ(ArrivalCheckIn::tryParse(checkIn.toJson()), checkIn);
        } else {
            // The message is the same for every broken limit, so it does not tell which argument
            // was wrong; the trace with the row's name does.
            test::expectError<ArgumentError>([&] { ArrivalCheckIn(c.id, c.revision, c.state, c.remaining, c.note); },
                                             QStringLiteral("Invalid arrival check-in"));
        }
    }
}

TEST(ArrivalCheckIn, ToJsonWritesFixedKeyOrderAndOmitsAnEmptyNote)
{
    EXPECT_EQ(json::write(ArrivalCheckIn(kId, 0, ArrivalState::active, 900).toJson()),
              QByteArray(R"({"id":"abcdefghijklmnopqrstuv_-","revision":0,"state":"active","remainingSeconds":900})"));
    // Two spaces are not an empty note: the text is kept as it is, without trimming.
    EXPECT_EQ(json::write(ArrivalCheckIn(kId, 7, ArrivalState::cancelled, 0, QStringLiteral("  ")).toJson()),
              QByteArray(R"({"id":"abcdefghijklmnopqrstuv_-","revision":7,"state":"cancelled","remainingSeconds":0,"note":"  "})"));
}

TEST(ArrivalCheckIn, TryParseReadsTheFiveKeysAndGivesNothingForAnythingElse)
{
    const std::string id = R"("id":"abcdefghijklmnopqrstuv_-")";
    const ArrivalCheckIn plain(kId, 0, ArrivalState::active, 900);
    // These forms all mean the same check-in: note missing, empty or null, an unknown extra key,
    // and the keys in another order.
    EXPECT_EQ(parse(object(id + R"(,"revision":0,"state":"active","remainingSeconds":900)")), plain);
    EXPECT_EQ(parse(object(id + R"(,"revision":0,"state":"active","remainingSeconds":900,"note":"")")), plain);
    EXPECT_EQ(parse(object(id + R"(,"revision":0,"state":"active","remainingSeconds":900,"note":null,"x":1)")), plain);
    EXPECT_EQ(parse(object(R"("remainingSeconds":900,"state":"active","revision":0,)" + id)), plain);
    // The raw string holds a JSON escape, which the JSON parser turns into U+FEFF. The mark
    // belongs to the note and must not be dropped as a byte order mark.
    EXPECT_EQ(parse(object(id + R"(,"revision":1,"state":"confirmed","remainingSeconds":0,"note":"\ufeffhome")")),
              ArrivalCheckIn(kId, 1, ArrivalState::confirmed, 0, QString(QChar(0xFEFF)) + QStringLiteral("home")));

    // Numbers have to be written as integers: 3.0 and 1e2 are refused although their values are
    // whole. State names are case-sensitive, and apart from the note no key may be missing.
    for (const std::string &fields : {
             id + R"(,"revision":2147483648,"state":"active","remainingSeconds":0)",
             id + R"(,"revision":0,"state":"active","remainingSeconds":86401)",
             id + R"(,"revision":0,"state":"confirmed","remainingSeconds":1)",
             id + R"(,"revision":3.0,"state":"active","remainingSeconds":0)",
             id + R"(,"revision":"3","state":"active","remainingSeconds":0)",
             id + R"(,"revision":0,"state":"active","remainingSeconds":1e2)",
             id + R"(,"revision":0,"state":"Active","remainingSeconds":0)",
             id + R"(,"revision":0,"state":0,"remainingSeconds":0)",
             id + R"(,"revision":0,"state":"active","remainingSeconds":0,"note":5)",
             id + R"(,"revision":0,"state":"active")",
             std::string(R"("id":"abcdefghijklmnopqrstuv/=","revision":0,"state":"active","remainingSeconds":0)"),
             std::string(R"("id":1,"revision":0,"state":"active","remainingSeconds":0)"),
             std::string(R"("revision":0,"state":"active","remainingSeconds":0)"),
         }) {
        SCOPED_TRACE(fields);
        EXPECT_EQ(parse(object(fields)), std::nullopt);
    }
    // Valid JSON that is no object gives an empty result too, not an exception.
    EXPECT_EQ(ArrivalCheckIn::tryParse(Json::array()), std::nullopt);
    EXPECT_EQ(ArrivalCheckIn::tryParse(Json("active")), std::nullopt);

    // Ends inside the open note string; the tests append the text and the closing quote.
    const std::string longNote = R"(,"revision":0,"state":"active","remainingSeconds":0,"note":")";
    std::string euros;
    for (int i = 0; i < 683; ++i) {
        euros += "\xe2\x82\xac";
    }
    EXPECT_EQ(parse(object(id + longNote + euros + "\"")), std::nullopt);
    // Dropping the first three bytes removes one whole euro sign, so the rest is still valid UTF-8
    // and, at 2046 bytes, within the limit.
    EXPECT_TRUE(parse(object(id + longNote + euros.substr(3) + "\"")).has_value());
}

// ---- ArrivalWatch ------------------------------------------------------------------------------

namespace {

using namespace std::chrono_literals;

const Timestamp kT = Timestamp::fromMillis(1'700'000'000'000);

// `seconds` applies to active check-ins alone. For the final states it is replaced by 0, because
// the constructor would throw on anything else.
ArrivalCheckIn revision(std::int64_t r, ArrivalState state = ArrivalState::active, std::int64_t seconds = 600)
{
    return ArrivalCheckIn(kId, r, state, state == ArrivalState::active ? seconds : 0);
}

Timestamp at(Micros offset)
{
    return kT.plusMicros(offset.count());
}

// Builds stored checkpoints directly, so that tests can write values a real watch would not
// produce. `recorded` is a Json and not a bool for the same reason: one row passes the number 1.
Json checkpoint(std::int64_t due, std::int64_t alert, Json recorded = false)
{
    return Json{{"update", revision(1).toJson()},
                {"dueRemainingUs", due},
                {"alertRemainingUs", alert},
                {"alertRecorded", std::move(recorded)}};
}

} // namespace

// With 600 seconds announced, confirmation is due at 600 s and the alert 15 minutes later, at 1500
// s. Both moments are inclusive, and the remaining time stops at zero instead of turning negative.
// Asking whether an alert is needed does not record one.
TEST(ArrivalWatch, CountsDownToConfirmationAndThenTheAlert)
{
    const ArrivalWatch watch = ArrivalWatch::receive(revision(1), kT);
    EXPECT_FALSE(watch.needsConfirmation(at(600s - 1us)));
    EXPECT_TRUE(watch.needsConfirmation(at(600s)));
    EXPECT_FALSE(watch.needsAlert(at(1500s - 1us)));
    EXPECT_TRUE(watch.needsAlert(at(1500s)));
    EXPECT_EQ(watch.alertRemaining(kT), Micros(1500s));
    EXPECT_EQ(watch.remaining(at(1h)), Micros(0));
    EXPECT_FALSE(watch.alertRecorded());
}

TEST(ArrivalWatch, OnlyANewerRevisionOfAnActiveCheckInApplies)
{
    // The new time counts from the moment the revision is received: 600 s from 10 s gives 610 s.
    // Skipping revision 2 does no harm, but when it arrives later it is ignored, as is a repeated
    // 3 with other content.
    const ArrivalWatch three = ArrivalWatch::receive(revision(1), kT).apply(revision(3), at(10s));
    EXPECT_EQ(three.update().revision(), 3);
    EXPECT_EQ(three.dueAt(), at(610s));
    EXPECT_EQ(three.apply(revision(2), at(20s)), three);
    EXPECT_EQ(three.apply(revision(3, ArrivalState::active, 5), at(20s)), three);

    // The confirmation carries 0 seconds, so the due moment becomes its arrival at 30 s and the
    // alert moment 930 s. Both still exist as times, but a final state keeps either from being
    // asked for.
    const ArrivalWatch confirmed = three.apply(revision(4, ArrivalState::confirmed), at(30s));
    EXPECT_EQ(confirmed.dueAt(), at(30s));
    EXPECT_EQ(confirmed.alertAt(), at(930s));
    EXPECT_FALSE(confirmed.needsConfirmation(at(1h)));
    EXPECT_FALSE(confirmed.needsAlert(at(1h)));
    EXPECT_EQ(confirmed.apply(revision(9), at(40s)), confirmed) << "nothing follows a final revision";

    // A foreign id is an error of the caller and throws, unlike an old revision, which is quietly
    // ignored.
    test::expectError<ArgumentError>(
        [&] { three.apply(ArrivalCheckIn(QStringLiteral("zyxwvutsrqponmlkjihgfedc"), 5, ArrivalState::active, 1), kT); },
        QStringLiteral("Different arrival check-in"));
}

TEST(ArrivalWatch, LateConfirmationKeepsTheAlertOnRecord)
{
    const ArrivalWatch watch = ArrivalWatch::receive(revision(1), kT);
    // The alert moment of revision 1 is 1500 s, so a confirmation arriving then is too late and
    // the alert counts as recorded even though nobody had marked it. One second earlier it does
    // not.
    EXPECT_TRUE(watch.apply(revision(2, ArrivalState::confirmed), at(1500s)).alertRecorded());
    EXPECT_FALSE(watch.apply(revision(2, ArrivalState::confirmed), at(1499s)).alertRecorded());
    // The record is carried over to a newer active revision as well; more time does not erase an
    // alert already noted.
    EXPECT_TRUE(watch.withAlertRecorded().apply(revision(2, ArrivalState::active, 60), at(10s)).alertRecorded());
}

TEST(ArrivalWatch, CheckpointStoresDurationsThatCountOnFromTheRestore)
{
    const ArrivalWatch watch = ArrivalWatch::receive(revision(1), kT);
    // At 100 s, 500 of the 600 seconds and 1400 of the 1500 are left, stored in microseconds. No
    // absolute time goes into the JSON.
    const Json stored = watch.checkpoint(at(100s));
    EXPECT_EQ(json::write(stored).toStdString(),
              R"({"update":{"id":"abcdefghijklmnopqrstuv_-","revision":1,"state":"active","remainingSeconds":600},)"
              R"("dueRemainingUs":500000000,"alertRemainingUs":1400000000,"alertRecorded":false})");
    // The remainders start again at the restore, so the time between storing and restoring is not
    // deducted: 500 s left at 1 h means due at 1 h 500 s.
    const std::optional<ArrivalWatch> restored = ArrivalWatch::restore(stored, at(1h));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->dueAt(), at(1h + 500s));
    EXPECT_EQ(restored->alertAt(), at(1h + 1400s));
    EXPECT_EQ(watch.checkpoint(at(1h)).at("alertRemainingUs"), 0) << "a passed moment is stored as zero";
}

TEST(ArrivalWatch, RestoreRefusesCheckpointsOutsideTheBounds)
{
    // In the names, d is the due remainder and a the alert remainder. d must lie between 0 and 24
    // hours, and a between d and d plus 15 minutes. The row with d one microsecond too large keeps
    // a within 15 minutes of it, so that d alone is at fault.
    const struct {
        const char *name;
        Json value;
        bool restores;
    } cases[] = {
        {"a - d at 15 minutes", checkpoint(0, 900'000'000), true},
        {"d at 24 hours", checkpoint(86'400'000'000, 87'300'000'000), true},
        {"a - d above 15 minutes", checkpoint(0, 900'000'001), false},
        {"d above 24 hours", checkpoint(86'400'000'001, 87'300'000'000), false},
        {"a above 24 h 15 min", checkpoint(86'400'000'000, 87'300'000'001), false},
        {"a below d", checkpoint(10, 9), false},
        {"negative d", checkpoint(-1, 0), false},
        {"alertRecorded not a bool", checkpoint(0, 0, 1), false},
        {"floating remaining", Json{{"update", revision(1).toJson()}, {"dueRemainingUs", 1.0},
                                    {"alertRemainingUs", 1}, {"alertRecorded", false}}, false},
        {"invalid update", Json{{"update", {{"id", "x"}}}, {"dueRemainingUs", 0}, {"alertRemainingUs", 0},
                                {"alertRecorded", false}}, false},
        {"not an object", Json::array(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A refused checkpoint comes back as an empty optional, so the caller has to test the
        // result before using the watch.
        EXPECT_EQ(ArrivalWatch::restore(c.value, kT).has_value(), c.restores);
    }
}
