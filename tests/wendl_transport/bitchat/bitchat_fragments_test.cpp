/*
 * Exercises the cutting of frames into fragments, their reassembly and the counters kept on
 * incoming traffic. Fragments are taken from wire vectors or built by hand, so that one field of a
 * fragment can be made wrong by itself. They go into an assembler whose clock and owner check are
 * under the test's control, and what it returns, reports and still holds is then checked. The
 * limits are linked: the smallest part size and the byte limit of an inner type decide how many
 * parts a frame may have.
 */
#include "bitchat/bitchat_fragments.h"
#include "bitchat/bitchat_ingress.h"

#include "bitchat_wire_vectors.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace wendl {
namespace {

using test::expectError;
using test::wireBytes;
using test::wireList;

const QByteArray sender = QByteArray::fromHex("0102030405060708");
const QByteArray otherSender = QByteArray::fromHex("1112131415161718");
const QByteArray recipient = QByteArray::fromHex("a1a2a3a4a5a6a7a8");
const QByteArray stream = QByteArray::fromHex("f0e1d2c3b4a59687");

BitchatFrame decoded(const QByteArray &bytes)
{
    auto frame = BitchatFrame::tryDecode(bytes);
    EXPECT_TRUE(frame) << bytes.toHex().constData();
    return frame ? *frame : BitchatFrame::v1({}, sender, 0, 0, 2);
}

// The fragment header is 13 bytes: eight of ID, two each of index and total with the high byte
// first, and one of inner type. With the 22-byte version 1 frame header this makes 35, the
// overhead behind the sizes below. A total of 1030 is written as 04 06.
QByteArray fragmentPayload(QByteArrayView id, int index, int total, int inner, const QByteArray &data)
{
    QByteArray out = id.toByteArray();
    out.append(char(index >> 8)).append(char(index)).append(char(total >> 8)).append(char(total)).append(char(inner));
    return out + data;
}

BitchatFrame fragment(int index, int total, const QByteArray &data, int inner = 2, QByteArrayView id = stream,
                      const QByteArray &from = sender)
{
    return BitchatFrame::v1(fragmentPayload(id, index, total, inner, data), from, 1, 7, 32);
}

QByteArray fragmentId(int n)
{
    QByteArray id(8, '\0');
    id[6] = char(n >> 8);
    id[7] = char(n);
    return id;
}

TEST(BitchatFragments, SplitsIntoVectorFragmentsThatKeepTheFrameFields)
{
    const QByteArray original = wireBytes({"fragments185", "original"});
    // Dropping the first 22 bytes leaves the payload, from which the builder must give back the
    // same original; otherwise the fragment comparison below would say nothing about split().
    const BitchatFrame frame = BitchatFrame::v1(QByteArrayView(original).sliced(22), sender, 0x0000018BCFE56800, 6, 2,
                                                {.isRsr = true});
    ASSERT_EQ(frame.byteArray(), original);
    const auto fragments = BitchatFragments::split(frame, 185, stream);
    ASSERT_TRUE(fragments);
    const QList<QByteArray> expected = wireList("fragments185", "fragments");
    ASSERT_EQ(fragments->size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*fragments)[i].byteArray(), expected[i]);
        EXPECT_TRUE((*fragments)[i].isRsr());
        EXPECT_EQ((*fragments)[i].ttl(), 6);
    }
    expectError([&] { BitchatFragments::split(frame, 185, stream.left(7)); }, "Invalid Bitchat fragment ID");
}

TEST(BitchatFragments, DataSizeFollowsTheWriteLength)
{
    // A version 1 frame with a recipient has 30 header bytes, so the result is exactly length
    // bytes long.
    const auto addressed = [](qsizetype length) {
        return BitchatFrame::v1(QByteArray(length - 30, 'p'), sender, 1, 7, 2, {.recipient = recipient});
    };
    const auto one = BitchatFragments::split(addressed(40), 90, stream);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1);
    EXPECT_EQ(one->front().recipient()->toByteArray(), recipient);
    // At a write length of 90 an addressed fragment holds 90 - 43 = 47 bytes. A 48-byte frame
    // would need two parts, and a part before the last must have at least 64 bytes.
    EXPECT_FALSE(BitchatFragments::split(addressed(48), 90, stream));
    EXPECT_EQ(BitchatFragments::maximumOriginalBytes(true, 90), 47);
    // Large writes gain nothing: a fragment carries 469 data bytes at most. Below that the
    // overhead is subtracted, as in 185 - 35 = 150, and a write shorter than the overhead gives 0.
    EXPECT_EQ(BitchatFragments::dataBytes(true, 1000), 469);
    EXPECT_EQ(BitchatFragments::dataBytes(false, 1000), 469);
    EXPECT_EQ(BitchatFragments::dataBytes(false, 185), 150);
    EXPECT_EQ(BitchatFragments::dataBytes(false, 20), 0);
    EXPECT_EQ(BitchatFragments::maximumOriginalBytes(false, 512), 256 * 469);

    const BitchatFrame big = BitchatFrame::v1(QByteArray(513 - 22, 'p'), sender, 1, 7, 4);
    EXPECT_FALSE(BitchatFragments::split(big, 512, stream));
    EXPECT_FALSE(BitchatFragments::splitRelay(big, 512, stream));
    const BitchatFrame fits = BitchatFrame::v1(QByteArray(512 - 22, 'p'), sender, 1, 7, 4);
    EXPECT_EQ(BitchatFragments::splitRelay(fits, 185, stream)->size(), 4);
    EXPECT_FALSE(BitchatFragments::splitRelay(BitchatFrame::v1("x", sender, 1, 7, 33), 185, stream));
    // 257 parts would be needed.
    EXPECT_FALSE(BitchatFragments::split(BitchatFrame::v1(QByteArray(65'000, 'p'), sender, 1, 7, 2), 100, stream));
    // The limit depends on the inner type. Type 1 gets the 6492 bytes that tryDecode() accepts for
    // such a frame, type 34 gets the size of the largest file packet, and type 160 has no
    // allowance.
    EXPECT_EQ(BitchatFragmentLimits::assemblyBytes(2), 65'884);
    EXPECT_EQ(BitchatFragmentLimits::assemblyBytes(1), 6492);
    EXPECT_EQ(BitchatFragmentLimits::assemblyBytes(33), 10'588);
    EXPECT_EQ(BitchatFragmentLimits::assemblyBytes(34), 1'179'760);
    EXPECT_EQ(BitchatFragmentLimits::assemblyBytes(160), 0);
}

// An assembler on a manual clock that records what it reports.
struct AssemblerFixture {
    Micros time{0};
    bool current = true;
    QList<BitchatIngressRejection> rejections;
    struct Malformed {
        int flags;
        qsizetype wireBytes;
        std::optional<qsizetype> declared;
    };
    QList<Malformed> malformed;
    // Declared last, so the members its callbacks use are built before it and destroyed after it.
    // The callbacks hold this, so a fixture must not be copied or moved.
    BitchatFragmentAssembler assembler{[this] { return current; }, [this] { return time; },
                                       [this](int flags, qsizetype bytes, std::optional<qsizetype> declared) {
                                           malformed.append({flags, bytes, declared});
                                       },
                                       [this](BitchatIngressRejection reason) { rejections.append(reason); }};

    std::optional<BitchatReassembledFrame> append(const BitchatFrame &frame) { return assembler.append(frame); }

    // Appends a refused part and checks that it changed nothing held.
    void expectRefused(const BitchatFrame &frame, BitchatIngressRejection reason)
    {
        const auto count = assembler.assemblyCount();
        const auto bytes = assembler.bufferedBytes();
        // The list is emptied first so that exactly one reason can be required. That reason stays
        // in it, and callers clear it before they check for silence.
        rejections.clear();
        EXPECT_FALSE(append(frame));
        EXPECT_EQ(rejections, QList<BitchatIngressRejection>{reason});
        EXPECT_EQ(assembler.assemblyCount(), count);
        EXPECT_EQ(assembler.bufferedBytes(), bytes);
    }
};

TEST(BitchatFragmentAssembler, RebuildsFramesFromShuffledDoubledAndForeignSizedParts)
{
    AssemblerFixture f;
    const QList<QByteArray> parts = wireList("fragments185", "fragments");
    for (int index : {2, 0, 2, 3}) {
        EXPECT_FALSE(f.append(decoded(parts[index])));
    }
    // Three parts of 150 bytes; the second copy of part 2 is not counted.
    EXPECT_EQ(f.assembler.bufferedBytes(), 450);
    const auto rebuilt = f.append(decoded(parts[1]));
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->frame.byteArray(), wireBytes({"fragments185", "original"}));
    EXPECT_TRUE(f.rejections.isEmpty());
    EXPECT_EQ(f.assembler.assemblyCount(), 0u);
    EXPECT_EQ(f.assembler.bufferedBytes(), 0);

    // Other clients fill fragments with 470 to 512 data bytes.
    const QList<QByteArray> wide = wireList("wideFragments", "fragments");
    std::optional<BitchatReassembledFrame> wideFrame;
    for (const QByteArray &part : wide) {
        EXPECT_GT(part.size(), 512 - 35 + 35 - 42);
        wideFrame = f.append(decoded(part));
    }
    ASSERT_TRUE(wideFrame);
    EXPECT_EQ(wideFrame->frame.byteArray(), wireBytes({"wideFragments", "original"}));

    // and cut routed version-2 frames into version-2 fragments that carry the route.
    std::optional<BitchatReassembledFrame> routed;
    for (const QByteArray &part : wireList("routedFragments", "fragments")) {
        routed = f.append(decoded(part));
    }
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->frame.byteArray(), wireBytes({"routedFragments", "original"}));
    EXPECT_EQ(routed->frame.routeCount(), 2);
    EXPECT_TRUE(f.rejections.isEmpty());
}

TEST(BitchatFragmentAssembler, RebuildsFromEveryArrivalOrderWithRepeats)
{
    const QList<QByteArray> parts = wireList("fragments185", "fragments");
    const QByteArray original = wireBytes({"fragments185", "original"});
    std::vector<int> order(std::size_t(parts.size()));
    // next_permutation() visits every order only from the sorted one. Four parts give 24 orders,
    // each with a new assembler.
    std::iota(order.begin(), order.end(), 0);
    do {
        SCOPED_TRACE(testing::PrintToString(order));
        AssemblerFixture f;
        // Stops before the last part, which must complete the frame. The repeat takes index i / 2,
        // so after three parts it is the second one that arrived.
        for (std::size_t i = 0; i + 1 < order.size(); ++i) {
            EXPECT_FALSE(f.append(decoded(parts[order[i]])));
            // A repeat of any held part, newest or oldest, is dropped quietly.
            EXPECT_FALSE(f.append(decoded(parts[order[i / 2]])));
        }
        const auto rebuilt = f.append(decoded(parts[order.back()]));
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->frame.byteArray(), original);
        EXPECT_TRUE(f.rejections.isEmpty());
        EXPECT_EQ(f.assembler.bufferedBytes(), 0);
    } while (std::next_permutation(order.begin(), order.end()));
}

// Parts of differing sizes, so that a held part is found by its own bounds: whether it came in order
// or after a gap, other bytes at its index are a conflict and its own bytes a quiet repeat.
TEST(BitchatFragmentAssembler, ComparesARepeatWithTheHeldPartAtItsIndex)
{
    const QByteArray original = BitchatFrame::v1(QByteArray(420, 'o'), sender, 1, 7, 2).byteArray();
    const QList<qsizetype> sizes{64, 100, 80, 120};
    QList<QByteArray> parts;
    for (qsizetype at = 0, i = 0; i < sizes.size(); at += sizes[i++]) {
        // The last part takes whatever is left and not its listed size: 442 - 244 = 198 bytes.
        parts.append(original.mid(at, i + 1 == sizes.size() ? -1 : sizes[i]));
    }
    // Each order leaves one part out, part 3 in the first three and part 2 in the last, so the
    // assembly stays open while the held parts are compared.
    for (const std::vector<int> &order : std::vector<std::vector<int>>{{0, 1, 2}, {0, 2, 1}, {2, 1, 0}, {1, 3, 0}}) {
        SCOPED_TRACE(testing::PrintToString(order));
        AssemblerFixture f;
        for (int index : order) {
            EXPECT_FALSE(f.append(fragment(index, 4, parts[index])));
        }
        for (int index : order) {
            QByteArray other = parts[index];
            // Changing one bit keeps the length, so only a comparison of the bytes can tell the
            // two apart.
            other[other.size() - 1] = char(other.back() ^ 1);
            f.expectRefused(fragment(index, 4, other), BitchatIngressRejection::fragmentConflict);
            f.rejections.clear();
            EXPECT_FALSE(f.append(fragment(index, 4, parts[index])));
            EXPECT_TRUE(f.rejections.isEmpty());
        }
        int missing = 0;
        while (std::find(order.begin(), order.end(), missing) != order.end()) {
            ++missing;
        }
        const auto rebuilt = f.append(fragment(missing, 4, parts[missing]));
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->frame.byteArray(), original);
        EXPECT_EQ(f.assembler.bufferedBytes(), 0);
    }
}

TEST(BitchatFragmentAssembler, RefusesConflictsMalformedPartsAndForeignFrames)
{
    AssemblerFixture f;
    const QByteArray data(100, 'd');
    EXPECT_FALSE(f.append(fragment(0, 3, data)));
    f.expectRefused(fragment(0, 3, QByteArray(100, 'e')), BitchatIngressRejection::fragmentConflict);
    // All parts of an assembly must agree on the total and the inner type; here 4 stands against
    // 3, then type 1 against type 2.
    f.expectRefused(fragment(1, 4, data), BitchatIngressRejection::fragmentConflict);
    f.expectRefused(fragment(1, 3, data, 1), BitchatIngressRejection::fragmentConflict);

    // One byte under the 64 needed of a part that is not the last. On the wire it takes 22 + 13 +
    // 63 = 98 bytes, and this size is what the report must name.
    const BitchatFrame short63 = fragment(1, 3, QByteArray(63, 'd'));
    f.expectRefused(short63, BitchatIngressRejection::fragmentSyntax);
    ASSERT_EQ(f.malformed.size(), 1);
    EXPECT_EQ(f.malformed[0].flags, 0);
    EXPECT_EQ(f.malformed[0].wireBytes, short63.bytes().size());
    EXPECT_FALSE(f.malformed[0].declared);
    f.expectRefused(BitchatFrame::v1(QByteArray(12, 'h'), sender, 1, 7, 32), BitchatIngressRejection::fragmentSyntax);
    f.expectRefused(fragment(0, 2, data, 4), BitchatIngressRejection::fragmentBounds);
    // A last part of one byte is fine.
    EXPECT_FALSE(f.append(fragment(2, 3, "x")));

    // A frame whose own sender is not the fragments' sender.
    const QByteArray foreign = BitchatFrame::v1(QByteArray(200, 'f'), otherSender, 1, 7, 2).byteArray();
    EXPECT_FALSE(f.append(fragment(0, 2, foreign.left(111), 2, fragmentId(9))));
    f.rejections.clear();
    // The second half completes the 222 bytes. The assembly is given up at that point because the
    // frame inside names another sender than the fragments.
    EXPECT_FALSE(f.append(fragment(1, 2, foreign.mid(111), 2, fragmentId(9))));
    EXPECT_EQ(f.rejections, QList<BitchatIngressRejection>{BitchatIngressRejection::fragmentReassembly});
    // The completed assembly is gone; the other one stays.
    EXPECT_EQ(f.assembler.assemblyCount(), 1u);
    EXPECT_EQ(f.assembler.bufferedBytes(), 101);
}

TEST(BitchatFragmentAssembler, BoundsTotalsAssembliesAndBytes)
{
    AssemblerFixture f;
    const QByteArray data(64, 'd');
    // 1030 is the highest total for type 2: its limit of 65,884 bytes in parts of at least 64.
    // With 1031 parts, the 1030 before the last would already take 65,920.
    EXPECT_FALSE(f.append(fragment(0, 1030, data, 2, fragmentId(1))));
    EXPECT_TRUE(f.rejections.isEmpty());
    f.expectRefused(fragment(0, 1031, data, 2, fragmentId(2)), BitchatIngressRejection::fragmentBounds);

    for (int n = 2; n <= 128; ++n) {
        EXPECT_FALSE(f.append(fragment(0, 2, data, 2, fragmentId(n))));
    }
    EXPECT_EQ(f.assembler.assemblyCount(), 128u);
    f.expectRefused(fragment(0, 2, data, 2, fragmentId(129)), BitchatIngressRejection::fragmentCapacity);
    // A part of a held assembly is still taken.
    f.rejections.clear();
    EXPECT_FALSE(f.append(fragment(1, 1030, data, 2, fragmentId(1))));
    EXPECT_TRUE(f.rejections.isEmpty());
}

TEST(BitchatFragmentAssembler, HoldsAtMostFourMebibytes)
{
    AssemblerFixture f;
    const QByteArray data(1024, 'd');
    for (int n = 0; n < 4; ++n) {
        // 1024 of 1100 parts leave each assembly unfinished, so nothing is freed: 4 x 1024 x 1024
        // = 4,194,304 bytes. With only four assemblies, the limit on their number plays no part in
        // the refusal below.
        for (int index = 0; index < 1024; ++index) {
            ASSERT_FALSE(f.append(fragment(index, 1100, data, 17, fragmentId(n))));
        }
    }
    ASSERT_TRUE(f.rejections.isEmpty());
    EXPECT_EQ(f.assembler.bufferedBytes(), 4'194'304);
    f.expectRefused(fragment(1, 2, "x", 17, fragmentId(5)), BitchatIngressRejection::fragmentCapacity);
}

TEST(BitchatFragmentAssembler, ExpiresAfterThirtySecondsAndClosesOnABackwardClock)
{
    AssemblerFixture f;
    const QByteArray data(64, 'd');
    EXPECT_FALSE(f.append(fragment(0, 3, data)));
    f.time = std::chrono::seconds(29);
    EXPECT_EQ(f.assembler.prune(), 0);
    f.time = std::chrono::seconds(30);
    // An assembly expires at exactly 30 seconds. The late part reports this and then starts a new
    // assembly, so one remains with 64 bytes, and its age counts from here: it expires at 60.
    EXPECT_FALSE(f.append(fragment(1, 3, data)));
    EXPECT_EQ(f.rejections, QList<BitchatIngressRejection>{BitchatIngressRejection::fragmentExpired});
    EXPECT_EQ(f.assembler.assemblyCount(), 1u);
    EXPECT_EQ(f.assembler.bufferedBytes(), 64);
    f.time = std::chrono::seconds(60);
    EXPECT_EQ(f.assembler.prune(), 1);

    EXPECT_FALSE(f.append(fragment(0, 3, data)));
    // One second back is enough to close the assembler and drop what it holds. Moving the clock
    // forward again does not reopen it, and even a complete one-part frame then gives nothing.
    f.time = std::chrono::seconds(59);
    EXPECT_FALSE(f.append(fragment(1, 3, data)));
    EXPECT_TRUE(f.assembler.closed());
    EXPECT_EQ(f.assembler.assemblyCount(), 0u);
    EXPECT_EQ(f.assembler.bufferedBytes(), 0);
    f.time = std::chrono::seconds(90);
    EXPECT_FALSE(f.append(fragment(0, 1, BitchatFrame::v1("x", sender, 1, 7, 2).byteArray())));
    EXPECT_EQ(f.assembler.prune(), 0);
}

TEST(BitchatFragmentAssembler, ClosesWhenItsOwnerLetsGo)
{
    AssemblerFixture f;
    EXPECT_TRUE(f.append(fragment(0, 1, BitchatFrame::v1("x", sender, 1, 7, 2).byteArray())));
    EXPECT_FALSE(f.append(fragment(0, 2, QByteArray(64, 'd'))));
    f.current = false;
    EXPECT_FALSE(f.append(fragment(1, 2, "x")));
    EXPECT_TRUE(f.assembler.closed());
    EXPECT_EQ(f.assembler.bufferedBytes(), 0);

    AssemblerFixture failing;
    // An exception from the owner check reaches the caller, but the assembler must be closed by
    // then and not left half open. The two report callbacks are empty here.
    BitchatFragmentAssembler throwing([] () -> bool { throw StateError("owner gone"); }, [] { return Micros(0); }, {}, {});
    expectError<StateError>([&] { throwing.append(fragment(0, 1, "x")); }, "owner gone");
    EXPECT_TRUE(throwing.closed());
}

TEST(BitchatIngressDiagnostics, CountsSaturateAndOnlyTheFirstRejectionStays)
{
    BitchatIngressDiagnostics diagnostics;
    diagnostics.frame(2);
    diagnostics.frame(32);
    diagnostics.file();
    diagnostics.accepted();
    diagnostics.audioHeader(QByteArray::fromHex("fff1"));
    diagnostics.reject(BitchatIngressRejection::fragmentBounds, {.fragmentFlags = 4});
    diagnostics.reject(BitchatIngressRejection::timestamp);
    EXPECT_EQ(diagnostics.frames(), 2);
    EXPECT_EQ(diagnostics.fragments(), 1);
    EXPECT_EQ(diagnostics.files(), 1);
    EXPECT_EQ(diagnostics.acceptedFrames(), 1);
    EXPECT_EQ(diagnostics.firstRejection(), BitchatIngressRejection::fragmentBounds);

    // Closing clears the counts and the first rejection, and later calls must not start them
    // again.
    diagnostics.close();
    diagnostics.frame(32);
    diagnostics.file();
    diagnostics.accepted();
    diagnostics.reject(BitchatIngressRejection::timestamp);
    EXPECT_EQ(diagnostics.frames() + diagnostics.fragments() + diagnostics.files() + diagnostics.acceptedFrames(), 0);
    EXPECT_FALSE(diagnostics.firstRejection());

    bool reported = false;
    // Reporting is a side matter: an exception from the callback must not reach the code that
    // reports, and an empty callback is accepted.
    reportBitchatIngressRejection([&](BitchatIngressRejection) { reported = true; throw StateError("x"); },
                                  BitchatIngressRejection::history);
    EXPECT_TRUE(reported);
    reportBitchatIngressRejection({}, BitchatIngressRejection::history);
}

} // namespace

// Stands in wendl itself, since inside the unnamed namespace it would be another type and a friend
// declaration could not name it. It sets four counters at once, to get near the limit without
// billions of calls.
struct BitchatIngressDiagnosticsTestAccess {
    static void setFrames(BitchatIngressDiagnostics &d, std::int32_t value) { d.frames_ = d.fragments_ = d.files_ = d.accepted_ = value; }
};

namespace {

TEST(BitchatIngressDiagnostics, CountersStopAtTheirLimit)
{
    BitchatIngressDiagnostics diagnostics;
    // Starts one below the limit: the first round reaches 2,147,483,647 and the second must leave
    // it there, since a further increment would overflow a signed 32-bit value.
    BitchatIngressDiagnosticsTestAccess::setFrames(diagnostics, BitchatIngressDiagnostics::counterLimit - 1);
    for (int i = 0; i < 2; ++i) {
        diagnostics.frame(32);
        diagnostics.file();
        diagnostics.accepted();
    }
    EXPECT_EQ(diagnostics.frames(), 2'147'483'647);
    EXPECT_EQ(diagnostics.fragments(), 2'147'483'647);
    EXPECT_EQ(diagnostics.files(), 2'147'483'647);
    EXPECT_EQ(diagnostics.acceptedFrames(), 2'147'483'647);
}

} // namespace
} // namespace wendl
