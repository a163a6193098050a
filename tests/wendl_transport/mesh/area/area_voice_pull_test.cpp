// The downloader's side of one exchange: which answers it takes, which blocks it asks for, and
// when its proofs stop being current.

#include "mesh/area/area_voice.h"
#include "mesh/area/area_voice_control.h"
#include "mesh/area/area_voice_pull.h"
#include "support/aac_clips.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace wendl;

namespace {

constexpr qint64 kBlock = AreaVoiceDescriptor::blockSize;
// With blocks of 6144 bytes the clip has 42 full ones, 258048 bytes, and a last one of 4096. That
// makes 43, so blocks(0, 43) stands for the whole clip in the tests below.
constexpr qint64 kClip = 262144;
const QString kPost = QStringLiteral("post00000000000000000001");
const QString kNonce = QStringLiteral("nonce0000000000000000001");
const QString kHolder = QStringLiteral("holder");

// The range is half open and counts block indexes, not bytes: blocks(8, 16) yields eight offsets,
// from 8 * kBlock to 15 * kBlock.
std::vector<qint64> blocks(qint64 from, qint64 to)
{
    std::vector<qint64> offsets;
    for (qint64 index = from; index < to; ++index) {
        offsets.push_back(index * kBlock);
    }
    return offsets;
}

class AreaVoicePullTest : public ::testing::Test {
protected:
    // Declared first because bytes and descriptor are initialised from it, and members are
    // initialised in the order of declaration.
    TalkieClip clip = test::aacVectorClip(QStringLiteral("mono_16000.m4a"), kClip);
    QByteArray bytes = clip->content().toByteArray();
    AreaVoiceDescriptor descriptor = AreaVoiceDescriptor::fromClip(*clip);
    Timestamp now = Timestamp::fromMillis(1'700'000'000'000);
    bool wanted = true;

    FileChunkInventory held(const std::vector<qint64> &offsets) const
    {
        return FileChunkInventory::fromOffsets(descriptor.fileHash(), offsets, descriptor.fileSize());
    }
    // The deadline is fixed at 60 seconds after the clock at this call, while the clock and the
    // wanted flag are read through the fixture each time. A test can therefore close a pull by
    // changing either member.
    std::shared_ptr<AreaVoicePull> pull(const std::vector<qint64> &own = {})
    {
        return std::make_shared<AreaVoicePull>([this] { return wanted; }, now.plusMicros(60'000'000), descriptor,
                                               held(own), [this] { return now; }, kPost);
    }
    AreaVoiceControl offer(const std::vector<qint64> &offsets, QString nonce = kNonce, QString post = kPost) const
    {
        return AreaVoiceControl::offer(std::move(nonce), std::move(post), held(offsets));
    }
    AreaVoiceControl block(qint64 offset, QByteArray data = {}) const
    {
        AreaVoiceControl::Options options;
        options.offset = offset;
        // Empty data means the clip's real bytes, so the proof succeeds unless a test passes
        // others. mid() stops at the end of the clip, which gives the last block its 4096 bytes.
        options.data = data.isEmpty() ? bytes.mid(offset, kBlock) : data;
        return AreaVoiceControl(AreaVoiceAction::block, kNonce, kPost, std::move(options));
    }
    // Goes through the offsets in ascending order, so the result compares directly with blocks()
    // and back() is the highest offset requested.
    static std::vector<qint64> marked(const AreaVoiceControl &request)
    {
        std::vector<qint64> out;
        for (qint64 offset = 0; offset < kClip; offset += kBlock) {
            if (request.inventory()->contains(offset)) {
                out.push_back(offset);
            }
        }
        return out;
    }
    // Proves and commits every requested block.
    void storeRequested(AreaVoicePull &target, std::vector<qint64> &stored)
    {
        // A copy, since each commit in the loop can change what the pull still has requested.
        const std::set<qint64> requested = target.requested();
        for (qint64 offset : requested) {
            std::optional<AreaVoiceBlockProof> proof = target.block(kHolder, block(offset));
            ASSERT_TRUE(proof && proof->current());
            // Added before the commit, because committed() throws when the inventory it is given
            // lacks the proved block.
            stored.push_back(offset);
            EXPECT_TRUE(target.committed(*proof, held(stored)));
        }
    }
};

TEST_F(AreaVoicePullTest, OnlyAnswersToTheCurrentQueryAreTaken)
{
    auto target = pull();
    target->query(kHolder, kNonce, held({}));
    // A wrong holder, nonce or post gives no request, and it does not use up the query: the
    // matching offer that follows is still taken.
    EXPECT_FALSE(target->offer(QStringLiteral("other"), offer(blocks(0, 43))));
    EXPECT_FALSE(target->offer(kHolder, offer(blocks(0, 43), QStringLiteral("nonce0000000000000000002"))));
    EXPECT_FALSE(target->offer(kHolder, offer(blocks(0, 43), kNonce, QStringLiteral("post00000000000000000002"))));

    std::optional<AreaVoiceControl> first = target->offer(kHolder, offer(blocks(0, 43)));
    ASSERT_TRUE(first);
    // The holder has 43 blocks but a request covers eight, indexes 0 to 7, so the last offset is 7
    // * 6144 = 43008.
    EXPECT_EQ(marked(*first), blocks(0, 8));
    EXPECT_EQ(marked(*first).back(), 43008);
    EXPECT_FALSE(target->offer(kHolder, offer(blocks(0, 43)))) << "blocks are requested";

    std::vector<qint64> stored;
    storeRequested(*target, stored);
    // Once the eight blocks are committed, the next eight come from the offer already taken; the
    // holder does not have to offer again.
    std::optional<AreaVoiceControl> next = target->nextRequest();
    ASSERT_TRUE(next);
    EXPECT_EQ(marked(*next), blocks(8, 16));

    // An offer of only stored blocks asks for nothing.
    auto full = pull(blocks(0, 43));
    full->query(kHolder, kNonce, held(blocks(0, 43)));
    EXPECT_FALSE(full->offer(kHolder, offer(blocks(0, 10))));
}

TEST_F(AreaVoicePullTest, BlocksAreProvedOnceAndProofsLapseWithTheQuery)
{
    auto target = pull();
    target->query(kHolder, kNonce, held({}));
    ASSERT_TRUE(target->offer(kHolder, offer(blocks(0, 43))));
    EXPECT_FALSE(target->block(kHolder, block(8 * kBlock))) << "not requested";
    // The bytes of block 1 are sent under the offset of block 0. That throws, unlike an
    // unrequested block, which just gives no proof, and the right bytes for block 0 are still
    // taken afterwards.
    test::expectError([&] { target->block(kHolder, block(0, bytes.mid(kBlock, kBlock))); },
                      "Public voice block integrity failed");
    std::optional<AreaVoiceBlockProof> proof = target->block(kHolder, block(0));
    ASSERT_TRUE(proof);
    EXPECT_FALSE(target->block(kHolder, block(0))) << "a second copy in flight";
    // This inventory holds block 1 but not block 0, which the proof is for. A commit needs
    // evidence that the proved block itself was stored.
    test::expectError<StateError>([&] { target->committed(*proof, held({kBlock})); },
                                  "Public voice bytes are not durable");
    target->failed(*proof);
    proof = target->block(kHolder, block(0));
    ASSERT_TRUE(proof) << "accepted again after a failed store";

    // A new query replaces the nonce, so a proof from the old exchange lapses. Committing it
    // returns false and does not throw, even though the inventory does contain its block.
    target->query(kHolder, QStringLiteral("nonce0000000000000000002"), held({}));
    EXPECT_FALSE(proof->current());
    EXPECT_FALSE(target->committed(*proof, held({0})));
}

TEST_F(AreaVoicePullTest, InventoriesOfAnotherClipAndBadIdsAreRefused)
{
    const FileChunkInventory otherHash = FileChunkInventory::fromOffsets(QString(64, u'b'), {}, kClip);
    // (An inventory of this size in blocks other than 6144 bytes cannot be built at all.)
    const FileChunkInventory otherSize = FileChunkInventory::fromOffsets(descriptor.fileHash(), {}, kClip - 1);
    wendl::InventoryFromOffsetsOptions stop;
    stop.stopped = true;
    // The hash and size match the clip, so being stopped is the one thing that makes this
    // inventory unacceptable.
    const FileChunkInventory stopped = FileChunkInventory::fromOffsets(descriptor.fileHash(), {}, kClip, stop);
    // The constructor and query() both take an inventory, so each must refuse the three on its
    // own.
    for (const FileChunkInventory &bad : {otherHash, otherSize, stopped}) {
        test::expectError<StateError>(
            [&] { AreaVoicePull([] { return true; }, now.plusMicros(1), descriptor, bad, [this] { return now; }, kPost); },
            "Unbound public voice inventory");
        test::expectError<StateError>([&] { pull()->query(kHolder, kNonce, bad); }, "Unbound public voice inventory");
    }
    test::expectError([&] { AreaVoicePull({}, now.plusMicros(1), descriptor, held({}), [this] { return now; }, "x"); },
                      "Invalid inventory ID");
}

TEST_F(AreaVoicePullTest, ThePullClosesAtItsDeadlineOrWhenNoLongerWanted)
{
    auto target = pull();
    target->query(kHolder, kNonce, held({}));
    // Lands exactly on the deadline, which already counts as over.
    now = now.plusMicros(60'000'000);
    EXPECT_FALSE(target->active());
    EXPECT_TRUE(target->closed());
    test::expectError<StateError>([&] { target->query(kHolder, kNonce, held({})); },
                                  "Public voice download unavailable");

    now = Timestamp::fromMillis(1'700'000'000'000);
    // A new pull has its deadline 60 seconds ahead of the clock, so clearing wanted is what ends
    // it here.
    auto unwanted = pull();
    wanted = false;
    EXPECT_FALSE(unwanted->active());
    test::expectError<StateError>([&] { unwanted->query(kHolder, kNonce, held({})); },
                                  "Public voice download unavailable");
}

} // namespace
