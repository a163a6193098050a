/*
 * Pins down the rules that a FindingControl keeps, whether it is built in code or parsed from a
 * JSON map. Most checks start from a valid control, turn it into a map with toJson, change one key
 * and look at which of three results parse gives: a control, nothing, or a format error with an
 * exact text. Direct constructor calls then check the limits on ids, counters, fields and sizes,
 * and the last test checks who owns the parameter bytes. The ids and sample controls are constants
 * shared by the tests, so an edit has to work on a copy.
 */
#include "features/finding/finding_control.h"

#include "codec/binary_codec.h"
#include "codec/inventory_ids.h"
#include "core/errors.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using namespace wendl;
using wendl::test::expectError;

namespace wendl {

// gtest finds this overload by argument-dependent lookup, so it has to sit in the namespace of
// FindingControl. Failed comparisons then show the control as JSON instead of raw bytes.
void PrintTo(const FindingControl &control, std::ostream *os)
{
    *os << json::write(control.toJson()).toStdString();
}

} // namespace wendl

namespace {

using Method = FindingMethod;

// Builds a distinct, well-formed id: three letters plus n padded with zeros to 21 digits make 24
// characters, so token(1) is fnd, twenty zeros and a 1.
QString token(int n)
{
    return QStringLiteral("fnd%1").arg(n, 21, 10, QLatin1Char('0'));
}

// The ids have to stand above ring and uwbOffer: constants in one source file are initialised in
// the order they are written, and those two controls are validated while they are built.
const QString op = token(1);
const QString grant = token(2);
const QString challenge = token(3);
// The length is given because the fourth byte is zero; without it the array would end after three
// bytes.
const QByteArray offer("\x82\x01\x42\x00\x01", 5);

// One valid control of every method, and the status forms with a grant and a challenge.
std::vector<FindingControl> controlOfEveryMethod()
{
    // The order matters: the round-trip test takes index 3, the status with both grant and
    // challenge, for its check of the exact wire text. The ring row uses 4294967295, the largest
    // unsigned 32-bit number, for both counters; one more is refused in the tests below.
    return {
        FindingControl(op, Method::permission, 3, {.state = true}),
        FindingControl(op, Method::status, 3, {.state = false}),
        FindingControl(op, Method::status, 3, {.grant = grant, .state = false}),
        FindingControl(op, Method::status, 3, {.grant = grant, .challenge = challenge, .state = true}),
        FindingControl(op, Method::query, 0),
        FindingControl(op, Method::search, 4, {.sequence = 2, .grant = grant}),
        FindingControl(op, Method::searchAck, 4, {.sequence = 2, .grant = grant, .state = true}),
        FindingControl(op, Method::stop, 4, {.grant = grant}),
        FindingControl(op, Method::ring, 4294967295, {.sequence = 4294967295, .grant = grant}),
        FindingControl(op, Method::ringAck, 4, {.sequence = 1, .grant = grant, .state = false}),
        FindingControl(op, Method::ringStop, 4, {.grant = grant}),
        FindingControl(op, Method::probe, 4, {.sequence = 7, .grant = grant, .challenge = challenge}),
        FindingControl(op, Method::probeReply, 4, {.sequence = 7, .grant = grant, .challenge = challenge}),
        FindingControl(op, Method::uwbOffer, 4,
                       {.grant = grant, .family = FindingUwbFamily::fira, .parameters = offer}),
        FindingControl(op, Method::uwbAnswer, 4,
                       {.grant = grant, .family = FindingUwbFamily::appleNearbyInteraction, .parameters = offer}),
        FindingControl(op, Method::uwbStop, 4, {.grant = grant}),
    };
}

// Edits a fresh map and leaves the control alone, so a shared sample such as ring stays valid for
// the next case and each case differs from it only by its edit.
Json mapOf(const FindingControl &control, const std::function<void(Json &)> &edit)
{
    Json map = control.toJson();
    edit(map);
    return map;
}

// Starting points for the broken maps. A ring takes no family, so adding one breaks a rule, while
// a uwbOffer needs its parameters, so removing or emptying them does.
const FindingControl ring(op, Method::ring, 4, {.sequence = 1, .grant = grant});
const FindingControl uwbOffer(op, Method::uwbOffer, 4,
                              {.grant = grant, .family = FindingUwbFamily::fira, .parameters = offer});

// One row of the parse table. The expected result is coded in a single string, from which the loop
// picks one of three checks.
struct ParseCase {
    const char *name;
    Json map;
    // Empty: the map parses to a control; "none": it is ignored; otherwise the format error.
    QString outcome;
};

} // namespace

// Each sample takes two paths, the JSON map alone and the map written to bytes and read back, and
// has to equal the original after both. The wire text is compared as a string, so the order of the
// keys counts as well as their values.
TEST(FindingControl, EveryValidControlRoundTripsThroughItsMapAndTheBinaryForm)
{
    const std::vector<FindingControl> controls = controlOfEveryMethod();
    for (const FindingControl &control : controls) {
        SCOPED_TRACE(findingMethodText(control.method()).toStdString());
        EXPECT_EQ(FindingControl::parse(control.toJson()), control);
        EXPECT_EQ(FindingControl::parse(BinaryCodec::decodeMap(BinaryCodec::encodeMap(control.toJson()))), control);
        EXPECT_EQ(control.directOnly(), control.method() == Method::probe || control.method() == Method::probeReply);
    }
    EXPECT_EQ(findingMethodText(Method::probeReply), QStringLiteral("FindingMethod.probeReply"));
    // Entry i has to hold the method with number i, so a reordered table fails here. Status, for
    // example, is number 1 and is written as 1 in the wire map below.
    for (std::size_t i = 0; i < findingMethods.size(); ++i) {
        EXPECT_EQ(int(findingMethods[i].method), int(i));
    }
    // The wire map, key by key in its order.
    EXPECT_EQ(json::write(controls[3].toJson()),
              QByteArray(R"({"kind":"finding","version":1,"method":1,"revision":3,"sequence":0,"packedIds":")") +
                  InventoryIds::pack(QStringList{op, grant, challenge}).toUtf8() + R"(","state":true})");
}

// A map of another kind or version, or with a method number past the known ones, gives nullopt. A
// map that claims this kind and version but has bad content is mostly an error; the exception is
// an unknown family in a uwbOffer, which is ignored too.
TEST(FindingControl, ParseSeparatesControlsIgnoredValuesAndFormatErrors)
{
    // Each sample is valid by itself, so the outcome of a case comes from the edited key. The
    // status has grant, challenge and state true together, which lets one case cut the ids and
    // another flip the state to break that combination.
    const FindingControl query(op, Method::query, 0);
    const FindingControl permission(op, Method::permission, 3, {.state = true});
    const FindingControl status(op, Method::status, 3, {.grant = grant, .challenge = challenge, .state = true});
    const FindingControl probe(op, Method::probe, 4, {.grant = grant, .challenge = challenge});
    // Makes an edit for mapOf that overwrites or adds one key. The value is captured by copy, so
    // the edit stays usable after set returns; key is captured as a pointer and is given string
    // literals here.
    const auto set = [](const char *key, Json value) {
        return [key, value](Json &map) { map[key] = value; };
    };
    // A missing key is a case of its own: without version the map is ignored, without method or
    // sequence it is an error.
    const auto drop = [](const char *key) { return [key](Json &map) { map.erase(key); }; };
    // Numbers are judged by value and not by type: 1.0 passes as version 1 and 7.0 as revision 7,
    // but 6.5 is no method. Method 14 is the first number past the fourteen methods 0 to 13 and is
    // ignored, whereas -1 is an error. An unknown family is ignored in a uwbOffer but is an error
    // in a ring. Packed ids fail in three ways: absent or undecodable text, a wrong length, or a
    // number of ids that does not suit the method.
    const std::vector<ParseCase> cases = {
        {"ring", ring.toJson(), {}},
        {"not a map", Json::array({1}), QStringLiteral("none")},
        {"another kind", mapOf(ring, set("kind", "babyMonitor")), QStringLiteral("none")},
        {"version 2", mapOf(ring, set("version", 2)), QStringLiteral("none")},
        {"version 1.5", mapOf(ring, set("version", 1.5)), QStringLiteral("none")},
        {"version text", mapOf(ring, set("version", "1")), QStringLiteral("none")},
        {"no version", mapOf(ring, drop("version")), QStringLiteral("none")},
        {"version 1.0", mapOf(ring, set("version", 1.0)), {}},
        {"method 14", mapOf(ring, set("method", 14)), QStringLiteral("none")},
        {"method -1", mapOf(ring, set("method", -1)), QStringLiteral("Invalid finding method")},
        {"method text", mapOf(ring, set("method", "3")), QStringLiteral("Invalid finding method")},
        {"method 6.5", mapOf(ring, set("method", 6.5)), QStringLiteral("Invalid finding method")},
        {"no method", mapOf(ring, drop("method")), QStringLiteral("Invalid finding method")},
        {"revision 2^32", mapOf(ring, set("revision", 4294967296LL)), QStringLiteral("Invalid finding fields")},
        {"revision 7.0", mapOf(ring, set("revision", 7.0)), {}},
        {"no sequence", mapOf(ring, drop("sequence")), QStringLiteral("Invalid finding fields")},
        {"sequence -1", mapOf(ring, set("sequence", -1)), QStringLiteral("Invalid finding fields")},
        {"state text", mapOf(permission, set("state", "true")), QStringLiteral("Invalid finding fields")},
        {"text number", mapOf(uwbOffer, set("text", 1)), QStringLiteral("Invalid finding fields")},
        {"payload text", mapOf(uwbOffer, set("payload", "AAE=")), QStringLiteral("Invalid finding fields")},
        {"query revision 5", mapOf(query, set("revision", 5)), QStringLiteral("Unexpected finding counter")},
        {"permission sequence 1", mapOf(permission, set("sequence", 1)), QStringLiteral("Unexpected finding counter")},
        {"status state true without grant",
         mapOf(status, [](Json &map) { map["packedIds"] = json::fromString(InventoryIds::pack({op})); }),
         QStringLiteral("Invalid finding method fields")},
        {"status state false with three ids", mapOf(status, set("state", false)),
         QStringLiteral("Invalid finding method fields")},
        {"uwbOffer with empty payload", mapOf(uwbOffer, set("payload", json::fromBytes({}))),
         QStringLiteral("Invalid finding method fields")},
        {"uwbOffer without payload", mapOf(uwbOffer, drop("payload")), QStringLiteral("Invalid finding method fields")},
        {"ring with fira", mapOf(ring, set("text", "fira")), QStringLiteral("Invalid finding method fields")},
        {"ring with an unknown family", mapOf(ring, set("text", "sonar")), QStringLiteral("Unexpected finding family")},
        {"uwbOffer with an unknown family", mapOf(uwbOffer, set("text", "sonar")), QStringLiteral("none")},
        {"probe with two ids",
         mapOf(probe, [](Json &map) { map["packedIds"] = json::fromString(InventoryIds::pack({op, grant})); }),
         QStringLiteral("Invalid finding purposes")},
        {"query with two ids",
         mapOf(query, [](Json &map) { map["packedIds"] = json::fromString(InventoryIds::pack({op, grant})); }),
         QStringLiteral("Invalid finding purposes")},
        {"ids not base64", mapOf(ring, set("packedIds", "%%%%")), QStringLiteral("Invalid packed inventory")},
        {"no ids", mapOf(ring, drop("packedIds")), QStringLiteral("Invalid packed inventory")},
        {"ids cut short", mapOf(ring, set("packedIds", "AAAA")), QStringLiteral("Invalid packed inventory length")},
    };
    for (const ParseCase &test : cases) {
        SCOPED_TRACE(test.name);
        // The {} in a row leaves the outcome empty and selects this branch, so a row for an
        // ignored map has to spell out none.
        if (test.outcome.isEmpty()) {
            EXPECT_TRUE(FindingControl::parse(test.map).has_value());
        } else if (test.outcome == QStringLiteral("none")) {
            EXPECT_EQ(FindingControl::parse(test.map), std::nullopt);
        } else {
            // The text is part of the check, so a map refused for a different reason fails the
            // case.
            expectError([&] { (void)FindingControl::parse(test.map); }, test.outcome);
        }
    }
    // The table only shows that 7.0 is accepted; this shows that it arrives as the integer 7.
    EXPECT_EQ(FindingControl::parse(mapOf(ring, set("revision", 7.0)))->revision(), 7);
    // Two packed ids of a status carry a grant and no challenge; three carry both.
    const std::optional<FindingControl> granted = FindingControl::parse(
        mapOf(status, [](Json &map) { map["packedIds"] = json::fromString(InventoryIds::pack({op, grant})); }));
    // Ends the test if nothing was parsed, since the next lines dereference the optional.
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->grant(), grant);
    EXPECT_EQ(granted->challenge(), std::nullopt);
    EXPECT_EQ(FindingControl::parse(status.toJson())->challenge(), challenge);
}

TEST(FindingControl, TheConstructorRefusesEachBrokenRuleWithItsError)
{
    // The controls are built inside lambdas so that the error arises while expectError runs and
    // not while the table is being filled. The lambdas need no captures because the ids and the
    // offer are namespace constants.
    const struct {
        const char *name;
        std::function<void()> build;
        QString error;
    } cases[] = {
        {"bad id", [] { FindingControl(QStringLiteral("short"), Method::query, 0); },
         QStringLiteral("Invalid inventory ID")},
        {"bad grant", [] { FindingControl(op, Method::ring, 1, {.grant = QStringLiteral("x")}); },
         QStringLiteral("Invalid inventory ID")},
        {"revision 2^32", [] { FindingControl(op, Method::ring, 4294967296LL, {.grant = grant}); },
         QStringLiteral("Invalid finding counter")},
        {"sequence -1", [] { FindingControl(op, Method::ring, 1, {.sequence = -1, .grant = grant}); },
         QStringLiteral("Invalid finding counter")},
        {"status with sequence", [] { FindingControl(op, Method::status, 1, {.sequence = 1, .state = false}); },
         QStringLiteral("Unexpected finding counter")},
        {"permission with grant", [] { FindingControl(op, Method::permission, 1, {.grant = grant, .state = true}); },
         QStringLiteral("Invalid finding method fields")},
        {"ring with state", [] { FindingControl(op, Method::ring, 1, {.grant = grant, .state = true}); },
         QStringLiteral("Invalid finding method fields")},
        {"searchAck without state", [] { FindingControl(op, Method::searchAck, 1, {.grant = grant}); },
         QStringLiteral("Invalid finding method fields")},
        {"probe without challenge", [] { FindingControl(op, Method::probe, 1, {.grant = grant}); },
         QStringLiteral("Invalid finding method fields")},
        {"challenge without grant",
         [] { FindingControl(op, Method::status, 1, {.challenge = challenge, .state = true}); },
         QStringLiteral("Invalid finding method fields")},
        {"uwbAnswer without family",
         [] { FindingControl(op, Method::uwbAnswer, 1, {.grant = grant, .parameters = offer}); },
         QStringLiteral("Invalid finding method fields")},
        {"8165 parameter bytes",
         [] {
             // One byte over the limit for the parameters alone.
             FindingControl(op, Method::uwbOffer, 1,
                            {.grant = grant, .family = FindingUwbFamily::fira, .parameters = QByteArray(8165, 'p')});
         },
         QStringLiteral("Oversized finding parameters")},
        {"8164 parameter bytes",
         [] {
             // 8164 bytes pass the limit for the parameters, but the control as a whole is still
             // too large. The two neighbouring sizes therefore reach two separate checks with
             // different texts.
             FindingControl(op, Method::uwbOffer, 1,
                            {.grant = grant, .family = FindingUwbFamily::fira, .parameters = QByteArray(8164, 'p')});
         },
         QStringLiteral("Oversized finding control")},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        expectError(test.build, test.error);
    }
    // The same limits hold for a parsed map.
    expectError([] { (void)FindingControl::parse(mapOf(uwbOffer, [](Json &map) {
                    map["payload"] = json::fromBytes(QByteArray(8165, 'p'));
                })); },
                QStringLiteral("Oversized finding parameters"));
    expectError([] { (void)FindingControl::parse(mapOf(uwbOffer, [](Json &map) {
                    map["payload"] = json::fromBytes(QByteArray(8164, 'p'));
                })); },
                QStringLiteral("Oversized finding control"));
}

TEST(FindingControl, ParametersAreACopyOfTheCallersBytes)
{
    char buffer[] = {'\x82', '\x01', '\x42'};
    // fromRawData makes a QByteArray that points into buffer without copying. An ordinary copy of
    // that object would share the pointer, so the control has to make a deep copy of the bytes.
    const FindingControl control(op, Method::uwbAnswer, 1,
                                 {.grant = grant, .family = FindingUwbFamily::fira,
                                  .parameters = QByteArray::fromRawData(buffer, 3)});
    // Changes the second byte from 01 to 09 after construction; a control still tied to buffer
    // would now read 82 09 42.
    buffer[1] = '\x09';
    EXPECT_EQ(*control.parameters(), QByteArray("\x82\x01\x42", 3));
}
