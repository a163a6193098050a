/*
 * Takes signed and sealed media parcels through sealing, parsing, authenticating, opening and
 * saving, and checks what each step refuses. Good parcels come from MediaPair; broken ones are
 * built from a body map that signedParcel signs, so one layer can be wrong while the rest holds.
 * Parsing needs no keys, authenticating needs the sender's profile, and opening also needs the
 * target's identity and profile and a callback that says whether the work is still current. The
 * last test trades parcels with a Python script as a second implementation of the format.
 */
#include "support/expect_error.h"
#include "support/group_fixture.h"

#include "codec/canonical_cbor.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "groups/group_attachment.h"
#include "groups/group_media_parcel.h"

#include <QCborArray>
#include <QCborMap>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// Hex text for a 32-byte route. In the body map the route is stored as raw bytes under key 10.
const QString kRoute = QString(64, u'b');

// Holds both ends of a transfer. Each groupPerson call makes its own keys, even for an id used
// before, so parcels from one pair do not open with the keys of another.
struct MediaPair {
    GroupPerson author = groupPerson(QStringLiteral("author"));
    GroupPerson recipient = groupPerson(QStringLiteral("recipient"));

    GroupMediaParcel seal(const QString &kind, QByteArray plaintext, std::optional<QString> acknowledged = {},
                          std::optional<QString> route = kRoute, std::int64_t revision = 1) const
    {
        // Acknowledgements and inventories travel back from the recipient; other kinds go from the
        // author to the recipient. Swapping both ends here keeps the signer and the sealing target
        // in step with the kind.
        const bool fromAuthor = kind != u"ack" && kind != u"inventory";
        const GroupPerson &from = fromAuthor ? author : recipient;
        const GroupPerson &to = fromAuthor ? recipient : author;
        return run(GroupMediaParcel::seal(std::move(acknowledged), from.profile, 2, QStringLiteral("crew"),
                                          from.identity, kind, std::move(plaintext), QStringLiteral("a:photo"),
                                          std::move(route), revision, to.profile));
    }
};

// The smallest control plaintext, an array holding only the version 1. Queries, completes and
// stops use it.
QByteArray control()
{
    return CanonicalCbor::encode(QCborArray{1});
}

// A body map of a block from "author" to "recipient" with sealed parts of the given sizes.
QCborMap blockBody(qsizetype dataBytes = 28)
{
    // The header's arguments land under integer keys in order: 0 version, 1 group, 3 sender, 4
    // target, 5 reference, 6 kind and 7 the acknowledged id, which is absent here. Later tests
    // overwrite single keys by these numbers.
    QCborMap map = GroupMediaHeader(1, QStringLiteral("crew"), 2, QStringLiteral("author"), QStringLiteral("recipient"),
                                    QStringLiteral("a:photo"), QStringLiteral("block"), std::nullopt)
                       .toMap();
    // Filler of acceptable length rather than real ciphertext. Such a body can be parsed and
    // authenticated, but there is nothing in it to open.
    map.insert(8, QByteArray(32, '\1'));
    map.insert(9, QByteArray(dataBytes, '\2'));
    return map;
}

// [body, signature] with the signer's signature, cut or padded to `signatureBytes`.
QByteArray signedParcel(const QCborValue &body, const GroupPerson &signer, qsizetype signatureBytes = 64,
                        int elements = 2)
{
    // The signature is made over signatureInput of these exact bytes, so they go into the parcel
    // as a byte string and are not encoded a second time.
    const QByteArray bodyBytes = CanonicalCbor::encode(body);
    QByteArray signature =
        *base64Decode(signer.identity->signNow(GroupMediaParcel::signatureInput(bodyBytes)));
    // Leaves the default 64 bytes as they are; 63 cuts the last byte and 65 adds a zero.
    signature.resize(signatureBytes, '\0');
    QCborArray outer{bodyBytes, signature};
    // Two elements are already present, so the default adds nothing and a count of 3 appends one
    // empty byte string.
    while (outer.size() < elements) {
        outer.append(QByteArray());
    }
    return CanonicalCbor::encode(QCborValue(outer));
}

// The fixed path is preferred because a python3 found through the search path may be another
// installation without those modules.
QString pythonInterpreter()
{
    // The distribution's interpreter carries the CBOR and cryptography modules.
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                            : QStringLiteral("python3");
}

// Runs the vector script to its end and parses what it prints as JSON. The checks are EXPECT and
// not ASSERT, because ASSERT returns without a value and cannot be used in a function that returns
// one. After a failed check the code still goes on to parse the output.
Json runScript(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess python;
    python.start(pythonInterpreter(),
                 QStringList{QStringLiteral(WENDL_SOURCE_DIR "/tests/vectors/group_media_parcels.py")} + arguments);
    EXPECT_TRUE(python.waitForStarted());
    python.write(input);
    // Signals the end of input; a script that reads until then would otherwise wait until the time
    // limit.
    python.closeWriteChannel();
    EXPECT_TRUE(python.waitForFinished(60000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return json::parse(python.readAllStandardOutput());
}

} // namespace

TEST(GroupMediaParcel, EachKindSealsParsesAuthenticatesAndOpens)
{
    const MediaPair pair;
    const QByteArray data(100, 'x');
    // One block that is the whole file: 100 bytes at offset 0 of 100, with the hash taken from the
    // same data.
    const GroupAttachmentBlock block =
        GroupAttachmentBlock::make(data, QString::fromLatin1(crypto::sha256(data).toHex()), 0,
                                   QStringLiteral("a:photo"), 100);
    // Kept apart because the acknowledgement in the list needs its id.
    const GroupMediaParcel first = pair.seal(QStringLiteral("block"), block.encode());
    const std::vector<std::pair<GroupMediaParcel, QByteArray>> parcels = {
        {first, block.encode()},
        {pair.seal(QStringLiteral("query"), control()), control()},
        {pair.seal(QStringLiteral("complete"), control()), control()},
        {pair.seal(QStringLiteral("stop"), control()), control()},
        {pair.seal(QStringLiteral("inventory"), CanonicalCbor::encode(QCborArray{1, QByteArray(1, '\x80')})),
         CanonicalCbor::encode(QCborArray{1, QByteArray(1, '\x80')})},
        {pair.seal(QStringLiteral("ack"), GroupMediaAck(GroupMediaAckState::read).encode(), first.id()),
         GroupMediaAck(GroupMediaAckState::read).encode()},
    };
    for (const auto &[sealed, plaintext] : parcels) {
        SCOPED_TRACE(sealed.header().kind().toStdString());
        // Works on a parcel parsed from the bytes, not on the sealed object, so the checks cover
        // what a receiver would have.
        const GroupMediaParcel parcel = GroupMediaParcel::parse(sealed.bytes());
        const bool fromAuthor = parcel.header().sender() == u"author";
        const GroupPerson &from = fromAuthor ? pair.author : pair.recipient;
        const GroupPerson &to = fromAuthor ? pair.recipient : pair.author;
        EXPECT_TRUE(parcel.supported());
        // The id is the SHA-256 of the body alone, without the signature.
        EXPECT_EQ(parcel.id(), QString::fromLatin1(crypto::sha256(parcel.body()).toHex()));
        EXPECT_TRUE(run(parcel.authenticate(from.profile)));
        // The other person's profile must fail, even though both belong to the same transfer.
        EXPECT_FALSE(run(parcel.authenticate(to.profile)));
        EXPECT_EQ(run(parcel.open(from.profile, [] { return true; }, to.identity, to.profile)), plaintext);
        // Saving and restoring must give back the identical bytes, since the signature and the id
        // depend on them.
        EXPECT_EQ(GroupMediaParcel::restore(parcel.toRecord()).bytes(), parcel.bytes());
        EXPECT_EQ(parcel.header().route(), kRoute);
        EXPECT_EQ(parcel.header().routeRevision(), 1);
    }
    EXPECT_EQ(parcels.back().first.header().acknowledged(), first.id());
}

TEST(GroupMediaParcel, AVerifiedSignatureStillFailsForTheSenderWithOtherKeys)
{
    const MediaPair pair;
    const GroupMediaParcel parcel = pair.seal(QStringLiteral("query"), control());
    // Copied before any check has run. The calls below alternate between the two objects, so a
    // result found for one set of keys must not carry over to other keys, whichever object is
    // asked.
    const GroupMediaParcel copy = parcel;
    // The sender's id with the recipient's keys, as after a key rotation, and a profile without keys.
    PeerProfile rotated = pair.author.profile;
    rotated.identity = pair.recipient.profile.identity;
    PeerProfile keyless = pair.author.profile;
    keyless.identity.reset();
    EXPECT_TRUE(parcel.authenticateNow(pair.author.profile));
    EXPECT_FALSE(copy.authenticateNow(rotated));
    EXPECT_FALSE(parcel.authenticateNow(keyless));
    // An earlier refusal must not stick either: the right profile still passes after the wrong one
    // failed.
    EXPECT_TRUE(copy.authenticateNow(pair.author.profile));
    EXPECT_FALSE(parcel.authenticateNow(rotated));
    // A parse of the same bytes with a signature flipped is checked afresh.
    QCborArray outer = CanonicalCbor::decode(parcel.bytes()).toArray();
    QByteArray signature = outer.at(1).toByteArray();
    // Flips the lowest bit of the first byte. The length stays at 64, so the parcel still parses
    // and only authentication can refuse it.
    signature[0] = char(signature[0] ^ 1);
    outer[1] = signature;
    EXPECT_FALSE(GroupMediaParcel::parse(CanonicalCbor::encode(QCborValue(outer))).authenticateNow(pair.author.profile));
}

TEST(GroupMediaParcel, ParsingRefusesEveryBrokenLayer)
{
    const MediaPair pair;
    const GroupPerson &author = pair.author;
    // 16,384 bytes exactly: an unknown key pads the body.
    QByteArray exact;
    // The first round pads with 16000 bytes, measures the parcel and corrects the padding by the
    // difference. If that round gave 16300 bytes, the next would pad with 16084 and reach 16384.
    // This settles because CBOR length prefixes keep the same width across this range.
    for (qsizetype pad = 16000; exact.size() != 16384; pad += 16384 - exact.size()) {
        QCborMap body = blockBody();
        body.insert(12, QByteArray(pad, 'p'));
        exact = signedParcel(body, author);
    }
    EXPECT_EQ(GroupMediaParcel::parse(exact).bytes().size(), 16384);
    // One byte over the limit. The content is no valid CBOR, so the size message shows that the
    // length is checked first.
    expectError([&] { GroupMediaParcel::parse(QByteArray(16385, '\xff')); },
                QStringLiteral("Group media parcel too large"));

    QCborMap wrongType = blockBody();
    // Key 1 is the group, which must be text.
    wrongType.insert(1, 7);
    QCborMap shortRoute = blockBody();
    shortRoute.insert(10, QByteArray(31, 'r'));
    QCborMap textRevision = blockBody();
    // Adds a valid route first, so that the text revision is the only thing wrong.
    textRevision.insert(10, QByteArray(32, 'r'));
    textRevision.insert(11, QStringLiteral("1"));
    QCborMap ackWithout = blockBody();
    // Changes the kind but adds no key 7, the id of the parcel being acknowledged.
    ackWithout.insert(6, QStringLiteral("ack"));
    QCborMap blockWith = blockBody();
    blockWith.insert(7, QByteArray(32, 'a'));
    QCborMap revisionAlone = blockBody();
    revisionAlone.insert(11, 3);
    QCborMap sameAs = blockBody();
    // The sender is already "author", so this makes both ends the same person.
    sameAs.insert(4, QStringLiteral("author"));
    struct Case {
        const char *what;
        QByteArray bytes;
        const char *error;
    };
    // Goes from the outer array inward: signed parcel, body, header, context, ciphertext. Each
    // layer has its own message, so a row also shows how far parsing got before it stopped.
    const std::vector<Case> cases = {
        {"63-byte signature", signedParcel(blockBody(), author, 63), "Invalid signed group media parcel"},
        {"65-byte signature", signedParcel(blockBody(), author, 65), "Invalid signed group media parcel"},
        {"three elements", signedParcel(blockBody(), author, 64, 3), "Invalid signed group media parcel"},
        {"a map outside", CanonicalCbor::encode(QCborMap{{0, 1}}), "Invalid signed group media parcel"},
        {"body no map", signedParcel(QCborArray{1}, author), "Invalid group media body"},
        {"body no CBOR", CanonicalCbor::encode(QCborArray{QByteArray("\xff"), QByteArray(64, 's')}),
         "Invalid group media body"},
        {"group of a wrong type", signedParcel(wrongType, author), "Invalid group media header"},
        {"short route", signedParcel(shortRoute, author), "Invalid group media header"},
        {"text revision", signedParcel(textRevision, author), "Invalid group media header"},
        {"version-1 ack without key 7", signedParcel(ackWithout, author), "Invalid group media context"},
        {"block with key 7", signedParcel(blockWith, author), "Invalid group media context"},
        {"revision without a route", signedParcel(revisionAlone, author), "Invalid group media context"},
        {"sender is the target", signedParcel(sameAs, author), "Invalid group media context"},
        {"27 bytes sealed", signedParcel(blockBody(27), author), "Invalid group media ciphertext"},
        {"8,193 bytes sealed", signedParcel(blockBody(8193), author), "Invalid group media ciphertext"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectError([&] { GroupMediaParcel::parse(c.bytes); }, QString::fromLatin1(c.error));
    }
    // The nearest accepted sizes. Together with the two refused rows they fix the sealed part at
    // 28 to 8192 bytes.
    EXPECT_NO_THROW(GroupMediaParcel::parse(signedParcel(blockBody(28), author)));
    EXPECT_NO_THROW(GroupMediaParcel::parse(signedParcel(blockBody(8192), author)));

    // A zero revision without a route is read and not written back.
    QCborMap zeroAlone = blockBody();
    // Zero without a route means the same as no revision, unlike the 3 refused above.
    zeroAlone.insert(11, 0);
    const GroupMediaParcel zero = GroupMediaParcel::parse(signedParcel(zeroAlone, author));
    EXPECT_FALSE(zero.header().toMap().contains(11));

    // A version-2 ack needs no key 7.
    QCborMap newer = blockBody();
    // The rule that an acknowledgement names a parcel belongs to version 1. A later version may
    // differ, so parsing must not refuse it for that.
    newer.insert(0, 2);
    newer.insert(6, QStringLiteral("ack"));
    EXPECT_NO_THROW(GroupMediaParcel::parse(signedParcel(newer, author)));
}

TEST(GroupMediaParcel, UnsupportedParcelsAuthenticateButNeverOpen)
{
    const MediaPair pair;
    // Two ways to be unsupported: a newer version, and an unknown kind in version 1. Each also
    // lacks one of the sealed parts, which must not stop it from being parsed.
    QCborMap newer = blockBody();
    newer.insert(0, 2);
    newer.remove(9); // nothing sealed is looked for
    QCborMap probe = blockBody();
    probe.insert(6, QStringLiteral("probe"));
    probe.remove(8);
    for (const QCborMap &body : {newer, probe}) {
        const GroupMediaParcel parcel = GroupMediaParcel::parse(signedParcel(body, pair.author));
        EXPECT_FALSE(parcel.supported());
        // No key is reported for a parcel that this version cannot interpret.
        EXPECT_FALSE(parcel.key().has_value());
        EXPECT_TRUE(run(parcel.authenticate(pair.author.profile)));
        // With the right sender the signature holds, so the caller learns that an update is needed
        // and not that the parcel is bad.
        expectError<UpdateRequiredError>(
            [&] { run(parcel.open(pair.author.profile, [] { return true; }, pair.recipient.identity,
                                  pair.recipient.profile)); },
            QStringLiteral("Group media update required"));
        // The signature is checked first.
        expectError([&] { run(parcel.open(pair.recipient.profile, [] { return true; }, pair.recipient.identity,
                                          pair.recipient.profile)); },
                    QStringLiteral("Invalid group media signature"));
    }
}

TEST(GroupMediaParcel, IdentityContextAndSignatureCoverWhatTheyShould)
{
    const MediaPair pair;
    const QByteArray bodyBytes = CanonicalCbor::encode(blockBody());
    // Neither signature is real. Parsing accepts them because it checks only their length, which
    // lets the test compare ids for one body under two signatures.
    const QCborArray signedOnce{bodyBytes, QByteArray(64, 'a')};
    const QCborArray signedTwice{bodyBytes, QByteArray(64, 'b')};
    EXPECT_EQ(GroupMediaParcel::parse(CanonicalCbor::encode(signedOnce)).id(),
              GroupMediaParcel::parse(CanonicalCbor::encode(signedTwice)).id());

    // A new route: the signature no longer checks, the seal's context stays.
    const GroupMediaParcel parcel = pair.seal(QStringLiteral("query"), control());
    // Route and revision lie inside the signed body, so changing them breaks the signature and
    // gives a new id. They are left out of the context, which therefore stays equal.
    QCborMap rerouted = CanonicalCbor::decode(parcel.body()).toMap();
    rerouted.insert(10, QByteArray(32, '\xcc'));
    rerouted.insert(11, 5);
    const QCborArray moved{CanonicalCbor::encode(QCborValue(rerouted)), parcel.signature()};
    const GroupMediaParcel other = GroupMediaParcel::parse(CanonicalCbor::encode(moved));
    EXPECT_FALSE(run(other.authenticate(pair.author.profile)));
    EXPECT_EQ(other.header().context(), parcel.header().context());
    EXPECT_NE(other.id(), parcel.id());

    // Sealing's own refusals.
    PeerProfile stranger = pair.author.profile;
    // The profile keeps the author's id but shows the recipient's public keys, so it does not
    // match the identity that signs.
    stranger.identity = pair.recipient.profile.identity;
    PeerProfile keyless = pair.recipient.profile;
    keyless.identity.reset();
    // Signs with the author's identity whatever profile is passed as `from`; that is how the
    // mismatch reaches seal.
    auto sealAs = [&](const PeerProfile &from, const PeerProfile &to, const QString &kind, QByteArray text) {
        return run(GroupMediaParcel::seal(std::nullopt, from, 1, QStringLiteral("crew"), pair.author.identity, kind,
                                          std::move(text), QStringLiteral("a:x"), std::nullopt, 0, to));
    };
    expectError([&] { sealAs(stranger, pair.recipient.profile, QStringLiteral("query"), control()); },
                QStringLiteral("Unbound group media identity"));
    expectError([&] { sealAs(pair.author.profile, keyless, QStringLiteral("query"), control()); },
                QStringLiteral("Unbound group media identity"));
    PeerProfile halfKeyed = pair.recipient.profile;
    // Removes one public key and leaves the rest. A partly keyed target must be refused like one
    // without keys.
    halfKeyed.identity->erase("recipient");
    expectError([&] { sealAs(pair.author.profile, halfKeyed, QStringLiteral("query"), control()); },
                QStringLiteral("Unbound group media identity"));
    expectError<UnsupportedError>(
        [&] { sealAs(pair.author.profile, pair.recipient.profile, QStringLiteral("probe"), control()); },
        QStringLiteral("Unknown group media kind"));
    // Sealing adds 28 bytes, so 8164 bytes of plaintext become the 8192 that parsing still
    // accepts, and 8165 would go one past it.
    expectError<ArgumentError>(
        [&] { sealAs(pair.author.profile, pair.recipient.profile, QStringLiteral("block"), QByteArray(8165, 'x')); },
        QStringLiteral("Sealed packet too large"));
    EXPECT_NO_THROW(sealAs(pair.author.profile, pair.recipient.profile, QStringLiteral("block"), QByteArray(8164, 'x')));

    // Saved records.
    Json record = parcel.toRecord();
    // The largest parcel, 16384 bytes, takes 5462 groups of four base64 characters, which is
    // 21848. This text is one character longer.
    record["packet"] = std::string(21849, 'A');
    expectError([&] { GroupMediaParcel::restore(record); }, QStringLiteral("Invalid saved group media parcel"));
    record = parcel.toRecord();
    // A record with a good packet but another format name must not be restored.
    record["format"] = "other";
    expectError([&] { GroupMediaParcel::restore(record); }, QStringLiteral("Invalid saved group media parcel"));
}

TEST(GroupMediaParcel, OpeningRechecksTheTargetItsKeysAndCurrency)
{
    const MediaPair pair;
    const GroupMediaParcel parcel = pair.seal(QStringLiteral("stop"), control());
    // Has the same id as the pair's recipient but different keys, so a comparison of ids alone
    // would not tell them apart.
    const GroupPerson other = groupPerson(QStringLiteral("recipient"));
    int calls = 0;
    // Says yes once and no from the second call on, as if the group changed while the parcel was
    // being opened.
    auto turnsFalse = [&calls] { return ++calls < 2; }; // true at the first check only
    struct Case {
        const char *what;
        std::function<QByteArray()> open;
        const char *error;
    };
    // The sender is right in each row, so the signature holds and the refusal comes from the
    // target, its keys or the callback. The lambdas run later, in the loop, and refer to the
    // variables above.
    const std::vector<Case> cases = {
        {"another target",
         [&] { return run(parcel.open(pair.author.profile, [] { return true; }, pair.author.identity,
                                      pair.author.profile)); },
         "Group media authorization changed"},
        {"other local keys",
         [&] { return run(parcel.open(pair.author.profile, [] { return true; }, other.identity,
                                      pair.recipient.profile)); },
         "Group media authorization changed"},
        {"current turns false",
         [&] { return run(parcel.open(pair.author.profile, turnsFalse, pair.recipient.identity,
                                      pair.recipient.profile)); },
         "Group media authorization changed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectError<StateError>([&] { c.open(); }, QString::fromLatin1(c.error));
    }
    // Only the last row uses the counter. Two calls prove that open asked again after its first
    // check; a single check would have let the plaintext out.
    EXPECT_EQ(calls, 2);
    PeerProfile forged = pair.author.profile;
    // The author's id with someone else's keys fails at the signature, before the target matters.
    forged.identity = other.profile.identity;
    expectError([&] { run(parcel.open(forged, [] { return true; }, pair.recipient.identity, pair.recipient.profile)); },
                QStringLiteral("Invalid group media signature"));
}

TEST(GroupMediaAck, DecodingFollowsTheRegistry)
{
    // Elements after the state are ignored, so [1, 2, 7] still reads as state 2, read.
    EXPECT_EQ(GroupMediaAck::decode(CanonicalCbor::encode(QCborArray{1, 2, 7})).state(), GroupMediaAckState::read);
    for (GroupMediaAckState state :
         {GroupMediaAckState::stored, GroupMediaAckState::delivered, GroupMediaAckState::read}) {
        EXPECT_EQ(GroupMediaAck::decode(GroupMediaAck(state).encode()).state(), state);
    }
    // The numbers are part of the format: 0 is stored, 1 is delivered and 2 is read. Reordering
    // the enum values would change what other devices understand.
    EXPECT_EQ(GroupMediaAck(GroupMediaAckState::stored).encode(), CanonicalCbor::encode(QCborArray{1, 0}));
    EXPECT_EQ(GroupMediaAck(GroupMediaAckState::delivered).encode(), CanonicalCbor::encode(QCborArray{1, 1}));
    // A higher version or an unknown higher state asks for an update, because a newer sender may
    // mean something by it. A negative or text state is simply invalid.
    expectError<UpdateRequiredError>([] { GroupMediaAck::decode(CanonicalCbor::encode(QCborArray{2, 0})); },
                                     QStringLiteral("Group media acknowledgement update required"));
    expectError<UpdateRequiredError>([] { GroupMediaAck::decode(CanonicalCbor::encode(QCborArray{1, 99})); },
                                     QStringLiteral("Group media acknowledgement state update required"));
    expectError([] { GroupMediaAck::decode(CanonicalCbor::encode(QCborArray{1, -1})); },
                QStringLiteral("Invalid group media acknowledgement state"));
    expectError([] { GroupMediaAck::decode(CanonicalCbor::encode(QCborArray{1, QStringLiteral("2")})); },
                QStringLiteral("Invalid group media acknowledgement state"));
    // Too few elements, or a map in place of the array, fails before the state is looked at.
    expectError([] { GroupMediaAck::decode(CanonicalCbor::encode(QCborArray{1})); },
                QStringLiteral("Invalid group media acknowledgement"));
    expectError([] { GroupMediaAck::decode(CanonicalCbor::encode(QCborMap{{1, 2}})); },
                QStringLiteral("Invalid group media acknowledgement"));
    // Uses the same limit as a block: 8164 bytes is the most that can be sealed, and one more is
    // refused.
    expectError([] { GroupMediaAck::decode(QByteArray(8165, '\0')); },
                QStringLiteral("Group media acknowledgement too large"));
}

TEST(GroupMediaParcel, AnIndependentImplementationReadsOursAndWeReadItsVectors)
{
    // Its vectors: each parcel parses, verifies and opens for its fixed keys.
    QFile file(QStringLiteral(WENDL_SOURCE_DIR "/tests/vectors/group-media-parcels.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json vectors = json::parse(file.readAll());
    QHash<QString, std::shared_ptr<MeshIdentity>> people;
    QHash<QString, PeerProfile> profiles;
    for (const auto &[name, keys] : vectors.at("people").items()) {
        Json secret = keys;
        // The entry gets an empty metadata object before it is handed to restore.
        secret["metadata"] = Json::object();
        std::shared_ptr<MeshIdentity> identity = run(MeshIdentity::restore(json::writeString(secret)));
        const QString id = QString::fromStdString(name);
        PeerProfile profile;
        profile.id = id;
        profile.name = id;
        // The public keys are read before the identity is moved into the map two lines below;
        // afterwards the pointer would be empty.
        profile.identity = identity->publicKeys();
        people.insert(id, std::move(identity));
        profiles.insert(id, profile);
    }
    const Json &parcels = vectors.at("parcels");
    // Guards the loop, which would pass without checking anything on an empty list, and the access
    // to the first element after it.
    ASSERT_EQ(parcels.size(), 6U);
    for (const Json &vector : parcels) {
        SCOPED_TRACE(vector.at("kind").get<std::string>());
        const GroupMediaParcel parcel =
            GroupMediaParcel::parse(*base64DecodeUtf8(vector.at("packet").get<std::string>()));
        const QString sender = json::toQString(vector.at("sender"));
        const QString target = json::toQString(vector.at("target"));
        EXPECT_EQ(parcel.id(), json::toQString(vector.at("id")));
        // The context must match the other implementation exactly, as the seal is bound to it.
        EXPECT_EQ(parcel.header().context(), json::toQString(vector.at("context")));
        EXPECT_EQ(parcel.header().reference(), json::toQString(vectors.at("reference")));
        EXPECT_TRUE(run(parcel.authenticate(profiles.value(sender))));
        EXPECT_EQ(base64Encode(run(parcel.open(profiles.value(sender), [] { return true; }, people.value(target),
                                               profiles.value(target)))),
                  json::toQString(vector.at("plaintext")));
    }
    // The first vector must be a block from the author to the recipient. Its plaintext has to
    // decode as an attachment block and not merely open.
    const GroupMediaParcel block = GroupMediaParcel::parse(*base64DecodeUtf8(parcels[0].at("packet").get<std::string>()));
    EXPECT_NO_THROW(GroupAttachmentBlock::decode(
        run(block.open(profiles.value(QStringLiteral("author")), [] { return true; }, people.value(QStringLiteral("recipient")),
                       profiles.value(QStringLiteral("recipient"))))));

    // Ours: the script checks canonical bytes, the context, the signature and the id, and opens them.
    const MediaPair pair;
    // 300 plain bytes are no encoded block. Sealing does not look into the plaintext, so this
    // works here.
    const GroupMediaParcel first = pair.seal(QStringLiteral("block"), QByteArray(300, 'q'));
    // The order matters: the comparison at the end picks the expected plaintext by index. The
    // query goes without a route, so the script also sees a body that lacks those keys.
    const std::vector<GroupMediaParcel> ours = {
        first, pair.seal(QStringLiteral("query"), control(), std::nullopt, std::nullopt, 0),
        pair.seal(QStringLiteral("inventory"), control()),
        pair.seal(QStringLiteral("ack"), GroupMediaAck(GroupMediaAckState::delivered).encode(), first.id())};
    Json request = Json::object();
    for (const GroupPerson *person : {&pair.author, &pair.recipient}) {
        // The script opens the parcels itself and so needs the secret keys. Only the signing and
        // recipient entries are copied out of the exported secret.
        Json secret = json::parse(run(person->identity->exportSecret()));
        request["people"][person->profile.id.toStdString()] = {{"signing", secret.at("signing")},
                                                               {"recipient", secret.at("recipient")}};
    }
    for (const GroupMediaParcel &parcel : ours) {
        // The list does not exist before the first push_back, which turns the empty entry into an
        // array.
        request["parcels"].push_back(base64EncodeUtf8(parcel.bytes()));
    }
    const Json answer = runScript({QStringLiteral("check")}, json::write(request));
    // Stops the test on a mismatch, because the loop indexes the answer by our own count.
    ASSERT_EQ(answer.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(ours[i].header().kind().toStdString());
        const Json &checked = answer[i];
        // The bytes must be canonical, since two encodings of one body would give two ids.
        EXPECT_TRUE(checked.at("canonical").get<bool>());
        EXPECT_TRUE(checked.at("verified").get<bool>());
        EXPECT_EQ(json::toQString(checked.at("id")), ours[i].id());
        EXPECT_EQ(json::toQString(checked.at("context")), ours[i].header().context());
        // Index 0 is the block and 3 the acknowledgement; 1 and 2 both carry the control
        // plaintext.
        const QByteArray expected = i == 0 ? QByteArray(300, 'q')
                                           : (i == 3 ? GroupMediaAck(GroupMediaAckState::delivered).encode() : control());
        EXPECT_EQ(json::toQString(checked.at("plaintext")), base64Encode(expected));
    }
    // The script makes the same vectors again.
    EXPECT_EQ(runScript({QStringLiteral("generate")}), vectors);
}
