// The AAC container check on clips of FFmpeg's encoder and of the microphone's own pipeline, on
// byte-mutated copies of them, and on clips written to the exact boundaries of the check.
#include "talkie/aac_container_check.h"
#include "talkie/local_aac_clip.h"

#include "mp4_clip_writer.h"

#include "support/aac_clips.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace wendl {
namespace {

using test::ClipShape;
using test::writeClip;

// Feeds clips to the container check and compares what it reports, or the FormatError text it
// raises, with values worked out here. Inputs are encoded vectors, copies of them with a few bytes
// changed at positions found by boxAt and configAt, and clips from writeClip, where a ClipShape
// field moves a valid clip across a limit. expectRefused applies the same push-to-talk limits as
// pushToTalk unless given others, so an accepted clip and its refused neighbour are judged alike.
// The tests share no mutable state and can run in any order.
const QString kUnsupported = QStringLiteral("Unsupported local AAC clip");
const QString kOverBudget = QStringLiteral("AAC clip exceeds its original purpose budget");

AacContainerInspection pushToTalk(const QByteArray &bytes)
{
    return AacContainerInspection::inspect(bytes, AacInspectionLimits::pushToTalk());
}

void expectRefused(const QByteArray &bytes, const QString &message = kUnsupported,
                   const AacInspectionLimits &limits = AacInspectionLimits::pushToTalk())
{
    // The message is compared as well as the type, because the layout and budget refusals are both
    // FormatError and only the text tells them apart.
    test::expectError<FormatError>([&] { AacContainerInspection::inspect(bytes, limits); }, message);
}

// The position of the first box header of `type` (the size field), searched as bytes.
qsizetype boxAt(const QByteArray &bytes, const char *type)
{
    const qsizetype found = bytes.indexOf(QByteArray(type, 4));
    // The type follows a four-byte size, so a match before index 4 cannot be a box header.
    EXPECT_GE(found, 4) << type;
    return found - 4;
}

void putAt(QByteArray &bytes, qsizetype at, std::uint32_t value)
{
    // Box fields are big-endian, so the high byte goes first; 17 is stored as 00 00 00 11.
    bytes[at] = char(value >> 24);
    bytes[at + 1] = char(value >> 16);
    bytes[at + 2] = char(value >> 8);
    bytes[at + 3] = char(value);
}

// The two bytes of the audio specific configuration inside "esds": past the ES descriptor's
// three bytes and the decoder configuration's thirteen (lengths of one to four bytes).
qsizetype configAt(const QByteArray &bytes)
{
    // Twelve bytes are the box header (8) and the version and flags (4), which leaves `at` on the
    // ES descriptor's tag.
    qsizetype at = boxAt(bytes, "esds") + 12;
    const auto content = [&bytes](qsizetype tag) {
        qsizetype position = tag + 1;
        // A set high bit means another length byte follows. Encoders may pad the length (80 80 80
        // 22) or write it in one byte, so the content start has to be searched for, not assumed.
        while (uchar(bytes[position]) & 0x80) {
            ++position;
        }
        return position + 1;
    };
    at = content(at) + 3;
    at = content(at) + 13;
    return content(at);
}

TEST(AacContainerInspection, AcceptsTheRecordersAndFfmpegsMonoAacLcClips)
{
    struct Case {
        const char *file;
        int rate;
        std::int64_t frames; // as ffprobe counts them
    };
    for (const Case &c : {Case{"aac/recorder_3s.m4a", 44100, 129}, Case{"aac/recorder_10s.m4a", 44100, 430},
                          Case{"aac/mono_16000.m4a", 16000, 33}, Case{"aac/mono_44100.m4a", 44100, 88}}) {
        SCOPED_TRACE(c.file);
        const QByteArray bytes = test::readVector(QString::fromLatin1(c.file));
        const AacContainerInspection clip = pushToTalk(bytes);
        EXPECT_EQ(clip.sampleRate(), c.rate);
        EXPECT_EQ(clip.samples(), c.frames);
        EXPECT_EQ(clip.content(), QByteArrayView(bytes));
        // Rounded up to whole microseconds: 129 frames at 44100 Hz last 2,995,374.15 µs, so at
        // least 2,995,375 is expected. It is a lower bound because a longer time-to-sample table
        // may extend the duration.
        EXPECT_GE(clip.duration().count(), (c.frames * 1024 * 1'000'000 + c.rate - 1) / c.rate);
    }
}

TEST(AacContainerInspection, RefusesOtherCodecsLayoutsAndRates)
{
    const QByteArray mono = test::readVector(QStringLiteral("aac/mono_16000.m4a"));
    const auto mutated = [&](const std::function<void(QByteArray &)> &change) {
        // The change is made on a copy, so the cases stay independent of one another and `mono`
        // remains intact.
        QByteArray copy = mono;
        change(copy);
        return copy;
    };
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    const std::vector<Case> cases = {
        {"stereo", test::readVector(QStringLiteral("aac/stereo_44100.m4a"))},
        {"48000 Hz", test::readVector(QStringLiteral("aac/mono_48000.m4a"))},
        {"object type 5 (HE-AAC)", mutated([](QByteArray &b) {
             const qsizetype at = configAt(b);
             // The object type fills the top five bits of the first byte. The low three bits
             // belong to the frequency index and are kept, so only the codec changes.
             b[at] = char((5 << 3) | (uchar(b[at]) & 0x07));
         })},
        {"frequency index 15", mutated([](QByteArray &b) {
             const qsizetype at = configAt(b);
             const std::uint32_t asc = (uchar(b[at]) << 8 | uchar(b[at + 1]));
             // The 16 bits hold five of object type, four of frequency index and four of channels,
             // then three more. AAC-LC mono at 16000 Hz is 0x1408; replacing index 8 with 15 gives
             // 0x1788. Index 15 announces an explicitly written rate instead of a table entry.
             const std::uint32_t changed = (asc & ~(0xfu << 7)) | (15u << 7);
             b[at] = char(changed >> 8);
             b[at + 1] = char(changed);
         })},
        {"edit list rate 2.0", mutated([](QByteArray &b) {
             const qsizetype elst = boxAt(b, "elst");
             // Skips the box header (8) and the version and entry count (8), then goes to the last
             // four bytes of the 12-byte entry. The extra 1 selects the low byte of the integer
             // half of the 16.16 rate.
             b[elst + 8 + 8 + 12 - 4 + 1] = 2; // the first entry's rate: 00 02 00 00
         })},
        {"a second mdat", mutated([](QByteArray &b) { b.append(test::box("mdat", QByteArray(4, '\0'))); })},
        {"a top-level uuid", mutated([](QByteArray &b) { b.append(test::box("uuid", QByteArray(16, '\0'))); })},
        {"first box not ftyp", mutated([](QByteArray &b) { b.prepend(test::box("free", {})); })},
        {"a box larger than its parent", mutated([](QByteArray &b) {
             const qsizetype mvhd = boxAt(b, "mvhd");
             // Only the size field changes and no bytes are added, so mvhd now claims to run
             // beyond the moov that holds it.
             putAt(b, mvhd, 100000);
         })},
        {"a 64-bit size with a high half", mutated([](QByteArray &b) {
             QByteArray large;
             // A size of 1 says that a 64-bit size follows the type. Here it is 2^32 + 16, while
             // the box really has 16 bytes, so a reader that dropped the high half would find a
             // perfectly fitting box.
             test::putU32(large, 1);
             large.append("free", 4);
             test::putU32(large, 1);
             test::putU32(large, 16);
             b.append(large);
         })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.bytes);
    }
}

TEST(AacContainerInspection, TheByteBudgetCountsTheWholeFile)
{
    // An empty file gets the budget message, not the layout one.
    expectRefused(QByteArray(), kOverBudget);
    const QByteArray clip = writeClip(ClipShape{});
    // Padded with a trailing "free" box to exactly the limit, and one byte more.
    EXPECT_EQ(pushToTalk(test::paddedClip(clip, 262144)).content().size(), 262144);
    expectRefused(test::paddedClip(clip, 262145), kOverBudget);
}

TEST(AacContainerInspection, TheFrameBudgetEndsAt165FramesAt16kHzAnd454At44kHz)
{
    for (const auto &[rate, frames] : {std::pair{16000, 165}, std::pair{44100, 454}}) {
        SCOPED_TRACE(rate);
        ClipShape shape;
        shape.rate = rate;
        shape.frames = frames;
        // Without an edit list the frame count is what crosses the limit. With one, the default
        // edit would grow with the clip: 166 frames at 16 kHz give 10,624 ms, which is over the
        // edit limit too.
        shape.editList = false;
        // samples() counts AAC frames, not PCM samples: 165 frames of 1024 last 10.56 s at 16 kHz,
        // and 454 last about 10.54 s at 44.1 kHz.
        EXPECT_EQ(pushToTalk(writeClip(shape)).samples(), frames);
        shape.frames = frames + 1;
        expectRefused(writeClip(shape));
    }
}

TEST(AacContainerInspection, TheBitchatBudgetIsResolvedPerRate)
{
    const AacInspectionLimits::RateBudget budget = AacInspectionLimits::bitchatVoice().forRate(16000);
    EXPECT_EQ(budget.maxSamples, 1'923'136);
    // A started frame counts whole: 1,923,136 / 1024 is 1878.06, hence 1879.
    EXPECT_EQ(budget.maxFrames, 1879);
    EXPECT_TRUE(budget.permits(1'923'136, 16000));
    EXPECT_FALSE(budget.permits(1'923'137, 16000));
    AacInspectionLimits none = AacInspectionLimits::bitchatVoice();
    // A budget of zero is refused as a faulty limit with its own message, although the clip itself
    // is valid.
    none.sampleBudget = [](int) { return std::int64_t(0); };
    expectRefused(writeClip(ClipShape{}), QStringLiteral("Invalid AAC sample budget"), none);
    EXPECT_EQ(AacContainerInspection::inspect(writeClip(ClipShape{}), AacInspectionLimits::bitchatVoice()).samples(),
              10);
}

TEST(AacContainerInspection, EditListsLongerThanTheLimitFailEvenOverShortMedia)
{
    ClipShape shape;
    // The movie timescale is 1000, so ticks are milliseconds. The media is only 640 ms long (10
    // frames at 16 kHz), so the edit list alone decides.
    shape.editDuration = 10564; // ms, the limit itself
    EXPECT_NO_THROW(pushToTalk(writeClip(shape)));
    shape.editDuration = 10565;
    expectRefused(writeClip(shape));
}

TEST(AacContainerInspection, ChunksMustAscendInsideMdatButMayLeaveGaps)
{
    ClipShape shape;
    shape.frames = 12;
    // Twelve frames in three chunks make four frames, or 64 bytes, per chunk.
    shape.chunks = 3;
    EXPECT_NO_THROW(pushToTalk(writeClip(shape)));
    shape.chunkGap = 7;
    EXPECT_NO_THROW(pushToTalk(writeClip(shape))) << "gaps between chunks";
    shape.chunkGap = 0;
    shape.chunkShiftBack = 1;
    expectRefused(writeClip(shape)); // overlapping
    // One byte more than a whole chunk, so the second chunk starts a byte before the first.
    shape.chunkShiftBack = 4 * 16 + 1;
    expectRefused(writeClip(shape)); // backwards
    {
        SCOPED_TRACE("past the end of mdat");
        QByteArray bytes = writeClip(ClipShape{});
        // Past the box header (8) and the version, common size and frame count (12) lies the first
        // frame's size. Raising it from 16 to 17 makes the frames need 161 bytes where mdat holds
        // 160.
        const qsizetype sizes = boxAt(bytes, "stsz") + 8 + 12;
        putAt(bytes, sizes, 17);
        expectRefused(bytes);
    }
}

TEST(AacContainerInspection, SampleToChunkStartsAtChunkOneWithDescriptionOne)
{
    ClipShape shape;
    shape.stscFirstChunk = 2;
    expectRefused(writeClip(shape));
    shape.stscFirstChunk = 1;
    shape.stscDescription = 2;
    expectRefused(writeClip(shape));
}

TEST(AacContainerInspection, WideChunkOffsetsMustFitIn32Bits)
{
    ClipShape shape;
    shape.co64 = true;
    EXPECT_NO_THROW(pushToTalk(writeClip(shape)));
    // The low halves still point at the right bytes, so the refusal rests on the high half.
    shape.co64High = 1;
    expectRefused(writeClip(shape));
}

TEST(AacContainerInspection, BoxCountAndTrailingBoxesFollowTheWalk)
{
    // 22 boxes in the written shape, and the padding inside "moov".
    ClipShape shape;
    // Each padding box is an empty "free", so the total lands exactly on 4096, the last accepted
    // count.
    shape.paddingBoxes = 4096 - 22;
    EXPECT_NO_THROW(pushToTalk(writeClip(shape)));
    shape.paddingBoxes = 4097 - 22;
    expectRefused(writeClip(shape));
    ClipShape trailing;
    trailing.trailingSizeZero = true;
    EXPECT_NO_THROW(pushToTalk(writeClip(trailing))) << "a last box of size 0 runs to the end";
}

TEST(AacContainerInspection, TheDurationIsTheLongerOfFramesAndTableRoundedUp)
{
    ClipShape shape;
    shape.frames = 3;
    shape.editList = false;
    const AacContainerInspection clip = pushToTalk(writeClip(shape));
    EXPECT_EQ(clip.duration().count(), 192'000); // 3 × 1024 / 16000 s
    shape.rate = 44100;
    EXPECT_EQ(pushToTalk(writeClip(shape)).duration().count(), 69'660); // 69659.86… µs, up
    // The table now gives 3 × 2048 / 44100 s, or 139,319.73 µs, twice what the frames give.
    shape.sampleDelta = 2048;
    EXPECT_EQ(pushToTalk(writeClip(shape)).duration().count(), 139'320) << "the table is longer than the frames";
}

TEST(AacContainerInspection, ALocalClipIsMadeOnlyByThePushToTalkCheck)
{
    const QByteArray bytes = test::readVector(QStringLiteral("aac/recorder_3s.m4a"));
    EXPECT_EQ(LocalAacClip::inspect(bytes)->content(), QByteArrayView(bytes));
    // Zero bytes form no valid clip either, yet the budget message is expected, so the size is
    // judged before the layout.
    test::expectError<FormatError>([] { LocalAacClip::inspect(QByteArray(262145, '\0')); }, kOverBudget);
}

TEST(AacContainerInspection, TheResultKeepsItsOwnCopy)
{
    QByteArray bytes = test::readVector(QStringLiteral("aac/mono_16000.m4a"));
    const QByteArray original = bytes;
    const AacContainerInspection clip = pushToTalk(bytes);
    const std::unique_ptr<const LocalAacClip> local = LocalAacClip::inspect(bytes);
    // Inverting the byte guarantees a change. The write detaches `bytes` from the buffer it shares
    // with `original`, which keeps the old content for the comparison.
    bytes[bytes.size() - 1] = char(~bytes[bytes.size() - 1]);
    EXPECT_EQ(clip.content(), QByteArrayView(original));
    EXPECT_EQ(local->content(), QByteArrayView(original));
}

} // namespace
} // namespace wendl
