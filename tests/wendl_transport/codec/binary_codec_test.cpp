/*
 * Checks the binary wire form in two layers: the eight-byte frame header around a payload, and the
 * map form that turns a JSON object into canonical CBOR with numbered keys and tagged bytes. The
 * frame and dictionary tests pin literal bytes and positions, so a renumbering fails here. Many
 * map tests go round: JSON is encoded, the bytes are read as plain CBOR to see what was tagged,
 * then decoded and compared with the start. The last two tests run the codec beside
 * test::reference and reduce both results to text through outcome(), so errors are compared as
 * well as values.
 */
#include "codec/binary_codec.h"

#include "cbor_test_support.h"
#include "codec/binary_keys.h"
#include "codec/canonical_cbor.h"
#include "support/binary_map_reference.h"
#include "support/expect_error.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <type_traits>
#include <string_view>

namespace wendl {
namespace {

using test::expectError;
using test::fromHex;
using test::toHex;

// 64 lowercase digits, so 32 bytes once packed. It is a std::string because the tests join it to
// other hex and cut digits off it to make wrong lengths.
const std::string hexId = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Json bytesJson(const QByteArray &bytes)
{
    // The range constructor converts each char to an unsigned byte, so 0xff stays 255. The result
    // is a JSON binary value, which the codec keeps apart from base64 text.
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

TEST(BinaryFrame, BuildsAndParsesTheHeader)
{
    // The eight bytes are the magic 57 4c ("WL"), version 04, type 06 and a four-byte big-endian
    // length, here 0.
    const QByteArray empty = BinaryCodec::frame(BinaryFrameType::application, {});
    EXPECT_EQ(toHex(empty), "574c040600000000");
    const BinaryFrame parsed = BinaryCodec::parse(empty);
    EXPECT_EQ(parsed.type, BinaryFrameType::application);
    EXPECT_TRUE(parsed.payload.isEmpty());

    // 255 has no name in the registry, yet it is framed and parsed: the header accepts any type
    // that fits its byte except 0, and knowing the type is left to the caller.
    const QByteArray bytes = BinaryCodec::frame(BinaryFrameType(255), fromHex("a0"));
    EXPECT_EQ(toHex(bytes), "574c04ff00000001a0");
    const BinaryFrame frame = BinaryCodec::parse(bytes);
    EXPECT_EQ(frame.type, BinaryFrameType(255));
    // A view into the parsed bytes, not a copy.
    EXPECT_EQ(frame.payload.data(), bytes.constData() + 8);

    // 65,535 is the largest payload; with the 8 header bytes the frame has 65,543.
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
    // Apart from the short header, each row breaks one rule. "One byte missing" declares 2 bytes
    // and carries 1. The last row really carries the 65,536 bytes it declares, so the size limit
    // alone refuses it, not a length mismatch.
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
        // The second input also has type 0 and declares 9 bytes it does not carry. It must still
        // ask for an update, because a newer version may give those later fields another meaning.
        expectError<UpdateRequiredError>([&] { BinaryCodec::parse(fromHex(hex)); },
                                         QStringLiteral("Update required: unsupported binary version"));
    }
}

// A bad argument to frame() is the caller's mistake and is reported as ArgumentError, with its own
// message, unlike the header faults that parse() finds in received bytes.
TEST(BinaryFrame, FrameRefusesLocalMisuse)
{
    // Types above 255 or below 0 do not fit the enum's byte.
    expectError<ArgumentError>([] { BinaryCodec::frame(BinaryFrameType(0), {}); },
                               QStringLiteral("Invalid binary frame"));
    // One byte more than the largest payload that the first test builds.
    expectError<ArgumentError>(
        [] { BinaryCodec::frame(BinaryFrameType::sessionControl, QByteArray(65536, 'x')); },
                               QStringLiteral("Invalid binary frame"));
}

// The table must run from type 1 without gaps, entry i holding type i + 1. Swapping two entries or
// leaving a number out breaks that equality.
TEST(BinaryFrame, RegistryListsEveryTypeOnceInWireOrder)
{
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < binaryFrameTypes.size(); ++i) {
        const BinaryFrameTypeName &entry = binaryFrameTypes[i];
        EXPECT_EQ(std::size_t(entry.type), i + 1) << entry.name;
        // insert() gives false in .second when the name is already in the set, so two types with
        // one name fail here.
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_EQ(frameTypeName(entry.type), entry.name);
    }
    // Pins the end of the table, so appending a type needs a change here. Type 10 must stay
    // without a name, which also keeps the table below ten entries.
    EXPECT_EQ(binaryFrameTypes.back().type, BinaryFrameType::privateSealed);
    EXPECT_EQ(frameTypeName(BinaryFrameType(10)), std::nullopt);
}

// A true answer is no promise that parse() accepts the bytes: 57 4c 09 passes here with three
// bytes, while parse() refuses even seven.
TEST(BinaryFrame, IsBinaryLooksOnlyAtTheMagic)
{
    EXPECT_TRUE(BinaryCodec::isBinary(QByteArray("WL")));
    EXPECT_TRUE(BinaryCodec::isBinary(fromHex("574c09")));
    EXPECT_FALSE(BinaryCodec::isBinary(QByteArray("W")));
    EXPECT_FALSE(BinaryCodec::isBinary(QByteArray("{\"type\":1}")));
}

// A key's position in the list is the number sent for it. Inserting or removing a name shifts
// those after it and changes their meaning for a peer with the old list; the fixed positions below
// catch that.
TEST(BinaryKeys, DictionaryPositionsAreTheWireNumbers)
{
    EXPECT_EQ(BinaryKeys::ids.front(), "version");
    EXPECT_EQ(BinaryKeys::ids[36], "signature");
    EXPECT_EQ(BinaryKeys::ids[86], "note");
    EXPECT_EQ(BinaryKeys::ids[103], "fileSegment");
    EXPECT_EQ(BinaryKeys::ids.back(), "wave");
    // The way back from name to position also shows that no name occurs twice: indexOf gives one
    // position per name, so the other one would fail.
    for (int i = 0; i < BinaryKeys::count; ++i) {
        EXPECT_EQ(BinaryKeys::indexOf(BinaryKeys::ids[std::size_t(i)]), i);
    }
    // "#" with a number is how decodeMap spells a numbered key that has no name, so such a
    // spelling must not be found as a name itself.
    EXPECT_EQ(BinaryKeys::indexOf("#2"), std::nullopt);
}

TEST(BinaryMap, PacksKnownKeysIdentifiersAndBase64)
{
    const Json map = {{"note", "x"}, {"signature", "AQIDBA=="}, {"id", hexId}};
    const QByteArray bytes = BinaryCodec::encodeMap(map);
    // a3 opens three entries: 02 with tag 23 (d7) over 32 bytes, 1824 (36) with tag 22 (d6) over 4
    // bytes, and 1856 (86) with the plain text "x". They follow the order of the encoded keys, not
    // of the names.
    EXPECT_EQ(toHex(bytes), "a302d75820" + hexId + "1824d6440102030418566178");

    // Read with the plain CBOR decoder, the packed form is visible before decodeMap turns numbers
    // and tags back into names and texts.
    const QCborMap packed = CanonicalCbor::decode(bytes).toMap();
    EXPECT_EQ(CborBytesTag::from(packed.value(2)), (CborBytesTag{fromHex(hexId.c_str()), 23}));
    EXPECT_EQ(CborBytesTag::from(packed.value(36)), (CborBytesTag{fromHex("01020304"), 22}));
    EXPECT_EQ(packed.value(86).toString(), QStringLiteral("x"));

    const Json decoded = BinaryCodec::decodeMap(bytes);
    EXPECT_EQ(decoded["id"], hexId);
    EXPECT_EQ(decoded["signature"], "AQIDBA==");
    EXPECT_EQ(decoded["note"], "x");
}

// A text is packed into bytes only if unpacking gives back exactly the same text; otherwise it
// travels as it is.
TEST(BinaryMap, ConvertsOnlyExactFormsAndRestoresEveryText)
{
    struct Case {
        const char *name;
        Json map;
        bool tagged;
    };
    // Each untagged row would lose something or has no packing rule. "AQIDBA" would come back as
    // "AQIDBA==", "-_8=" as "+/8=", and uppercase digits as lowercase. An odd number of digits
    // makes no whole bytes, and "note" and "peer" are not packed whatever they hold.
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
        // Each map has one entry, so the first value is the one under test.
        const QCborValue value = packed.constBegin().value();
        EXPECT_EQ(value.isTag(), c.tagged) << value.toDiagnosticNotation().toStdString();
        EXPECT_EQ(BinaryCodec::decodeMap(bytes), c.map);
    }
}

TEST(BinaryMap, KeepsValuesTheirOwnType)
{
    // "#7" must travel as text: sent as the number 7 it would come back under the dictionary name
    // at that position. "raw" is a binary value and must not return as base64 text.
    const Json map = {{"count", 3.0},  {"ratio", 0.5},    {"flag", true},
                      {"none", nullptr}, {"raw", bytesJson(fromHex("00ff"))},
                      {"#7", 1},       {"nested", {{"id", hexId}, {"list", {1, "a"}}}}};
    const Json decoded = BinaryCodec::decodeMap(BinaryCodec::encodeMap(map));
    // 3.0 is integral and is written as the integer 3, so the number type changes while the value
    // does not; 0.5 stays a double.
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
    // 2^60 is beyond 2^53 - 1, the largest integer the codec carries.
    expectError([] { BinaryCodec::encodeMap({{"big", std::uint64_t(1) << 60}}); },
                QStringLiteral("CBOR number exceeds exact range"));
    // C0 80 is an overlong form of U+0000, which is not valid UTF-8.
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
    // 62 6964 is the text "id". A dictionary key written as text is accepted when it stands alone,
    // and the tag rules for that field hold for it as they do for number 2.
    EXPECT_EQ(BinaryCodec::decodeMap(fromHex("a1626964d75820" "00112233445566778899aabbccddeeff"
                                             "00112233445566778899aabbccddeeff")),
              (Json{{"id", hexId}}));
}

TEST(BinaryMap, DecodeRefusesMisplacedOrAmbiguousFields)
{
    // 58 20 is the head of a 32-byte string.
    const std::string id = "5820" + hexId;
    struct Case {
        const char *name;
        std::string hex;
        const char *message;
    };
    // Key 02 is "id", 0f is "data" and 1856 is "note". In the first row, number 2 and the text
    // "id" name one field twice. The list row shows that a field's tag rule reaches into lists
    // below it. The 31-byte rows drop one byte of the identifier, which is refused under an
    // unknown key too. In the last row, 2 in a two-byte head already fails as CBOR.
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
        // The spaces in some rows only separate the items for the reader.
        hex.replace(' ', "");
        expectError([&] { BinaryCodec::decodeMap(QByteArray::fromHex(hex)); },
                    QString::fromLatin1(c.message));
    }
    // Under names outside the dictionary both tags are accepted.
    EXPECT_EQ(BinaryCodec::decodeMap(QByteArray::fromHex(
                  QByteArray::fromStdString("a218c8d7" + id + "617ad64101"))),
              (Json{{"#200", hexId}, {"z", "AQ=="}}));
}

// A top-level byte string taken out is viewed inside the input; the rest of the map is as
// decodeMap gives it, and a field of another type or nested deeper stays in the map.
TEST(BinaryMap, TakingBytesLeavesTheRestAsDecodeMapGivesIt)
{
    // "body" also occurs inside "inner", with other bytes, so taking the nested field by mistake
    // would show in both results.
    const QByteArray bytes = BinaryCodec::encodeMap(
        {{"version", 2}, {"body", bytesJson(fromHex("0102"))}, {"z", "text"}, {"inner", {{"body", bytesJson(fromHex("03"))}}}});
    std::optional<QByteArrayView> taken;
    Json rest = BinaryCodec::decodeMapTakingBytes(bytes, "body", taken);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(toHex(taken->toByteArray()), "0102");
    // The view points into the input, so the input must outlive it and stay unchanged while it is
    // used.
    EXPECT_TRUE(taken->data() >= bytes.constData() && taken->data() < bytes.constData() + bytes.size());
    Json whole = BinaryCodec::decodeMap(bytes);
    whole.erase("body");
    EXPECT_EQ(rest, whole);

    struct Case {
        const char *name;
        Json map;
    };
    const Case untaken[] = {
        {"absent", {{"version", 2}}},
        {"text", {{"body", "AQ"}}},
        {"base64 text, tagged", {{"body", "AQID"}}},
        {"nested map", {{"body", {{"a", 1}}}}},
    };
    for (const Case &c : untaken) {
        SCOPED_TRACE(c.name);
        const QByteArray encoded = BinaryCodec::encodeMap(c.map);
        // Starts with a value from an earlier call: if decodeMapTakingBytes left the argument
        // alone when it takes nothing, has_value() would still be true below.
        taken = QByteArrayView("stale");
        EXPECT_EQ(BinaryCodec::decodeMapTakingBytes(encoded, "body", taken), BinaryCodec::decodeMap(encoded));
        EXPECT_FALSE(taken.has_value());
    }

    // The field under its number and its text, taken first or not, is as ambiguous as in decodeMap.
    const int number = *BinaryKeys::indexOf("body");
    // The key is built by hand as 0x18 and one byte, which is canonical for 24 to 255. Below 24
    // the input would be refused for its integer form before the ambiguity is reached.
    ASSERT_TRUE(number >= 24 && number < 256) << "one byte after 0x18";
    const QByteArray key = QByteArray(1, char(0x18)) + QByteArray(1, char(number));
    // The number with the bytes 01, then the text "body" (64 626f6479) with the bytes 02. In the
    // next input the first value is the text "a", so nothing has been taken when the second field
    // arrives.
    const QByteArray twice = key + QByteArray::fromHex("4101 64626f6479 4102");
    const QByteArray textThenBytes = key + QByteArray::fromHex("6161 64626f6479 4102");
    for (QByteArray ambiguous : {twice, textThenBytes}) {
        // The head of a map with two entries; the loop variable is a copy, so the prepared input
        // stays as it was.
        ambiguous.prepend(char(0xa2));
        expectError([&] { BinaryCodec::decodeMapTakingBytes(ambiguous, "body", taken); },
                    QStringLiteral("Ambiguous binary field"));
    }
    expectError([&] { BinaryCodec::decodeMapTakingBytes(QByteArray::fromHex("80"), "body", taken); },
                QStringLiteral("Expected binary map"));
}

TEST(BinaryMap, FileSegmentsComeBackAsBytesOnlyWhenAsked)
{
    // 1867 is key 103, "fileSegment", then tag 22 over three bytes. The plain decoding gives the
    // base64 text, the one with the flag gives the bytes themselves.
    const QByteArray tagged = BinaryCodec::encodeMap({{"fileSegment", "AQID"}});
    EXPECT_EQ(toHex(tagged), "a11867d643010203");
    EXPECT_EQ(BinaryCodec::decodeMap(tagged), (Json{{"fileSegment", "AQID"}}));
    EXPECT_EQ(BinaryCodec::decodeMap(tagged, true),
              (Json{{"fileSegment", bytesJson(fromHex("010203"))}}));

    // A binary value is written without a tag. Plain decoding accepts that, but with the flag set
    // the segment must carry tag 22.
    const QByteArray untagged = BinaryCodec::encodeMap({{"fileSegment", bytesJson(fromHex("01"))}});
    EXPECT_EQ(BinaryCodec::decodeMap(untagged), (Json{{"fileSegment", bytesJson(fromHex("01"))}}));
    expectError([&] { BinaryCodec::decodeMap(untagged, true); },
                QStringLiteral("Noncanonical disk segment bytes"));
}


// What a call gives: its bytes or JSON in hex/dump form, or its error.
template<typename Call>
std::string outcome(Call &&call)
{
    try {
        const auto result = call();
        if constexpr (std::is_same_v<std::decay_t<decltype(result)>, QByteArray>) {
            return toHex(result);
        } else {
            return result.dump();
        }
    } catch (const WendlError &error) {
        // The error's text is compared but not its class. The prefix cannot be mistaken for a
        // result, since hex has no colon and a dumped map starts with a brace.
        return std::string("error: ") + error.message().toStdString();
    }
}

Json nestedLists(int depth)
{
    Json value = 1;
    for (int i = 0; i < depth; ++i) {
        // json::array wraps the value explicitly: nestedLists(2) gives [[1]]. Plain braces around
        // one value may copy it instead of adding a level.
        value = Json::array({value});
    }
    return value;
}

TEST(BinaryMap, DirectEncoderWritesTheValueTreeBytesAndErrors)
{
    // 131 is odd, so each run of 256 bytes holds every byte value once.
    QByteArray segment(32768, Qt::Uninitialized);
    for (qsizetype i = 0; i < segment.size(); ++i) {
        segment[i] = char(i * 131);
    }
    // Text keys from "k0" to "k273" have three lengths, and dictionary positions 0 to 117 take one
    // byte below 24 and two from there on, so sorting by encoded length and then by bytes is
    // exercised in full.
    Json manyKeys = Json::object();
    for (int i = 0; i < 40; ++i) {
        manyKeys["k" + std::to_string(i * 7)] = i;
        manyKeys[std::string(BinaryKeys::ids[std::size_t(i * 3)])] = i;
    }
    // One entry more than the 256 a map may have.
    Json tooManyKeys = Json::object();
    for (int i = 0; i < 257; ++i) {
        tooManyKeys["k" + std::to_string(i)] = i;
    }
    // 20 lists of 210 numbers are 4,200 items, over the limit of 4,096 for a whole packet, while
    // no single list reaches its own limit of 256.
    Json wide = Json::array();
    for (int i = 0; i < 20; ++i) {
        wide.push_back(Json::array());
        for (int j = 0; j < 210; ++j) {
            wide.back().push_back(j);
        }
    }
    // ED A0 80 is the surrogate U+D800 written as UTF-8, which is not valid text.
    const Json badText = std::string("\xED\xA0\x80");
    struct Case {
        const char *name;
        Json map;
    };
    // The map itself takes one of the 16 levels, so 15 lists fit below it and 16 do not. Rows with
    // two faults, such as invalid text after an oversized value, check that both encoders report
    // the same one.
    const Case cases[] = {
        {"empty", Json::object()},
        {"data packet", {{"kind", 1}, {"data", bytesJson(segment)}}},
        {"data packet of the largest size",
         {{"kind", 1}, {"data", bytesJson(QByteArray(65531 - 5, 'x'))}}},
        {"one byte over the packet limit",
         {{"kind", 1}, {"data", bytesJson(QByteArray(65531 - 4, 'x'))}}},
        {"dictionary and text keys in canonical order", manyKeys},
        {"byte fields", {{"signature", "AQIDBA=="}, {"data", "-_8="}, {"key", hexId},
                         {"fileSegment", "AQID"}, {"note", "AQIDBA=="}}},
        {"identifiers", {{"id", hexId}, {"to", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"},
                         {"from", hexId.substr(1)}, {"peer", hexId}}},
        {"texts", {{"note", "\xEF\xBB\xBFleading mark"}, {"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"},
                   {"", ""}}},
        {"numbers", {{"a", 0}, {"b", -1}, {"c", 23}, {"d", 24}, {"e", 65536}, {"f", -4294967297LL},
                     {"g", 3.0}, {"h", -0.0}, {"i", 0.5}, {"j", std::uint64_t(9007199254740991)},
                     {"k", -9007199254740991LL}, {"l", 1e300}, {"m", 9007199254740992LL},
                     {"n", std::uint64_t(9007199254740992)}}},
        {"simple values", {{"t", true}, {"f", false}, {"n", nullptr}}},
        {"nested maps share the key scratch",
         {{"z", {{"id", hexId}, {"y", {{"data", "AQ=="}, {"b", 2}}}}}, {"a", {1, {{"c", 3}}, "x"}}}},
        {"lists of byte texts stay texts", {{"data", {"AQIDBA==", hexId}}}},
        {"deepest list", {{"l", nestedLists(15)}}},
        {"too deep", {{"l", nestedLists(16)}}},
        {"too many items", {{"w", wide}}},
        {"too many keys", tooManyKeys},
        {"list too large", {{"l", Json(std::vector<int>(257, 0))}}},
        {"invalid text", {{"note", badText}}},
        {"invalid key", {{std::string("\xFF"), 1}}},
        {"invalid text after an oversized value", {{"a", bytesJson(QByteArray(70000, 'x'))}, {"b", badText}}},
        {"out of range after a deep list", {{"a", nestedLists(20)}, {"b", std::uint64_t(1) << 60}}},
        {"infinite double", {{"x", std::numeric_limits<double>::infinity()}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = outcome([&] { return test::reference::encodeMap(c.map); });
        const std::string actual = outcome([&] { return BinaryCodec::encodeMap(c.map); });
        EXPECT_EQ(actual, expected);
        // Both gave the same error, so there are no bytes to decode.
        if (expected.rfind("error: ", 0) == 0) {
            continue;
        }
        // The reference's bytes feed both decoders, so a difference in encoding cannot hide one in
        // decoding.
        const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(expected));
        for (const bool segments : {false, true}) {
            EXPECT_EQ(outcome([&] { return BinaryCodec::decodeMap(bytes, segments); }),
                      outcome([&] { return test::reference::decodeMap(bytes, segments); }));
        }
    }
}

TEST(BinaryMap, DirectDecoderMatchesTheValueTreeOnEveryInput)
{
    const std::string id = "5820" + hexId;
    // Inputs written by hand, since the encoder would not produce the malformed ones. Some hold
    // two faults: in a2 20 00 1802 00 the negative key comes first, but the overlong 2 after it
    // decides the error.
    const char *const inputs[] = {
        "a0", "a1 0f 4401020304", "a1 0f d6 4401020304", "a1 1867 43010203", "a1 1867 d6 43010203",
        "a3 02 d7" "5820" "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
        " 1824 d6 4401020304 1856 6178",
        "a2 61 61 fb3fe0000000000000 61 62 f5", "a1 61 61 83 f4 f6 3a00010000",
        "a1 63 efbbbf 62 c3a9", "a1 61 61 a1 61 62 a0",
        // Errors of the strict form come before those of the binary form.
        "a2 20 00 1802 00", "a2 02 00 62 6964", "a1 02 d6 41", "a1 20", "a2 61 62 00 61 61 00",
        "a1 61 61 7f", "a1 61 61 c1 41 01", "a1 61 61 d7 4101", "a1 0f d7 4101", "a1 61 61 62 c0 80",
        "a1 61 61 fb 4008000000000000", "a1 61 61 f7", "80", "60", "", "a1 00 00 00",
        "a1 18c8 d7" "5820" "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    };
    for (const char *input : inputs) {
        SCOPED_TRACE(input);
        QByteArray hex(input);
        hex.replace(' ', "");
        const QByteArray bytes = QByteArray::fromHex(hex);
        // The flag matters for a1 1867 43010203, an untagged segment: it decodes to bytes without
        // the flag and is an error with it.
        for (const bool segments : {false, true}) {
            EXPECT_EQ(outcome([&] { return BinaryCodec::decodeMap(bytes, segments); }),
                      outcome([&] { return test::reference::decodeMap(bytes, segments); }));
        }
    }
}

} // namespace
} // namespace wendl
