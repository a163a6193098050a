#include "core/errors.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <thread>

using namespace wendl;

TEST(Json, KeepsInsertionOrderOfKeys)
{
    Json value = json::parse("{\"z\":1,\"a\":2,\"m\":{\"y\":true,\"b\":null}}");
    EXPECT_EQ(json::write(value), QByteArray("{\"z\":1,\"a\":2,\"m\":{\"y\":true,\"b\":null}}"));

    Json built;
    built["version"] = 1;
    built["alpha"] = "x";
    EXPECT_EQ(json::write(built), QByteArray("{\"version\":1,\"alpha\":\"x\"}"));
}

TEST(Json, IntegerAndFloatingPointStayApart)
{
    const Json integer = json::parse("5");
    const Json floating = json::parse("5.0");
    EXPECT_TRUE(integer.is_number_integer());
    EXPECT_TRUE(floating.is_number_float());
    EXPECT_NE(integer.type(), floating.type());
    EXPECT_EQ(json::write(integer), QByteArray("5"));
    EXPECT_EQ(json::write(floating), QByteArray("5.0"));
    EXPECT_EQ(json::write(Json(0.5)), QByteArray("0.5"));
}

TEST(Json, EscapesOnlyQuotesBackslashesAndControlCharacters)
{
    const QString text = QStringLiteral("a/b \"q\" \\ \u00e9\u4e2d\n\t\x01");
    EXPECT_EQ(json::writeString(json::fromString(text)),
              QStringLiteral("\"a/b \\\"q\\\" \\\\ \u00e9\u4e2d\\n\\t\\u0001\""));
}

TEST(Json, WritesTheLibrarysCompactFormByteForByte)
{
    Json value = Json::object();
    value["text"] = std::string("\b\f\r\x1f\x7f\"\\/ \xe2\x82\xac\xf0\x9f\x98\x80", 16);
    value["nul"] = std::string("a\0b", 3);
    value["numbers"] = Json::array({0, -1, std::int64_t(-9007199254740993), std::uint64_t(18446744073709551615ULL), 0.5,
                                    1e300, -0.0});
    value["empty"] = Json::array({Json::object(), Json::array(), ""});
    value["bytes"] = json::fromBytes(QByteArray("\x00\xff", 2));
    value["flags"] = Json::array({true, false, nullptr});
    value[""] = Json::object({{"nested", Json::object({{"k\n", 1}})}});
    const std::string expected = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    EXPECT_EQ(json::write(value), QByteArray(expected.data(), qsizetype(expected.size())));

    Json invalidKey = Json::object();
    invalidKey[std::string("\xc0\x80")] = 1; // an overlong form
    EXPECT_THROW(json::write(invalidKey), FormatError);
}

TEST(Json, MalformedTextIsAFormatErrorWithTheCallersMessage)
{
    for (const char *bad : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1} x", "nul"}) {
        SCOPED_TRACE(bad);
        try {
            json::parse(bad, QStringLiteral("Invalid record"));
            FAIL() << "accepted";
        } catch (const FormatError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid record"));
        }
    }
}

TEST(Json, BytesParseAsBytesAndTextAsText)
{
    // "é" in Latin-1 is no UTF-8: as bytes it is refused, where a detour through text would
    // have turned it into U+FFFD and accepted it.
    const QByteArray latin1("[\"caf\xe9\"]");
    EXPECT_THROW(json::parse(latin1), FormatError);
    EXPECT_EQ(json::parse(QByteArray("[\"caf\xc3\xa9\"]")), json::parse(QStringLiteral("[\"caf\u00e9\"]")));
    const char *pointer = "{\"a\":1}";
    EXPECT_EQ(json::parse(pointer).at("a"), 1);
    EXPECT_THROW(json::parse(static_cast<const char *>(nullptr)), FormatError);
}

TEST(Json, InvalidUtf8IsRefusedWhenWriting)
{
    Json value = std::string("\xff\xfe");
    EXPECT_THROW(json::write(value), FormatError);
}

// Writes share one buffer per thread: a write stopped half-way, or one past the size the buffer
// keeps, leaves nothing in the next write's text.
TEST(Json, EachWriteHoldsOnlyItsOwnText)
{
    const Json broken{{"first", "fine"}, {"second", std::string("\xff")}};
    EXPECT_THROW(json::write(broken), FormatError);
    EXPECT_EQ(json::write(Json{{"c", 1}}), QByteArray("{\"c\":1}"));
    const std::string large(70'000, 'x');
    EXPECT_EQ(json::writeString(Json(large)).size(), qsizetype(large.size() + 2));
    EXPECT_EQ(json::writeString(Json{{"d", true}}), QStringLiteral("{\"d\":true}"));
    EXPECT_EQ(json::writeString(Json("é")), QStringLiteral("\"é\""));
}

// A write made in a thread's teardown, after its buffer is gone (a thread-local object made
// before the thread's first write is destroyed after the buffer), still writes whole.
TEST(Json, AWriteAfterTheThreadsBufferIsGoneStillWrites)
{
    struct WritesWhenDestroyed {
        QByteArray *out;
        ~WritesWhenDestroyed() { *out = json::write(Json{{"late", 1}}); }
    };
    QByteArray late;
    QByteArray early;
    std::thread([&late, &early] {
        thread_local WritesWhenDestroyed writer{&late};
        // Longer than a string keeps in place, so that the buffer holds heap memory.
        early = json::write(Json{{"early", std::string(100, 'e')}});
    }).join();
    EXPECT_EQ(early.size(), 112);
    EXPECT_EQ(late, QByteArray("{\"late\":1}"));
}

// Guards against a stack overflow: such text parsed, and then crashed json::write.
TEST(Json, NestingDeeperThanTheLimitIsAFormatError)
{
    auto nested = [](int depth, const char *open, const char *close) {
        QByteArray text;
        for (int i = 0; i < depth; ++i) {
            text += open;
        }
        text += "1";
        for (int i = 0; i < depth; ++i) {
            text += close;
        }
        return text;
    };
    for (const auto &[open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
        SCOPED_TRACE(open);
        const QByteArray deepest = nested(json::kMaxDepth, open, close);
        EXPECT_EQ(json::write(json::parse(deepest)), deepest);
        // Brackets inside strings, escaped quotes included, are text and do not nest.
        const QByteArray inString = "[\"\\\"" + QByteArray(2000, open[0]) + "\"]";
        EXPECT_EQ(json::write(json::parse(inString)), inString);
        for (const int depth : {json::kMaxDepth + 1, 200000}) {
            try {
                json::parse(nested(depth, open, close), QStringLiteral("Invalid record"));
                FAIL() << "accepted depth " << depth;
            } catch (const FormatError &e) {
                EXPECT_EQ(e.message(), QStringLiteral("Invalid record"));
            }
        }
    }
}

TEST(Json, ByteFieldsRoundTripAndOtherFormsAreNone)
{
    const QByteArray bytes("\x00\xff\x10", 3);
    Json map = Json::object();
    map["b"] = json::fromBytes(bytes);
    map["empty"] = json::fromBytes(QByteArray());
    map["text"] = "AP8Q";
    EXPECT_EQ(json::bytesField(map, "b"), bytes);
    EXPECT_EQ(json::bytesField(map, "empty"), QByteArray());
    EXPECT_EQ(json::bytesField(map, "text"), std::nullopt);
    EXPECT_EQ(json::bytesField(map, "missing"), std::nullopt);
}

TEST(Json, FieldGettersYieldOnlyTheirOwnType)
{
    const Json map = json::parse(
        R"({"t":"\ufeffx","i":-3,"big":18446744073709551615,"f":1.5,"b":true,"no":false,"n":null})");
    EXPECT_EQ(json::textField(map, "t"), QString(QChar(0xFEFF)) + QStringLiteral("x"));
    EXPECT_EQ(json::intField(map, "i"), -3);
    EXPECT_EQ(json::boolField(map, "no"), false);
    EXPECT_TRUE(json::isTrue(map, "b"));
    EXPECT_EQ(json::field(map, "n")->is_null(), true);
    // Another type, an integer beyond int64, an absent key and a map that is no object are none.
    for (const char *key : {"i", "f", "b", "n", "missing"}) {
        EXPECT_EQ(json::textField(map, key), std::nullopt) << key;
    }
    for (const char *key : {"t", "big", "f", "b"}) {
        EXPECT_EQ(json::intField(map, key), std::nullopt) << key;
    }
    EXPECT_FALSE(json::isTrue(map, "t"));
    EXPECT_FALSE(json::isTrue(map, "no"));
    EXPECT_EQ(json::field(Json::array({1}), "t"), nullptr);
    EXPECT_EQ(json::textField(Json("t"), "t"), std::nullopt);
}
