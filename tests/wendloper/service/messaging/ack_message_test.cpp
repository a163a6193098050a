// Receipt records: the check value, the wire form and reading it back.
#include "model/ack_message.h"

#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// The 123 ms give the digest text and the ISO form a non-zero fraction, so a time cut to whole
// seconds would fail both tests.
const wendl::Timestamp kAt = wendl::Timestamp::fromMillis(1'700'000'000'123);

// The time is the one input that varies here, so two receipts whose signatures differ can differ
// only through it.
AckMessage readReceipt(wendl::Timestamp at = kAt)
{
    return AckMessage::create(AckType::read, QStringLiteral("a"), QStringLiteral("m1"), QStringLiteral("b"), at);
}

} // namespace

TEST(AckMessage, CheckValueIsTheDigestOfItsFieldsAndMilliseconds)
{
    // printf 'm1:read:a:b:1700000000123' | sha256sum
    EXPECT_EQ(readReceipt().signature, QStringLiteral("80a0145c9824ef64ebfbc3b38dbe3057ef51c3089c481857b4484816de0e27c4"));
    EXPECT_TRUE(readReceipt().verifySignature());
    // Microseconds below the millisecond do not enter; one millisecond does.
    EXPECT_EQ(readReceipt(kAt.plusMicros(999)).signature, readReceipt().signature);
    EXPECT_NE(readReceipt(kAt.plusMicros(1000)).signature, readReceipt().signature);
    // Times before 1970 count down with a minus sign.
    AckMessage early = readReceipt(wendl::Timestamp::fromMicros(-1500));
    // -1500 µs is -1.5 ms and rounds down to -2. Cutting toward zero would give -1 and another
    // digest.
    EXPECT_EQ(early.checkValue(), AckMessage::create(AckType::read, QStringLiteral("a"), QStringLiteral("m1"),
                                                     QStringLiteral("b"), wendl::Timestamp::fromMillis(-2))
                                      .signature);
}

TEST(AckMessage, WireFormRoundTripsAndAFlippedTypeFailsItsCheck)
{
    wendl::Json json = readReceipt().toJson();
    // The whole string is compared, so the order of the keys counts too.
    EXPECT_EQ(wendl::json::writeString(json),
              QStringLiteral("{\"originalMessageId\":\"m1\",\"ackType\":\"read\",\"fromDeviceId\":\"a\","
                             "\"toDeviceId\":\"b\",\"timestamp\":\"2023-11-14T22:13:20.123Z\",\"signature\":\"")
                  + readReceipt().signature + QStringLiteral("\"}"));
    // 7 µs more widens the fraction from three digits to six: the wire form keeps microseconds
    // that the check value leaves out.
    EXPECT_EQ(readReceipt(kAt.plusMicros(7)).toJson()["timestamp"], "2023-11-14T22:13:20.123007Z");

    AckMessage back = AckMessage::fromJson(json);
    EXPECT_EQ(back, readReceipt());
    EXPECT_EQ(back.timestamp, kAt);
    EXPECT_TRUE(back.verifySignature());

    // "seen" is not a known type and is read as delivered. Both rows fail the check because the
    // signature was made over "read".
    for (const char *type : {"delivered", "seen"}) {
        wendl::Json flipped = json;
        flipped["ackType"] = type;
        AckMessage read = AckMessage::fromJson(flipped);
        EXPECT_EQ(read.ackType, AckType::delivered) << type;
        EXPECT_FALSE(read.verifySignature()) << type;
    }
    // A missing type falls back to delivered as well, while the fields in the next test raise an
    // error when they are wrong.
    wendl::Json missing = json;
    missing.erase("ackType");
    EXPECT_EQ(AckMessage::fromJson(missing).ackType, AckType::delivered);
}

TEST(AckMessage, MalformedPayloadsAreRefused)
{
    struct Case {
        const char *key;
        wendl::Json value;
        const char *error;
    };
    // Each row spoils one key of an otherwise valid receipt, so the error can come only from that
    // key.
    const Case cases[] = {
        {"originalMessageId", 5, "Invalid receipt field: originalMessageId"},
        {"fromDeviceId", nullptr, "Invalid receipt field: fromDeviceId"},
        {"signature", wendl::Json::array(), "Invalid receipt field: signature"},
        {"timestamp", "yesterday", "Invalid receipt time"},
    };
    for (const Case &c : cases) {
        wendl::Json json = readReceipt().toJson();
        json[c.key] = c.value;
        wendl::test::expectError([&] { AckMessage::fromJson(json); }, QString::fromLatin1(c.error));
    }
    wendl::Json json = readReceipt().toJson();
    // An absent key gives the same error as one of the wrong type.
    json.erase("toDeviceId");
    wendl::test::expectError([&] { AckMessage::fromJson(json); }, QStringLiteral("Invalid receipt field: toDeviceId"));
}
