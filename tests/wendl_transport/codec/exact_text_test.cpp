// Texts with U+FEFF at the start, middle or end keep every character through the canonical
// codec and the binary maps: decoding and re-encoding gives the same bytes.

#include "codec/binary_codec.h"
#include "codec/canonical_cbor.h"

#include "cbor_test_support.h"
#include "core/json.h"
#include "core/utf8.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::fromHex;
using test::toHex;

const QString bom(QChar(0xFEFF));

const QStringList &textsWithBom()
{
    static const QStringList texts{bom,
                                   bom + QStringLiteral("a"),
                                   QStringLiteral("a") + bom,
                                   QStringLiteral("a") + bom + QStringLiteral("b"),
                                   bom + bom,
                                   bom + QStringLiteral("h\u00e9llo")};
    return texts;
}

TEST(ExactText, ALeadingByteOrderMarkIsACharacter)
{
    const QCborValue decoded = CanonicalCbor::decode(fromHex("63efbbbf"));
    EXPECT_EQ(decoded.toString(), bom);
    EXPECT_EQ(toHex(CanonicalCbor::encode(decoded)), "63efbbbf");
    // Two keys that differ only by a leading U+FEFF are two keys.
    const QByteArray map = fromHex("a261610164efbbbf6102");
    const QCborMap decodedMap = CanonicalCbor::decode(map).toMap();
    EXPECT_EQ(decodedMap, (QCborMap{{QStringLiteral("a"), 1}, {bom + QStringLiteral("a"), 2}}));
    EXPECT_EQ(toHex(CanonicalCbor::encode(decodedMap)), toHex(map));
}

TEST(ExactText, CanonicalTextsAndKeysRoundTripToTheSameBytes)
{
    for (const QString &text : textsWithBom()) {
        SCOPED_TRACE(text.toStdString());
        // Built in canonical key order, so the decoded map compares equal entry by entry.
        const QCborMap map{{7, text}, {text, text}, {text + QStringLiteral("k"), QCborArray{text}}};
        for (const QCborValue &value : {QCborValue(text), QCborValue(map)}) {
            const QByteArray bytes = CanonicalCbor::encode(value);
            const QCborValue decoded = CanonicalCbor::decode(bytes);
            EXPECT_EQ(decoded, value);
            EXPECT_EQ(toHex(CanonicalCbor::encode(decoded)), toHex(bytes));
        }
        EXPECT_EQ(CanonicalCbor::decode(CanonicalCbor::encode(map)).toMap().value(text).toString(),
                  text);
    }
}

TEST(ExactText, BinaryMapsKeepTextsAndKeys)
{
    for (const QString &text : textsWithBom()) {
        SCOPED_TRACE(text.toStdString());
        const std::string raw = utf8::encodeStd(text);
        Json map = Json::object();
        map["name"] = raw;
        map[raw] = Json::array({raw, 1});
        map["nested"] = Json::object({{raw, raw}});
        const QByteArray bytes = BinaryCodec::encodeMap(map);
        const Json decoded = BinaryCodec::decodeMap(bytes);
        // The decoded map is in canonical key order.
        EXPECT_EQ(nlohmann::json::parse(decoded.dump()), nlohmann::json::parse(map.dump()));
        EXPECT_EQ(toHex(BinaryCodec::encodeMap(decoded)), toHex(bytes));
        EXPECT_EQ(json::toQString(decoded["name"]), text);
    }
}

TEST(ExactText, JsonTextsKeepALeadingByteOrderMark)
{
    for (const QString &text : textsWithBom()) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(json::toQString(json::fromString(text)), text);
        const Json parsed = json::parse(utf8::encode(QStringLiteral("[\"%1\"]").arg(text)));
        EXPECT_EQ(json::toQString(parsed[0]), text);
    }
}

} // namespace
} // namespace wendl
