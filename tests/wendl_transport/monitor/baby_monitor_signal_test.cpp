/*
 * Checks the signal that a monitor and a listener exchange: building it, writing its JSON map and
 * its binary form, and reading both back. Bad arguments go to the constructor, edited maps to
 * parse(). parse() has three outcomes: a signal, an empty result for a map to be ignored, or a
 * thrown format error. What is built must come back equal through toJson() and BinaryCodec, and
 * the binary size has a limit that holds for building and receiving alike.
 */
#include "monitor/baby_monitor_signal.h"

#include "codec/binary_codec.h"
#include "codec/inventory_ids.h"
#include "core/errors.h"
#include "monitor/local_monitor_video_policy.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include "monitor_descriptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using namespace wendl;
using wendl::test::appendLines;
using wendl::test::expectError;
using wendl::test::monitorDescription;
using wendl::test::replaceLine;

namespace wendl {

// GoogleTest finds this function by argument-dependent lookup, which is why it sits in the
// namespace of the type. A failed comparison then prints the wire map instead of raw object bytes.
void PrintTo(const BabyMonitorSignal &signal, std::ostream *os)
{
    *os << json::write(signal.toJson()).toStdString();
}

} // namespace wendl

namespace {

using Method = BabyMonitorMethod;

QString token(int n)
{
    // "mon" and 21 zero-padded digits make 24 characters; token(2) is "mon", twenty zeros and a 2.
    return QStringLiteral("mon%1").arg(n, 21, 10, QLatin1Char('0'));
}

const QString session = token(1);
const QString candidateText =
    QStringLiteral("candidate:1 1 udp 100 192.168.1.20 51234 typ host generation 0 network-id 1");

// One valid signal of every method.
std::vector<BabyMonitorSignal> signalOfEveryMethod()
{
    // The fields depend on the method. The state is a number for ready, heartbeat and capabilities
    // but a boolean for recordAck and video. Heartbeat and video pair a challenge with a reply
    // flag, while the three record methods name a recording. The last signal uses 4294967295, the
    // highest sequence accepted.
    return {
        BabyMonitorSignal(Method::join, 0, session),
        BabyMonitorSignal(Method::ready, 1, session, {.state = 1}),
        BabyMonitorSignal(Method::offer, 2, session, {.text = monitorDescription("browser-video-offer.sdp")}),
        BabyMonitorSignal(Method::answer, 3, session, {.text = monitorDescription("webrtcbin-audio-answer.sdp")}),
        BabyMonitorSignal(Method::candidate, 4, session,
                          {.mediaLine = 1, .mid = QStringLiteral("video1"), .text = candidateText}),
        BabyMonitorSignal(Method::heartbeat, 5, session, {.challenge = token(2), .reply = true, .state = 80}),
        BabyMonitorSignal(Method::stop, 6, session),
        BabyMonitorSignal(Method::recordRequest, 7, session, {.mediaVideo = true, .recording = token(3)}),
        BabyMonitorSignal(Method::recordAck, 8, session, {.recording = token(3), .state = false}),
        BabyMonitorSignal(Method::recordStop, 9, session, {.recording = token(3)}),
        BabyMonitorSignal(Method::noise, 10, session),
        BabyMonitorSignal(Method::capabilities, 11, session, {.state = 63}),
        BabyMonitorSignal(Method::video, 4294967295, session, {.challenge = token(4), .reply = false, .state = true}),
    };
}

Json mapOf(const BabyMonitorSignal &signal, const std::function<void(Json &)> &edit)
{
    // Starts from the map of a valid signal, so the one edit decides the outcome. This also
    // reaches maps that the constructor would refuse to build.
    Json map = signal.toJson();
    edit(map);
    return map;
}

struct ParseCase {
    const char *name;
    Json map;
    // Empty: the map parses to a signal; "none": it is ignored; otherwise the format error.
    QString outcome;
};

} // namespace

TEST(BabyMonitorSignalTest, WritesTheWireMapInItsKeyOrder)
{
    // The challenge has no key of its own: it travels as the second id in packedIds, after the
    // session. `reply` is written as "ack" and `mid` as "note". The text is compared as a whole
    // because the order of the keys is part of the check.
    const BabyMonitorSignal heartbeat(Method::heartbeat, 7, session,
                                      {.challenge = token(2), .reply = true, .state = -1});
    EXPECT_EQ(json::write(heartbeat.toJson()), QByteArray(R"({"kind":"babyMonitor","version":1,"packedIds":")") +
                                                   InventoryIds::pack({session, token(2)}).toUtf8() +
                                                   R"(","method":5,"sequence":7,"state":-1,"ack":true})");

    const BabyMonitorSignal candidate(Method::candidate, 3, session,
                                      {.mediaLine = 1, .mid = QStringLiteral("1"), .text = candidateText});
    EXPECT_EQ(json::write(candidate.toJson()), QByteArray(R"({"kind":"babyMonitor","version":1,"packedIds":")") +
                                                   InventoryIds::pack({session}).toUtf8() +
                                                   R"(","method":4,"sequence":3,"text":")" + candidateText.toUtf8() +
                                                   R"(","note":"1","mediaLine":1})");

    // Defaults stay off the wire.
    const Json line0 = BabyMonitorSignal(Method::candidate, 3, session, {.text = candidateText}).toJson();
    // Reading takes a missing media line as 0 and a missing video flag as false, so a signal
    // written without them still reads back equal.
    EXPECT_FALSE(line0.contains("mediaLine"));
    const Json audioOnly = BabyMonitorSignal(Method::recordStop, 3, session, {.recording = token(3)}).toJson();
    EXPECT_FALSE(audioOnly.contains("mediaVideo"));
    const Json withVideo =
        BabyMonitorSignal(Method::recordStop, 3, session, {.mediaVideo = true, .recording = token(3)}).toJson();
    EXPECT_EQ(withVideo.at("mediaVideo"), Json(true));
    EXPECT_EQ(withVideo.at("packedIds"), Json(InventoryIds::pack({session, token(3)}).toStdString()));
}

TEST(BabyMonitorSignalTest, EncodesThroughTheKeyDictionaryWithPackedIdsAsBytes)
{
    // Written out by hand: a map of 7, keys 0 "version", 1 "kind", 24 "ack", 27 "sequence", 74
    // "packedIds" (tag 22 over the 36 id bytes), 84 "state", 93 "method".
    const QByteArray expected = QByteArray::fromHex(
        "a70001016b626162794d6f6e69746f721818f5181b05184ad658249a89f4d34d34d34d34d34d34d34d34d34d359a89f4d34d34d34"
        "d34d34d34d34d34d34d3618541850185d05");
    const BabyMonitorSignal heartbeat(Method::heartbeat, 5, session,
                                      {.challenge = token(2), .reply = true, .state = 80});
    // Encoding is compared with fixed bytes and those bytes are then decoded, so a mistake made
    // alike in both directions would still show. Two ids of 24 characters at 6 bits each give the
    // 36 id bytes.
    EXPECT_EQ(BinaryCodec::encodeMap(heartbeat.toJson()).toHex(), expected.toHex());
    EXPECT_EQ(BabyMonitorSignal::parse(BinaryCodec::decodeMap(expected)), heartbeat);
}

TEST(BabyMonitorSignalTest, EveryMethodReadsBackEqualFromItsMapAndItsBinaryForm)
{
    const std::vector<BabyMonitorSignal> signals = signalOfEveryMethod();
    // Ties the examples to the method count, so raising the count without adding an example fails
    // here.
    ASSERT_EQ(signals.size(), std::size_t(babyMonitorMethodCount));
    for (const BabyMonitorSignal &signal : signals) {
        SCOPED_TRACE(int(signal.method()));
        EXPECT_EQ(BabyMonitorSignal::parse(signal.toJson()), signal);
        const QByteArray binary = BinaryCodec::encodeMap(signal.toJson());
        // The limit applies to the binary form, not to the longer JSON text.
        EXPECT_LE(binary.size(), BabyMonitorSignal::maxEncodedBytes);
        EXPECT_EQ(BabyMonitorSignal::parse(BinaryCodec::decodeMap(binary)), signal);
    }
}

// Types count as well as ranges: text as the sequence or a number as the ack is refused, and a
// ready state of true does not pass for 1.
TEST(BabyMonitorSignalTest, ReceivedMapsAreIgnoredRefusedOrReadByTheirRules)
{
    const BabyMonitorSignal join(Method::join, 0, session);
    const BabyMonitorSignal heartbeat(Method::heartbeat, 1, session,
                                      {.challenge = token(2), .reply = false, .state = -1});
    const BabyMonitorSignal ready(Method::ready, 1, session, {.state = 0});
    const BabyMonitorSignal candidate(Method::candidate, 1, session, {.text = candidateText});
    const QString audioOffer = monitorDescription("webrtcbin-audio-offer.sdp");
    const BabyMonitorSignal offer(Method::offer, 1, session, {.text = audioOffer});
    const BabyMonitorSignal noise(Method::noise, 1, session);
    // Key and value are captured by copy because the edit runs after this call has returned.
    // Assigning creates a key that is missing, which is how join gets a state and noise a text.
    const auto set = [](const char *key, Json value) { return [key, value](Json &map) { map[key] = value; }; };
    const auto packed = [](const QStringList &ids) { return Json(InventoryIds::pack(ids).toStdString()); };

    // A whole number past the last method is ignored, be it 13 or 2^63, which a signed 64-bit
    // integer cannot hold; a negative, floating-point or missing method is an error. Another kind
    // or version is ignored too. A second id is accepted where the method has a use for it; three
    // ids or none are errors. The sequence ends at 4294967295, the battery runs from -1 to 100,
    // and a candidate's media line is 0 or 1.
    const std::vector<ParseCase> cases{
        {"heartbeat with the session id alone", mapOf(heartbeat, set("packedIds", packed({session}))),
         "Invalid monitor challenge"},
        {"join with two ids", mapOf(join, set("packedIds", packed({session, token(2)}))), "Invalid recording purpose"},
        {"method 13", mapOf(join, set("method", 13)), "none"},
        {"method beyond 64 bits signed", mapOf(join, set("method", Json(std::uint64_t(1) << 63))), "none"},
        {"method -1", mapOf(join, set("method", -1)), "Invalid monitor method"},
        {"method 2.0", mapOf(join, set("method", 2.0)), "Invalid monitor method"},
        {"no method", mapOf(join, [](Json &map) { map.erase("method"); }), "Invalid monitor method"},
        {"three ids", mapOf(join, set("packedIds", packed({session, token(2), token(3)}))), "Invalid monitor signal"},
        {"no ids", mapOf(join, set("packedIds", "")), "Invalid monitor signal"},
        {"no packedIds", mapOf(join, [](Json &map) { map.erase("packedIds"); }), "Invalid packed inventory"},
        {"sequence 4294967295", mapOf(join, set("sequence", 4294967295)), ""},
        {"sequence 4294967296", mapOf(join, set("sequence", 4294967296)), "Invalid monitor sequence"},
        {"sequence 2^64-1", mapOf(join, set("sequence", Json(~std::uint64_t(0)))), "Invalid monitor sequence"},
        {"sequence -1", mapOf(join, set("sequence", -1)), "Invalid monitor sequence"},
        {"sequence as text", mapOf(join, set("sequence", "1")), "Invalid monitor signal"},
        {"battery -1", mapOf(heartbeat, set("state", -1)), ""},
        {"battery 100", mapOf(heartbeat, set("state", 100)), ""},
        {"battery 101", mapOf(heartbeat, set("state", 101)), "Invalid monitor battery"},
        {"heartbeat without ack", mapOf(heartbeat, [](Json &map) { map.erase("ack"); }), "Invalid monitor challenge"},
        {"ack as a number", mapOf(heartbeat, set("ack", 1)), "Invalid monitor signal"},
        {"ready with state true", mapOf(ready, set("state", true)), "Invalid monitor delivery"},
        {"ready with state 2", mapOf(ready, set("state", 2)), "Invalid monitor delivery"},
        {"join with a state", mapOf(join, set("state", 0)), "Unexpected monitor state"},
        {"candidate on media line 1", mapOf(candidate, set("mediaLine", 1)), ""},
        {"candidate on media line 2", mapOf(candidate, set("mediaLine", 2)), "Unexpected monitor media binding"},
        {"candidate on media line 2^64-1", mapOf(candidate, set("mediaLine", Json(~std::uint64_t(0)))),
         "Unexpected monitor media binding"},
        {"candidate with a mid of 257 characters", mapOf(candidate, set("note", std::string(257, 'm'))),
         "Invalid monitor candidate"},
        {"relayed candidate",
         mapOf(candidate,
               set("text",
                   QString(candidateText).replace(QStringLiteral("host"), QStringLiteral("relay")).toStdString())),
         "Invalid monitor candidate"},
        {"offer on media line 1", mapOf(offer, set("mediaLine", 1)), "Unexpected monitor media binding"},
        {"offer for video recording", mapOf(offer, set("mediaVideo", true)), "Unexpected monitor media binding"},
        {"offer with a mid", mapOf(offer, set("note", "0")), "Unexpected monitor media ID"},
        {"noise with a text", mapOf(noise, set("text", "x")), "Unexpected monitor text"},
        {"candidate with a state", mapOf(candidate, set("state", 1)), "Unexpected monitor media state"},
        {"offer the video policy refuses",
         mapOf(offer,
               set("text",
                   replaceLine(audioOffer, QStringLiteral("a=sendonly"), QStringLiteral("a=recvonly")).toStdString())),
         "Invalid monitor audio description"},
        {"answer carrying the monitor's offer", mapOf(offer, set("method", int(Method::answer))),
         "Invalid monitor audio description"},
        {"offer without a text", mapOf(offer, [](Json &map) { map.erase("text"); }),
         "Invalid monitor audio description"},
        {"text as a number", mapOf(offer, set("text", 5)), "Invalid monitor signal"},
        {"kind other than babyMonitor", mapOf(join, set("kind", "babyMonitors")), "none"},
        {"version 2", mapOf(join, set("version", 2)), "none"},
        {"no map", Json::array({1, 2}), "none"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.outcome.isEmpty()) {
            const std::optional<BabyMonitorSignal> signal = BabyMonitorSignal::parse(c.map);
            ASSERT_TRUE(signal);
            // Writing the accepted signal and reading it again must change nothing, which covers
            // values at the edge of their range, such as battery -1.
            EXPECT_EQ(BabyMonitorSignal::parse(signal->toJson()), signal);
        } else if (c.outcome == QLatin1String("none")) {
            // Ignoring means an empty result; a thrown error would fail the test.
            EXPECT_FALSE(BabyMonitorSignal::parse(c.map));
        } else {
            expectError([&] { BabyMonitorSignal::parse(c.map); }, c.outcome);
        }
    }
}

TEST(BabyMonitorSignalTest, BuildingChecksIdsAndTheirPurposeFirst)
{
    // The sequence is out of range as well, yet the id is what gets reported, which pins the order
    // of the checks.
    expectError([] { BabyMonitorSignal(Method::join, 4294967296, QStringLiteral("short")); }, "Invalid inventory ID");
    expectError([] { BabyMonitorSignal(Method::join, 0, session, {.recording = QStringLiteral("short")}); },
                "Invalid inventory ID");
    // A recording on a method that has no use for one is refused. The next case is the reverse: a
    // recordRequest that brings a challenge but no recording.
    expectError([] { BabyMonitorSignal(Method::stop, 0, session, {.recording = token(2)}); },
                "Invalid recording purpose");
    expectError([] { BabyMonitorSignal(Method::recordRequest, 0, session, {.challenge = token(2), .reply = false}); },
                "Invalid recording purpose");
    // A challenge needs its reply flag, so leaving `reply` unset is refused. The case after it
    // sets the flag but gives the state as 1, where a video signal needs a boolean.
    expectError([] { BabyMonitorSignal(Method::video, 0, session, {.challenge = token(2), .state = true}); },
                "Invalid monitor challenge");
    expectError(
        [] { BabyMonitorSignal(Method::video, 0, session, {.challenge = token(2), .reply = true, .state = 1}); },
        "Invalid video control");
    expectError([] { BabyMonitorSignal(Method::recordAck, 0, session, {.recording = token(2), .state = 1}); },
                "Invalid recording acknowledgement");
    // Capabilities must fit an unsigned 32-bit number: 4294967296 and -1 lie just outside,
    // 4294967295 is the last value that builds.
    expectError([] { BabyMonitorSignal(Method::capabilities, 0, session, {.state = 4294967296}); },
                "Invalid local media capabilities");
    expectError([] { BabyMonitorSignal(Method::capabilities, 0, session, {.state = -1}); },
                "Invalid local media capabilities");
    EXPECT_NO_THROW(BabyMonitorSignal(Method::capabilities, 0, session, {.state = 4294967295}));
}

TEST(BabyMonitorSignalTest, EncodedMapsUpTo8164BytesPassAndOneByteMoreIsOversized)
{
    const QString offer = monitorDescription("webrtcbin-audio-offer.sdp");
    const auto padded = [&](qsizetype length) {
        // The padding is an extra attribute in plain ASCII: the description stays acceptable, and
        // one more character is one more byte.
        return appendLines(offer, {QStringLiteral("a=x-pad:") + QString(length, QLatin1Char('p'))});
    };
    const auto build = [&](qsizetype length) {
        // The sequence is fixed at its maximum, so the encoded size changes with the padding
        // alone.
        return BabyMonitorSignal(Method::offer, 4294967295, session, {.text = padded(length)});
    };
    // The largest padding that still builds; every larger one must fail as oversized.
    qsizetype low = 0;
    qsizetype high = 8164;
    // Establishes what the search relies on: no padding builds, and 8164 characters, which
    // together with the offer exceed the limit, do not.
    ASSERT_NO_THROW(build(low));
    expectError([&] { build(high); }, "Oversized monitor signal");
    // Each round keeps `low` buildable and `high` oversized while halving the gap. From 8164 it
    // closes to 1 in at most 13 rounds, and `low` is then the longest padding that fits.
    while (high - low > 1) {
        const qsizetype middle = (low + high) / 2;
        try {
            build(middle);
            low = middle;
        } catch (const FormatError &error) {
            // A different format error would move `high` for the wrong reason and give a false
            // limit, so it ends the test.
            ASSERT_EQ(error.message(), QStringLiteral("Oversized monitor signal"));
            high = middle;
        }
    }
    EXPECT_EQ(BinaryCodec::encodeMap(build(low).toJson()).size(), 8164);
    expectError([&] { build(low + 1); }, "Oversized monitor signal");

    // The same map received is refused the same way.
    Json received = build(low).toJson();
    // The unedited map passes first, so the refusal below is due to the one added character, which
    // takes the size from 8164 to 8165.
    EXPECT_TRUE(BabyMonitorSignal::parse(received));
    received["text"] = padded(low + 1).toStdString();
    ASSERT_EQ(BinaryCodec::encodeMap(received).size(), 8165);
    expectError([&] { BabyMonitorSignal::parse(received); }, "Oversized monitor signal");

    // A description at the policy's own limit is past the encoder's packet limit too; it is still
    // this signal's error.
    const QString largest = padded(65536 - offer.size() - qsizetype(sizeof("a=x-pad:\r\n") - 1));
    ASSERT_EQ(largest.toUtf8().size(), 65536);
    // The policy accepts this text, so the error below is about the size of the signal and not the
    // content of the description.
    ASSERT_TRUE(LocalMonitorVideoPolicy::accepts(largest, true, false));
    expectError([&] { BabyMonitorSignal(Method::offer, 0, session, {.text = largest}); }, "Oversized monitor signal");
}
