// Photo descriptors, the photo control wire and the requester's pull.
#include "codec/binary_codec.h"
#include "features/social/profile_photo_control.h"
#include "features/social/profile_photo_pull.h"

#include "support/expect_error.h"
#include "support/pattern_bytes.h"
#include "support/profile_photos.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;
using test::patternBytes;
using test::wantedOffsets;
using namespace std::chrono_literals;

// Checks photo transfer from three sides: the descriptor that splits a photo into 6144-byte blocks
// with a hash for each, the control messages that carry queries, offers, requests and blocks, and
// the requester's pull that assembles them. A pull goes from query to offer, then takes blocks
// until it is complete and can finish. The token ties these messages to one attempt, while the
// photo's digest lets verified blocks outlive it. Throughout, a payload of the wrong shape reads
// as nothing, whereas a recognised shape with bad values raises an error.
const QString token = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_");
// Differs from the first token in one character, so it is well formed and can stand for another
// attempt.
const QString otherToken = QStringLiteral("BZaz09-_AZaz09-_AZaz09-_");

// Sends a control through the full path of encoding, frame parsing and map decoding before reading
// it, so the frame type and the packet name are checked for each builder. The result is empty if
// the reader does not recognise the payload.
std::optional<ReceivedProfilePhotoControl> roundTrip(const ProfilePhotoControl &control)
{
    const QByteArray bytes = control.encode();
    const BinaryFrame frame = BinaryCodec::parse(bytes);
    EXPECT_EQ(frame.type, BinaryFrameType::application);
    const Json map = BinaryCodec::decodeMap(frame.payload);
    EXPECT_EQ(map["type"], "profilePhoto");
    return ProfilePhotoControl::readPayload(map["payload"]);
}

// Writes a request (method 2) by hand as size, digest and bitmap. The builder refuses some of
// these values, so the reader's own checks can be reached only with a raw payload.
Json requestItem(qint64 size, const QString &digest, QByteArray bitmap)
{
    return Json::array({1, 2, json::fromString(token),
                        Json::array({size, json::fromString(digest), json::fromBytes(bitmap)})});
}

TEST(ProfilePhotoDescriptorTest, SplitsIntoBlocksAndMatchesEachExactly)
{
    // One byte more than a block: the photo splits into 6144 bytes at offset 0 and a single byte
    // at offset 6144.
    const QByteArray photo = patternBytes(6145);
    const ProfilePhotoDescriptor descriptor = ProfilePhotoDescriptor::fromBytes(photo);
    EXPECT_EQ(descriptor.size(), 6145);
    ASSERT_EQ(descriptor.blockHashes().size(), 2);
    EXPECT_TRUE(descriptor.matchesBlock(0, photo.left(6144)));
    EXPECT_TRUE(descriptor.matchesBlock(6144, photo.mid(6144)));
    // Starting one byte early gives two bytes where the last block has one, so the length is
    // wrong. The next check keeps the length right and inverts the byte, which leaves the hash to
    // refuse it.
    EXPECT_FALSE(descriptor.matchesBlock(6144, photo.mid(6143)));
    EXPECT_FALSE(descriptor.matchesBlock(6144, QByteArray(1, char(~photo[6144]))));
    // Offset 12288 lies past the end, and offset 1 on the line below is not a block boundary. Both
    // answer false instead of raising an error.
    EXPECT_FALSE(descriptor.matchesBlock(12288, QByteArray(1, 'x')));
    EXPECT_FALSE(descriptor.matchesBlock(1, photo.mid(1, 6144)));
    EXPECT_EQ(ProfilePhotoDescriptor::read(descriptor.toPayload()), descriptor);

    expectError([] { ProfilePhotoDescriptor::fromBytes(QByteArray()); }, QStringLiteral("Invalid profile photo size"));
    expectError([] { ProfilePhotoDescriptor::fromBytes(QByteArray(262'145, 'x')); },
                QStringLiteral("Invalid profile photo size"));

    // The largest size accepted. 262144 / 6144 is a little over 42, so there are 43 blocks and the
    // last holds 4096 bytes.
    const ProfilePhotoDescriptor full = ProfilePhotoDescriptor::fromBytes(patternBytes(262'144));
    EXPECT_EQ(full.blockHashes().size(), 43);
    Json short42 = full.toPayload();
    // Leaves 42 hashes for a size that needs 43; the hash count must agree with the size.
    short42[2].erase(42);
    Json upper = descriptor.toPayload();
    // The digest is text and its case matters: the same value in capitals is refused, so one photo
    // cannot go by two spellings.
    upper[1] = json::fromString(descriptor.digest().toUpper());
    Json notText = descriptor.toPayload();
    notText[2][1] = 5;
    for (const Json &item : {short42, upper, notText}) {
        SCOPED_TRACE(item.dump().substr(0, 80));
        expectError([&] { ProfilePhotoDescriptor::read(item); }, QStringLiteral("Invalid profile photo hashes"));
    }
    Json zero = descriptor.toPayload();
    zero[0] = 0;
    expectError([&] { ProfilePhotoDescriptor::read(zero); }, QStringLiteral("Invalid profile photo size"));
    // Too few items, or a size given as text, is not a descriptor at all and reads as none, unlike
    // the bad values above.
    EXPECT_FALSE(ProfilePhotoDescriptor::read(Json::array({1, "x"})));
    EXPECT_FALSE(ProfilePhotoDescriptor::read(Json::array({"1", "x", Json::array()})));
}

TEST(ProfilePhotoControlTest, EveryBuilderRoundTripsThroughItsFrame)
{
    // Gives blocks at 0, 6144, 12288 and 18432, the last of them 1568 bytes long, so a short final
    // block is covered too.
    const QByteArray photo = patternBytes(20'000);
    const ProfilePhotoDescriptor descriptor = ProfilePhotoDescriptor::fromBytes(photo);

    const auto query = roundTrip(ProfilePhotoControl::query(token));
    ASSERT_TRUE(query);
    EXPECT_EQ(query->method(), ProfilePhotoMethod::query);
    EXPECT_EQ(query->id(), token);
    EXPECT_EQ(ProfilePhotoControl::query(token).toPayload(), Json::array({1, 0, token.toStdString(), nullptr}));
    EXPECT_EQ(roundTrip(ProfilePhotoControl::absent(token))->method(), ProfilePhotoMethod::absent);

    EXPECT_EQ(roundTrip(ProfilePhotoControl::offer(token, descriptor))->descriptor(), descriptor);

    // A window with gaps, the second and fourth blocks, shows that the bitmap keeps exactly which
    // blocks are wanted and not merely how many.
    const FileChunkInventory window = FileChunkInventory::fromOffsets(descriptor.digest(), {6144, 18432}, 20'000);
    const auto request = roundTrip(ProfilePhotoControl::request(token, window));
    ASSERT_TRUE(request && request->wanted());
    EXPECT_EQ(*request->wanted(), window);

    const auto block = roundTrip(ProfilePhotoControl::block(token, descriptor.digest(), 18432, photo.mid(18432)));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->blockDigest(), descriptor.digest());
    EXPECT_EQ(block->blockOffset(), 18432);
    EXPECT_EQ(block->blockBytes(), photo.mid(18432));
}

TEST(ProfilePhotoControlTest, RefusesMalformedWindowsBlocksAndOversizedFrames)
{
    const ProfilePhotoDescriptor full = ProfilePhotoDescriptor::fromBytes(patternBytes(262'144));
    const QString digest = full.digest();
    // Nine consecutive block offsets, all valid for a full-size photo, so the refusal concerns the
    // length of the window and not its offsets.
    std::vector<qint64> nine;
    for (qint64 i = 0; i < 9; ++i) {
        nine.push_back(i * 6144);
    }
    const FileChunkInventory nineBlocks = FileChunkInventory::fromOffsets(digest, nine, full.size());
    expectError([&] { ProfilePhotoControl::request(token, nineBlocks); }, QStringLiteral("Invalid profile photo window"));

    // 6145 bytes: two blocks, so only the two top bits of the one bitmap byte may be set.
    const QString small = ProfilePhotoDescriptor::fromBytes(patternBytes(6145)).digest();
    // Six bytes give 48 bits for the 43 blocks. Bits run from the top of each byte, so 0xFF and
    // then 0x80 mark the first nine blocks.
    QByteArray nineBitmap(6, '\0');
    nineBitmap[0] = char(0xFF);
    nineBitmap[1] = char(0x80);
    struct Case {
        const char *name;
        Json item;
        const char *message;
    };
    // These payloads have the right shape but a value out of range, so reading them raises an
    // error. For instance, 0xE0 sets three bits where a 6145-byte photo has two blocks, and offset
    // 6143 is not a multiple of 6144.
    const std::vector<Case> cases = {
        {"9 blocks asked", requestItem(full.size(), digest, nineBitmap), "Invalid profile photo window"},
        {"no block asked", requestItem(6145, small, QByteArray(1, '\0')), "Invalid profile photo window"},
        {"a bit past the last block", requestItem(6145, small, QByteArray(1, char(0xE0))),
         "Non-canonical file chunk inventory"},
        {"request size 0", requestItem(0, small, QByteArray(1, char(0x80))), "Invalid profile photo size"},
        {"block offset 6143",
         Json::array({1, 3, json::fromString(token), Json::array({json::fromString(digest), 6143, json::fromBytes("x")})}),
         "Invalid profile photo block"},
        {"block past the photo limit",
         Json::array({1, 3, json::fromString(token), Json::array({json::fromString(digest), 262'144, json::fromBytes("x")})}),
         "Invalid profile photo block"},
        {"block of 6145 bytes",
         Json::array({1, 3, json::fromString(token),
                      Json::array({json::fromString(digest), 0, json::fromBytes(QByteArray(6145, 'x'))})}),
         "Invalid profile photo block"},
        {"empty block",
         Json::array({1, 3, json::fromString(token), Json::array({json::fromString(digest), 0, json::fromBytes("")})}),
         "Invalid profile photo block"},
        {"short id", Json::array({1, 0, "short", nullptr}), "Invalid inventory ID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { ProfilePhotoControl::readPayload(c.item); }, QString::fromLatin1(c.message));
    }

    // Shapes that are not a control of this version are ignored.
    const std::vector<Json> ignored = {
        Json::object(),
        Json::array({1, 0, json::fromString(token)}),
        Json::array({2, 0, json::fromString(token), nullptr}),
        Json::array({1, 5, json::fromString(token), nullptr}),
        Json::array({1, -1, json::fromString(token), nullptr}),
        Json::array({1, 0, 7, nullptr}),
        Json::array({1, 0, json::fromString(token), 0}),
        Json::array({1, 4, json::fromString(token), Json::array()}),
        Json::array({1, 1, json::fromString(token), Json::array({1, "x"})}),
        Json::array({1, 2, json::fromString(token), Json::array({1, json::fromString(small), "bitmap"})}),
        Json::array({1, 3, json::fromString(token), Json::array({0, json::fromString(small), json::fromBytes("x")})}),
    };
    for (const Json &item : ignored) {
        SCOPED_TRACE(item.dump());
        EXPECT_FALSE(ProfilePhotoControl::readPayload(item));
    }
    // Items after the fourth are tolerated up to a total of 256: 4 + 252 is still read as a query,
    // and one more item makes the list unrecognised.
    Json longList = Json::array({1, 0, json::fromString(token), nullptr});
    for (int i = 0; i < 252; ++i) {
        longList.push_back(0);
    }
    EXPECT_TRUE(ProfilePhotoControl::readPayload(longList));
    longList.push_back(0);
    EXPECT_FALSE(ProfilePhotoControl::readPayload(longList));

    // Uses the constructor directly because a block this long is not something the reader would
    // accept. The block data alone is 65536 bytes, so the size check in encode is what stops it.
    const ProfilePhotoControl oversized(ProfilePhotoMethod::block, token,
                                        Json::array({json::fromString(digest), 0, json::fromBytes(QByteArray(65'536, 'x'))}));
    expectError([&] { oversized.encode(); }, QStringLiteral("Oversized profile photo control"));
}

// A pull on a clock the test moves.
struct PullFixture {
    Timestamp now = Timestamp::fromMillis(1'700'000'000'000);
    bool wanted = true;
    // The pull asks these two callbacks for its state, so a test changes wanted or now and the
    // next call sees it. They capture this, which ties the pull to the address of its fixture:
    // copying or moving the fixture would leave them pointing at the old one.
    ProfilePhotoPull pull{[this] { return wanted; }, [this] { return now; }};
    QByteArray photo = patternBytes(20'000);
    // Must stay declared after photo, as members are initialised in declaration order and the
    // descriptor is computed from those bytes.
    ProfilePhotoDescriptor descriptor = ProfilePhotoDescriptor::fromBytes(photo);

    // Turns an outgoing control into the received type by way of its payload. The result is
    // dereferenced unchecked, so the control passed in has to be one the reader accepts.
    ReceivedProfilePhotoControl received(const ProfilePhotoControl &control)
    {
        return *ProfilePhotoControl::readPayload(control.toPayload());
    }
    ReceivedProfilePhotoControl offer(const QString &id) { return received(ProfilePhotoControl::offer(id, descriptor)); }
    ReceivedProfilePhotoControl block(const QString &id, qint64 offset)
    {
        // mid stops at the end of the photo, so offset 18432 yields the 1568-byte final block
        // without special handling.
        return received(ProfilePhotoControl::block(id, descriptor.digest(), offset, photo.mid(offset, 6144)));
    }
};

TEST(ProfilePhotoPullTest, ResumesUnderANewTokenWithOnlyTheMissingBlocks)
{
    PullFixture f;
    EXPECT_EQ(f.pull.query(token).method(), ProfilePhotoMethod::query);
    EXPECT_FALSE(f.pull.offer(f.offer(otherToken))) << "an offer for another attempt";
    const auto first = f.pull.offer(f.offer(token));
    ASSERT_TRUE(first);
    EXPECT_EQ(wantedOffsets(*first), (std::vector<qint64>{0, 6144, 12288, 18432}));
    // The first offer already produced a request, so a repeat must not cause the same blocks to be
    // asked for twice.
    EXPECT_FALSE(f.pull.offer(f.offer(token))) << "an offer while a window is in flight";

    EXPECT_TRUE(f.pull.block(f.block(token, 6144)));
    EXPECT_FALSE(f.pull.block(f.block(token, 6144))) << "a second copy";
    EXPECT_FALSE(f.pull.block(f.block(otherToken, 0))) << "another attempt";
    // Keeps the length and offset valid and changes one byte, which leaves the block's hash as the
    // check that fails. The refused block stays wanted, as the resumed request below shows.
    QByteArray forged = f.photo.left(6144);
    forged[0] = char(~forged[0]);
    expectError([&] { f.pull.block(f.received(ProfilePhotoControl::block(token, f.descriptor.digest(), 0, forged))); },
                QStringLiteral("Profile photo block integrity failed"));

    // Ends the attempt but keeps what was verified. Block 6144 arrived under the old token and is
    // therefore absent from the new request, while offset 0, whose copy was forged, is asked for
    // again.
    f.pull.suspendAttempt();
    f.pull.query(otherToken);
    const auto resumed = f.pull.offer(f.offer(otherToken));
    ASSERT_TRUE(resumed);
    EXPECT_EQ(wantedOffsets(*resumed), (std::vector<qint64>{0, 12288, 18432}));
    for (const qint64 offset : {0, 12288, 18432}) {
        EXPECT_TRUE(f.pull.block(f.block(otherToken, offset)));
    }
    EXPECT_TRUE(f.pull.complete());
    EXPECT_FALSE(f.pull.nextRequest());
    // Finishing does not discard the blocks, which is why the attempt after this one has nothing
    // left to request.
    EXPECT_EQ(f.pull.finish(), f.photo);

    // A resumed attempt whose photo is already whole asks for nothing and is complete at once.
    f.pull.suspendAttempt();
    f.pull.query(token);
    EXPECT_FALSE(f.pull.offer(f.offer(token)));
    EXPECT_TRUE(f.pull.complete());
}

TEST(ProfilePhotoPullTest, AConflictingDescriptorUnderTheSameDigestIsRefused)
{
    PullFixture f;
    f.pull.query(token);
    f.pull.offer(f.offer(token));
    f.pull.suspendAttempt();
    f.pull.query(otherToken);
    Json forged = ProfilePhotoControl::offer(otherToken, f.descriptor).toPayload();
    // Replaces the first block hash and leaves size and digest alone. The payload still reads as a
    // valid offer, so the conflict can come only from comparing it with the descriptor kept from
    // the first attempt.
    forged[3][2][0] = json::fromString(QString(64, 'a'));
    expectError([&] { f.pull.offer(*ProfilePhotoControl::readPayload(forged)); },
                QStringLiteral("Conflicting profile photo descriptor"));
}

TEST(ProfilePhotoPullTest, ClosesNinetySecondsAfterItsQueryOrWhenTheClockGoesBack)
{
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "clock back" : "90 s");
        PullFixture f;
        f.pull.query(token);
        // Exactly 90 seconds is already too late, and a clock one microsecond behind the query
        // closes the pull as well, since elapsed time can no longer be trusted.
        f.now = back ? f.now.plusMicros(-1) : f.now.plusMicros(Micros(90s).count());
        EXPECT_FALSE(f.pull.offer(f.offer(token)));
        EXPECT_FALSE(f.pull.active());
        EXPECT_FALSE(f.pull.block(f.block(token, 0)));
        // A closed pull ignores incoming offers and blocks quietly, but starting a new query on it
        // is a caller's mistake and raises an error.
        expectError<StateError>([&] { f.pull.query(otherToken); }, QStringLiteral("Profile photo pull retired"));
    }
    PullFixture f;
    f.pull.query(token);
    f.wanted = false;
    EXPECT_FALSE(f.pull.active());
    // The pull saw wanted as false in the check above and closed then, so turning it back on does
    // not reopen it.
    f.wanted = true;
    EXPECT_FALSE(f.pull.active()) << "closed for good";
    expectError([&] { f.pull.finish(); }, QStringLiteral("Profile photo incomplete"));
}

} // namespace
} // namespace wendl
