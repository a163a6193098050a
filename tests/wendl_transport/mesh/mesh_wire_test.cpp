/*
 * Pins how a mesh body becomes a signed envelope, a binary frame and an envelope again. Signing
 * turns JSON text or a map into canonical bytes and signs those; encoding packs them with the
 * outer relay fields, and decoding rebuilds the body text from them, so verification works at
 * either end. Fields that start with an underscore are local and stay out of the frame's map,
 * though "_wireType" chooses the frame type and "_canonicalBody" holds the signed bytes. Malformed
 * frames are built by hand through the codec.
 */
#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/utf8.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendl;

namespace {

// GoogleTest builds a new fixture for each test, so each has its own author, and verify() answers
// true only for envelopes signed by it.
class MeshWireTest : public ::testing::Test {
protected:
    std::unique_ptr<MeshIdentity> author = test::run(MeshIdentity::create());

    Json sign(const char *body) { return test::run(MeshWire::sign(QString::fromUtf8(body), *author)); }
    bool verify(const Json &envelope) { return test::run(MeshWire::verify(envelope, author->publicKeys())); }
};

Json binary(const QByteArray &bytes)
{
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

} // namespace

TEST_F(MeshWireTest, BodyKeysNormaliseToCanonicalOrder)
{
    // Both keys pack as 2-byte texts, so their bytes decide.
    EXPECT_EQ(sign(R"({"b": 1, "a": 2.5})")["body"], "{\"a\":2.5,\"b\":1}");
    // "id" is dictionary entry 2 (one byte), "type" entry 26 (two bytes).
    const QString id(64, u'e');
    const Json envelope = sign(QStringLiteral(R"({"type":"post","id":"%1"})").arg(id).toUtf8());
    // The shorter packed key goes first: one byte for "id" against two for "type", whatever order
    // the text had.
    EXPECT_EQ(json::toQString(envelope["body"]), QStringLiteral(R"({"id":"%1","type":"post"})").arg(id));
}

TEST_F(MeshWireTest, SignedEnvelopeRoundTripsThroughItsFrame)
{
    const Json envelope = sign(R"({"kind":"note","text":"héllo","nonce":"AAECAwQFBgc="})");
    EXPECT_EQ(envelope["hops"], 0);
    // A 64-byte signature in Base64: 21 full groups of three and one padded group make 22 * 4 = 88
    // characters.
    EXPECT_EQ(json::toQString(envelope["signature"]).size(), 88);
    EXPECT_TRUE(verify(envelope));

    const QByteArray frame = MeshWire::encode(envelope);
    EXPECT_EQ(BinaryCodec::parse(frame).type, BinaryFrameType::meshEnvelope);
    const Json decoded = MeshWire::decode(frame);
    // "_canonicalBody" is not a field on the wire; the decoder makes it from the body bytes, and
    // it must match what signing produced.
    for (const char *key : {"body", "signature", "hops", "_canonicalBody"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(decoded[key], envelope[key]);
    }
    EXPECT_EQ(decoded["_wireType"], 4);
    EXPECT_TRUE(verify(decoded));
    // The signature travels as tagged bytes, the body as an untagged byte string.
    const Json wire = BinaryCodec::decodeMap(BinaryCodec::parse(frame).payload);
    EXPECT_TRUE(wire["body"].is_binary());
}

TEST_F(MeshWireTest, RelayFieldsAreOutsideTheSignatureButTheBodyIsNot)
{
    Json relayed = MeshWire::decode(MeshWire::encode(sign(R"({"kind":"note","text":"x"})")));
    relayed["hops"] = 5;
    relayed["remainingMs"] = 1234;
    const Json received = MeshWire::decode(MeshWire::encode(relayed));
    EXPECT_EQ(received["hops"], 5);
    EXPECT_EQ(received["remainingMs"], 1234);
    EXPECT_TRUE(verify(received));

    // Every single-byte change of the canonical body breaks the signature.
    const QByteArray canonical = *base64Decode(json::toQString(received["_canonicalBody"]));
    for (qsizetype i = 0; i < canonical.size(); ++i) {
        QByteArray altered = canonical;
        altered[i] = char(altered[i] ^ 0x01);
        Json tampered = received;
        tampered["_canonicalBody"] = json::fromString(base64Encode(altered));
        // The text is rebuilt from the altered bytes so that the two agree; otherwise verify could
        // answer false for the mismatch alone and the signature would go untested.
        try {
            tampered["body"] = json::fromString(MeshWire::normalizedBody(altered));
        } catch (const FormatError &) {
            // No longer a canonical map: verify answers false on its own.
        }
        EXPECT_FALSE(verify(tampered)) << "byte " << i;
    }

    Json edited = received;
    // Here the canonical bytes are still the signed ones and the text differs, so verify must
    // compare the two.
    edited["body"] = R"({"kind":"note","text":"y"})";
    EXPECT_FALSE(verify(edited));
    // So does an edited body text beside the canonical bytes just signed or just decoded.
    Json signedNow = sign(R"({"kind":"note","text":"z"})");
    Json decodedNow = MeshWire::decodeWithBody(MeshWire::encode(sign(R"({"kind":"note","text":"w"})"))).first;
    for (Json *fresh : {&signedNow, &decodedNow}) {
        EXPECT_TRUE(verify(*fresh));
        (*fresh)["body"] = R"({"kind":"note","text":"y"})";
        EXPECT_FALSE(verify(*fresh));
    }
    EXPECT_FALSE(test::run(MeshWire::verify(received, test::run(MeshIdentity::create())->publicKeys())));
    EXPECT_FALSE(verify(Json::object()));
}

TEST_F(MeshWireTest, WireTypesAndMalformedFrames)
{
    Json envelope = sign(R"({"kind":"floor"})");
    envelope["_wireType"] = 12;
    const QByteArray frame12 = MeshWire::encode(envelope);
    EXPECT_EQ(BinaryCodec::parse(frame12).type, BinaryFrameType(12));
    const Json decoded = MeshWire::decode(frame12);
    EXPECT_EQ(decoded["_wireType"], 12);
    // The type read from the frame is kept in "_wireType" and used again on encoding, so decoding
    // and passing on a frame leaves its type alone.
    EXPECT_EQ(BinaryCodec::parse(MeshWire::encode(decoded)).type, BinaryFrameType(12));

    const QByteArray payload = BinaryCodec::parse(frame12).payload.toByteArray();
    Json textBody = BinaryCodec::decodeMap(payload);
    textBody["body"] = "not bytes";
    Json underscored = BinaryCodec::decodeMap(payload);
    underscored["_route"] = "local";

    // The first three rows put a good payload into a frame type the decoder does not take; the
    // last two have the right type and a body that is text or absent. Each row thus fails for one
    // reason.
    const struct {
        const char *name;
        QByteArray bytes;
        const char *message;
    } failures[] = {
        {"type 5", BinaryCodec::frame(BinaryFrameType(5), payload), "Invalid mesh envelope"},
        {"type 8", BinaryCodec::frame(BinaryFrameType(8), payload), "Invalid mesh envelope"},
        {"type 1", BinaryCodec::frame(BinaryFrameType(1), payload), "Invalid mesh envelope"},
        {"text body", BinaryCodec::frame(BinaryFrameType::meshEnvelope, BinaryCodec::encodeMap(textBody)), "Invalid mesh body"},
        {"no body", BinaryCodec::frame(BinaryFrameType::meshEnvelope, BinaryCodec::encodeMap(Json{{"hops", 0}})), "Invalid mesh body"},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.name);
        test::expectError([&] { MeshWire::decode(c.bytes); }, QString::fromLatin1(c.message));
    }
    // Input that is not a binary frame, down to no bytes at all, is reported as an incompatible
    // protocol with an error type of its own, so a caller can tell it from a damaged envelope.
    for (const QByteArray &text : {QByteArray(R"({"body":"{}","hops":0})"), QByteArray(), QByteArray("W")}) {
        test::expectError<UpdateRequiredError>([&] { MeshWire::decode(text); },
                                               QStringLiteral("Update required: incompatible mesh protocol"));
    }
    // Local fields never come in from the wire.
    const Json received = MeshWire::decode(BinaryCodec::frame(BinaryFrameType::meshEnvelope, BinaryCodec::encodeMap(underscored)));
    EXPECT_FALSE(received.contains("_route"));
    // A body that is not a map.
    Json listBody = BinaryCodec::decodeMap(payload);
    listBody["body"] = binary(QByteArray::fromHex("80"));
    EXPECT_THROW(MeshWire::decode(BinaryCodec::frame(BinaryFrameType::meshEnvelope, BinaryCodec::encodeMap(listBody))), FormatError);
}

// Equal values of the same JSON types throughout (== alone takes 1 and 1u for the same).
void expectSameJson(const Json &actual, const Json &expected, const std::string &path = "$")
{
    ASSERT_EQ(actual.type(), expected.type()) << path;
    if (actual.is_object()) {
        // The sizes must match before the loop, which watches only the end of "actual" and would
        // otherwise run past the end of a shorter "expected". Keys are compared position by
        // position, so their order counts.
        ASSERT_EQ(actual.size(), expected.size()) << path;
        for (auto a = actual.begin(), e = expected.begin(); a != actual.end(); ++a, ++e) {
            ASSERT_EQ(a.key(), e.key()) << path;
            expectSameJson(a.value(), e.value(), path + "." + a.key());
        }
    } else if (actual.is_array()) {
        ASSERT_EQ(actual.size(), expected.size()) << path;
        for (std::size_t i = 0; i < actual.size(); ++i) {
            expectSameJson(actual[i], expected[i], path + "[" + std::to_string(i) + "]");
        }
    } else {
        EXPECT_EQ(actual, expected) << path;
    }
}

TEST_F(MeshWireTest, DecodeWithBodyGivesTheBodyAsParsedFromItsText)
{
    const Json signedBody = sign(R"({"kind":"data","id":"p1","hops":3,"delta":-4,"ratio":0.25,"flags":[true,null,0,-1],
        "profile":{"id":"x","identity":{"n":[1,2,{"deep":-7}]}},"data":"AAECAwQFBgc=","text":"héllo \" \\ \u0001"})");
    // A byte string in the body reads back through its text as an object.
    const Json crafted{{"hops", 0},
                       {"signature", "AA=="},
                       {"body", binary(BinaryCodec::encodeMap(Json{{"kind", "note"}, {"blob", binary("\x01\x02")}}))}};
    const QByteArray frames[] = {
        MeshWire::encode(signedBody),
        BinaryCodec::frame(BinaryFrameType::meshEnvelope, BinaryCodec::encodeMap(crafted)),
    };
    for (const QByteArray &frame : frames) {
        // The crafted frame carries no real signature; decoding does not check signatures, so it
        // still comes through.
        const Json envelope = MeshWire::decode(frame);
        const auto [decoded, body] = MeshWire::decodeWithBody(frame);
        expectSameJson(decoded, envelope);
        expectSameJson(body, MeshWire::body(envelope));
    }
    EXPECT_TRUE(MeshWire::decodeWithBody(frames[1]).second["blob"].is_object());
}

TEST_F(MeshWireTest, SigningAMapGivesTheEnvelopeOfItsTextAndItsBodyAsParsed)
{
    struct Case {
        const char *name;
        Json body;
    };
    // 1 << 40 is past 32 bits, and -4 and -7 need a signed type, so a path that narrows or changes
    // number types shows up.
    const Case cases[] = {
        {"integers of both signs, nested", Json{{"version", 4}, {"kind", "data"}, {"delta", -4},
                                                {"big", std::uint64_t(1) << 40},
                                                {"profile", {{"id", "x"}, {"identity", {{"n", {1, 2, Json{{"d", -7}}}}}}}},
                                                {"data", "AAECAwQFBgc="}, {"flag", true}, {"none", nullptr}}},
        {"a number with a fraction", Json{{"kind", "note"}, {"ratio", 0.25}}},
        {"a byte value, written as an object", Json{{"kind", "note"}, {"blob", binary("\x01\x02")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Json fromMap = MeshWire::signMapNow(c.body, *author);
        const Json fromText = MeshWire::signNow(json::writeString(c.body), *author);
        // Whole envelopes are compared, signature included, so signing the same canonical bytes
        // twice must give the same signature, whether the body came as a map or as text.
        expectSameJson(fromMap, fromText);
        EXPECT_TRUE(verify(fromMap));
        // The comparison is with the parsed text, not with c.body: a byte value in the map reads
        // back as an object.
        expectSameJson(MeshWire::body(fromMap), json::parse(json::toQString(fromMap["body"])));
    }
    // A body read back after many others were signed is parsed from its text again.
    const Json first = MeshWire::signMapNow(cases[0].body, *author);
    for (int i = 0; i < 16; ++i) {
        MeshWire::signMapNow(Json{{"kind", "note"}, {"n", i}}, *author);
    }
    expectSameJson(MeshWire::body(first), json::parse(json::toQString(first["body"])));
    test::expectError([&] { MeshWire::signMapNow(Json::array({1}), *author); }, QStringLiteral("Invalid mesh body"));
}

TEST_F(MeshWireTest, OuterFieldsEncodeAsOnACopyWithThemSet)
{
    const Json decoded = MeshWire::decode(MeshWire::encode(sign(R"({"kind":"note","text":"x"})")));
    Json flagged = decoded;
    flagged["highPath"] = false;
    Json bodyless = decoded;
    // The canonical bytes stay in the envelope, so it can still be encoded and verified without
    // its text form.
    bodyless.erase("body");
    struct Case {
        const char *name;
        Json envelope;
        Json outer;
    };
    const std::vector<Case> cases{
        {"fields added", decoded, {{"highPath", true}, {"remainingMs", 500}}},
        {"fields replaced in place", flagged, {{"hops", 3}, {"highPath", true}}},
        {"added before a body the envelope lacks", bodyless, {{"remainingMs", 7}}},
        {"local fields stay home", decoded, {{"_note", "x"}, {"hops", 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The expected bytes come from a copy with the outer fields really set; passing them
        // separately must give the same frame without touching the caller's envelope.
        Json copy = c.envelope;
        for (auto it = c.outer.begin(); it != c.outer.end(); ++it) {
            copy[it.key()] = it.value();
        }
        const Json before = c.envelope;
        const QByteArray bytes = MeshWire::encode(c.envelope, &c.outer);
        EXPECT_EQ(bytes, MeshWire::encode(copy));
        EXPECT_EQ(c.envelope, before);
        const Json received = MeshWire::decode(bytes);
        EXPECT_TRUE(verify(received));
        EXPECT_FALSE(received.contains("_note"));
    }
    const Json notAMap = Json::array();
    // The envelope is good here; the outer fields alone cause the refusal, an empty list not being
    // taken for an empty map.
    test::expectError([&] { MeshWire::encode(decoded, &notAMap); }, QStringLiteral("Invalid mesh envelope"));
}

TEST_F(MeshWireTest, RestoreRederivesWireFieldsAndKeepsLocalOnes)
{
    Json stored = MeshWire::decode(MeshWire::encode(sign(R"({"b":1,"a":2})")));
    stored["_queuedAt"] = "2026-01-01T00:00:00.000000Z";
    stored["body"] = R"({"b":1,"a":2})"; // a stale text form
    // A type other than the usual 4 shows that restoring keeps the stored value instead of a
    // default.
    stored["_wireType"] = 10;
    const Json restored = MeshWire::restore(json::writeString(stored));
    // The text comes from the canonical bytes: the stale order b, a turns into a, b.
    EXPECT_EQ(restored["body"], "{\"a\":2,\"b\":1}");
    EXPECT_EQ(restored["_queuedAt"], "2026-01-01T00:00:00.000000Z");
    EXPECT_EQ(restored["_wireType"], 10);
    EXPECT_TRUE(verify(restored));

    test::expectError([] { MeshWire::restore(QStringLiteral("[1]")); },
                      QStringLiteral("Invalid mesh envelope"));
    // A body text without the signed bytes is not enough to restore from.
    test::expectError([] { MeshWire::restore(QStringLiteral(R"({"body":"{}"})")); },
                      QStringLiteral("Invalid mesh envelope"));
}

TEST_F(MeshWireTest, SignRejectsBodiesThatAreNotObjects)
{
    // Broken JSON gives the same error as a list or a text, so a caller sees one failure for all
    // three.
    for (const char *body : {"[1,2]", "\"text\"", "{oops"}) {
        SCOPED_TRACE(body);
        test::expectError([&] { sign(body); }, QStringLiteral("Invalid mesh body"));
    }
}

TEST_F(MeshWireTest, BodyTextsKeepEveryByteOrderMark)
{
    const QString bom(QChar(0xFEFF));
    // UTF-8 decoders often drop a mark at the start of a text, so the front, the end and the
    // middle are each tried, both as a value and as a key.
    for (const QString &text : {bom, bom + QStringLiteral("a"), QStringLiteral("a") + bom,
                                QStringLiteral("a") + bom + QStringLiteral("b")}) {
        SCOPED_TRACE(text.toStdString());
        Json body = Json::object();
        body["text"] = json::fromString(text);
        body[utf8::encodeStd(text)] = 1;
        const Json envelope = test::run(MeshWire::sign(json::writeString(body), *author));
        EXPECT_EQ(json::parse(json::toQString(envelope["body"])), body);
        const QByteArray frame = MeshWire::encode(envelope);
        const Json decoded = MeshWire::decode(frame);
        EXPECT_EQ(decoded["body"], envelope["body"]);
        EXPECT_EQ(json::toQString(json::parse(json::toQString(decoded["body"]))["text"]), text);
        // Encoding a decoded envelope must reproduce the frame byte for byte; losing one mark in
        // either direction would shorten it.
        EXPECT_EQ(MeshWire::encode(decoded), frame);
        EXPECT_TRUE(verify(decoded));
    }
}

TEST_F(MeshWireTest, DecodedBodyTextIsTheNormalisedTextOfItsCanonicalBytes)
{
    // Written straight as UTF-8: the same text the QString form gives (the codec refuses texts
    // with invalid sequences, so a body never holds one).
    const std::string cases[] = {"plain", "h\xc3\xa9llo", "\xf0\x9f\x98\x80 \xe2\x80\x8f", "\xef\xbb\xbf" "a",
                                 "a \\ \" \x01 \x7f"};
    // The text with the mark is written as two adjacent literals, because a hex escape takes in
    // every hex digit after it and would swallow the "a".
    for (const std::string &text : cases) {
        SCOPED_TRACE(text);
        const QByteArray canonical = BinaryCodec::encodeMap(Json{{"kind", "note"}, {"text", text}});
        const Json crafted{{"hops", 0}, {"signature", "AA=="}, {"body", binary(canonical)}};
        const QByteArray frame = BinaryCodec::frame(BinaryFrameType::meshEnvelope, BinaryCodec::encodeMap(crafted));
        // The expected text is made from the bytes by normalizedBody, and both ways of decoding
        // have to give it.
        const Json expected = json::fromString(MeshWire::normalizedBody(canonical));
        EXPECT_EQ(MeshWire::decode(frame)["body"], expected);
        EXPECT_EQ(MeshWire::decodeWithBody(frame).first["body"], expected);
    }
}
