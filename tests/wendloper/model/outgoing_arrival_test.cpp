// The arrival sender's records: a delivery parses only within its bounds, copies keep what the
// sender relies on, and the trip record and group statuses read as stored.
#include "model/outgoing_arrival.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::Json;

namespace {

// Serves as delivery token, message id and notification token, so these tests can't tell one of
// those fields from another by its value.
const QString kToken = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAA1");
// The 600 is in seconds: the trip test below reads it back as the time remaining on the watch.
const wendl::ArrivalCheckIn kCheckIn(QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBB2"), 0, wendl::ArrivalState::active, 600);

// With no arguments this gives a pending delivery that parses, which the bounds test then spoils
// one field at a time. A queued or delivered one needs a message id as well, or it won't read
// back.
ArrivalDelivery delivery(ArrivalDeliveryState state = ArrivalDeliveryState::pending,
                         std::optional<ArrivalDeliveryIssue> issue = std::nullopt,
                         std::optional<QString> messageId = std::nullopt)
{
    // The time ends in 123456 microseconds, so a writer that rounded to milliseconds or seconds
    // would fail the check on the created field.
    return ArrivalDelivery(kToken, PrivateTarget{QStringLiteral("peer-b"), QStringLiteral("Bea"), std::nullopt},
                           kCheckIn, QStringLiteral("I am on my way"), wendl::Timestamp::fromMicros(1'700'000'000'123'456),
                           QStringLiteral("Ann"), state, issue, std::move(messageId));
}

// ASCII letters take one byte and one UTF-16 unit apiece, so n is the length whichever of the two
// is counted.
std::string units(int n)
{
    return std::string(std::size_t(n), 'x');
}

TEST(ArrivalDeliveryRecord, WritesItsKeysInOrderAndReadsBackTheSameDelivery)
{
    const ArrivalDelivery queued = delivery(ArrivalDeliveryState::queued, ArrivalDeliveryIssue::storage, kToken);
    const Json written = queued.toJson();
    std::vector<std::string> keys;
    // Collects the keys in the order the object yields them. The vector comparison below is
    // order-sensitive, so an object that sorted its keys would fail with authorName in first
    // place.
    for (auto it = written.begin(); it != written.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "target", "update", "text", "created", "authorName", "state",
                                              "issue", "messageId"}));
    EXPECT_EQ(written["created"], "2023-11-14T22:13:20.123456Z");
    EXPECT_EQ(written["state"], "queued");
    EXPECT_EQ(ArrivalDelivery::parse(written), queued);
    // Unset optionals are left out of the JSON instead of being written as null, although parse
    // also accepts a null issue.
    const Json plain = delivery().toJson();
    EXPECT_FALSE(plain.contains("issue"));
    EXPECT_FALSE(plain.contains("messageId"));
}

TEST(ArrivalDeliveryRecord, ParsesOnlyWithinItsBounds)
{
    // The change is applied to a delivery that parses, so a refusal can be put down to that one
    // change.
    struct Case {
        const char *name;
        std::function<void(Json &)> change;
        bool parses;
    };
    // Limits are pinned from both sides where it matters: 12000 units of text pass and 12001 fail,
    // 512 units of message id pass and 513 fail. A message id may be absent while the delivery is
    // pending, but queued and delivered both require one, and null counts as absent. If an id is
    // present it must be a non-empty string, even when pending. The nested target and check-in are
    // parsed too, so a fault in either refuses the whole delivery.
    const std::vector<Case> cases{
        {"queued without a message id", [](Json &v) { v["state"] = "queued"; }, false},
        {"delivered with a null message id", [](Json &v) { v["state"] = "delivered"; v["messageId"] = nullptr; }, false},
        {"pending without a message id", [](Json &) {}, true},
        {"an issue outside the five", [](Json &v) { v["issue"] = "lost"; }, false},
        {"a null issue", [](Json &v) { v["issue"] = nullptr; }, true},
        {"a text of 12000 units", [](Json &v) { v["text"] = units(12000); }, true},
        {"a text of 12001 units", [](Json &v) { v["text"] = units(12001); }, false},
        {"an empty text", [](Json &v) { v["text"] = ""; }, false},
        {"a message id of 512 units", [](Json &v) { v["messageId"] = units(512); }, true},
        {"a message id of 513 units", [](Json &v) { v["messageId"] = units(513); }, false},
        {"an empty message id", [](Json &v) { v["messageId"] = ""; }, false},
        {"a message id that is a number", [](Json &v) { v["messageId"] = 5; }, false},
        {"an author name of 257 units", [](Json &v) { v["authorName"] = units(257); }, false},
        {"a token of 23 characters", [](Json &v) { v["token"] = units(23); }, false},
        {"a token with a dot", [](Json &v) { v["token"] = "AAAAAAAAAAAAAAAAAAAAAAA."; }, false},
        {"an unknown state", [](Json &v) { v["state"] = "sent"; }, false},
        {"a created time that is not ISO-8601", [](Json &v) { v["created"] = "yesterday"; }, false},
        {"a target without an id", [](Json &v) { v["target"] = Json{{"name", "Bea"}}; }, false},
        {"a check-in that does not parse", [](Json &v) { v["update"]["state"] = "late"; }, false},
        {"a missing author name", [](Json &v) { v.erase("authorName"); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every case, so that one change can't leak into the next.
        Json value = delivery().toJson();
        c.change(value);
        EXPECT_EQ(ArrivalDelivery::parse(value).has_value(), c.parses);
    }
    // Kept out of the table because the changes there edit an object by key, while this replaces
    // the whole value.
    EXPECT_FALSE(ArrivalDelivery::parse(Json::array()));
}

TEST(ArrivalDeliveryRecord, ACopyWithANewStateDropsTheIssueAndKeepsTheMessageId)
{
    const ArrivalDelivery stored = delivery(ArrivalDeliveryState::queued, ArrivalDeliveryIssue::storage, kToken);
    // A copy carries over the fields it isn't given, except the issue: leaving that out clears it.
    // So queued with a storage issue becomes delivered with none, and the message id stays,
    // without which the delivered copy would not parse again.
    const ArrivalDelivery copy = stored.copyWith({.state = ArrivalDeliveryState::delivered});
    EXPECT_EQ(copy.state(), ArrivalDeliveryState::delivered);
    EXPECT_EQ(copy.issue(), std::nullopt);
    EXPECT_EQ(copy.messageId(), kToken);
    EXPECT_EQ(copy.token(), stored.token());
    EXPECT_EQ(copy.update(), stored.update());
    // The other way round, an issue alone leaves the state at queued and replaces storage with
    // expired.
    const ArrivalDelivery failed = stored.copyWith({.issue = ArrivalDeliveryIssue::expired});
    EXPECT_EQ(failed.state(), ArrivalDeliveryState::queued);
    EXPECT_EQ(failed.issue(), ArrivalDeliveryIssue::expired);
}

TEST(ArrivalPlanRecord, ReadsBackTheTripAndRefusesMalformedOnes)
{
    const wendl::Timestamp now = wendl::Timestamp::fromMicros(1'700'000'000'000'000);
    // One contact without an epoch and one group with epoch 3, so both kinds of target go through
    // the record.
    const OutgoingArrival trip{wendl::ArrivalWatch::receive(kCheckIn, now),
                               {PrivateTarget{QStringLiteral("peer-b"), QStringLiteral("Bea"), std::nullopt},
                                PrivateTarget{QStringLiteral("g1"), QStringLiteral("Hikers"), 3}},
                               kToken, QStringLiteral("extend:900")};
    const Json record = arrivalPlanJson(trip, QStringLiteral("owner-a"), now);
    EXPECT_EQ(record["owner"], "owner-a");
    // Time while nothing runs is not counted: a minute later the watch goes on from the checkpoint.
    const wendl::Timestamp later = now.plusMicros(60'000'000);
    // Read with a clock 60 seconds past the one it was written with. If that minute were deducted,
    // 540 seconds would remain below instead of 600.
    const OutgoingArrival back = readArrivalPlan(record, later);
    EXPECT_EQ(back.targets, trip.targets);
    EXPECT_EQ(back.notificationToken, kToken);
    EXPECT_EQ(back.watch.remaining(later), std::chrono::seconds(600));

    struct Case {
        const char *name;
        std::function<void(Json &)> change;
        const char *error;
    };
    // The message tells which part was refused: targets and watch share one, the notification
    // token and action share the other. The stored action extend:900 is readable, while
    // extend:1200 is not.
    const std::vector<Case> cases{
        {"no targets", [](Json &v) { v["targets"] = Json::array(); }, "Invalid arrival plan"},
        {"a target twice", [](Json &v) { v["targets"].push_back(v["targets"][0]); }, "Invalid arrival plan"},
        {"a watch out of bounds", [](Json &v) { v["watch"]["dueRemainingUs"] = -1; }, "Invalid arrival plan"},
        {"an action without a token", [](Json &v) { v.erase("notificationToken"); }, "Invalid notification arrival action"},
        {"an unknown action", [](Json &v) { v["notificationAction"] = "extend:1200"; }, "Invalid notification arrival action"},
        {"a short token", [](Json &v) { v["notificationToken"] = "abc"; }, "Invalid notification arrival action"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json value = record;
        c.change(value);
        // A normal return has to be reported by hand, or a record wrongly accepted would pass
        // unnoticed. ADD_FAILURE does not end the test, so the remaining cases still run.
        try {
            readArrivalPlan(value, later);
            ADD_FAILURE() << "read";
        } catch (const wendl::FormatError &error) {
            EXPECT_EQ(error.message(), QString::fromLatin1(c.error));
        }
    }
}

// Read counts as delivered, and the post is delivered once no member is behind. One failed member
// among delivered ones makes it failed, one pending member keeps it pending. An empty map is
// pending, not delivered by default, and so is a value that isn't a map.
TEST(ArrivalPostProgress, FollowsTheMemberStatuses)
{
    EXPECT_EQ(arrivalPostProgress(Json{{"a", "delivered"}, {"b", "read"}}), ArrivalPostProgress::delivered);
    EXPECT_EQ(arrivalPostProgress(Json{{"a", "delivered"}, {"b", "failed"}}), ArrivalPostProgress::failed);
    EXPECT_EQ(arrivalPostProgress(Json{{"a", "delivered"}, {"b", "pending"}}), ArrivalPostProgress::pending);
    EXPECT_EQ(arrivalPostProgress(Json::object()), ArrivalPostProgress::pending);
    EXPECT_EQ(arrivalPostProgress(Json("delivered")), ArrivalPostProgress::pending);
}

} // namespace
