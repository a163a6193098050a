/*
 * Exercises the BLE framing in both directions: cutting a frame into fragments with an 11-byte
 * header, and putting received fragments back together. The framing tests read sizes and header
 * bytes directly. The reassembler tests feed fragments one at a time: an empty result means that
 * no frame was finished or the fragment was ignored, while a thrown error means that it was
 * refused. Time moves only when a test advances the manual clock, so the 30 s limits can be met to
 * the microsecond. The assembly and completed counts then show whether a frame is still open,
 * remembered as delivered, or gone.
 */
#include "transport/ble/ble_framing.h"
#include "transport/ble/ble_reassembler.h"

#include "ble_fragment_fixture.h"
#include "support/expect_error.h"
#include "support/pattern_bytes.h"
#include "support/printers.h"

#include "core/protocol_clock.h"
#include "core/time_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::Micros;
using wendloper::test::meshFragment;
using wendloper::test::rawFragment;

namespace {

// Cuts a frame for link 7 and collects its fragments in index order. Two different frames fed to
// one reassembler need different ids, since a second frame under a delivered id would be ignored
// as a late copy.
std::vector<QByteArray> allFragments(const QByteArray &frame, int packetLength, std::uint32_t frameId = 1)
{
    std::vector<QByteArray> out;
    for (BleFragments f = BleFraming::fragment(frame, 7, frameId, BleFrameKind::mesh, packetLength); !f.atEnd();
         f.advance()) {
        out.push_back(f.current());
    }
    return out;
}

// Declaration order matters: the clock is built on `time` and the reassembler takes its
// now-function from the clock, so each member must follow the one it reads.
struct ReassemblerFixture : ::testing::Test {
    wendl::ManualTimeSource time;
    wendl::ProtocolClock clock{time};
    BleReassembler reassembler{clock.nowFunction()};
};

} // namespace

// The packet length includes the 11 header bytes, so 20 leaves 9 for payload, 185 leaves 174 and
// 512 leaves 501. For 23552 bytes at length 20, 2616 full fragments carry 23544 bytes and the
// 2617th carries the last 8. At length 512, 47 full fragments carry 23547 and the 48th carries 5.
TEST(BleFramingTest, FragmentCountsAndLastPayloads)
{
    struct Case {
        const char *name;
        qsizetype frameLength;
        int packetLength;
        int count;
        int lastPayload;
    };
    const Case cases[] = {
        {"largest frame, smallest packet", 23552, 20, 2617, 8},
        {"largest frame, largest packet", 23552, 512, 48, 5},
        {"packet length above 512 acts as 512", 23552, 600, 48, 5},
        {"packet length below 20 acts as 20", 23552, 10, 2617, 8},
        {"one byte", 1, 185, 1, 1},
        {"exact multiple", 174 * 3, 185, 3, 174},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray frame = wendl::test::patternBytes(c.frameLength);
        const std::vector<QByteArray> fragments = allFragments(frame, c.packetLength);
        ASSERT_EQ(int(fragments.size()), c.count);
        // Repeats the clamping expected of the framing, so that the size check below also fits the
        // rows with 600 and 10.
        const int packetLength = std::clamp(c.packetLength, 20, 512);
        QByteArray joined;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            const bool last = i + 1 == fragments.size();
            EXPECT_EQ(fragments[i].size(), last ? 11 + c.lastPayload : packetLength) << "fragment " << i;
            EXPECT_EQ(test::indexOf(fragments[i]), int(i));
            // Byte 9 is the high byte of the two-byte index, which follows one kind byte and two
            // four-byte ids. Its top bit flags the last fragment and leaves 15 bits for the index.
            EXPECT_EQ(bool(uchar(fragments[i][9]) & 0x80), last);
            joined += fragments[i].mid(11);
        }
        EXPECT_EQ(joined, frame);
    }
}

// Pins the exact wire layout: marker bit and kind in one byte (0x83), then link id and frame id,
// high byte first, then index 0 with the last flag (8000), then the payload.
TEST(BleFramingTest, OneByteFrameIsOneTwelveByteFragment)
{
    // The payload is a single zero byte, so its length must be given; as a plain C string it would
    // be empty.
    BleFragments fragments =
        BleFraming::fragment(QByteArray("\x00", 1), 0x01020304, 0xA0B0C0D0, BleFrameKind::closeNotice, 185);
    ASSERT_EQ(fragments.count(), 1);
    EXPECT_EQ(fragments.current(), QByteArray::fromHex("83" "01020304" "a0b0c0d0" "8000" "00"));
    fragments.advance();
    EXPECT_TRUE(fragments.atEnd());
}

TEST(BleFramingTest, AFragmentStillHeldKeepsItsBytesWhileTheNextAreMade)
{
    const QByteArray frame = wendl::test::patternBytes(1000);
    BleFragments fragments = BleFraming::fragment(frame, 7, 1, BleFrameKind::mesh, 185);
    const QByteArray held = fragments.current();
    // Built from pointer and length to force a deep copy. An ordinary QByteArray copy would share
    // its data with `held`, and bytes overwritten in place would then change on both sides of the
    // comparison.
    const QByteArray heldCopy(held.constData(), held.size());
    QByteArray joined = held.mid(11);
    for (fragments.advance(); !fragments.atEnd(); fragments.advance()) {
        // Each taken and dropped at once, as a writer that is done with it.
        joined += fragments.current().mid(11);
        EXPECT_EQ(held, heldCopy) << "fragment " << fragments.index();
    }
    EXPECT_EQ(joined, frame);
}

// Covers the first length outside each end of the range; 1 and 23552 are accepted above. The error
// comes from the `fragment` call itself, before a fragment is asked for.
TEST(BleFramingTest, FrameSizeIsChecked)
{
    for (qsizetype length : {qsizetype(0), qsizetype(23553)}) {
        wendl::test::expectError<wendl::ArgumentError>(
            [&] { BleFraming::fragment(QByteArray(length, 'x'), 7, 1, BleFrameKind::mesh, 185); },
            "Invalid BLE frame size");
    }
}

TEST_F(ReassemblerFixture, FragmentsInAnyOrderCompleteOnTheLastMissingOne)
{
    const QByteArray a(9, 'a'), b(9, 'b'), c(4, 'c');
    // The flagged fragment arrives first: index 2 with the last flag fixes the count at three
    // while indexes 0 and 1 are still missing.
    EXPECT_FALSE(reassembler.receive(meshFragment(5, 2, true, c)));
    time.advance(1500ms);
    EXPECT_FALSE(reassembler.receive(meshFragment(5, 0, false, a)));
    const std::optional<BleFrame> frame = reassembler.receive(meshFragment(5, 1, false, b));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->bytes, a + b + c);
    EXPECT_EQ(frame->kind, BleFrameKind::mesh);
    EXPECT_EQ(frame->linkId, 7u);
    // The age runs from the first fragment received to the one that completed the frame, so it
    // equals the 1500 ms between them.
    EXPECT_EQ(frame->age, Micros(1'500'000));
    EXPECT_EQ(reassembler.assemblyCount(), 0);

    // A late copy is ignored while the frame counts as delivered, then starts a new assembly.
    time.advance(29'999'999us);
    // One microsecond short of 30 s after delivery; the next step reaches the limit exactly, which
    // already counts as expired.
    EXPECT_FALSE(reassembler.receive(meshFragment(5, 1, false, b)));
    EXPECT_EQ(reassembler.assemblyCount(), 0);
    time.advance(1us);
    EXPECT_FALSE(reassembler.receive(meshFragment(5, 1, false, b)));
    EXPECT_EQ(reassembler.assemblyCount(), 1);
    EXPECT_EQ(reassembler.completedCount(), 0);
}

// A packet length of 182 leaves 171 payload bytes, and 23552 / 171 rounds up to 138 fragments.
TEST_F(ReassemblerFixture, WrittenFragmentsRoundTripAndMayBeRepeated)
{
    const QByteArray frame = wendl::test::patternBytes(23552);
    const std::vector<QByteArray> fragments = allFragments(frame, 182);
    ASSERT_EQ(fragments.size(), 138u);
    // Stops before the last fragment, because that one completes the frame and returns it, while
    // the loop expects empty results.
    for (std::size_t i = 0; i + 1 < fragments.size(); ++i) {
        EXPECT_FALSE(reassembler.receive(fragments[i], 7));
        EXPECT_FALSE(reassembler.receive(fragments[i], 7)) << "an identical repeat is ignored";
    }
    const std::optional<BleFrame> whole = reassembler.receive(fragments.back(), 7);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes, frame);
}

TEST_F(ReassemblerFixture, OtherBytesUnderAStoredIndexDropTheFrame)
{
    EXPECT_FALSE(reassembler.receive(meshFragment(5, 0, false, "first")));
    EXPECT_FALSE(reassembler.receive(meshFragment(6, 0, false, "other frame")));
    // Same length as the stored "first" and different in one letter, so a comparison of sizes
    // alone would miss the conflict.
    wendl::test::expectError([&] { reassembler.receive(meshFragment(5, 0, false, "First")); },
                             "Conflicting BLE fragment bytes");
    EXPECT_EQ(reassembler.assemblyCount(), 1) << "only the conflicting frame is dropped";
    // The dropped frame can only complete when repeated from its first fragment.
    EXPECT_FALSE(reassembler.receive(meshFragment(5, 1, true, "last")));
    EXPECT_EQ(reassembler.receive(meshFragment(5, 0, false, "first"))->bytes, QByteArray("firstlast"));
}

// Each row breaks one rule and must give both the error type and the message. A fragment needs at
// least one payload byte after its 11-byte header and may total 512 bytes at most. The one-byte
// row with a clear marker bit shows that the marker is judged before the length: it asks for an
// update instead of reporting a bad length.
TEST_F(ReassemblerFixture, MalformedFragmentsAreRefused)
{
    struct Case {
        const char *name;
        QByteArray fragment;
        const char *type;
        QString message;
    };
    const QByteArray one("x");
    const std::vector<Case> cases = {
        {"empty", QByteArray(), "FormatError", "Empty BLE fragment"},
        {"11 bytes", rawFragment(0x82, 7, 1, 0x8000, QByteArray()), "FormatError", "Invalid BLE fragment length"},
        {"513 bytes", rawFragment(0x82, 7, 1, 0x8000, QByteArray(502, 'x')), "FormatError",
         "Invalid BLE fragment length"},
        {"marker bit clear", rawFragment(0x02, 7, 1, 0x8000, one), "UpdateRequiredError",
         "Update required: incompatible BLE framing"},
        {"marker bit clear on a short packet", QByteArray(1, '\x02'), "UpdateRequiredError",
         "Update required: incompatible BLE framing"},
        {"kind 0", rawFragment(0x80, 7, 1, 0x8000, one), "FormatError", "Invalid BLE fragment header"},
        {"kind 4", rawFragment(0x84, 7, 1, 0x8000, one), "FormatError", "Invalid BLE fragment header"},
        {"link 0", rawFragment(0x82, 0, 1, 0x8000, one), "FormatError", "Invalid BLE fragment header"},
        {"index 3365", rawFragment(0x82, 7, 1, 3365, one), "FormatError", "Invalid BLE fragment header"},
        {"last index 3365", rawFragment(0x82, 7, 1, 0x8000 | 3365, one), "FormatError",
         "Invalid BLE fragment header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            reassembler.receive(c.fragment);
            ADD_FAILURE() << "no error";
        } catch (const wendl::WendlError &error) {
            EXPECT_STREQ(error.typeName(), c.type);
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // A refused fragment must not leave an empty assembly behind, which would take up one of the
    // eight places.
    EXPECT_EQ(reassembler.assemblyCount(), 0);
}

// At 7 payload bytes, 23552 / 7 rounds up to 3365 fragments, so 3364 is the highest valid index;
// 3365 itself is refused above.
TEST_F(ReassemblerFixture, PeersMayCutAFrameIntoAsManyAs3365Fragments)
{
    // This writer never cuts more than 2617, but another may use 7-byte payloads.
    EXPECT_FALSE(reassembler.receive(rawFragment(0x82, 7, 1, 0x8000 | 3364, QByteArray(7, 'z'))));
    EXPECT_EQ(reassembler.assemblyCount(), 1);
}

// The fragments here are well formed one by one but contradict what is already stored for their
// frame. A flagged index fixes the count: flagged index 3 means four fragments, so a flagged index
// 4 is a second count, and after flagged index 2 an index of 3 lies past the end. That holds in
// both orders of arrival.
TEST_F(ReassemblerFixture, InconsistentFragmentsDropTheirFrame)
{
    struct Case {
        const char *name;
        std::vector<QByteArray> before;
        QByteArray conflicting;
        QString message;
    };
    const std::vector<Case> cases = {
        {"another kind", {meshFragment(1, 0, false, "a")}, rawFragment(0x81, 7, 1, 1, "b"),
         "Conflicting BLE fragment"},
        {"a second count", {meshFragment(1, 3, true, "d")}, meshFragment(1, 4, true, "e"),
         "Conflicting BLE fragment"},
        {"an index at the count", {meshFragment(1, 2, true, "c")}, meshFragment(1, 3, false, "d"),
         "Conflicting compact final fragment"},
        {"a stored index at the count", {meshFragment(1, 5, false, "f")}, meshFragment(1, 2, true, "c"),
         "Conflicting compact final fragment"},
        {"23553 payload bytes",
         [] {
             std::vector<QByteArray> full;
             // 47 fragments of 501 bytes make 23547; the 6 bytes of the final one bring the sum to
             // 23553, one above the largest frame.
             for (int i = 0; i < 47; ++i) {
                 full.push_back(meshFragment(1, i, false, QByteArray(501, 'p')));
             }
             return full;
         }(),
         meshFragment(1, 47, true, QByteArray(6, 'q')), "BLE frame too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row uses frame id 1, so each gets its own reassembler and nothing stored by one
        // row reaches the next.
        BleReassembler fresh(clock.nowFunction());
        EXPECT_FALSE(fresh.receive(meshFragment(99, 0, false, "bystander")));
        for (const QByteArray &fragment : c.before) {
            ASSERT_FALSE(fresh.receive(fragment));
        }
        wendl::test::expectError([&] { fresh.receive(c.conflicting); }, c.message);
        EXPECT_EQ(fresh.assemblyCount(), 1) << "only the bystander is left";
        // Nine bytes is the length of "bystander": the bytes of the dropped frame have been
        // released from the total too.
        EXPECT_EQ(fresh.heldBytes(), 9);
    }
}

// The first fragment has kind 0, which would be refused as a bad header on the expected link.
// Getting no error shows that the link id is compared before the kind is judged.
TEST_F(ReassemblerFixture, FragmentsOfAnotherLinkAreIgnoredUnread)
{
    EXPECT_FALSE(reassembler.receive(rawFragment(0x80, 8, 1, 0x8000, "x"), 7));
    EXPECT_FALSE(reassembler.receive(meshFragment(1, 0, true, "x", 8), 7));
    EXPECT_EQ(reassembler.assemblyCount(), 0);
    EXPECT_EQ(reassembler.completedCount(), 0);
    EXPECT_TRUE(reassembler.receive(meshFragment(1, 0, true, "x", 7), 7));
}

// The ninth frame is refused with an error instead of pushing out an open one. The refusal leaves
// no trace, so the same fragment is accepted once frame 1 completes and frees its place.
TEST_F(ReassemblerFixture, AtMostEightFramesAreOpenAtOnce)
{
    for (std::uint32_t id = 1; id <= 8; ++id) {
        EXPECT_FALSE(reassembler.receive(meshFragment(id, 0, false, "open")));
    }
    const QByteArray ninth = meshFragment(9, 0, false, "ninth");
    wendl::test::expectError<wendl::StateError>([&] { reassembler.receive(ninth); }, "BLE reassembly limit");

    EXPECT_TRUE(reassembler.receive(meshFragment(1, 1, true, "done")));
    EXPECT_FALSE(reassembler.receive(ninth));
    wendl::test::expectError<wendl::StateError>([&] { reassembler.receive(meshFragment(10, 0, false, "x")); },
                                                "BLE reassembly limit");

    // Frames that never complete would hold their places; after 30 s `expire` drops them and new
    // frames fit again.
    time.advance(30s);
    reassembler.expire();
    EXPECT_EQ(reassembler.assemblyCount(), 0);
    EXPECT_FALSE(reassembler.receive(meshFragment(10, 0, false, "x")));
}

// The clock stands still here, so ids are forgotten because of the 256-entry limit and not because
// of their age.
TEST_F(ReassemblerFixture, The257thCompletedFrameForgetsTheOldest)
{
    for (std::uint32_t id = 1; id <= 257; ++id) {
        ASSERT_TRUE(reassembler.receive(meshFragment(id, 0, true, "x")));
    }
    EXPECT_EQ(reassembler.completedCount(), 256);
    // Id 2 has to be tried before id 1: delivering 1 again adds a new entry, which would push out
    // 2 as the oldest.
    EXPECT_FALSE(reassembler.receive(meshFragment(2, 0, true, "x"))) << "still remembered";
    EXPECT_TRUE(reassembler.receive(meshFragment(1, 0, true, "x"))) << "forgotten, so delivered again";
}
