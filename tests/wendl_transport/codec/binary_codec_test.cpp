#include "codec/binary_codec.h"

#include "cbor_test_support.h"
#include "codec/binary_keys.h"
#include "codec/canonical_cbor.h"
#include "support/expect_error.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace wendl {
namespace {

using test::expectError;
using test::fromHex;
using test::toHex;

const std::string hexId = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Json bytesJson(const QByteArray &bytes)
{
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

TEST(BinaryFrame, BuildsAndParsesTheHeader)
{
    const QByteArray empty = BinaryCodec::frame(BinaryFrameType::application, {});
    EXPECT_EQ(toHex(empty), "574c040600000000");
    const BinaryFrame parsed = BinaryCodec::parse(empty);
    EXPECT_EQ(parsed.type, BinaryFrameType::application);
    EXPECT_TRUE(parsed.payload.isEmpty());

    const QByteArray bytes = BinaryCodec::frame(BinaryFrameType(255), fromHex("a0"));
    EXPECT_EQ(toHex(bytes), "574c04ff00000001a0");
    const BinaryFrame frame = BinaryCodec::parse(bytes);
    EXPECT_EQ(frame.type, BinaryFrameType(255));
    // A view into the parsed bytes, not a copy.
    EXPECT_EQ(frame.payload.data(), bytes.constData() + 8);

    const QByteArray largest = BinaryCodec::frame(BinaryFrameType::sessionControl, QByteArray(65535, 'x'));
    EXPECT_EQ(largest.size(), 65543);
    EXPECT_EQ(BinaryCodec::parse(largest).payload.size(), 65535);
}

TEST(BinaryFrame, RefusesBadFramesInCheckOrder)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *message;
    };
    const Case cases[] = {
        {"seven bytes", fromHex("574c0406000000"), "Invalid binary header"},
        {"wrong magic", fromHex("574d040600000000"), "Invalid binary header"},
        {"type 0", fromHex("574c040000000000"), "Invalid binary frame length or type"},
        {"one extra byte", fromHex("574c04060000000000"), "Invalid binary frame length or type"},
        {"one byte missing", fromHex("574c040600000002a0"), "Invalid binary frame length or type"},
        {"declared 65,536", fromHex("574c040600010000") + QByteArray(65536, 'x'),
         "Invalid binary frame length or type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { BinaryCodec::parse(c.bytes); }, QString::fromLatin1(c.message));
    }
    // The version is checked before anything after it.
    for (const char *hex : {"574c050600000000", "574c050000000009"}) {
        expectError<UpdateRequiredError>([&] { BinaryCodec::parse(fromHex(hex)); },
                                         QStringLiteral("Update required: unsupported binary version"));
    }
}

TEST(BinaryFrame, FrameRefusesLocalMisuse)
{
    // Types above 255 or below 0 do not fit the enum's byte.
    expectError<ArgumentError>([] { BinaryCodec::frame(BinaryFrameType(0), {}); },
                               QStringLiteral("Invalid binary frame"));
    expectError<ArgumentError>(
        [] { BinaryCodec::frame(BinaryFrameType::sessionControl, QByteArray(65536, 'x')); },
                               QStringLiteral("Invalid binary frame"));
}

TEST(BinaryFrame, RegistryListsEveryTypeOnceInWireOrder)
{
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < binaryFrameTypes.size(); ++i) {
        const BinaryFrameTypeName &entry = binaryFrameTypes[i];
        EXPECT_EQ(std::size_t(entry.type), i + 1) << entry.name;
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_EQ(frameTypeName(entry.type), entry.name);
    }
    EXPECT_EQ(binaryFrameTypes.back().type, BinaryFrameType::privateSealed);
    EXPECT_EQ(frameTypeName(BinaryFrameType(10)), std::nullopt);
}

TEST(BinaryFrame, IsBinaryLooksOnlyAtTheMagic)
{
    EXPECT_TRUE(BinaryCodec::isBinary(QByteArray("WL")));
    EXPECT_TRUE(BinaryCodec::isBinary(fromHex("574c09")));
    EXPECT_FALSE(BinaryCodec::isBinary(QByteArray("W")));
    EXPECT_FALSE(BinaryCodec::isBinary(QByteArray("{\"type\":1}")));
}

TEST(BinaryKeys, DictionaryPositionsAreTheWireNumbers)
{
    EXPECT_EQ(BinaryKeys::ids.front(), "version");
    EXPECT_EQ(BinaryKeys::ids[36], "signature");
    EXPECT_EQ(BinaryKeys::ids[86], "note");
    EXPECT_EQ(BinaryKeys::ids[103], "fileSegment");
    EXPECT_EQ(BinaryKeys::ids.back(), "wave");
    for (int i = 0; i < BinaryKeys::count; ++i) {
        EXPECT_EQ(BinaryKeys::indexOf(BinaryKeys::ids[std::size_t(i)]), i);
    }
    EXPECT_EQ(BinaryKeys::indexOf("#2"), std::nullopt);
}

TEST(BinaryMap, PacksKnownKeysIdentifiersAndBase64)
{
    const Json map = {{"note", "x"}, {"signature", "AQIDBA=="}, {"id", hexId}};
    const QByteArray bytes = BinaryCodec::encodeMap(map);
    EXPECT_EQ(toHex(bytes), "a302d75820" + hexId + "1824d6440102030418566178");

    const QCborMap packed = CanonicalCbor::decode(bytes).toMap();
    EXPECT_EQ(CborBytesTag::from(packed.value(2)), (CborBytesTag{fromHex(hexId.c_str()), 23}));
    EXPECT_EQ(CborBytesTag::from(packed.value(36)), (CborBytesTag{fromHex("01020304"), 22}));
    EXPECT_EQ(packed.value(86).toString(), QStringLiteral("x"));

    const Json decoded = BinaryCodec::decodeMap(bytes);
    EXPECT_EQ(decoded["id"], hexId);
    EXPECT_EQ(decoded["signature"], "AQIDBA==");
    EXPECT_EQ(decoded["note"], "x");
}

TEST(BinaryMap, ConvertsOnlyExactFormsAndRestoresEveryText)
{
    struct Case {
        const char *name;
        Json map;
        bool tagged;
    };
    const Case cases[] = {
        {"standard base64", {{"data", "+/8="}}, true},
        {"empty base64", {{"data", ""}}, true},
        {"URL-safe base64", {{"data", "-_8="}}, false},
        {"unpadded base64", {{"data", "AQIDBA"}}, false},
        {"not base64", {{"data", "hello world"}}, false},
        {"base64 under a plain key", {{"note", "AQIDBA=="}}, false},
        {"uppercase identifier", {{"to", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"}}, false},
        {"63 digits", {{"from", hexId.substr(1)}}, false},
        // 64 hex digits are also exact base64.
        {"identifier under a byte field", {{"key", hexId}}, true},
        {"identifier under an unknown key", {{"peer", hexId}}, false},
        {"texts inside lists", {{"data", {"AQIDBA==", "x"}}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = BinaryCodec::encodeMap(c.map);
        const QCborMap packed = CanonicalCbor::decode(bytes).toMap();
        const QCborValue value = packed.constBegin().value();
        EXPECT_EQ(value.isTag(), c.tagged) << value.toDiagnosticNotation().toStdString();
        EXPECT_EQ(BinaryCodec::decodeMap(bytes), c.map);
    }
}

TEST(BinaryMap, KeepsValuesTheirOwnType)
{
    const Json map = {{"count", 3.0},  {"ratio", 0.5},    {"flag", true},
                      {"none", nullptr}, {"raw", bytesJson(fromHex("00ff"))},
                      {"#7", 1},       {"nested", {{"id", hexId}, {"list", {1, "a"}}}}};
    const Json decoded = BinaryCodec::decodeMap(BinaryCodec::encodeMap(map));
    EXPECT_TRUE(decoded["count"].is_number_integer());
    EXPECT_EQ(decoded["count"], 3);
    EXPECT_TRUE(decoded["ratio"].is_number_float());
    EXPECT_EQ(decoded["raw"], bytesJson(fromHex("00ff")));
    EXPECT_EQ(decoded["#7"], 1);
    EXPECT_EQ(decoded["nested"], map["nested"]);
    EXPECT_EQ(decoded["none"], nullptr);
    EXPECT_EQ(decoded["flag"], true);
}

TEST(BinaryMap, EncodeRefusesValuesTheWireCannotCarry)
{
    expectError([] { BinaryCodec::encodeMap({{"big", std::uint64_t(1) << 60}}); },
                QStringLiteral("CBOR number exceeds exact range"));
    expectError([] { BinaryCodec::encodeMap({{"text", std::string("\xC0\x80")}}); },
                QStringLiteral("Invalid Unicode text"));
    expectError<ArgumentError>([] { BinaryCodec::encodeMap(Json::array()); },
                               QStringLiteral("Expected binary map"));
}

TEST(BinaryMap, UnpacksNumberedAndTextKeys)
{
    // {125: 1, 0: 2} in canonical order, then a text key equal to a dictionary key.
    EXPECT_EQ(BinaryCodec::decodeMap(fromHex("a2000218 7d01")),
              (Json{{"version", 2}, {"#125", 1}}));
    EXPECT_EQ(BinaryCodec::decodeMap(fromHex("a1626964d75820" "00112233445566778899aabbccddeeff"
                                             "00112233445566778899aabbccddeeff")),
              (Json{{"id", hexId}}));
}

TEST(BinaryMap, DecodeRefusesMisplacedOrAmbiguousFields)
{
    const std::string id = "5820" + hexId;
    struct Case {
        const char *name;
        std::string hex;
        const char *message;
    };
    const Case cases[] = {
        {"number and text of one key", "a20200626964" "00", "Ambiguous binary field"},
        {"negative key", "a12000", "Invalid binary field"},
        {"tag 22 under id", "a102d64101", "Noncanonical byte field"},
        {"tag 23 under data", "a10fd7" + id, "Noncanonical byte field"},
        {"tag 23 under a plain key", "a11856d7" + id, "Noncanonical byte field"},
        {"tag 23 of 31 bytes", "a102d7581f" + hexId.substr(2), "Invalid hexadecimal identity"},
        {"tag 23 of 31 bytes, unknown key", "a1617ad7581f" + hexId.substr(2),
         "Invalid hexadecimal identity"},
        {"tag 22 inside a list under id", "a10281d64101", "Noncanonical byte field"},
        {"top-level list", "80", "Expected binary map"},
        {"top-level text", "6161", "Expected binary map"},
        {"noncanonical payload", "a1 1802 00", "Noncanonical CBOR integer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray hex = QByteArray::fromStdString(c.hex);
        hex.replace(' ', "");
        expectError([&] { BinaryCodec::decodeMap(QByteArray::fromHex(hex)); },
                    QString::fromLatin1(c.message));
    }
    // Under names outside the dictionary both tags are accepted.
    EXPECT_EQ(BinaryCodec::decodeMap(QByteArray::fromHex(
                  QByteArray::fromStdString("a218c8d7" + id + "617ad64101"))),
              (Json{{"#200", hexId}, {"z", "AQ=="}}));
}

TEST(BinaryMap, FileSegmentsComeBackAsBytesOnlyWhenAsked)
{
    const QByteArray tagged = BinaryCodec::encodeMap({{"fileSegment", "AQID"}});
    EXPECT_EQ(toHex(tagged), "a11867d643010203");
    EXPECT_EQ(BinaryCodec::decodeMap(tagged), (Json{{"fileSegment", "AQID"}}));
    EXPECT_EQ(BinaryCodec::decodeMap(tagged, true),
              (Json{{"fileSegment", bytesJson(fromHex("010203"))}}));

    const QByteArray untagged = BinaryCodec::encodeMap({{"fileSegment", bytesJson(fromHex("01"))}});
    EXPECT_EQ(BinaryCodec::decodeMap(untagged), (Json{{"fileSegment", bytesJson(fromHex("01"))}}));
    expectError([&] { BinaryCodec::decodeMap(untagged, true); },
                QStringLiteral("Noncanonical disk segment bytes"));
}

} // namespace
} // namespace wendl
