/*
 * Tests how a public area post is read from JSON and written back to it. Two builders supply a
 * valid ordinary body and a valid alert body; the cases change some of the fields and pass the
 * result to the parser with fixed times. Refusals are pinned by their message, and with it the
 * order of the checks, while accepted bodies show which odd values are kept, dropped or read as
 * absent. Further cases attach author updates to a post and see whether it has ended. The last
 * group goes the other way: bodies made for publishing must have an exact key order and are parsed
 * again to see what comes through.
 */
#include "core/errors.h"
#include "mesh/area/public_area.h"
#include "support/aac_clips.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <functional>

using namespace wendl;

namespace {

const Timestamp kReceived = Timestamp::fromMillis(1'700'000'000'000);
// One hour after receipt. That is shorter than the lifetimes in the bodies below, so a deadline
// worked out from lifetimeMs would not match the one passed in.
const Timestamp kDeadline = kReceived.plusMicros(3'600'000'000);

Json ordinaryBody()
{
    // 10800000 ms is 3 h, the longest lifetime an ordinary post may have. Each call parses a fresh
    // object, so a test can change its body freely.
    return Json::parse(R"({
        "version": 4, "kind": "public", "id": "post-1",
        "profile": {"id": "author-1", "name": "Ana", "identity": {"signing": "c2lnbg==", "recipient": "cmVj"}},
        "text": "Water at the station", "alert": false, "reach": 3, "lifetimeMs": 10800000})");
}

Json alertBody()
{
    // The fields change together because an alert with reach 3 is refused. An alert may live twice
    // as long as an ordinary post: 21600000 ms is 6 h, again exactly the limit.
    Json body = ordinaryBody();
    body["alert"] = true;
    body["reach"] = 7;
    body["lifetimeMs"] = 21600000;
    return body;
}

AreaVoiceDescriptor voiceDescriptor()
{
    return AreaVoiceDescriptor::fromClip(*test::aacVectorClip(QStringLiteral("mono_16000.m4a")));
}

Json voiceJson()
{
    return voiceDescriptor().toJson();
}

AreaPost parse(const Json &body)
{
    return AreaPost::parse(body, kReceived, kDeadline);
}

QStringList keysOf(const Json &map)
{
    // Keys come out in the order of iteration, so comparing the list with a QStringList pins their
    // order as well as their names.
    QStringList keys;
    for (const auto &[key, value] : map.items()) {
        keys.append(QString::fromStdString(key));
    }
    return keys;
}

struct Refusal {
    const char *name;
    // A function and not a ready body, so each body is built when its own case runs.
    std::function<Json()> body;
    const char *message;
};

} // namespace

// One message can stand for several faults, so a case should break a single rule unless it is
// there to show which check comes first.
TEST(AreaPostParseTest, RefusedBodiesFailWithTheirFirstFault)
{
    // The body is taken by value, changed and returned, which lets a case state its difference
    // from a valid body in one expression.
    const auto with = [](Json body, std::function<void(Json &)> change) {
        change(body);
        return body;
    };
    // Aid faults come before the author is looked at: these bodies also carry a bad profile.
    const auto badAuthor = [](Json &body) { body["profile"]["age"] = 30; };
    // Some cases pin more than their name says. The text of 2049 bytes has 2048 characters, as the
    // last one takes two bytes in UTF-8: the limit counts bytes. The profile without identity gets
    // another key in its place, so the right number of keys is not enough. Reach 3.0 is refused
    // because it is not an integer. A latitude given as text gets the message for a misplaced
    // location, while a number out of range gets "Invalid location"; 90.0000001 is a single 1e-7
    // step too far.
    const std::vector<Refusal> refusals{
        {"aid on an alert",
         [&] { return with(alertBody(), [&](Json &b) { b["aid"] = {{"type", "need"}, {"category", 1}}; badAuthor(b); }); },
         "Aid requires an ordinary original post"},
        {"aid on an update",
         [&] {
             return with(ordinaryBody(), [&](Json &b) {
                 // The aid is not even an object, yet the message is about its place on an update:
                 // where aid may stand is settled before its content matters.
                 b["aid"] = "anything";
                 b["update"] = {{"ref", "post-0"}, {"status", "info"}};
                 badAuthor(b);
             });
         },
         "Aid requires an ordinary original post"},
        {"aid with a location",
         [&] { return with(ordinaryBody(), [&](Json &b) { b["aid"] = 1; b["location"] = Json::object(); badAuthor(b); }); },
         "Aid requires an ordinary original post"},
        {"fourth profile key", [&] { return with(ordinaryBody(), badAuthor); },
         "Public author must contain minimal public fields"},
        {"third identity key", [&] { return with(ordinaryBody(), [](Json &b) { b["profile"]["identity"]["x"] = 1; }); },
         "Public author must contain minimal public fields"},
        {"profile without identity",
         [&] { return with(ordinaryBody(), [](Json &b) { b["profile"].erase("identity"); b["profile"]["age"] = 1; }); },
         "Public author must contain minimal public fields"},
        {"text of spaces", [&] { return with(ordinaryBody(), [](Json &b) { b["text"] = " \t\n "; }); },
         "Invalid public post"},
        {"text of 2049 bytes",
         [&] { return with(ordinaryBody(), [](Json &b) { b["text"] = std::string(2047, 'a') + "\xc3\xa9"; }); },
         "Invalid public post"},
        {"text not a string", [&] { return with(ordinaryBody(), [](Json &b) { b["text"] = 5; }); },
         "Invalid public post"},
        {"alert as text", [&] { return with(ordinaryBody(), [](Json &b) { b["alert"] = "true"; }); },
         "Invalid public post"},
        {"no alert", [&] { return with(ordinaryBody(), [](Json &b) { b.erase("alert"); }); }, "Invalid public post"},
        {"sos without alert", [&] { return with(ordinaryBody(), [](Json &b) { b["sos"] = true; }); },
         "Invalid public post"},
        {"reach 3 on an alert", [&] { return with(alertBody(), [](Json &b) { b["reach"] = 3; }); },
         "Invalid public post"},
        {"reach 2", [&] { return with(ordinaryBody(), [](Json &b) { b["reach"] = 2; }); }, "Invalid public post"},
        {"reach 3.0", [&] { return with(ordinaryBody(), [](Json &b) { b["reach"] = 3.0; }); }, "Invalid public post"},
        {"lifetime of 3 h and 1 ms", [&] { return with(ordinaryBody(), [](Json &b) { b["lifetimeMs"] = 10800001; }); },
         "Invalid public post"},
        {"alert lifetime of 6 h and 1 ms", [&] { return with(alertBody(), [](Json &b) { b["lifetimeMs"] = 21600001; }); },
         "Invalid public post"},
        {"lifetime as text", [&] { return with(ordinaryBody(), [](Json &b) { b["lifetimeMs"] = "1000"; }); },
         "Invalid public post"},
        {"location on a post",
         [&] { return with(ordinaryBody(), [](Json &b) { b["location"] = {{"latitude", 1}, {"longitude", 2}}; }); },
         "Location requires an explicit alert"},
        {"latitude as text",
         [&] { return with(alertBody(), [](Json &b) { b["location"] = {{"latitude", "1"}, {"longitude", 2}}; }); },
         "Location requires an explicit alert"},
        {"latitude 90.0000001",
         [&] { return with(alertBody(), [](Json &b) { b["location"] = {{"latitude", 90.0000001}, {"longitude", 0}}; }); },
         "Invalid location"},
        {"longitude 180.5",
         [&] { return with(alertBody(), [](Json &b) { b["location"] = {{"latitude", 0}, {"longitude", -180.5}}; }); },
         "Invalid location"},
        {"id not a string", [&] { return with(ordinaryBody(), [](Json &b) { b["id"] = 12; }); }, "Invalid public post"},
        {"empty author id", [&] { return with(ordinaryBody(), [](Json &b) { b["profile"]["id"] = ""; }); },
         "Invalid peer profile"},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // The body is built inside the checked call, and the message must be that of the first
        // fault found.
        test::expectError([&] { parse(refusal.body()); }, QString::fromLatin1(refusal.message));
    }
}

TEST(AreaPostParseTest, AcceptedBodiesKeepWhatTheyCarry)
{
    Json body = ordinaryBody();
    // 2 spaces, 2043 letters, 2 bytes for the accented letter and 1 space make 2048 bytes, the
    // most that is allowed. The spaces count towards the limit.
    body["text"] = "  " + std::string(2043, 'a') + "\xc3\xa9 ";
    ASSERT_EQ(body["text"].get<std::string>().size(), 2048u);
    // The limit on lifetime is an upper one: a negative value is accepted.
    body["lifetimeMs"] = -1;
    // Reach 7 is not reserved for alerts; an ordinary post may have it too.
    body["reach"] = 7;
    body["express"] = 99;
    // A null aid or location counts as absent. Otherwise the location would be refused on a post
    // that is not an alert.
    body["aid"] = nullptr;
    body["location"] = nullptr;
    const AreaPost post = parse(body);
    EXPECT_EQ(post.id(), "post-1");
    EXPECT_EQ(post.profile().id, "author-1");
    EXPECT_EQ(post.profile().name, "Ana");
    // The parser keeps outer spaces as they came. Trimming happens when a body is made for
    // publishing.
    EXPECT_TRUE(post.text().startsWith("  a") && post.text().endsWith(u"\u00e9 "));
    EXPECT_EQ(post.reach(), AreaReach::zone);
    // The express value is kept as it is on an ordinary post, even one as large as 99.
    EXPECT_EQ(post.express(), 99);
    EXPECT_FALSE(post.aid());
    EXPECT_FALSE(post.alert() || post.sos() || post.ended() || post.activeAlert());
    EXPECT_EQ(post.localReceivedAt(), kReceived);
    EXPECT_EQ(post.localDeadline(), kDeadline);
    EXPECT_TRUE(post.updates().isEmpty());

    Json alert = alertBody();
    // One millisecond over the limit for ordinary posts, which an alert may exceed.
    alert["lifetimeMs"] = 10800001;
    alert["express"] = 2;
    alert["sos"] = "yes";
    const AreaPost notice = parse(alert);
    EXPECT_TRUE(notice.activeAlert());
    // A value other than the boolean true does not make an sos, and the text "yes" is no error
    // either.
    EXPECT_FALSE(notice.sos());
    // An alert drops its express value, though the body carries one.
    EXPECT_EQ(notice.express(), std::nullopt);
    alert["sos"] = true;
    EXPECT_TRUE(parse(alert).sos());
}

TEST(AreaPostParseTest, PositionComesFromTheDegreesAndTakesTheE7ExtrasOnlyWhenTheyAgree)
{
    struct Case {
        const char *name;
        Json location;
        std::int64_t latitudeE7;
        std::int64_t longitudeE7;
        // An empty value means that the extras must be dropped, not that the location is refused.
        std::optional<std::int64_t> accuracy;
    };
    // The degrees decide the position. Times 1e7, 48.8566 gives 488566000; a latitudeE7 of
    // 488566001 is one step off, so accuracy is ignored along with the E7 pair. Degrees are
    // rounded and not cut: 1.00000006 gives 10000000.6 and so 10000001, while -1e-8 gives -0.1 and
    // so 0. The poles and the date line are valid, since the bounds are inclusive.
    const std::vector<Case> cases{
        {"the poles and the date line", {{"latitude", 90}, {"longitude", -180}}, 900000000, -1800000000, {}},
        {"agreeing E7 keys",
         {{"latitude", 48.8566}, {"longitude", 2.3522}, {"latitudeE7", 488566000}, {"longitudeE7", 23522000},
          {"accuracyMeters", 12}, {"fixAgeSeconds", 3}},
         488566000, 23522000, 12},
        {"disagreeing latitude",
         {{"latitude", 48.8566}, {"longitude", 2.3522}, {"latitudeE7", 488566001}, {"longitudeE7", 23522000},
          {"accuracyMeters", 12}},
         488566000, 23522000, {}},
        {"disagreeing longitude",
         {{"latitude", -33.8688}, {"longitude", 151.2093}, {"latitudeE7", -338688000}, {"longitudeE7", 1}},
         -338688000, 1512093000, {}},
        {"rounded to 1e-7", {{"latitude", 1.00000006}, {"longitude", -1e-8}}, 10000001, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A location is accepted on an alert alone, so each case starts from the alert body.
        Json body = alertBody();
        body["location"] = c.location;
        const std::optional<SharedLocation> location = parse(body).location();
        ASSERT_TRUE(location);
        EXPECT_EQ(location->latitudeE7(), c.latitudeE7);
        EXPECT_EQ(location->longitudeE7(), c.longitudeE7);
        EXPECT_EQ(location->accuracyMeters(), c.accuracy);
        // The age of the fix shares the fate of the accuracy: both are read or neither is.
        EXPECT_EQ(location->fixAgeSeconds().has_value(), c.accuracy.has_value());
    }
}

TEST(AreaPostParseTest, VoiceOnlyOnCloseOrdinaryOriginals)
{
    Json voicePost = ordinaryBody();
    // Reach 1 is the one at which a clip is accepted; the ordinary body has 3.
    voicePost["reach"] = 1;
    voicePost["areaVoice"] = voiceJson();
    voicePost["voiceFastReach"] = 7;
    const AreaPost post = parse(voicePost);
    ASSERT_TRUE(post.voice());
    EXPECT_EQ(post.voice(), voiceDescriptor());
    EXPECT_EQ(post.voiceFastReach(), 7);

    // Returns whether the clip is still there after a change. The body must still parse, so a
    // false result means that the post was read without its clip and not that it was refused.
    const auto without = [&](std::function<void(Json &)> change) {
        Json body = voicePost;
        change(body);
        return parse(body).voice().has_value();
    };
    EXPECT_FALSE(without([](Json &b) { b["reach"] = 3; }));
    // Reach goes to 7 along with the alert, as an alert with reach 1 would throw before the clip
    // mattered.
    EXPECT_FALSE(without([](Json &b) { b["alert"] = true; b["reach"] = 7; }));
    EXPECT_FALSE(without([](Json &b) { b["aid"] = "malformed"; }));
    // "closed" is no known status, so no update is read from this, but its presence alone is
    // enough to drop the clip.
    EXPECT_FALSE(without([](Json &b) { b["update"] = {{"ref", "x"}, {"status", "closed"}}; }));
    // A size of 1 byte calls for one block while two digests are listed, so the descriptor cannot
    // be read.
    EXPECT_FALSE(without([](Json &b) { b["areaVoice"]["fileSize"] = 1; }));

    // A value that is out of range, text or a floating-point number falls back to 0, and the post
    // is still accepted.
    for (const Json &fastReach : {Json(0), Json(8), Json("7"), Json(7.0)}) {
        voicePost["voiceFastReach"] = fastReach;
        EXPECT_EQ(parse(voicePost).voiceFastReach(), 0) << fastReach.dump();
    }
}

TEST(AreaPostParseTest, UpdatesAndAidAreReadWithoutFailing)
{
    Json body = ordinaryBody();
    body["update"] = {{"ref", "post-0"}, {"status", "closed"}};
    // An unknown status leaves the post without an update and raises no error.
    EXPECT_FALSE(parse(body).update());
    body["update"] = {{"ref", "post-0"}, {"status", "falseAlarm"}};
    EXPECT_EQ(parse(body).update(), (AuthorUpdate{"post-0", AuthorUpdateStatus::falseAlarm}));

    Json aid = ordinaryBody();
    aid["aid"] = {{"type", "offer"}, {"category", 3}};
    EXPECT_EQ(parse(aid).aid(), (MutualAid{AidType::offer, AidCategory::charging}));
    // An unknown aid type drops the tag as a whole, although its category is valid.
    aid["aid"] = {{"type", "gift"}, {"category", 3}};
    EXPECT_FALSE(parse(aid).aid());
}

TEST(AreaPostTest, ResolvingOrFalseAlarmUpdatesEndThePost)
{
    const AreaPost alert = parse(alertBody());
    // Builds an update as a post of its own: it has its own id and names "post-1", the id of the
    // alert, as its reference.
    const auto update = [](AuthorUpdateStatus status) {
        Json body = alertBody();
        body["id"] = "update-" + name(status).toStdString();
        body["update"] = AuthorUpdate{"post-1", status}.toJson();
        return parse(body);
    };
    EXPECT_FALSE(alert.withUpdates({}).ended());
    const AreaPost informed = alert.withUpdates({update(AuthorUpdateStatus::info)});
    EXPECT_FALSE(informed.ended());
    // An info update adds news but leaves the alert active.
    EXPECT_TRUE(informed.activeAlert());
    for (AuthorUpdateStatus ending : {AuthorUpdateStatus::resolved, AuthorUpdateStatus::falseAlarm}) {
        // The info update comes first, so one ending update among others is enough to end the
        // post.
        const AreaPost ended = alert.withUpdates({update(AuthorUpdateStatus::info), update(ending)});
        EXPECT_TRUE(ended.ended());
        EXPECT_FALSE(ended.activeAlert());
        EXPECT_EQ(ended.updates().size(), 2);
        EXPECT_EQ(ended.id(), alert.id());
    }
    // The original must stay without updates, because the same alert is used again for each ending
    // status.
    EXPECT_TRUE(alert.updates().isEmpty()) << "withUpdates makes a copy";
}

TEST(AuthorUpdateTest, ReadsOnlyAReferenceAndAKnownStatus)
{
    // Runs over the full list of statuses, so a new one is checked in both directions: through a
    // whole update and by its wire name alone.
    for (AuthorUpdateStatus status : authorUpdateStatuses) {
        const AuthorUpdate update{"post-1", status};
        EXPECT_EQ(AuthorUpdate::tryParse(update.toJson()), update);
        EXPECT_EQ(fromWire<AuthorUpdateStatus>(Json(name(status).toStdString())), status);
    }
    // Pins the exact bytes: ref comes before status, with no spaces.
    EXPECT_EQ(json::write(AuthorUpdate{"p", AuthorUpdateStatus::falseAlarm}.toJson()),
              QByteArray(R"({"ref":"p","status":"falseAlarm"})"));
    // A reference must be text of 1 to 128 characters and the status must match in case, so "Info"
    // is refused. Here a bad update gives an empty result and does not throw.
    for (const Json &refused : {Json{{"ref", ""}, {"status", "info"}},
                                Json{{"ref", std::string(129, 'r')}, {"status", "info"}},
                                Json{{"ref", 7}, {"status", "info"}}, Json{{"ref", "p"}, {"status", "Info"}},
                                Json{{"ref", "p"}}, Json("p")}) {
        EXPECT_FALSE(AuthorUpdate::tryParse(refused)) << refused.dump();
    }
    // The longest reference still accepted, next to the one of 129 refused above.
    EXPECT_TRUE(AuthorUpdate::tryParse(Json{{"ref", std::string(128, 'r')}, {"status", "info"}}));
}

TEST(AreaPostPublishTest, OriginalBodiesFollowThePublishingOrderAndParseBack)
{
    const Json identity = {{"signing", "c2lnbg=="}, {"recipient", "cmVj"}};
    AreaPostContent sos{.id = "sos-1", .authorId = "author-1", .authorName = "Ana", .identity = identity,
                        .text = "  Help at the bridge  ", .express = 2, .alert = true, .sos = true,
                        .reach = AreaReach::close,
                        .location = SharedLocation(488566000, 23522000, 12)};
    // From here on, alertBody is this local body and hides the helper function of the same name.
    // The content asks for reach close and express 2 on purpose: the key list has no express, and
    // the reach comes out as zone.
    const Json alertBody = AreaPost::originalBody(sos);
    EXPECT_EQ(keysOf(alertBody), (QStringList{"version", "kind", "id", "profile", "text", "alert", "sos",
                                              "wantCustody", "reach", "lifetimeMs", "location"}));
    EXPECT_EQ(keysOf(alertBody["profile"]), (QStringList{"id", "name", "identity"}));
    EXPECT_EQ(keysOf(alertBody["location"]),
              (QStringList{"latitude", "longitude", "latitudeE7", "longitudeE7", "accuracyMeters"}));
    const AreaPost alert = AreaPost::parse(alertBody, kReceived, kDeadline);
    // The outer spaces were trimmed by originalBody, as the parser would have kept them.
    EXPECT_EQ(alert.text(), "Help at the bridge");
    EXPECT_EQ(alert.reach(), AreaReach::zone);
    EXPECT_TRUE(alert.sos());
    // The content names no lifetime, so the body gets the longest one allowed for an alert.
    EXPECT_EQ(alertBody["lifetimeMs"], AreaPost::maxAlertLifetimeMs);
    EXPECT_EQ(alert.location()->accuracyMeters(), 12);
    EXPECT_EQ(alert.profile().identity, identity);

    AreaPostContent voice{.id = "voice-1", .authorId = "author-1", .authorName = "Ana", .identity = identity,
                          .text = "listen", .express = 5,
                          .aid = MutualAid{AidType::need, AidCategory::water},
                          .voice = AreaVoiceDescriptor::tryParse(voiceJson())};
    Json voiceBody = AreaPost::originalBody(voice);
    EXPECT_EQ(keysOf(voiceBody), (QStringList{"version", "kind", "id", "profile", "text", "express", "aid",
                                              "areaVoice", "voiceFastReach", "alert", "reach", "lifetimeMs"}));
    // The content sets no reach, yet the body has 1, the value the parser wants before it accepts
    // a clip.
    EXPECT_EQ(voiceBody["reach"], 1);
    EXPECT_EQ(voiceBody["lifetimeMs"], AreaPost::maxLifetimeMs);
    // A voice post next to an aid tag is read as a text post; without it the clip is announced.
    EXPECT_FALSE(AreaPost::parse(voiceBody, kReceived, kDeadline).voice());
    // With the aid gone the same content gives a body whose clip is read. It has to be built anew,
    // since the earlier body still holds the tag.
    voice.aid.reset();
    voice.lifetimeMs = 5000;
    voiceBody = AreaPost::originalBody(voice);
    const AreaPost voicePost = AreaPost::parse(voiceBody, kReceived, kDeadline);
    EXPECT_EQ(voicePost.voice(), voice.voice);
    EXPECT_EQ(voicePost.voiceFastReach(), 7);
    EXPECT_EQ(voicePost.express(), 5);
    // A lifetime that is set goes into the body unchanged, in place of the longest one.
    EXPECT_EQ(voiceBody["lifetimeMs"], 5000);
}

TEST(AreaPostPublishTest, UpdateBodiesCopyTheOriginalAndItsRemainingLifetime)
{
    Json body = alertBody();
    body["sos"] = true;
    const AreaPost original = parse(body);
    // 1'234'567'890 microseconds before the deadline is 1'234'567.89 ms. The body must say
    // 1'234'567, so the remainder is cut off and an update does not claim to outlive its original.
    const Timestamp now = kDeadline.plusMicros(-1'234'567'890);
    const Json update = AreaPost::updateBody(original, "  Safe now ", AuthorUpdateStatus::resolved, now);
    EXPECT_EQ(keysOf(update), (QStringList{"version", "kind", "id", "profile", "text", "alert", "sos", "reach",
                                           "lifetimeMs", "update", "wantCustody"}));
    // The author is copied from the original as it stands, so the update carries the same id, name
    // and identity.
    EXPECT_EQ(update["profile"], body["profile"]);
    EXPECT_EQ(update["lifetimeMs"], 1'234'567);
    // With no id passed in, one of 24 characters is made; the call further down passes its own,
    // which is used unchanged.
    EXPECT_EQ(json::textField(update, "id")->size(), 24);

    // The update is read as if it arrived at this same moment, to show that the reduced lifetime
    // and the copied fields make a valid body.
    const AreaPost parsed = AreaPost::parse(update, now, kDeadline);
    EXPECT_EQ(parsed.text(), "Safe now");
    EXPECT_EQ(parsed.update(), (AuthorUpdate{"post-1", AuthorUpdateStatus::resolved}));
    EXPECT_TRUE(parsed.alert() && parsed.sos());
    EXPECT_EQ(parsed.reach(), original.reach());
    EXPECT_EQ(parsed.profile(), original.profile());

    const Json info = AreaPost::updateBody(parse(ordinaryBody()), "more", AuthorUpdateStatus::info, now,
                                           QStringLiteral("given-id"));
    // An update to an ordinary post has neither sos nor wantCustody, which the update to the sos
    // alert above does carry.
    EXPECT_EQ(keysOf(info), (QStringList{"version", "kind", "id", "profile", "text", "alert", "reach",
                                         "lifetimeMs", "update"}));
    EXPECT_EQ(info["id"], "given-id");
    // The reach is taken from the original too: 3 for this ordinary post.
    EXPECT_EQ(info["reach"], 3);
}
