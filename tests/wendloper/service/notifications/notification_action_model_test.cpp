/*
 * Checks which JSON is accepted as a notification's context and as a command given on it, and what
 * the accepted values then hold. contactContext(), journeyContext() and command() build valid
 * input, and the rejection tests spoil it in one respect per case, so a case that gets through
 * names the rule that failed. The other tests show that the unspoilt input does parse, without
 * which the rejections would prove little. Limits are tried close to the edge, with 12,000 and
 * 12,001 bytes of reply or the last millisecond of a day.
 */
#include "service/notifications/notification_action_model.h"

#include <gtest/gtest.h>

#include <functional>

using namespace wendloper;
using wendl::Json;

namespace {

Json contactContext()
{
    // Offers two answers, with codes 7 and 5 that later tests look up. extensions stays empty, as
    // a contact context that has some is refused.
    return Json{{"version", 1},
                {"scope", "contact"},
                {"owner", "owner-1"},
                {"target", "device-1"},
                {"reference", "message-1"},
                {"revision", 0},
                {"issuedAt", 1'700'000'000'000},
                {"targetFingerprint", "fingerprint"},
                {"sos", true},
                {"choices", Json{{"I'm coming", 7}, {"Where are you?", 5}}},
                {"extensions", Json::object()}};
}

Json journeyContext()
{
    // Changing the scope alone wouldn't do: sos and choices have to be cleared as well, because a
    // journey is refused with either. The extensions are in seconds, so 15 min is 900 and 1 h is
    // 3600.
    Json context = contactContext();
    context["scope"] = "journey";
    context["sos"] = false;
    context["choices"] = Json::object();
    context["extensions"] = Json{{"15 min", 900}, {"1 h", 3600}};
    return context;
}

Json command(const char *kind, const char *input, Json context = contactContext())
{
    // The token has 24 characters; 23 are too few. Entries of a braced list are evaluated from
    // left to right, so issuedAt is read for the gesture time before the context is moved away.
    return Json{{"token", "abcdefghijklmnopqrstuvwx"},
                {"kind", kind},
                {"input", input},
                {"gestureAt", context["issuedAt"].get<std::int64_t>() + 5},
                {"context", std::move(context)}};
}

// The name is printed when a case fails; the function builds its JSON at the time the case runs,
// so cases can't affect one another.
struct Case {
    const char *name;
    std::function<Json()> value;
};

} // namespace

TEST(NotificationActionContextTest, RejectsEveryBrokenRule)
{
    Json thirteen = Json::object();
    for (int i = 0; i < 13; ++i) {
        // Codes run from 1 to 12 and then start again, so the last label gets 1. No entry has the
        // refused code 13, which leaves the number of labels as the thing at fault.
        thirteen["label " + std::to_string(i)] = 1 + i % 12;
    }
    // The journey cases start from journeyContext(). A contact context with another scope would
    // break several rules at once and hide which of them was checked.
    const std::vector<Case> cases{
        {"version 2", [] { Json c = contactContext(); c["version"] = 2; return c; }},
        {"empty owner", [] { Json c = contactContext(); c["owner"] = ""; return c; }},
        {"129-character target", [] { Json c = contactContext(); c["target"] = std::string(129, 't'); return c; }},
        {"line feed in reference", [] { Json c = contactContext(); c["reference"] = "a\nb"; return c; }},
        {"journey with sos", [] { Json c = journeyContext(); c["sos"] = true; return c; }},
        {"journey with choices", [] { Json c = journeyContext(); c["choices"] = Json{{"Safe", 1}}; return c; }},
        {"contact with extensions", [] { Json c = contactContext(); c["extensions"] = Json{{"15 min", 900}}; return c; }},
        {"extension 600", [] { Json c = journeyContext(); c["extensions"] = Json{{"10 min", 600}}; return c; }},
        {"choice of no express code", [] { Json c = contactContext(); c["choices"] = Json{{"Odd", 13}}; return c; }},
        {"13 choices", [thirteen] { Json c = contactContext(); c["choices"] = thirteen; return c; }},
        {"issuedAt -1", [] { Json c = contactContext(); c["issuedAt"] = -1; return c; }},
        {"issuedAt past the last time", [] { Json c = contactContext(); c["issuedAt"] = 8'640'000'000'000'001; return c; }},
        {"negative revision", [] { Json c = contactContext(); c["revision"] = -1; return c; }},
        {"unknown scope", [] { Json c = contactContext(); c["scope"] = "area"; return c; }},
        {"sos as text", [] { Json c = contactContext(); c["sos"] = "true"; return c; }},
        {"empty fingerprint", [] { Json c = contactContext(); c["targetFingerprint"] = ""; return c; }},
        {"not an object", [] { return Json::array({contactContext()}); }},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(NotificationActionContext::parse(c.value())) << c.name;
    }
}

TEST(NotificationActionContextTest, ReadsAndWritesItsJsonInOrder)
{
    Json zero = contactContext();
    // Zero is the lowest time accepted, next to the -1 refused above.
    zero["issuedAt"] = 0;
    // The fingerprint may be missing, which reads as no value, while an empty one is refused.
    zero.erase("targetFingerprint");
    const std::optional<NotificationActionContext> first = NotificationActionContext::parse(zero);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->issuedAt().millis(), 0);
    EXPECT_FALSE(first->targetFingerprint());

    const std::optional<NotificationActionContext> parsed = NotificationActionContext::parse(contactContext());
    ASSERT_TRUE(parsed);
    const Json written = parsed->toJson();
    // The keys are collected as a list because their order is checked here; the comparison after
    // it covers the values.
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "scope", "owner", "target", "reference", "revision",
                                              "issuedAt", "targetFingerprint", "sos", "choices", "extensions"}));
    EXPECT_EQ(written, contactContext());
}

TEST(NotificationActionContextTest, IsCurrentForItsOwnerForLessThanADay)
{
    const std::optional<NotificationActionContext> context = NotificationActionContext::parse(contactContext());
    ASSERT_TRUE(context);
    const wendl::Timestamp issued = context->issuedAt();
    const std::int64_t day = 24LL * 60 * 60 * 1000;
    // The window includes its start and leaves out its end: an age of 0 to 86,399,999 ms is
    // current, 86,400,000 ms is not. A context from 1 ms in the future isn't current either, and
    // another owner fails even at age 0.
    EXPECT_TRUE(context->isCurrent(QStringLiteral("owner-1"), issued));
    EXPECT_TRUE(context->isCurrent(QStringLiteral("owner-1"), wendl::Timestamp::fromMillis(issued.millis() + day - 1)));
    EXPECT_FALSE(context->isCurrent(QStringLiteral("owner-1"), wendl::Timestamp::fromMillis(issued.millis() + day)));
    EXPECT_FALSE(context->isCurrent(QStringLiteral("owner-1"), wendl::Timestamp::fromMillis(issued.millis() - 1)));
    EXPECT_FALSE(context->isCurrent(QStringLiteral("owner-2"), issued));
}

TEST(NotificationCommandTest, RejectsEveryBrokenRule)
{
    // Keeps the choices, so the "coming" case below differs from a good one in sos alone.
    Json notSos = contactContext();
    notSos["sos"] = false;
    // command() puts the gesture 5 ms after the issue time, so taking off 6 lands 1 ms before it.
    // The token with a dot has the right length of 24, which leaves the character as the fault.
    // The long reply is 12,004 bytes with its three spaces and 12,001 once trimmed, one over the
    // limit. "2 h" is refused because journeyContext() offers no such label.
    const std::vector<Case> cases{
        {"gesture 1 ms early", [] { Json c = command("read", ""); c["gestureAt"] = c["gestureAt"].get<std::int64_t>() - 6; return c; }},
        {"23-character token", [] { Json c = command("read", ""); c["token"] = std::string(23, 'a'); return c; }},
        {"token with a dot", [] { Json c = command("read", ""); c["token"] = std::string(23, 'a') + "."; return c; }},
        {"spaces-only reply", [] { return command("reply", "   "); }},
        {"coming with input", [] { return command("coming", "soon"); }},
        {"coming without sos", [notSos] { return command("coming", "", notSos); }},
        {"unknown extend label", [] { return command("extend", "2 h", journeyContext()); }},
        {"reply on a journey", [] { return command("reply", "hi", journeyContext()); }},
        {"trimmed 12,001-byte reply", [] { return command("reply", ("  " + std::string(12001, 'x') + " ").c_str()); }},
        {"unknown kind", [] { return command("wave", ""); }},
        {"broken context", [] { Json c = command("read", ""); c["context"]["version"] = 3; return c; }},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(NotificationCommand::parse(c.value())) << c.name;
    }
}

TEST(NotificationCommandTest, CarriesTheExpressCodeAndExtensionItStandsFor)
{
    const std::optional<NotificationCommand> offered = NotificationCommand::parse(command("reply", " I'm coming "));
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->input(), QStringLiteral("I'm coming"));
    EXPECT_EQ(offered->express(), 7);
    // Matches no offered label, so it is still a valid reply but has no code.
    const std::optional<NotificationCommand> own = NotificationCommand::parse(command("reply", "On my way"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->express(), std::nullopt);
    const std::optional<NotificationCommand> where = NotificationCommand::parse(command("where", ""));
    ASSERT_TRUE(where);
    // The input is empty here; 5 is the code that the context lists for "Where are you?".
    EXPECT_EQ(where->express(), 5);
    // Exactly at the limit, so still accepted.
    const std::optional<NotificationCommand> longest =
        NotificationCommand::parse(command("reply", std::string(12000, 'x').c_str()));
    EXPECT_TRUE(longest);

    const std::optional<NotificationCommand> extend = NotificationCommand::parse(command("extend", "1 h", journeyContext()));
    ASSERT_TRUE(extend);
    // The label is turned into the seconds that the context gives for it. The choices of a journey
    // are empty, so there is no express code beside it.
    EXPECT_EQ(extend->extensionSeconds(), 3600);
    EXPECT_EQ(extend->express(), std::nullopt);
    EXPECT_TRUE(NotificationCommand::parse(command("confirm", "", journeyContext())));
}
