#include "codec/canonical_cbor.h"

#include "codec/binary_codec.h"

#include "cbor_test_support.h"
#include "core/json.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <QCborArray>
#include <QCborMap>
#include <QDateTime>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <thread>
#include <vector>

namespace wendl {
namespace {

using test::expectError;
using test::fromHex;
using test::toHex;

constexpr qint64 maxExact = CanonicalCbor::maxExactInteger;

QCborValue nested(int lists, QCborValue inner)
{
    for (int i = 0; i < lists; ++i) {
        inner = QCborArray{inner};
    }
    return inner;
}

// The JSON form of a decoded value, to compare with the vectors' "decoded" field.
Json toJson(const QCborValue &value)
{
    switch (value.type()) {
    case QCborValue::Integer:
        return value.toInteger();
    case QCborValue::Double:
        return value.toDouble();
    case QCborValue::String:
        return value.toString().toStdString();
    case QCborValue::True:
    case QCborValue::False:
        return value.toBool();
    case QCborValue::Null:
        return nullptr;
    case QCborValue::Array: {
        Json items = Json::array();
        for (const auto &item : value.toArray()) {
            items.push_back(toJson(item));
        }
        return items;
    }
    case QCborValue::Map: {
        Json map = Json::object();
        const QCborMap entries = value.toMap();
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
            map[it.key().toString().toStdString()] = toJson(it.value());
        }
        return map;
    }
    default:
        return "<" + value.toDiagnosticNotation().toStdString() + ">";
    }
}

// RFC 7049 Appendix A: the rows this profile refuses, with the reason.
const std::map<std::string, QString> &refusedAppendixRows()
{
    static const std::map<std::string, QString> rows = [] {
        std::map<std::string, QString> result;
        const QString range = QStringLiteral("CBOR integer exceeds exact range");
        const QString simple = QStringLiteral("Unsupported CBOR simple value");
        const QString tag = QStringLiteral("Unsupported CBOR tag");
        const QString floating = QStringLiteral("Noncanonical CBOR float");
        const QString indefinite = QStringLiteral("Indefinite or invalid CBOR");
        // Integers beyond 2^53-1 and big numbers (tags 2 and 3).
        for (const char *hex : {"1bffffffffffffffff", "3bffffffffffffffff"}) {
            result[hex] = range;
        }
        // Half and single floats, undefined and other simple values.
        for (const char *hex :
             {"f90000", "f98000", "f93c00", "f93e00", "f97bff", "f90001", "f90400", "f9c400",
              "f97c00", "f97e00", "f9fc00", "fa47c35000", "fa7f7fffff", "fa7f800000",
              "fa7fc00000", "faff800000", "f7", "f0", "f818", "f8ff"}) {
            result[hex] = simple;
        }
        // Doubles that are integral or out of the exact range.
        for (const char *hex : {"fb7e37e43c8800759c", "fb7ff0000000000000", "fb7ff8000000000000",
                                "fbfff0000000000000"}) {
            result[hex] = floating;
        }
        for (const char *hex :
             {"c249010000000000000000", "c349010000000000000000",
              "c074323031332d30332d32315432303a30343a30305a", "c11a514b67b0",
              "c1fb41d452d9ec200000", "d818456449455446",
              "d82076687474703a2f2f7777772e6578616d706c652e636f6d"}) {
            result[hex] = tag;
        }
        for (const char *hex :
             {"5f42010243030405ff", "7f657374726561646d696e67ff", "9fff", "9f018202039f0405ffff",
              "9f01820203820405ff", "83018202039f0405ff", "83019f0203ff820405",
              "9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
              "bf61610161629f0203ffff", "826161bf61626163ff", "bf6346756ef563416d7421ff"}) {
            result[hex] = indefinite;
        }
        return result;
    }();
    return rows;
}

Json appendixRows()
{
    const QByteArray text = test::readVector(QStringLiteral("cbor-appendix-a.json"));
    return json::parse(text);
}

TEST(CanonicalCborAppendixA, AllowedRowsRoundTripAndForbiddenRowsAreRefused)
{
    // RFC 7049 Appendix A, from the shared vector file.
    const Json rows = appendixRows();
    ASSERT_EQ(rows.size(), 82u);
    int allowed = 0;
    for (const Json &row : rows) {
        const std::string hex = row["hex"];
        SCOPED_TRACE(hex);
        const QByteArray bytes = fromHex(hex.c_str());
        const auto refused = refusedAppendixRows().find(hex);
        if (refused != refusedAppendixRows().end()) {
            expectError([&] { CanonicalCbor::decode(bytes); }, refused->second);
            continue;
        }
        ++allowed;
        const QCborValue value = CanonicalCbor::decode(bytes);
        EXPECT_EQ(toHex(CanonicalCbor::encode(value)), hex);
        if (!row.contains("diagnostic")) {
            EXPECT_EQ(toJson(value), row["decoded"]);
        }
    }
    EXPECT_EQ(allowed, 82 - int(refusedAppendixRows().size()));
}

TEST(CanonicalCborAppendixA, FloatsAreWrittenAsIntegersOrDoublesOnly)
{
    // The floats of Appendix A as this encoder writes them: integral values as integers, other
    // values as 8-byte doubles, values beyond 2^53-1 refused.
    const std::map<std::string, std::string> encoded = {
        {"f90000", "00"},                 {"f98000", "00"},
        {"f93c00", "01"},                 {"f93e00", "fb3ff8000000000000"},
        {"f97bff", "19ffe0"},             {"fa47c35000", "1a000186a0"},
        {"f9c400", "23"},                 {"f90001", "fb3e70000000000000"},
        {"f90400", "fb3f10000000000000"}, {"fb3ff199999999999a", "fb3ff199999999999a"},
        {"fbc010666666666666", "fbc010666666666666"},
    };
    int checked = 0;
    for (const Json &row : appendixRows()) {
        const std::string hex = row["hex"];
        const std::string kind = row.contains("diagnostic") ? row["diagnostic"].get<std::string>()
                                                             : std::string();
        const Json decoded = row.value("decoded", Json());
        double value;
        if (decoded.is_number_float()) {
            value = decoded.get<double>();
        } else if (kind == "Infinity" || kind == "-Infinity" || kind == "NaN") {
            value = kind == "NaN"        ? std::numeric_limits<double>::quiet_NaN()
                    : kind == "Infinity" ? std::numeric_limits<double>::infinity()
                                         : -std::numeric_limits<double>::infinity();
        } else {
            continue;
        }
        SCOPED_TRACE(hex);
        ++checked;
        if (const auto it = encoded.find(hex); it != encoded.end()) {
            EXPECT_EQ(toHex(CanonicalCbor::encode(QCborValue(value))), it->second);
        } else {
            // 3.4e38, 1e300, infinities and NaN.
            expectError([&] { CanonicalCbor::encode(QCborValue(value)); },
                        QStringLiteral("CBOR number exceeds exact range"));
        }
    }
    EXPECT_EQ(checked, 25);
}

TEST(CanonicalCborEncode, WritesNumbersInTheirShortestExactForm)
{
    struct Case {
        const char *name;
        QCborValue value;
        const char *hex;
    };
    const Case cases[] = {
        {"integral double", QCborValue(3.0), "03"},
        {"negative zero", QCborValue(-0.0), "00"},
        {"half", QCborValue(0.5), "fb3fe0000000000000"},
        {"largest exact", QCborValue(maxExact), "1b001fffffffffffff"},
        {"largest exact double", QCborValue(double(maxExact)), "1b001fffffffffffff"},
        {"smallest exact", QCborValue(-maxExact), "3b001ffffffffffffe"},
        {"one byte", QCborValue(24), "1818"},
        {"two bytes", QCborValue(256), "190100"},
        {"four bytes", QCborValue(65536), "1a00010000"},
        {"eight bytes", QCborValue(qint64(1) << 32), "1b0000000100000000"},
        {"minus one", QCborValue(-1), "20"},
        {"null, booleans", QCborArray{nullptr, false, true}, "83f6f4f5"},
        {"text", QCborValue(QStringLiteral("\u00fc\U0001F600")), "66c3bcf09f9880"},
        {"bytes", QCborValue(fromHex("0102")), "420102"},
        {"tag 22", CborBytesTag{fromHex("01"), 22}.toCbor(), "d64101"},
        {"tag 23", CborBytesTag{fromHex("01"), 23}.toCbor(), "d74101"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = CanonicalCbor::encode(c.value);
        EXPECT_EQ(toHex(bytes), c.hex);
        EXPECT_EQ(toHex(CanonicalCbor::encode(CanonicalCbor::decode(bytes))), c.hex);
    }
}

TEST(CanonicalCborEncode, SortsKeysShorterEncodingFirst)
{
    const QCborMap map{{QStringLiteral("aa"), 0}, {QStringLiteral("z"), 0}, {100, 0}, {-1, 0},
                       {10, 0}};
    const QByteArray bytes = CanonicalCbor::encode(map);
    EXPECT_EQ(toHex(bytes), "a50a002000186400617a0062616100");

    const QCborValue decoded = CanonicalCbor::decode(bytes);
    EXPECT_EQ(decoded.toMap().size(), 5);
    EXPECT_EQ(decoded.toMap().value(100).toInteger(), 0);
    EXPECT_EQ(decoded.toMap().value(QStringLiteral("aa")).toInteger(), 0);

    // The same entries in the plain byte-wise order of RFC 8949.
    expectError([] { CanonicalCbor::decode(fromHex("a50a00186400200061" "7a0062616100")); },
                QStringLiteral("Duplicate or noncanonical CBOR key"));
}

// Keys of one length are ordered by their first differing byte, wherever it lies (in the first
// eight bytes, a later eight or the last few) and as an unsigned byte: the map is given them in
// reverse, and the order is checked against a plain byte-wise sort of their UTF-8 bytes.
TEST(CanonicalCborEncode, SortsKeysOfOneLengthByTheirFirstDifferingByte)
{
    const QString base = QStringLiteral("abcdefghijklmnopqrs");
    std::vector<QString> keys{base};
    for (const int at : {0, 6, 7, 8, 14, 15, 16, 18}) {
        for (const QChar c : {QChar('A'), QChar('z')}) {
            QString key = base;
            key[at] = c;
            keys.push_back(key);
        }
    }
    // Two-byte characters, whose bytes sort above every ASCII byte.
    keys.push_back(QStringLiteral("abcdefghijklmnopq\u00e9"));
    keys.push_back(QStringLiteral("\u00e9cdefghijklmnopqrs"));
    keys.push_back(QStringLiteral("abcdefgh\u00e9klmnopqrs"));

    std::vector<QByteArray> expected;
    QCborMap map;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        ASSERT_EQ(it->toUtf8().size(), 19);
        expected.push_back(it->toUtf8());
        map.insert(*it, 0);
    }
    std::sort(expected.begin(), expected.end(), [](const QByteArray &a, const QByteArray &b) {
        return std::memcmp(a.constData(), b.constData(), std::size_t(a.size())) < 0;
    });
    QByteArray want(1, char(0xA0 + keys.size()));
    for (const QByteArray &key : expected) {
        want += char(0x60 + 19) + key + char(0);
    }
    const QByteArray bytes = CanonicalCbor::encode(map);
    EXPECT_EQ(toHex(bytes), toHex(want));
    EXPECT_EQ(CanonicalCbor::decode(bytes).toMap().size(), qsizetype(keys.size()));
}

// A non-ASCII text is written after room for the longest head it could need; the head written is
// the shortest for its real length, on both sides of each head size, as a value and as a key.
TEST(CanonicalCborEncode, WritesEachTextWithTheShortestHeadForItsLength)
{
    const QString bom(QChar(0xFEFF));
    const QString astral = QString::fromUcs4(U"\U0001F600");
    const struct {
        const char *name;
        QString text;
    } cases[] = {
        {"22 bytes", QString(11, QChar(0xE9))},
        {"23 bytes", QStringLiteral("a") + QString(11, QChar(0xE9))},
        {"24 bytes", QString(12, QChar(0xE9))},
        {"24 bytes of astral pairs", astral.repeated(6)},
        {"255 bytes of three-byte units", QString(85, QChar(0x20AC))},
        {"256 bytes", QString(128, QChar(0xE9))},
        {"leading mark", bom + QString(100, QChar(0xE9))},
        {"60,000 bytes, near the packet limit", QString(30000, QChar(0xE9))},
        {"65,535 bytes, beyond it with its head", QStringLiteral("a") + QString(32767, QChar(0xE9))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray utf8 = c.text.toUtf8();
        if (c.text.startsWith(bom)) {
            EXPECT_TRUE(utf8.startsWith("\xEF\xBB\xBF"));
        }
        QByteArray head;
        if (utf8.size() < 24) {
            head = QByteArray(1, char(0x60 + utf8.size()));
        } else if (utf8.size() <= 0xFF) {
            head = fromHex("78") + QByteArray(1, char(utf8.size()));
        } else {
            head = fromHex("79") + QByteArray(1, char(utf8.size() >> 8)) + QByteArray(1, char(utf8.size() & 0xFF));
        }
        if (head.size() + utf8.size() > CanonicalCbor::maxBytes) {
            expectError([&] { CanonicalCbor::encode(c.text); }, "CBOR packet too large");
            continue;
        }
        const QByteArray bytes = CanonicalCbor::encode(c.text);
        EXPECT_EQ(bytes, head + utf8);
        EXPECT_EQ(CanonicalCbor::decode(bytes).toString(), c.text);
        if (2 * bytes.size() + 3 <= CanonicalCbor::maxBytes) {
            EXPECT_EQ(CanonicalCbor::encode(QCborMap{{c.text, 1}, {1, c.text}}),
                      fromHex("a201") + bytes + bytes + fromHex("01"));
        }
    }
}

// Byte strings, bare, tagged or in a list, up to a packet of exactly 65,535 bytes, and one byte more
// is refused whether it is the head or the bytes that cross the limit.
TEST(CanonicalCborEncode, WritesByteStringsUpToThePacketLimit)
{
    const struct {
        const char *name;
        QCborValue value;
        qsizetype size;
    } cases[] = {
        {"bytes", QCborValue(QByteArray(65532, 'x')), 65535},
        {"tagged bytes", CborBytesTag{QByteArray(65531, 'x'), 22}.toCbor(), 65535},
        {"bytes in a list", QCborArray{QByteArray(65531, 'x')}, 65535},
        {"tagged bytes beyond", CborBytesTag{QByteArray(65532, 'x'), 23}.toCbor(), 0},
        {"bytes in a list beyond", QCborArray{QByteArray(65532, 'x')}, 0},
        {"a head beyond", QCborArray{QByteArray(65530, 'x'), QByteArray(1, 'y')}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.size == 0) {
            expectError([&] { CanonicalCbor::encode(c.value); }, "CBOR packet too large");
            continue;
        }
        const QByteArray bytes = CanonicalCbor::encode(c.value);
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_EQ(CanonicalCbor::decode(bytes), c.value);
        EXPECT_EQ(bytes.right(4), QByteArray(4, 'x'));
    }
}

// A thread reuses its output space across encodings: a large result takes that space with it,
// trimmed to its size, and neither what it is nor what is done to it reaches the next results.
TEST(CanonicalCborEncode, ResultsStayApartFromLaterEncodings)
{
    const QCborMap large{{QStringLiteral("data"), QByteArray(16 * 1024, 'a')}};
    const QCborMap other{{QStringLiteral("data"), QByteArray(20 * 1024, 'b')}};
    const QCborMap small{{QStringLiteral("n"), 1}};

    QByteArray first = CanonicalCbor::encode(large);
    const QByteArray expected = first;
    EXPECT_LE(first.capacity(), first.size() + 16);
    const QByteArray tiny = CanonicalCbor::encode(small);
    const QByteArray second = CanonicalCbor::encode(other);
    EXPECT_EQ(first, expected);
    EXPECT_EQ(CanonicalCbor::decode(second), QCborValue(other));
    EXPECT_EQ(CanonicalCbor::decode(tiny), QCborValue(small));

    first[first.size() - 1] = 'z';
    EXPECT_EQ(CanonicalCbor::encode(large), expected);
    EXPECT_EQ(CanonicalCbor::decode(second), QCborValue(other));
}

TEST(CanonicalCborEncode, RefusesWhatTheDecoderWouldRefuse)
{
    QCborArray list256;
    for (int i = 0; i < 256; ++i) {
        list256.append(i);
    }
    EXPECT_NO_THROW(CanonicalCbor::encode(list256));
    EXPECT_NO_THROW(CanonicalCbor::encode(nested(16, 0)));
    QCborArray list257 = list256;
    list257.append(0);
    QCborMap map257;
    for (int i = 0; i < 257; ++i) {
        map257.insert(i, 0);
    }
    // 1 + 256 + 256 * 16 items.
    QCborArray wide;
    for (int i = 0; i < 256; ++i) {
        QCborArray inner;
        for (int j = 0; j < 16; ++j) {
            inner.append(j);
        }
        wide.append(inner);
    }

    struct Case {
        const char *name;
        QCborValue value;
        const char *message;
    };
    const Case cases[] = {
        {"2^53", QCborValue(maxExact + 1), "CBOR number exceeds exact range"},
        {"-2^53", QCborValue(-maxExact - 1), "CBOR number exceeds exact range"},
        {"2^53 double", QCborValue(double(maxExact + 1)), "CBOR number exceeds exact range"},
        {"infinity", QCborValue(std::numeric_limits<double>::infinity()),
         "CBOR number exceeds exact range"},
        {"NaN", QCborValue(std::numeric_limits<double>::quiet_NaN()),
         "CBOR number exceeds exact range"},
        {"257 items", list257, "CBOR list too large"},
        {"257 entries", map257, "CBOR map too large"},
        {"17 nested lists", nested(17, 0), "CBOR complexity exceeded"},
        {"4353 items", wide, "CBOR complexity exceeded"},
        {"lone surrogate", QCborValue(QString(QChar(0xD800))), "Invalid Unicode text"},
        {"undefined", QCborValue(), "Unsupported CBOR value"},
        {"simple value", QCborValue(QCborSimpleType(16)), "Unsupported CBOR value"},
        {"tag 24", QCborValue(QCborTag(24), QCborValue(fromHex("00"))), "Unsupported CBOR tag"},
        {"date time", QCborValue(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)),
         "Unsupported CBOR tag"},
        {"tag 22 over text", QCborValue(QCborTag(22), QStringLiteral("x")),
         "Invalid CBOR byte tag"},
        {"double key", QCborMap{{QCborValue(1.5), 0}}, "Unsupported CBOR key"},
        {"bytes key", QCborMap{{QCborValue(fromHex("00")), 0}}, "Unsupported CBOR key"},
        {"65,536 bytes", QCborValue(QByteArray(65533, 'x')), "CBOR packet too large"},
        {"65,537 bytes of text", QCborValue(QString(32767, QChar(0xE9))), "CBOR packet too large"},
        {"lone surrogate after a long text", QCborValue(QString(32767, QChar(0xE9)) + QChar(0xDC00)),
         "Invalid Unicode text"},
        {"lone surrogate after ASCII in a map",
         QCborMap{{QStringLiteral("abcdefgh\u00e9") + QChar(0xD83D) + QStringLiteral("x"), 0}},
         "Invalid Unicode text"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString message = QString::fromLatin1(c.message);
        // On its own, and read where it lies in a list and in a map.
        expectError([&] { CanonicalCbor::encode(c.value); }, message);
        expectError([&] { CanonicalCbor::encode(QCborArray{c.value}); }, message);
        expectError([&] { CanonicalCbor::encode(QCborMap{{QStringLiteral("v"), c.value}}); }, message);
    }
    // Head of 3 bytes plus 65,532 bytes is exactly the limit.
    EXPECT_EQ(CanonicalCbor::encode(QByteArray(65532, 'x')).size(), 65535);
    // The same for a text of two-byte characters.
    EXPECT_EQ(CanonicalCbor::encode(QString(32766, QChar(0xE9))).size(), 65535);
    EXPECT_EQ(toHex(CanonicalCbor::encode(QString(2, QChar(0xE9)))), "64c3a9c3a9");
}

TEST(CanonicalCborDecode, RefusesEveryNoncanonicalOrMalformedEncoding)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *message;
    };
    const Case cases[] = {
        {"empty input", {}, "Truncated CBOR"},
        {"integral double 3.0", fromHex("fb4008000000000000"), "Noncanonical CBOR float"},
        {"negative zero double", fromHex("fb8000000000000000"), "Noncanonical CBOR float"},
        {"23 in one byte", fromHex("1817"), "Noncanonical CBOR integer"},
        {"255 in two bytes", fromHex("1900ff"), "Noncanonical CBOR integer"},
        {"65535 in four bytes", fromHex("1a0000ffff"), "Noncanonical CBOR integer"},
        {"2^32-1 in eight bytes", fromHex("1b00000000ffffffff"), "Noncanonical CBOR integer"},
        {"length in a long head", fromHex("780161"), "Noncanonical CBOR integer"},
        {"tag in a long head", fromHex("d81640"), "Noncanonical CBOR integer"},
        {"2^53", fromHex("1b0020000000000000"), "CBOR integer exceeds exact range"},
        {"-2^53", fromHex("3b001fffffffffffff"), "CBOR integer exceeds exact range"},
        {"truncated head", fromHex("19ff"), "Truncated CBOR"},
        {"truncated double", fromHex("fb3ff0"), "Truncated CBOR"},
        {"truncated text", fromHex("6261"), "Truncated CBOR value"},
        {"truncated bytes", fromHex("5a00010000"), "Truncated CBOR value"},
        {"missing list item", fromHex("8201"), "Truncated CBOR"},
        {"trailing byte", fromHex("0000"), "Trailing CBOR bytes"},
        {"keys out of order", fromHex("a2616200616100"), "Duplicate or noncanonical CBOR key"},
        {"repeated key", fromHex("a2616100616100"), "Duplicate or noncanonical CBOR key"},
        {"longer key first", fromHex("a262616100616200"), "Duplicate or noncanonical CBOR key"},
        {"array key", fromHex("a18000"), "Unsupported CBOR key"},
        {"null key", fromHex("a1f600"), "Unsupported CBOR key"},
        {"bytes key", fromHex("a14000"), "Unsupported CBOR key"},
        {"tag over integer", fromHex("d601"), "Invalid CBOR byte tag"},
        {"tag without content", fromHex("d6"), "Truncated CBOR"},
        {"tag 21", fromHex("d54101"), "Unsupported CBOR tag"},
        {"overlong UTF-8", fromHex("62c080"), "Invalid Unicode text"},
        {"UTF-8 surrogate", fromHex("63eda080"), "Invalid Unicode text"},
        {"beyond U+10FFFF", fromHex("64f4908080"), "Invalid Unicode text"},
        {"truncated UTF-8", fromHex("62c3"), "Truncated CBOR value"},
        {"cut UTF-8 sequence", fromHex("6161c3"), "Trailing CBOR bytes"},
        {"257 list items", fromHex("990101"), "CBOR list too large"},
        {"257 map entries", fromHex("b90101"), "CBOR map too large"},
        {"break", fromHex("ff"), "Indefinite or invalid CBOR"},
        {"reserved information", fromHex("1c"), "Indefinite or invalid CBOR"},
        {"indefinite map", fromHex("bfff"), "Indefinite or invalid CBOR"},
        {"simple value 32", fromHex("f820"), "Unsupported CBOR simple value"},
        {"half float", fromHex("f9"), "Unsupported CBOR simple value"},
        {"undefined", fromHex("f7"), "Unsupported CBOR simple value"},
        {"17 nested lists", fromHex("818181818181818181818181818181818100"),
         "CBOR complexity exceeded"},
        {"65,536 bytes", QByteArray(65536, '\0'), "CBOR packet too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { CanonicalCbor::decode(c.bytes); }, QString::fromLatin1(c.message));
    }
    EXPECT_EQ(CanonicalCbor::decode(fromHex("1818")), QCborValue(24));
    EXPECT_EQ(CanonicalCbor::decode(fromHex("8181818181818181818181818181818100")), nested(16, 0));
}

TEST(CanonicalCborDecode, CountsEveryItemAgainstTheLimit)
{
    // 1 + 256 lists of 15 items: 4,097 items, one more than allowed.
    QByteArray bytes = fromHex("990100");
    for (int i = 0; i < 256; ++i) {
        bytes += fromHex("8f000000000000000000000000000000");
    }
    expectError([&] { CanonicalCbor::decode(bytes); }, QStringLiteral("CBOR complexity exceeded"));
    // 1 + 255 * 16 + 15: exactly 4,096 items.
    QByteArray fits = fromHex("990100");
    for (int i = 0; i < 255; ++i) {
        fits += fromHex("8f000000000000000000000000000000");
    }
    fits += fromHex("8e0000000000000000000000000000");
    EXPECT_NO_THROW(CanonicalCbor::decode(fits));
}

TEST(CanonicalCborDecode, EveryPrefixOfAValidEncodingIsTruncated)
{
    const QCborMap value{{0, QStringLiteral("text")},
                         {1, QCborArray{1, -300, 0.25, fromHex("0102")}},
                         {QStringLiteral("k"), CborBytesTag{QByteArray(32, 'a'), 23}.toCbor()}};
    const QByteArray bytes = CanonicalCbor::encode(value);
    EXPECT_EQ(CanonicalCbor::decode(bytes), QCborValue(value));
    for (qsizetype n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        try {
            CanonicalCbor::decode(bytes.first(n));
            ADD_FAILURE() << "prefix decoded";
        } catch (const FormatError &error) {
            EXPECT_TRUE(error.message() == QStringLiteral("Truncated CBOR") ||
                        error.message() == QStringLiteral("Truncated CBOR value"))
                << error.message().toStdString();
        }
    }
}

TEST(CanonicalCborDecode, KeepsIntegersAndDoublesApartAndCopiesBytes)
{
    const QByteArray bytes = CanonicalCbor::encode(QCborArray{3.0, 0.5, fromHex("aabb")});
    EXPECT_EQ(toHex(bytes), "8303fb3fe000000000000042aabb");
    const QCborArray items = CanonicalCbor::decode(bytes).toArray();
    EXPECT_EQ(items.at(0).type(), QCborValue::Integer);
    EXPECT_EQ(items.at(1).type(), QCborValue::Double);
    EXPECT_EQ(items.at(2).toByteArray(), fromHex("aabb"));
    const auto tag = CborBytesTag::from(CanonicalCbor::decode(fromHex("d74101")));
    ASSERT_TRUE(tag);
    EXPECT_EQ(*tag, (CborBytesTag{fromHex("01"), 23}));
}

// The keys of outer maps wait while inner maps are read, beside long texts and byte strings: the
// decoded tree has every key, entry order and type it was built with.
TEST(CanonicalCborDecode, RebuildsNestedKeysAndLongByteTagsExactly)
{
    const QString bom(QChar(0xFEFF));
    const QByteArray longBytes = QByteArray(5000, 'z') + fromHex("00ff");
    QCborMap inner{{-2, QStringLiteral("\u00e9t\u00e9")},
                   {QStringLiteral("\u00fc"), CborBytesTag{longBytes, 22}.toCbor()},
                   {bom + QStringLiteral("\u00f6"), QCborArray{bom, CborBytesTag{QByteArray(40, 'q'), 23}.toCbor()}}};
    QCborMap middle{{QStringLiteral("a"), 1},
                    {QStringLiteral("\u00e4\u00e4"), inner},
                    {QStringLiteral("\u4f60\u597d"), QCborMap{{QStringLiteral("k"), bom}}}};
    const QCborMap outer{{7, QStringLiteral("seven")},
                         {QStringLiteral("\u00c5berg"), middle},
                         {bom + QStringLiteral("\u00c5berg"), CborBytesTag{QByteArray(2048, 'y'), 23}.toCbor()},
                         {QStringLiteral("zzzzzzzzzzzz"), QCborArray{middle, CborBytesTag{longBytes, 23}.toCbor()}}};
    const QByteArray bytes = CanonicalCbor::encode(outer);
    for (int round = 0; round < 2; ++round) {
        const QCborValue decoded = CanonicalCbor::decode(bytes);
        ASSERT_EQ(decoded, QCborValue(outer));
        EXPECT_EQ(CanonicalCbor::encode(decoded), bytes);
        const auto tag = CborBytesTag::from(
            decoded.toMap().value(QStringLiteral("\u00c5berg")).toMap().value(QStringLiteral("\u00e4\u00e4")).toMap().value(QStringLiteral("\u00fc")));
        ASSERT_TRUE(tag);
        EXPECT_EQ(*tag, (CborBytesTag{longBytes, 22}));
    }
    // A long tagged byte string cut short is truncated, and a text after it is still checked.
    const QByteArray longTag = CanonicalCbor::encode(CborBytesTag{longBytes, 22}.toCbor());
    expectError([&] { CanonicalCbor::decode(longTag.first(longTag.size() - 1)); }, "Truncated CBOR value");
    expectError([&] { CanonicalCbor::decode(fromHex("82") + longTag + fromHex("61ff")); }, "Invalid Unicode text");
    expectError([&] { CanonicalCbor::decode(fromHex("d81c") + longTag.mid(1)); }, "Unsupported CBOR tag");
}


// Text values are put in their places once the rest of their list or map is in, from one shared
// array when there are several: each keeps its place and its exact units beside nested lists and
// maps with texts of their own, and a decoding that fails with texts waiting leaves none behind.
TEST(CanonicalCborDecode, PutsEveryTextValueInItsPlaceBesideNestedContainers)
{
    const QString bom(QChar(0xFEFF));
    const QCborArray twoTexts{QStringLiteral("x"), 1, bom};
    const QCborArray list{QString(),
                          bom + bom,
                          QStringLiteral("\u4f60\u597d"),
                          twoTexts,
                          QStringLiteral("ascii"),
                          2.5,
                          QCborMap{{1, QStringLiteral("a")}, {2, QStringLiteral("b")}, {3, QStringLiteral("\u00e9")}}};
    const QCborMap outer{{1, bom + QStringLiteral("\u00c5berg")},
                         {2, list},
                         {3, QStringLiteral("plain")},
                         {QStringLiteral("k"), QCborMap{{QStringLiteral("a"), bom},
                                                        {QStringLiteral("b"), QStringLiteral("x")},
                                                        {QStringLiteral("c"), QStringLiteral("\u00e9")},
                                                        {QStringLiteral("d"), bom + QStringLiteral("y")},
                                                        {QStringLiteral("e"), QStringLiteral("plain")}}},
                         {QStringLiteral("\u00e9"), QString(300, QChar(0xE9))}};
    const QByteArray bytes = CanonicalCbor::encode(outer);
    const auto expectExact = [&] {
        const QCborValue decoded = CanonicalCbor::decode(bytes);
        ASSERT_EQ(decoded, QCborValue(outer));
        EXPECT_EQ(CanonicalCbor::encode(decoded), bytes);
        EXPECT_EQ(decoded.toMap().value(1).toString(), bom + QStringLiteral("\u00c5berg"));
        const QCborArray items = decoded.toMap().value(2).toArray();
        EXPECT_EQ(items.at(1).toString(), bom + bom);
        EXPECT_EQ(items.at(3).toArray().at(2).toString(), bom);
        EXPECT_EQ(items.at(5).type(), QCborValue::Double);
        const QCborMap shared = decoded.toMap().value(QStringLiteral("k")).toMap();
        EXPECT_EQ(shared.value(QStringLiteral("a")).toString(), bom);
        EXPECT_EQ(shared.value(QStringLiteral("d")).toString(), bom + QStringLiteral("y"));
    };
    expectExact();
    // Four texts in a map, the last one not UTF-8.
    expectError([] { CanonicalCbor::decode(fromHex("a4016161026162036163046164").chopped(1) + fromHex("ff")); },
                "Invalid Unicode text");
    expectExact();
}

// Tags over long byte strings, on both sides of the length from which they are built another way,
// come back as the same tags in their places.
TEST(CanonicalCborDecode, BuildsShortAndLongByteTagsAlike)
{
    for (const qsizetype size : {4095, 4096, 30000}) {
        SCOPED_TRACE(size);
        const QByteArray content = QByteArray(size - 1, 'q') + char(size % 251);
        const QCborArray value{CborBytesTag{content, 22}.toCbor(), QStringLiteral("\u00e9t\u00e9"),
                               CborBytesTag{content, 23}.toCbor(), 7};
        const QByteArray bytes = CanonicalCbor::encode(value);
        const QCborValue decoded = CanonicalCbor::decode(bytes);
        ASSERT_EQ(decoded, QCborValue(value));
        EXPECT_EQ(CborBytesTag::from(decoded.toArray().at(2)), (CborBytesTag{content, 23}));
        EXPECT_EQ(CanonicalCbor::encode(decoded), bytes);
    }
}

// The same entries in canonical key order (shorter encoding first, then bytewise), nested maps
// too: the order in which a decoded map holds them.
QCborMap inCanonicalOrder(const QCborMap &map)
{
    std::vector<std::pair<QByteArray, QCborMap::ConstIterator>> keys;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        keys.emplace_back(CanonicalCbor::encode(it.key()), it);
    }
    std::sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    QCborMap ordered;
    for (const auto &[bytes, it] : keys) {
        ordered.insert(it.key(), it.value().isMap() ? QCborValue(inCanonicalOrder(it.value().toMap())) : it.value());
    }
    return ordered;
}

// Long ASCII texts are made from their bytes: a text that is ASCII up to its last character, on
// both sides of the scan's steps, comes back exact wherever it stands (alone, in a list, beside
// shared texts in a map of kept keys, as a key), and a bad byte after a long ASCII run is refused
// as at the start.
TEST(CanonicalCborDecode, KeepsTextsExactAfterLongAsciiRuns)
{
    const QString bom(QChar(0xFEFF));
    const QString endings[] = {QStringLiteral("a"), QStringLiteral("\u00e9"), bom, QStringLiteral("\U0001F600")};
    for (const qsizetype length : {1, 8, 31, 32, 33, 255, 256, 257, 21848}) {
        for (const QString &last : endings) {
            const QString text = QString(length - 1, QChar(char16_t(u'0' + length % 10))) + last;
            SCOPED_TRACE(QStringLiteral("%1 then U+%2").arg(length).arg(uint(last.at(0).unicode()), 4, 16).toStdString());
            const QCborArray list{QStringLiteral("x"), QStringLiteral("y"), text, QStringLiteral("\u00e9"), text};
            const QCborMap map{{QStringLiteral("a"), QStringLiteral("x")},   {QStringLiteral("b"), QStringLiteral("y")},
                               {QStringLiteral("c"), QStringLiteral("z")},   {QStringLiteral("d"), text},
                               {QStringLiteral("e"), QStringLiteral("\u00e9")}, {QStringLiteral("f"), 1}};
            const QCborMap keyed{{text, 1}, {QStringLiteral("k"), text}};
            for (const QCborValue &value : {QCborValue(text), QCborValue(list), QCborValue(map), QCborValue(inCanonicalOrder(keyed))}) {
                const QByteArray bytes = CanonicalCbor::encode(value);
                // Twice: the second map starts from the keys of the first.
                for (int round = 0; round < 2; ++round) {
                    const QCborValue decoded = CanonicalCbor::decode(bytes);
                    ASSERT_EQ(decoded, value);
                    EXPECT_EQ(CanonicalCbor::encode(decoded), bytes);
                }
            }
            EXPECT_EQ(CanonicalCbor::decode(CanonicalCbor::encode(map)).toMap().value(QStringLiteral("d")).toString(), text);
        }
        // A byte that is not UTF-8 last, or just after the first 32.
        for (const qsizetype bad : {length - 1, std::min<qsizetype>(length - 1, 32)}) {
            QByteArray utf8(length, 'a');
            utf8[bad] = char(0xFF);
            const QByteArray text = CanonicalCbor::encode(QString(length, QChar(u'a'))).chopped(length) + utf8;
            for (const QByteArray &bytes : {text, fromHex("8461616162") + text + fromHex("01"),
                                            fromHex("a4616101616202616303616404").chopped(1) + text}) {
                expectError([&] { CanonicalCbor::decode(bytes); }, QStringLiteral("Invalid Unicode text"));
            }
            expectError([&] { BinaryCodec::decodeMap(fromHex("a100") + text); }, QStringLiteral("Invalid Unicode text"));
        }
    }
}

// A map of `count` entries of every key and value kind: numbers, ASCII, non-ASCII and keys that
// differ only by a leading U+FEFF, beside texts, lists, tags and a nested map of its own.
QCborMap manyEntries(int count, int nested = 0)
{
    const QString bom(QChar(0xFEFF));
    QCborMap map;
    for (int i = 0; map.size() < count; ++i) {
        const QString name = QStringLiteral("J\u00f6rg %1").arg(i);
        switch (i % 8) {
        case 0:
            map.insert(i - 40, bom + name);
            break;
        case 1:
            map.insert(QStringLiteral("key%1").arg(i), QStringLiteral("ascii %1").arg(i));
            break;
        case 2:
            map.insert(name, name + QStringLiteral(" \u4f60\u597d"));
            break;
        case 3:
            map.insert(bom + name, i % 16 == 3 ? QCborValue(bom) : QCborValue(QString()));
            break;
        case 4:
            map.insert(QStringLiteral("tag%1").arg(i),
                       CborBytesTag{QByteArray(i == 4 && nested > 0 ? 5000 : 32, char(i)), i % 3 ? 22u : 23u}.toCbor());
            break;
        case 5:
            map.insert(QStringLiteral("list%1").arg(i),
                       QCborArray{bom + bom, i, 0.5, fromHex("00ff"), QStringLiteral("\u00e9"), QStringLiteral("x")});
            break;
        case 6:
            map.insert(QStringLiteral("k\u00e9%1").arg(i), nested > 0 ? QCborValue(manyEntries(12, nested - 1)) : QCborValue(true));
            break;
        default:
            map.insert(i, i % 3 ? QCborValue(nullptr) : QCborValue(-1.25));
            break;
        }
    }
    return map;
}

// Maps of many entries are built with each key set in its place: every key and value comes back
// exact and in canonical order, found by its own text, beside nested maps built the same way.
TEST(CanonicalCborDecode, BuildsLargeMapsWithEveryKeyInItsPlace)
{
    for (const int count : {11, 12, 40, 256}) {
        SCOPED_TRACE(count);
        const QCborMap value = manyEntries(count, count > 40 ? 0 : 2);
        const QByteArray bytes = CanonicalCbor::encode(value);
        const QCborValue decoded = CanonicalCbor::decode(bytes);
        // Compared without printing: the trees hold a 5,000-byte tag.
        ASSERT_TRUE(decoded == QCborValue(inCanonicalOrder(value)));
        EXPECT_TRUE(decoded.toCbor() == bytes);
        EXPECT_EQ(CanonicalCbor::encode(decoded), bytes);
        const QCborMap map = decoded.toMap();
        ASSERT_EQ(map.size(), value.size());
        for (auto it = value.constBegin(); it != value.constEnd(); ++it) {
            const QCborValue key = it.key();
            const QCborValue found = key.isInteger() ? map.value(key.toInteger()) : map.value(key.toString());
            EXPECT_TRUE(found.isMap() ? found.toMap() == inCanonicalOrder(it.value().toMap()) : found == it.value())
                << key.toDiagnosticNotation().toStdString();
        }
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            EXPECT_TRUE(value.contains(it.key())) << it.key().toDiagnosticNotation().toStdString();
        }
    }
}

// A decoded large map is a value of its own: changing it, or decoding another map of the same
// size after it, changes neither.
TEST(CanonicalCborDecode, LargeMapsOfOneSizeStayApart)
{
    const QCborMap first = inCanonicalOrder(manyEntries(12));
    QCborMap second;
    for (int i = 0; i < 12; ++i) {
        second.insert(QStringLiteral("\u00e9%1").arg(i, 2, 10, QChar(u'0')), i);
    }
    QCborMap decoded = CanonicalCbor::decode(CanonicalCbor::encode(first)).toMap();
    const QCborMap kept = decoded;
    decoded.insert(QStringLiteral("added"), 1);
    decoded[QStringLiteral("key1")] = 2;
    EXPECT_EQ(CanonicalCbor::decode(CanonicalCbor::encode(second)), QCborValue(second));
    EXPECT_EQ(kept, first);
    EXPECT_EQ(CanonicalCbor::decode(CanonicalCbor::encode(first)), QCborValue(first));
}

// A large map refuses what a small one refuses, wherever the fault is, and a good decoding after
// a refused one is exact.
TEST(CanonicalCborDecode, RefusesFaultsInLargeMaps)
{
    // 13 entries with keys "k00" to "k12", each value 0.
    QByteArray good = fromHex("ad");
    for (int i = 0; i < 13; ++i) {
        good += fromHex("636b") + QByteArray::number(i).rightJustified(2, '0') + fromHex("00");
    }
    ASSERT_EQ(CanonicalCbor::decode(good).toMap().size(), 13);
    const auto replaced = [&](int entry, const QByteArray &bytes) {
        return QByteArray(good).replace(1 + 5 * entry, 5, bytes);
    };
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *message;
    };
    const Case cases[] = {
        {"repeated last key", replaced(12, fromHex("636b313100")), "Duplicate or noncanonical CBOR key"},
        {"keys out of order", replaced(12, fromHex("636b303000")), "Duplicate or noncanonical CBOR key"},
        {"overlong UTF-8 key", replaced(12, fromHex("63c0806100")), "Invalid Unicode text"},
        {"surrogate key", replaced(12, fromHex("63eda08000")), "Invalid Unicode text"},
        {"surrogate value", replaced(12, fromHex("636b313263eda080")), "Invalid Unicode text"},
        {"noncanonical value", replaced(12, fromHex("636b31321817")), "Noncanonical CBOR integer"},
        {"array key", replaced(12, fromHex("8000000000")), "Unsupported CBOR key"},
        {"missing entry", good.chopped(5), "Truncated CBOR"},
        {"cut value", good.chopped(1), "Truncated CBOR"},
        {"trailing byte", good + fromHex("00"), "Trailing CBOR bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { CanonicalCbor::decode(c.bytes); }, QString::fromLatin1(c.message));
        EXPECT_EQ(CanonicalCbor::encode(CanonicalCbor::decode(good)), good);
    }
}

// Maps of the same entry count and first key as one read before start from its keys: every key
// that differs from that map's, in any way and at any place, still comes back exact.
TEST(CanonicalCborDecode, KeepsKeysExactWhereMapsOfOneShapeDiffer)
{
    const QString bom(QChar(0xFEFF));
    const auto map = [](std::initializer_list<std::pair<QCborValue, QCborValue>> entries) {
        QCborMap built;
        for (const auto &[key, value] : entries) {
            built.insert(key, value);
        }
        return built;
    };
    const QCborMap maps[] = {
        map({{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("x")}, {QStringLiteral("c"), 3}}),
        map({{QStringLiteral("a"), 2}, {QStringLiteral("b"), QStringLiteral("y")}, {QStringLiteral("c"), 4}}),
        map({{QStringLiteral("a"), 1}, {QStringLiteral("d"), 2}, {QStringLiteral("e"), 3}}),
        map({{QStringLiteral("a"), 1}, {QStringLiteral("\u00e9"), 2}, {bom + QStringLiteral("a"), 3}}),
        map({{QStringLiteral("a"), 1}, {QStringLiteral("bb"), 2}, {QStringLiteral("ccc"), 3}}),
        map({{QStringLiteral("a"), 1}, {QStringLiteral("b"), QCborMap{{1, 2}, {3, 4}}}, {QStringLiteral("cd"), 3}}),
        map({{0, 1}, {1, 2}, {2, 3}}),
        map({{0, 1}, {-1, 2}, {QStringLiteral("a"), 3}}),
        map({{0, QStringLiteral("\u00e9")}, {-1, 2}, {-2, 3}}),
    };
    for (int round = 0; round < 2; ++round) {
        for (const QCborMap &value : maps) {
            SCOPED_TRACE(value.toCborValue().toDiagnosticNotation().toStdString());
            const QByteArray bytes = CanonicalCbor::encode(value);
            QCborMap decoded = CanonicalCbor::decode(bytes).toMap();
            EXPECT_EQ(decoded, value);
            EXPECT_EQ(QCborValue(decoded).toCbor(), bytes);
            EXPECT_EQ(CanonicalCbor::encode(decoded), bytes);
            // A decoded map is a value of its own, whatever it started from.
            decoded.insert(QStringLiteral("zz"), 0);
            decoded[QStringLiteral("a")] = QStringLiteral("changed");
            EXPECT_EQ(CanonicalCbor::decode(bytes).toMap(), value);
        }
    }
}

// Keys taken from a map read before are still counted, kept in order and checked for depth.
TEST(CanonicalCborDecode, ChecksMapsOfAKnownShapeAsAnyOther)
{
    const QByteArray known = fromHex("a3616101616202616303");
    ASSERT_EQ(CanonicalCbor::decode(known), QCborValue(QCborMap{{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}, {QStringLiteral("c"), 3}}));
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *message;
    };
    const Case cases[] = {
        {"keys out of order", fromHex("a3616101616302616203"), "Duplicate or noncanonical CBOR key"},
        {"repeated key", fromHex("a3616101616102616303"), "Duplicate or noncanonical CBOR key"},
        {"known key after a larger one", fromHex("a3616101616402616303"), "Duplicate or noncanonical CBOR key"},
        {"noncanonical value", fromHex("a3616101616218176163"), "Noncanonical CBOR integer"},
        {"cut in a key", fromHex("a36161016162026163"), "Truncated CBOR"},
        {"cut key text", fromHex("a361610161620262"), "Truncated CBOR value"},
        {"noncanonical key head", fromHex("a3616101616202780163" "03"), "Noncanonical CBOR integer"},
        {"map 17 deep", nested(16, CanonicalCbor::decode(known)).toCbor(), "CBOR complexity exceeded"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            expectError([&] { CanonicalCbor::decode(c.bytes); }, QString::fromLatin1(c.message));
        }
        EXPECT_EQ(CanonicalCbor::encode(CanonicalCbor::decode(known)), known);
        const QByteArray fifteenDeep = nested(15, CanonicalCbor::decode(known)).toCbor();
        EXPECT_EQ(CanonicalCbor::encode(CanonicalCbor::decode(fifteenDeep)), fifteenDeep);
    }
    // 1 + 240 maps of 8 entries (17 items each) + a list of 15: 4,097 items, one too many; with
    // 14 in the list, exactly the limit. Written by hand: the encoder has the same limit.
    const auto maps = [](int listItems) {
        QByteArray bytes = fromHex("98f1");
        for (int i = 0; i < 240; ++i) {
            bytes += fromHex("a800000100020003000400050006000700");
        }
        return bytes + char(0x80 + listItems) + QByteArray(listItems, '\0');
    };
    for (int round = 0; round < 2; ++round) {
        expectError([&] { CanonicalCbor::decode(maps(15)); }, QStringLiteral("CBOR complexity exceeded"));
        EXPECT_NO_THROW(CanonicalCbor::decode(maps(14)));
    }
}

// Decoding and encoding stay sound on a thread that is ending: a thread-local made before the
// codec's own space is destroyed after it and still decodes and encodes in its destructor.
TEST(CanonicalCborDecode, WorksFromADestructorAfterTheThreadsSpaceIsGone)
{
    const QCborMap value{{QStringLiteral("\u00e9t\u00e9"), QCborMap{{QStringLiteral("k"), QStringLiteral("\u4f60")}}},
                         {QStringLiteral("a"), 1},
                         {QStringLiteral("many"), manyEntries(16)}};
    const QByteArray bytes = CanonicalCbor::encode(value);
    struct AtExit {
        const QByteArray *bytes = nullptr;
        bool *matched = nullptr;
        ~AtExit()
        {
            if (bytes) {
                *matched = CanonicalCbor::encode(CanonicalCbor::decode(*bytes)) == *bytes;
            }
        }
    };
    bool matched = false;
    std::thread([&] {
        thread_local AtExit atExit;
        atExit.bytes = &bytes;
        atExit.matched = &matched;
        EXPECT_EQ(CanonicalCbor::encode(CanonicalCbor::decode(bytes)), bytes);
    }).join();
    EXPECT_TRUE(matched);
}

} // namespace
} // namespace wendl
