// Signed moments with real identities: packet shape, verification, content rules, cancellation.
#include "moments/signed_moment.h"

#include "codec/canonical_cbor.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;
using test::run;

// Twenty-four characters is the shortest length whose CBOR text head needs a separate length byte.
// The expected bytes in the canonical form test write that head as 78 followed by 24.
const QString reference = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA");
// Only an id, with no identity behind it: the moments below are addressed to bob but neither
// signed nor verified with keys of his. Its 8 characters give the text head 68 in the expected
// bytes.
const QString bob = QStringLiteral("bob-peer");

// Pairs the id with the public keys that belong to it. Tests that need a mismatch start from this
// profile and then replace or reset its keys.
PeerProfile profileOf(const MeshIdentity &identity)
{
    PeerProfile profile;
    profile.id = identity.id();
    profile.identity = identity.publicKeys();
    return profile;
}

// The current check for tests that are not about cancellation. It lets the operation pass at each
// point where it asks.
bool always()
{
    return true;
}

// The packet of `content`, signed over the moment's signed input.
QByteArray signedPacket(const QCborValue &content, const MeshIdentity &identity)
{
    // The content is encoded once and these same bytes are both signed and embedded as a byte
    // string. Encoding it separately for each use would tie the signature to the two encodings
    // being equal.
    const QByteArray bytes = CanonicalCbor::encode(content);
    // The signature covers signedInput(bytes), which adds a label, and not the bare content.
    // signNow answers in base64 while the packet carries the raw signature, hence the decoding.
    const QByteArray signature = *base64Decode(identity.signNow(SignedMoment::signedInput(bytes)));
    return CanonicalCbor::encode(QCborArray{QCborValue(bytes), QCborValue(signature)});
}

// A content map that read accepts when author, audience and body fit. Key 0 is the version, 1 the
// operation (0 publishes, 1 withdraws), 2 the reference, 3 the author, 4 the audience and 5 the
// body. No rule is applied here, so tests can build content that publish would refuse.
QCborMap contentOf(const QString &author, const QCborValue &audience, const QCborValue &body)
{
    QCborMap map;
    map.insert(qint64(0), 1);
    map.insert(qint64(1), 0);
    map.insert(qint64(2), reference);
    map.insert(qint64(3), author);
    map.insert(qint64(4), audience);
    map.insert(qint64(5), body);
    return map;
}

// Gives each test two fresh identities: alice is the author, and carol supplies keys that are
// valid but not alice's. Ids and signatures therefore differ between runs, and expected values
// must be derived from the identities.
class SignedMomentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        alice = run(MeshIdentity::create());
        carol = run(MeshIdentity::create());
    }

    MomentAuthor aliceAuthor() const { return fixedMomentAuthor(profileOf(*alice)); }

    // Author, signer, audience and reference agree here, so a failure in a test built on this
    // comes from what that test changed afterwards.
    SignedMoment publishText(const QString &text, MomentCurrentCheck check = always)
    {
        return run(SignedMoment::publish(MomentAudience::contact(bob), aliceAuthor(), check, *alice, text,
                                         reference));
    }

    // Reads with the same audience and author that publishText used. A tampered packet passed
    // through here is thus refused for its own bytes, not for a mismatch in the arguments.
    MomentContent readBack(const SignedMoment &moment, MomentCurrentCheck check = always)
    {
        return run(moment.read(MomentAudience::contact(bob), aliceAuthor(), check));
    }

    std::unique_ptr<MeshIdentity> alice;
    std::unique_ptr<MeshIdentity> carol;
};

// Parsing looks at size and shape only: 64 bytes of 's' are no real signature, yet the packet
// parses. Verification is left to read.
TEST(SignedMomentParse, BoundsAndShape)
{
    const QByteArray signature(64, 's');
    // 1 (list) + 3 (byte string head) + content + 2 (signature head) + 64 = 16384.
    const QByteArray largest = CanonicalCbor::encode(
        QCborArray{QCborValue(QByteArray(16314, 'c')), QCborValue(signature)});
    ASSERT_EQ(largest.size(), 16384);
    EXPECT_EQ(SignedMoment::parse(largest).content().size(), 16314);
    // One more content byte makes 16385, one over the limit. The message differs from the one for
    // a bad shape, so the two refusals can be told apart.
    const QByteArray tooLarge = CanonicalCbor::encode(
        QCborArray{QCborValue(QByteArray(16315, 'c')), QCborValue(signature)});
    expectError([&] { SignedMoment::parse(tooLarge); }, QStringLiteral("Moment packet too large"));

    const QCborValue content(QByteArray("c"));
    // Each entry breaks one thing: signature length on both sides of 64, one or three items
    // instead of two, a text where the content bytes belong, and a map in place of the list.
    const QCborValue shapes[] = {
        QCborArray{content, QCborValue(QByteArray(63, 's'))},
        QCborArray{content, QCborValue(QByteArray(65, 's'))},
        QCborArray{content},
        QCborArray{content, QCborValue(signature), content},
        QCborArray{QStringLiteral("text"), QCborValue(signature)},
        QCborMap{{0, content}},
    };
    for (const QCborValue &shape : shapes) {
        // The shapes go through the canonical encoder, so it is the structure that gets refused
        // and not a non-canonical encoding.
        expectError([&] { SignedMoment::parse(CanonicalCbor::encode(shape)); },
                    QStringLiteral("Invalid signed moment"));
    }
}

// The expected bytes are written by hand instead of with the encoder. A change of key order, head
// size or label would break signatures and digests between peers, and shows up here.
TEST_F(SignedMomentTest, ContentAndSignedInputAreTheCanonicalForms)
{
    const SignedMoment moment = publishText(QStringLiteral("hi"));
    // a6 opens a map of six pairs, 00 01 is version 1, 01 00 is operation 0, and 02 78 starts key
    // 2 with a text whose length, 24, is the next byte.
    QByteArray expected = QByteArray::fromHex("a6000101000278") + char(24) + reference.toLatin1();
    // Key 3 is a text with length byte 0x40, so the author id has to be 64 characters long for the
    // bytes to match.
    expected += QByteArray::fromHex("037840") + alice->id().toLatin1();
    // Key 4 holds the audience as a list of two: 82, then kind 0 for a contact, then 68 for a text
    // of 8 bytes.
    expected += QByteArray::fromHex("04820068") + bob.toLatin1();
    // Key 5 is a text of two bytes: 62 is the head, 68 is the letter 'h', and 'i' follows.
    expected += QByteArray::fromHex("056268") + 'i';
    EXPECT_EQ(moment.content().toHex(), expected.toHex());
    // The digest covers the content bytes alone. The signature is left out, so the digest names
    // what was said and not one particular packet.
    EXPECT_EQ(moment.digest(), hexEncode(crypto::sha256(expected)));

    const QByteArray label = SignedMoment::contentLabel;
    // The hand-written head 78 plus one length byte is canonical only for lengths 24 to 255. A
    // shorter label would put its length into the head byte, and a longer one would need two
    // length bytes.
    ASSERT_GE(label.size(), 24);
    ASSERT_LT(label.size(), 256);
    QByteArray input = QByteArray::fromHex("8278") + char(label.size()) + label;
    // The content follows as a byte string, 58 with one length byte. With a 64-character id it is
    // 32 + 67 + 12 + 4 = 115 bytes, which fits that form.
    input += QByteArray::fromHex("58") + char(expected.size()) + expected;
    EXPECT_EQ(SignedMoment::signedInput(moment.content()).toHex(), input.toHex());
    // Verifying against the hand-built input, not against signedInput's result, ties the signature
    // to the documented bytes above.
    EXPECT_TRUE(MeshIdentity::verifyNow(input, base64Encode(moment.signature()), alice->publicKeys()));

    const MomentContent read = readBack(moment);
    EXPECT_EQ(read.operation, MomentOperation::publication);
    EXPECT_EQ(read.reference, reference);
    EXPECT_EQ(read.author, alice->id());
    EXPECT_EQ(read.text, QStringLiteral("hi"));
    EXPECT_EQ(read.withdrawn, std::nullopt);
    EXPECT_EQ(read.digest, moment.digest());
}

// A withdrawal keeps the publication's reference and carries its digest in place of a text. A
// reader can thus match it to one exact publication, even where a reference is shared.
TEST_F(SignedMomentTest, WithdrawalNamesThePublication)
{
    const SignedMoment publication = publishText(QStringLiteral("hi"));
    const SignedMoment withdrawal = run(SignedMoment::withdraw(MomentAudience::contact(bob), aliceAuthor(),
                                                               always, *alice, publication));
    const MomentContent read = readBack(withdrawal);
    EXPECT_EQ(read.operation, MomentOperation::withdrawal);
    EXPECT_EQ(read.reference, reference);
    EXPECT_EQ(read.withdrawn, publication.digest());
    EXPECT_EQ(read.text, std::nullopt);
    expectError(
        [&] {
            run(SignedMoment::withdraw(MomentAudience::contact(bob), aliceAuthor(), always, *alice, withdrawal));
        },
        QStringLiteral("Only a publication can be withdrawn"));
}

// Each packet is correctly signed by alice over its altered content. The signature therefore
// holds, and the refusal has to come from the content rules.
TEST_F(SignedMomentTest, ReadRefusesContentItCannotTrust)
{
    const QString author = alice->id();
    const QCborValue toBob = MomentAudience::contact(bob).toWire();
    const QCborValue text(QStringLiteral("hi"));
    struct Case {
        const char *name;
        QCborMap content;
        QString message;
        bool updateRequired = false;
    };
    // Starts from valid content each time, and insert replaces the value of an existing key. A row
    // thus differs from acceptable content in that one key.
    auto with = [&](qint64 key, QCborValue value) {
        QCborMap map = contentOf(author, toBob, text);
        map.insert(key, value);
        return map;
    };
    auto without = [&](qint64 key) {
        QCborMap map = contentOf(author, toBob, text);
        map.remove(key);
        return map;
    };
    // A version or operation above the known ones asks for an update, whereas version 0, a missing
    // version or an operation of the wrong type is plainly invalid. Setting only the operation to
    // 1 leaves the text "hi" as body, which a withdrawal refuses. The 31-byte row changes two keys
    // and so needs its own lambda.
    const Case cases[] = {
        {"version 2", with(0, 2), QStringLiteral("Moment update required"), true},
        {"version 0", with(0, 0), QStringLiteral("Invalid moment content")},
        {"no version", without(0), QStringLiteral("Invalid moment content")},
        {"another author", with(3, QStringLiteral("mallory")), QStringLiteral("Invalid moment content")},
        {"operation 2", with(1, 2), QStringLiteral("Moment update required"), true},
        {"operation text", with(1, QStringLiteral("0")), QStringLiteral("Invalid moment operation")},
        {"other audience", with(4, MomentAudience::contact(QStringLiteral("dave")).toWire()),
         QStringLiteral("Moment audience changed")},
        {"reference not a text", with(2, 7), QStringLiteral("Invalid moment reference")},
        {"reference not a token", with(2, QStringLiteral("short")), QStringLiteral("Invalid inventory ID")},
        {"withdrawal of 31 bytes", [&] { QCborMap m = with(1, 1); m.insert(qint64(5), QByteArray(31, 'x')); return m; }(),
         QStringLiteral("Invalid moment withdrawal")},
        {"withdrawal with a text", with(1, 1), QStringLiteral("Invalid moment withdrawal")},
        {"blank text", with(5, QStringLiteral(" \n ")), QStringLiteral("Invalid moment text")},
        {"text as bytes", with(5, QByteArray("hi")), QStringLiteral("Invalid moment text")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing stays outside expectError: these packets have a valid shape, and an error
        // already at this step must fail the test.
        const SignedMoment moment = SignedMoment::parse(signedPacket(c.content, *alice));
        if (c.updateRequired) {
            // The type matters as well as the message, because it lets a caller tell content from
            // a newer peer apart from broken content.
            expectError<UpdateRequiredError>([&] { readBack(moment); }, c.message);
        } else {
            expectError([&] { readBack(moment); }, c.message);
        }
    }
    // Unknown keys are not looked at; the version may be a whole floating value.
    QCborMap extra = with(9, QStringLiteral("later"));
    extra.insert(qint64(0), 1.0);
    EXPECT_EQ(readBack(SignedMoment::parse(signedPacket(extra, *alice))).text, QStringLiteral("hi"));
}

// An author cannot address a moment to their own id. Publish refuses this as an invalid author,
// while read reports an invalid reference, so the two messages are not interchangeable.
TEST_F(SignedMomentTest, OwnAuthorAsAudienceIsRefusedBothWays)
{
    const MomentAudience self = MomentAudience::contact(alice->id());
    expectError(
        [&] { run(SignedMoment::publish(self, aliceAuthor(), always, *alice, QStringLiteral("hi"), reference)); },
        QStringLiteral("Invalid moment author"));
    // Publish refuses to make such a packet, so it is assembled and signed by hand to reach the
    // check in read.
    const SignedMoment moment =
        SignedMoment::parse(signedPacket(contentOf(alice->id(), self.toWire(), QStringLiteral("hi")), *alice));
    expectError([&] { run(moment.read(self, aliceAuthor(), always)); }, QStringLiteral("Invalid moment reference"));
    expectError(
        [&] {
            run(SignedMoment::publish(MomentAudience::contact(bob), aliceAuthor(), always, *alice,
                                      QStringLiteral("hi"), QStringLiteral("not-a-token")));
        },
        QStringLiteral("Invalid inventory ID"));
}

TEST_F(SignedMomentTest, SignaturesAndKeysAreChecked)
{
    const SignedMoment moment = publishText(QStringLiteral("hi"));
    // The bytes are taken by value, so the moment itself stays intact. Flipping the lowest bit of
    // the last content byte turns 'i' (0x69) into 'h' (0x68): the content still decodes, as "hh",
    // and only the signature gives the change away.
    auto flipped = [](QByteArray bytes, qsizetype at) {
        bytes[at] = char(bytes[at] ^ 0x01);
        return bytes;
    };
    const QByteArray contentFlipped = CanonicalCbor::encode(QCborArray{
        QCborValue(flipped(moment.content(), moment.content().size() - 1)), QCborValue(moment.signature())});
    const QByteArray signatureFlipped = CanonicalCbor::encode(
        QCborArray{QCborValue(moment.content()), QCborValue(flipped(moment.signature(), 10))});
    for (const QByteArray &packet : {contentFlipped, signatureFlipped}) {
        expectError([&] { readBack(SignedMoment::parse(packet)); }, QStringLiteral("Invalid moment signature"));
    }
    // Carol's keys under Alice's id, and an author without keys.
    PeerProfile impostor = profileOf(*alice);
    impostor.identity = carol->publicKeys();
    PeerProfile keyless = profileOf(*alice);
    // Missing keys lead to the same refusal as wrong keys; read does not skip verification when
    // the author has none.
    keyless.identity.reset();
    for (const PeerProfile &author : {impostor, keyless}) {
        expectError([&] { run(moment.read(MomentAudience::contact(bob), fixedMomentAuthor(author), always)); },
                    QStringLiteral("Invalid moment signature"));
    }

    // Keys that change between the copy and the comparison after verifying.
    int asked = 0;
    // Answers up to this count show alice's keys and later ones carol's. With 1, the first request
    // gets the right keys and the comparison after verifying sees the others.
    int kept = 1;
    const PeerProfile aliceProfile = profileOf(*alice);
    // Both counters are captured by reference, so the publish case below can reset them and reuse
    // the lambda. The explicit return type keeps the result a reference; a deduced one would
    // return a copy.
    const MomentAuthor changing = [&]() -> const PeerProfile & { return ++asked <= kept ? aliceProfile : impostor; };
    expectError([&] { run(moment.read(MomentAudience::contact(bob), changing, always)); },
                QStringLiteral("Invalid moment signature"));

    // The author is alice but carol signs. Publishing refuses this mismatch instead of producing a
    // packet that readers would reject.
    expectError(
        [&] {
            run(SignedMoment::publish(MomentAudience::contact(bob), aliceAuthor(), always, *carol,
                                      QStringLiteral("hi"), reference));
        },
        QStringLiteral("Unbound moment signing identity"));
    // Publishing asks for the id, then compares before and after signing.
    asked = 0;
    // The id request and the comparison before signing see alice; the third request, after
    // signing, sees the changed keys. The count starts again from 0 because the read above already
    // advanced it.
    kept = 2;
    expectError(
        [&] {
            run(SignedMoment::publish(MomentAudience::contact(bob), changing, always, *alice,
                                      QStringLiteral("hi"), reference));
        },
        QStringLiteral("Moment author changed during signature"));
}

TEST(MomentText, Rules)
{
    // U+0915 takes three bytes in UTF-8. 683 of them make 2049 bytes and are refused although 683
    // is below the 700-letter limit; 682 make 2046 bytes and pass.
    const QString devanagari(683, QChar(0x0915));
    struct Case {
        const char *name;
        QString text;
        bool allowed;
    };
    // Thirteen lines means twelve breaks. CR LF must count as one break, or its row would come to
    // 25 lines. The row of mixed breaks has the letters a to n, 14 lines with 13 breaks, so
    // overlooking any single kind would leave 13 lines and let it pass.
    const Case cases[] = {
        {"700 letters", QString(700, u'a'), true},
        {"701 letters", QString(701, u'a'), false},
        {"683 three-byte characters", devanagari, false},
        {"682 three-byte characters", devanagari.left(682), true},
        {"13 lines", QStringList(13, QStringLiteral("x")).join(u'\n'), true},
        {"14 lines", QStringList(14, QStringLiteral("x")).join(u'\n'), false},
        {"CR LF counts once", QStringList(13, QStringLiteral("x")).join(QStringLiteral("\r\n")), true},
        {"a trailing break adds a line", QStringList(13, QStringLiteral("x")).join(u'\n') + u'\n', false},
        {"U+2028 splits", QStringList(14, QStringLiteral("x")).join(QChar(0x2028)), false},
        {"lone CR, VT, FF, NEL, U+2029 split",
         QStringLiteral("a\rb\vc\fd") + QChar(0x85) + u'e' + QChar(0x2029) + QStringLiteral("f\ng\nh\ni\nj\nk\nl\nm\nn"),
         false},
        {"only spaces and breaks", QStringLiteral("  \n \r\n  "), false},
        {"empty", QString(), false},
        {"2049 code units of spaces around a letter", QString(2048, u' ') + u'a', false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(momentTextAllowed(c.text), c.allowed) << c.name;
    }
}

TEST(MomentAudienceWire, Table)
{
    struct Case {
        const char *name;
        QCborValue wire;
        QString message;
    };
    // A contact is [0, id] and a group is [1, id, epoch]. A wrong length, kind or id type is
    // reported as an invalid audience; once the shape fits, a bad id or epoch names the contact or
    // the group instead.
    const Case cases[] = {
        {"group epoch 0", QCborArray{1, QStringLiteral("g"), 0}, QStringLiteral("Invalid moment group")},
        {"group id of 65", QCborArray{1, QString(65, u'g'), 1}, QStringLiteral("Invalid moment group")},
        {"group id with a colon", QCborArray{1, QStringLiteral("a:b"), 1}, QStringLiteral("Invalid moment group")},
        {"group of two items", QCborArray{1, QStringLiteral("g")}, QStringLiteral("Invalid moment audience")},
        {"contact of three items", QCborArray{0, QStringLiteral("c"), 1}, QStringLiteral("Invalid moment audience")},
        {"contact with a bar", QCborArray{0, QStringLiteral("a|b")}, QStringLiteral("Invalid moment contact")},
        {"empty contact", QCborArray{0, QString()}, QStringLiteral("Invalid moment contact")},
        {"contact of 129", QCborArray{0, QString(129, u'c')}, QStringLiteral("Invalid moment contact")},
        {"id not a text", QCborArray{0, 5}, QStringLiteral("Invalid moment audience")},
        {"kind 2", QCborArray{2, QStringLiteral("c")}, QStringLiteral("Invalid moment audience")},
        {"kind 0.5", QCborArray{0.5, QStringLiteral("c")}, QStringLiteral("Invalid moment audience")},
        {"not a list", QCborValue(QStringLiteral("c")), QStringLiteral("Invalid moment audience")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { MomentAudience::fromWire(c.wire); }, c.message);
    }
    // These sit on the accepted side of the limits: 64 characters for a group id and 128 for a
    // contact. Whole floating values such as 2.0 and 0.0 count as integers, unlike the 0.5 refused
    // above.
    const MomentAudience group = MomentAudience::fromWire(QCborArray{1, QString(64, u'g'), 2.0});
    EXPECT_EQ(group, MomentAudience::group(QString(64, u'g'), 2));
    EXPECT_EQ(MomentAudience::fromWire(group.toWire()), group);
    EXPECT_EQ(MomentAudience::fromJson(group.toJson()), group);
    EXPECT_EQ(MomentAudience::fromWire(QCborArray{0.0, QString(128, u'c')}),
              MomentAudience::contact(QString(128, u'c')));
    // The kind takes part in equality, so a contact and a group with the same id stay distinct.
    EXPECT_NE(MomentAudience::contact(QStringLiteral("g")), MomentAudience::group(QStringLiteral("g"), 1));
}

// A current check that fails at its `at`-th call, by answering false or by throwing.
MomentCurrentCheck failingAt(int at, bool throws, int *calls)
{
    // The pointer is captured by value, so copies of the check share one count, and the caller's
    // counter must outlive them all.
    return [=] {
        // The count is raised before comparing, so calls are numbered from 1 and `at` 0 matches
        // none. With `at` 2 the calls answer true, false, true: an operation that ignored the one
        // failure would run to its end.
        if (++*calls != at) {
            return true;
        }
        if (throws) {
            throw std::runtime_error("gone");
        }
        return false;
    };
}

TEST_F(SignedMomentTest, CurrentCheckCancelsAtEveryPoint)
{
    const SignedMoment publication = publishText(QStringLiteral("hi"));
    const MomentAudience audience = MomentAudience::contact(bob);
    // Wrapping the three operations in one signature lets the same loop cancel each of them. The
    // publication is made beforehand, so its own checks are not counted.
    const std::function<void(MomentCurrentCheck)> operations[] = {
        [&](MomentCurrentCheck check) { run(publication.read(audience, aliceAuthor(), check)); },
        [&](MomentCurrentCheck check) {
            run(SignedMoment::publish(audience, aliceAuthor(), check, *alice, QStringLiteral("hi"), reference));
        },
        [&](MomentCurrentCheck check) {
            run(SignedMoment::withdraw(audience, aliceAuthor(), check, *alice, publication));
        },
    };
    for (std::size_t operation = 0; operation < std::size(operations); ++operation) {
        int points = 0;
        // A first run without failure counts how often the operation asks. The loop below follows
        // that number, so a check added later is covered without editing the test.
        operations[operation](failingAt(0, false, &points));
        ASSERT_GT(points, 1);
        for (int at = 1; at <= points; ++at) {
            for (bool throws : {false, true}) {
                SCOPED_TRACE(testing::Message() << "operation " << operation << " point " << at << " throws " << throws);
                int calls = 0;
                // A check that throws must end in the same cancellation as one that answers false;
                // its "gone" error must not reach the caller.
                EXPECT_THROW(operations[operation](failingAt(at, throws, &calls)), MomentOperationCancelled);
            }
        }
    }
}

} // namespace
} // namespace wendl
