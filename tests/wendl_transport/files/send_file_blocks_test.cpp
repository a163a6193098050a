/*
 * Checks the loop that reads blocks segment by segment and sends them, where the last segment of a
 * block asks for a commit whose answer may come later. A scripted link records what goes out and
 * holds commit sends open, so a test decides when and how each one ends. `settle` lets the
 * coroutines run until they wait again, and the counts are compared at those points. The tests
 * cover the limit on open commits, reading ahead, and which error is reported when a transfer
 * fails.
 */
#include "files/send_file_blocks.h"

#include "core/async.h"
#include "files_test_support.h"
#include "support/async_test_support.h"

#include <algorithm>
#include <vector>

using namespace wendl;

namespace {

constexpr qint64 kSize = 33'554'433; // 128 KiB blocks of 8 segments, a 1-byte last block
constexpr qint64 kBlock = 131'072;

// A scripted link: plain segments go out at once unless told to fail; commit segments stay in
// flight until the test settles them.
struct ScriptedLink {
    struct Sent {
        qint64 offset;
        qsizetype length;
        bool committed;
    };
    std::vector<Sent> sent;
    // In the order the commit sends went out, so index 3 belongs to the fourth block sent. The
    // copies share their state: completing one here wakes the send that waits on it.
    std::vector<Completer<void>> commits;
    std::vector<qint64> blocksSent;
    int reads = 0;
    int maxInFlight = 0;
    // Offsets are never negative, so -1 switches a fault off.
    qint64 failPlainAt = -1;
    qint64 shortReadAt = -1;
    qint64 longReadAt = -1;
    int stopAfterSends = -1;

    int inFlight() const
    {
        return int(std::count_if(commits.begin(), commits.end(), [](const Completer<void> &c) { return !c.isCompleted(); }));
    }

    FileBlockSender sender()
    {
        // The callbacks keep a pointer to this link, so it must stay in place and outlive the
        // transfer.
        FileBlockSender s;
        s.read = [this](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
            ++reads;
            qint64 length = end - start;
            if (start == shortReadAt) {
                --length;
            } else if (start == longReadAt) {
                ++length;
            }
            co_return test::patternBytes(length, quint32(start));
        };
        s.send = [this](qint64 offset, QByteArray bytes, bool committed) -> QCoro::Task<> {
            // Recorded before the failure check, so a segment that fails still counts as sent.
            sent.push_back({offset, bytes.size(), committed});
            if (!committed) {
                if (offset == failPlainAt) {
                    throw StateError(QStringLiteral("Link lost"));
                }
                co_return;
            }
            Completer<void> done;
            commits.push_back(done);
            // Measured after adding the new commit, so the peak includes it.
            maxInFlight = std::max(maxInFlight, inFlight());
            co_await done.future();
        };
        s.blockSent = [this](qint64 length) { blocksSent.push_back(length); };
        s.stopCheck = [this] {
            // Throws once the count is reached, so the transfer ends at the next point where the
            // sender asks.
            if (stopAfterSends >= 0 && int(sent.size()) >= stopAfterSends) {
                throw StateError(QStringLiteral("Transfer stopped"));
            }
        };
        return s;
    }
};

std::vector<qint64> firstBlocks(int count)
{
    std::vector<qint64> blocks;
    for (int i = 0; i < count; ++i) {
        blocks.push_back(i * kBlock);
    }
    return blocks;
}

} // namespace

TEST(SendFileBlocks, AtMostEightCommitSendsAreInFlight)
{
    ScriptedLink link;
    const Future<void> done = share(sendFileBlocks(firstBlocks(12), FileTransferLayout(kSize), link.sender()));
    test::settle();
    EXPECT_EQ(link.inFlight(), 8);
    // Eight blocks of eight segments. The read count is the same, so the ninth block isn't even
    // read while it waits.
    EXPECT_EQ(link.sent.size(), 64u) << "the ninth block must wait for a free commit slot";
    EXPECT_EQ(link.reads, 64);

    // Finishing the fourth commit before the first shows that any finished commit frees a slot,
    // not just the oldest. One more block goes out: 64 + 8 = 72.
    link.commits[3].complete();
    test::settle();
    EXPECT_EQ(link.inFlight(), 8);
    EXPECT_EQ(link.sent.size(), 72u);
    EXPECT_EQ(link.blocksSent, std::vector<qint64>{kBlock});

    // The size is read again on each pass because completing a commit lets another block start,
    // which adds a commit to the list.
    for (size_t i = 0; i < link.commits.size(); ++i) {
        if (!link.commits[i].isCompleted()) {
            link.commits[i].complete();
        }
        test::settle();
    }
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());
    EXPECT_EQ(link.maxInFlight, 8);
    EXPECT_EQ(link.blocksSent.size(), 12u);

    // Each block's segments go out in ascending order and only its last one asks for a commit.
    ASSERT_EQ(link.sent.size(), 96u);
    for (size_t i = 0; i < link.sent.size(); ++i) {
        EXPECT_EQ(link.sent[i].offset, qint64(i) * kDiskSegmentSize);
        EXPECT_EQ(link.sent[i].length, kDiskSegmentSize);
        // Blocks 0 to 11 follow each other without a gap, so segment 7 ends block 0, segment 15
        // ends block 1, and so on.
        EXPECT_EQ(link.sent[i].committed, i % 8 == 7);
    }
}

TEST(SendFileBlocks, ABlocksNextSegmentIsReadWhileTheOneBeforeGoesOut)
{
    int reads = 0;
    std::vector<Completer<void>> sends;
    FileBlockSender sender;
    sender.read = [&](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
        ++reads;
        co_return test::patternBytes(end - start, quint32(start));
    };
    // Here plain sends wait as well, which makes it visible how far reading runs ahead of sending.
    sender.send = [&](qint64, QByteArray, bool) -> QCoro::Task<> {
        Completer<void> done;
        sends.push_back(done);
        co_await done.future();
    };
    sender.blockSent = [](qint64) {};
    sender.stopCheck = [] {};
    const Future<void> done = share(sendFileBlocks({0, kBlock}, FileTransferLayout(kSize), sender));
    test::settle();
    EXPECT_EQ(sends.size(), 1u);
    // The first segment is going out and the second is already read.
    EXPECT_EQ(reads, 2);
    for (int segment = 1; segment < 7; ++segment) {
        sends.back().complete();
        test::settle();
        EXPECT_EQ(int(sends.size()), segment + 1);
        // After segment 1 is sent, 3 are read; after segment 6, all 8. Without the cap the formula
        // would reach into the next block.
        EXPECT_EQ(reads, std::min(segment + 2, 8)) << "never beyond the block";
    }
    // The block's commit goes out and stays in flight: the next block begins.
    sends.back().complete();
    test::settle();
    // Eight sends for the first block and one for the second. Reads are 8 + 2, as the second block
    // also reads one segment ahead.
    EXPECT_EQ(sends.size(), 9u);
    EXPECT_EQ(reads, 10);
    while (!done.isReady()) {
        for (Completer<void> &send : sends) {
            if (!send.isCompleted()) {
                send.complete();
            }
        }
        test::settle();
    }
    EXPECT_FALSE(done.hasError());
    EXPECT_EQ(reads, 16);
}

TEST(SendFileBlocks, TheOneByteLastBlockIsACommitOfOneByte)
{
    ScriptedLink link;
    const Future<void> done = share(sendFileBlocks({kSize - 1}, FileTransferLayout(kSize), link.sender()));
    test::settle();
    ASSERT_EQ(link.sent.size(), 1u);
    // The segment is both first and last in its block, so it goes out directly as a commit.
    EXPECT_EQ(link.sent[0].offset, kSize - 1);
    EXPECT_EQ(link.sent[0].length, 1);
    EXPECT_TRUE(link.sent[0].committed);
    link.commits[0].complete();
    test::settle();
    EXPECT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());
    EXPECT_EQ(link.blocksSent, std::vector<qint64>{1});
}

TEST(SendFileBlocks, APlainSendFailureWinsOverLaterCommitFailures)
{
    ScriptedLink link;
    // The third segment of the fourth block, so three blocks have already sent their commits and
    // are still waiting.
    link.failPlainAt = 3 * kBlock + 2 * kDiskSegmentSize;
    const Future<void> done = share(sendFileBlocks(firstBlocks(6), FileTransferLayout(kSize), link.sender()));
    test::settle();
    EXPECT_EQ(link.commits.size(), 3u);
    EXPECT_FALSE(done.isReady()) << "the sender must wait for the commits in flight";
    EXPECT_EQ(link.sent.back().offset, link.failPlainAt) << "nothing goes out after the failure";

    // This failure arrives second and must not replace the first one, which is what the caller
    // gets.
    link.commits[1].fail(StateError(QStringLiteral("Commit lost")));
    link.commits[0].complete();
    test::settle();
    EXPECT_FALSE(done.isReady());
    // With the last open commit settled the transfer can end, although it failed long before.
    link.commits[2].complete();
    test::settle();
    ASSERT_TRUE(done.isReady());
    test::expectError<StateError>(done.error(), QStringLiteral("Link lost"));
    EXPECT_TRUE(link.blocksSent.empty()) << "no progress is reported once the transfer has failed";
}

TEST(SendFileBlocks, ACommitFailureStopsTheNextBlocks)
{
    ScriptedLink link;
    const Future<void> done = share(sendFileBlocks(firstBlocks(12), FileTransferLayout(kSize), link.sender()));
    test::settle();
    // The failure frees a slot, which would let the ninth block start if the stored error weren't
    // checked first.
    link.commits[0].fail(StateError(QStringLiteral("Commit lost")));
    test::settle();
    EXPECT_EQ(link.sent.size(), 64u) << "a stored failure stops the loop at its next check";
    // The other seven commits have to settle before the transfer reports its error.
    for (size_t i = 1; i < link.commits.size(); ++i) {
        link.commits[i].complete();
    }
    test::settle();
    ASSERT_TRUE(done.isReady());
    test::expectError<StateError>(done.error(), QStringLiteral("Commit lost"));
}

TEST(SendFileBlocks, ASourceThatReturnsTheWrongLengthIsTruncated)
{
    for (bool shorter : {true, false}) {
        SCOPED_TRACE(shorter ? "fewer bytes" : "more bytes");
        ScriptedLink link;
        (shorter ? link.shortReadAt : link.longReadAt) = kBlock + kDiskSegmentSize;
        const Future<void> done = share(sendFileBlocks(firstBlocks(3), FileTransferLayout(kSize), link.sender()));
        test::settle();
        link.commits[0].complete();
        test::settle();
        ASSERT_TRUE(done.isReady());
        // One byte too many gives the same error as one too few, so the length must match exactly.
        test::expectError<FormatError>(done.error(), QStringLiteral("Truncated attachment source"));
        EXPECT_EQ(link.sent.size(), 9u) << "the bad segment itself is never sent";
    }
}

TEST(SendFileBlocks, TheStopCheckEndsTheTransfer)
{
    ScriptedLink link;
    // Twelve sends end in the middle of the second block, so the stop check has to run between
    // segments and not just between blocks.
    link.stopAfterSends = 12;
    const Future<void> done = share(sendFileBlocks(firstBlocks(4), FileTransferLayout(kSize), link.sender()));
    test::settle();
    EXPECT_EQ(link.sent.size(), 12u);
    link.commits[0].complete();
    test::settle();
    ASSERT_TRUE(done.isReady());
    test::expectError<StateError>(done.error(), QStringLiteral("Transfer stopped"));
    // Block 0's commit succeeds, but only after the stop, so it isn't reported as progress.
    EXPECT_TRUE(link.blocksSent.empty());
}

TEST(SendFileBlocks, AnOffsetThatStartsNoBlockFailsAfterEarlierCommitsFinish)
{
    ScriptedLink link;
    // The second offset is a segment start but not a block start. It is noticed only when the loop
    // gets there, after block 0 has gone out, and block 2 is never begun.
    const Future<void> done =
        share(sendFileBlocks({0, kBlock + kDiskSegmentSize, 2 * kBlock}, FileTransferLayout(kSize), link.sender()));
    test::settle();
    EXPECT_EQ(link.sent.size(), 8u);
    EXPECT_FALSE(done.isReady());
    link.commits[0].complete();
    test::settle();
    ASSERT_TRUE(done.isReady());
    test::expectError<FormatError>(done.error(), QStringLiteral("Invalid resume block"));
    EXPECT_TRUE(link.blocksSent.empty());
}
