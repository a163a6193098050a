/*
 * Checks how FiRa offers and answers are built, encoded as CBOR arrays and decoded again. Valid
 * values make a round trip, hand-made arrays drive decode to a value, to nothing for a later
 * version, or to an error with an exact text, and the constructors are tried with values out of
 * range. The last test gives the same values to a Python script and compares its bytes with ours,
 * which can reveal a mistake that encode and decode share.
 */
#include "features/finding/finding_fira_parameters.h"

#include "codec/canonical_cbor.h"
#include "core/errors.h"
#include "core/json.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QFile>
#include <QProcess>

#include <functional>
#include <optional>

using namespace wendl;
using wendl::test::expectError;

namespace {

// Addresses are 2 or 8 bytes long; 4 bytes and an empty address are refused in the tests below.
const QByteArray shortAddress("\x12\x34", 2);
const QByteArray longAddress("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
// 32 hex digits give the 16 bytes that a session key must have; 15 and 17 are refused.
const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");

QByteArray cbor(const QCborValue &value)
{
    return CanonicalCbor::encode(value);
}

// On the wire the order is version, address, channel, preamble, key, at indexes 0 to 4. The
// constructor takes the channel before the address, so the two orders are easily mixed up. Each
// call returns a new array that a test may change.
QCborArray offerItems(QCborValue version = 1)
{
    return QCborArray{version, shortAddress, 9, 11, key};
}

// When that path does not exist, the bare name leaves it to QProcess to find the interpreter
// through PATH.
QString pythonInterpreter()
{
    // The distribution's interpreter carries the CBOR module.
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                            : QStringLiteral("python3");
}

} // namespace

TEST(FindingFiraParameters, OffersAndAnswersRoundTrip)
{
    // 2147483647 is 2^31 - 1, the largest channel accepted; one more is refused in the tests
    // below.
    const FindingFiraOffer offer(2147483647, longAddress, 1, key);
    EXPECT_EQ(FindingFiraOffer::decode(offer.encode()), offer);
    const FindingFiraAnswer answer(shortAddress);
    // Compares the answer with the plain array of version and address without going through
    // FindingFiraAnswer::decode, so the layout itself is checked.
    EXPECT_EQ(cbor(QCborValue::fromCbor(answer.encode())), cbor(QCborArray{1, shortAddress}));
    EXPECT_EQ(FindingFiraAnswer::decode(answer.encode()), answer);
    // Later versions may append items.
    QCborArray six = offerItems();
    six.append(QStringLiteral("later"));
    const std::optional<FindingFiraOffer> decoded = FindingFiraOffer::decode(cbor(six));
    ASSERT_TRUE(decoded);
    // The sixth item leaves no trace: the result equals an offer built from the first five, with
    // channel 9 and preamble 11.
    EXPECT_EQ(*decoded, FindingFiraOffer(9, shortAddress, 11, key));
    EXPECT_EQ(FindingFiraAnswer::decode(cbor(QCborArray{1, longAddress, 5})), FindingFiraAnswer(longAddress));
}

TEST(FindingFiraParameters, DecodingSeparatesLaterVersionsFromMalformedBytes)
{
    // Replaces one item of a valid version 1 offer, so the version still passes and the outcome
    // comes from that item; withItem(2, 0) gives an offer with channel 0.
    const auto withItem = [](qsizetype at, QCborValue value) {
        QCborArray items = offerItems();
        items[at] = value;
        return cbor(items);
    };
    // Version 2 gives nullopt, while 0, a fraction, a text or a value that is not an array is a
    // version error. Within version 1, a missing item, a wrong type or a number out of range is an
    // invalid offer, but an address or key of the wrong length has its own text. The 8165 zero
    // bytes are reported as oversized and not as a bad version, so the size comes before the
    // content.
    const struct {
        const char *name;
        QByteArray bytes;
        // Empty: decodes; "none": a later version; otherwise the format error.
        QString outcome;
    } offers[] = {
        {"version 2", cbor(offerItems(2)), QStringLiteral("none")},
        {"version 0", cbor(offerItems(0)), QStringLiteral("Invalid FiRa version")},
        {"version -1", cbor(offerItems(-1)), QStringLiteral("Invalid FiRa version")},
        {"version 1.5", cbor(offerItems(1.5)), QStringLiteral("Invalid FiRa version")},
        {"version text", cbor(offerItems(QStringLiteral("1"))), QStringLiteral("Invalid FiRa version")},
        {"empty array", cbor(QCborArray{}), QStringLiteral("Invalid FiRa version")},
        {"a map", cbor(QCborMap{{1, 1}}), QStringLiteral("Invalid FiRa version")},
        {"a text", cbor(QStringLiteral("fira")), QStringLiteral("Invalid FiRa version")},
        {"four items", cbor(QCborArray{1, shortAddress, 9, 11}), QStringLiteral("Invalid FiRa offer")},
        {"channel 0", withItem(2, 0), QStringLiteral("Invalid FiRa offer")},
        {"channel 2^31", withItem(2, qint64(2147483648LL)), QStringLiteral("Invalid FiRa offer")},
        {"channel 9.5", withItem(2, 9.5), QStringLiteral("Invalid FiRa offer")},
        {"preamble text", withItem(3, QStringLiteral("11")), QStringLiteral("Invalid FiRa offer")},
        {"address text", withItem(1, QStringLiteral("1234")), QStringLiteral("Invalid FiRa offer")},
        {"key missing", withItem(4, QCborValue(nullptr)), QStringLiteral("Invalid FiRa offer")},
        {"address of 4 bytes", withItem(1, QByteArray(4, '\1')), QStringLiteral("Invalid FiRa address")},
        {"key of 15 bytes", withItem(4, QByteArray(15, '\1')), QStringLiteral("Invalid provisioned FiRa session key")},
        {"oversized", QByteArray(8165, '\0'), QStringLiteral("Oversized FiRa parameters")},
    };
    for (const auto &test : offers) {
        SCOPED_TRACE(test.name);
        if (test.outcome.isEmpty()) {
            EXPECT_TRUE(FindingFiraOffer::decode(test.bytes).has_value());
        } else if (test.outcome == QStringLiteral("none")) {
            EXPECT_EQ(FindingFiraOffer::decode(test.bytes), std::nullopt);
        } else {
            expectError([&] { (void)FindingFiraOffer::decode(test.bytes); }, test.outcome);
        }
    }
    // The array has no address, yet this is no error: once the version is a later one, the missing
    // item does not matter.
    EXPECT_EQ(FindingFiraAnswer::decode(cbor(QCborArray{2})), std::nullopt);
    expectError([] { (void)FindingFiraAnswer::decode(cbor(QCborArray{1})); }, QStringLiteral("Invalid FiRa answer"));
    expectError([] { (void)FindingFiraAnswer::decode(cbor(QCborArray{1, 5})); }, QStringLiteral("Invalid FiRa answer"));
    expectError([] { (void)FindingFiraAnswer::decode(cbor(QCborArray{1, QByteArray(4, '\1')})); },
                QStringLiteral("Invalid FiRa address"));
    expectError([] { (void)FindingFiraAnswer::decode(cbor(QCborArray{0, shortAddress})); },
                QStringLiteral("Invalid FiRa version"));
    expectError([] { (void)FindingFiraAnswer::decode(QByteArray(8165, '\0')); },
                QStringLiteral("Oversized FiRa parameters"));
}

TEST(FindingFiraParameters, TheConstructorsCheckAddressKeyAndNumbers)
{
    // The row with a 4-byte address also has channel 0 and a 17-byte key, so its expected text
    // fixes the order of the checks. For channel 0 alone the text differs from the one decode
    // gives, which is "Invalid FiRa offer".
    const struct {
        const char *name;
        std::function<void()> build;
        QString error;
    } cases[] = {
        {"channel 0", [] { FindingFiraOffer(0, shortAddress, 1, key); },
         QStringLiteral("Invalid provisioned FiRa parameters")},
        {"channel 2^31", [] { FindingFiraOffer(2147483648LL, shortAddress, 1, key); },
         QStringLiteral("Invalid provisioned FiRa parameters")},
        {"preamble 0", [] { FindingFiraOffer(1, shortAddress, 0, key); },
         QStringLiteral("Invalid provisioned FiRa parameters")},
        {"key of 15 bytes", [] { FindingFiraOffer(1, shortAddress, 1, QByteArray(15, 'k')); },
         QStringLiteral("Invalid provisioned FiRa session key")},
        {"key of 17 bytes", [] { FindingFiraOffer(1, shortAddress, 1, QByteArray(17, 'k')); },
         QStringLiteral("Invalid provisioned FiRa session key")},
        // The address is checked first.
        {"address of 4 bytes", [] { FindingFiraOffer(0, QByteArray(4, 'a'), 1, QByteArray(17, 'k')); },
         QStringLiteral("Invalid FiRa address")},
        {"answer of 4 bytes", [] { FindingFiraAnswer(QByteArray(4, 'a')); }, QStringLiteral("Invalid FiRa address")},
        {"empty answer", [] { (void)FindingFiraAnswer(QByteArray{}); }, QStringLiteral("Invalid FiRa address")},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        expectError(test.build, test.error);
    }
}

TEST(FindingFiraParameters, EncodingsAgreeWithAnIndependentCborWriter)
{
    // The numbers fall on both sides of the points where CBOR needs a longer integer: 23 fits in
    // the first byte, 24 needs one more, 256 needs two and 65536 needs four. A writer that does
    // not pick the shortest form would differ here.
    const std::vector<FindingFiraOffer> offers = {
        FindingFiraOffer(9, shortAddress, 11, key),
        FindingFiraOffer(2147483647, longAddress, 2147483647, key),
        FindingFiraOffer(24, longAddress, 256, QByteArray(16, '\0')),
        FindingFiraOffer(65536, shortAddress, 23, key),
    };
    const std::vector<FindingFiraAnswer> answers = {FindingFiraAnswer(shortAddress), FindingFiraAnswer(longAddress)};
    // input and ours grow in step, offers first and then answers, because the results are matched
    // by position.
    Json input = Json::array();
    QStringList ours;
    for (const FindingFiraOffer &offer : offers) {
        // JSON has no type for bytes, so addresses and keys travel as hex text.
        input.push_back({{"offer",
                          {offer.peerAddress().toHex().toStdString(), offer.channel(), offer.preamble(),
                           offer.sessionKey().toHex().toStdString()}}});
        ours.append(QString::fromLatin1(offer.encode().toHex()));
    }
    for (const FindingFiraAnswer &answer : answers) {
        input.push_back({{"answer", answer.address().toHex().toStdString()}});
        ours.append(QString::fromLatin1(answer.encode().toHex()));
    }
    QProcess python;
    python.start(pythonInterpreter(),
                 {QStringLiteral(WENDL_SOURCE_DIR "/tests/wendl_transport/features/finding/fira_parameters.py")});
    // Without an interpreter the test fails here; it is not skipped.
    ASSERT_TRUE(python.waitForStarted());
    python.write(json::write(input));
    // Signals the end of the input; a script that reads standard input to its end would otherwise
    // keep waiting until the timeout of 60000 milliseconds.
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const Json theirs = json::parse(python.readAllStandardOutput());
    // Has to hold before the loop, which uses positions of ours to index theirs.
    ASSERT_EQ(theirs.size(), std::size_t(ours.size()));
    for (qsizetype i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(json::toQString(theirs[std::size_t(i)]), ours[i]) << "item " << i;
    }
}
