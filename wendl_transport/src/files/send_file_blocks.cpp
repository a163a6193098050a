/*
 * Sends the given blocks in order, one segment after another, reading one segment ahead. The last
 * segment of a block goes out as a detached commit, so the next block can start while earlier
 * commits are still running. A shared SendState counts those commits, keeps the first failure and
 * wakes the loop when one ends. The function returns or throws only after the last commit has
 * ended.
 */
#include "files/send_file_blocks.h"

#include "core/async.h"
#include "core/errors.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

namespace wendl {
namespace {

struct SendState {
    FileBlockSender sender;
    int inFlight = 0;
    std::exception_ptr firstFailure;
    std::optional<Completer<void>> commitFinished; // set while the loop waits for a free slot

    // Later errors are dropped, so the caller gets the one that came first.
    void remember(std::exception_ptr error)
    {
        if (!firstFailure) {
            firstFailure = std::move(error);
        }
    }

    void ensureActive() const
    {
        if (firstFailure) {
            std::rethrow_exception(firstFailure);
        }
        sender.stopCheck();
    }

    void release()
    {
        --inFlight;
        if (commitFinished) {
            // Taken out before it completes, so the slot is already empty if the loop resumes and
            // waits again.
            Completer<void> waiter = *std::exchange(commitFinished, std::nullopt);
            waiter.complete();
        }
    }
};

// There is room for a single waiter, which is enough because sendFileBlocks awaits each call
// before making another. A wake-up means one commit ended, so callers check the count again.
QCoro::Task<> waitForCommit(const std::shared_ptr<SendState> &state)
{
    Completer<void> waiter;
    state->commitFinished = waiter;
    co_await waiter.future();
}

QCoro::Task<> commitSend(std::shared_ptr<SendState> state, qint64 offset, QByteArray bytes, qint64 blockLength)
{
    try {
        co_await state->sender.send(offset, std::move(bytes), true);
        // After a failure elsewhere, a block that did go out is no longer reported through
        // blockSent.
        state->ensureActive();
        state->sender.blockSent(blockLength);
    } catch (...) {
        state->remember(std::current_exception());
    }
    // Runs after success and failure alike; without it the count would stay up and the final wait
    // would not end.
    state->release();
}

} // namespace

QCoro::Task<> sendFileBlocks(std::vector<qint64> blocks, FileTransferLayout layout, FileBlockSender sender)
{
    auto state = std::make_shared<SendState>();
    state->sender = std::move(sender);
    const qint64 size = layout.size();
    try {
        for (qint64 block : blocks) {
            while (state->inFlight >= kMaxBlockCommitsInFlight) {
                co_await waitForCommit(state);
            }
            state->ensureActive();
            const qint64 blockEnd = block + layout.lengthAt(block);
            const auto readFrom = [&](qint64 offset) {
                return share(state->sender.read(offset, std::min(offset + kDiskSegmentSize, size)));
            };
            // The block's next segment is read while this one goes out.
            std::optional<Future<QByteArray>> ahead;
            for (qint64 offset : layout.segmentsIn(block)) {
                state->ensureActive();
                // The file's end can cut a segment short: with 33,554,433 bytes the last block
                // starts at 33,554,432 and its only segment is 1 byte long.
                const qint64 end = std::min(offset + kDiskSegmentSize, size);
                QByteArray bytes;
                {
                    // Dropped at once, so that the segment's bytes have no other owner on their way.
                    const Future<QByteArray> reading = ahead ? *std::exchange(ahead, std::nullopt) : readFrom(offset);
                    bytes = co_await reading;
                }
                state->ensureActive();
                if (bytes.size() != end - offset) {
                    throw FormatError(QStringLiteral("Truncated attachment source"));
                }
                if (end < blockEnd) {
                    ahead = readFrom(end);
                }
                if (end != blockEnd) {
                    co_await state->sender.send(offset, std::move(bytes), false);
                } else {
                    // Counted before the send starts, since it may finish and release its slot at
                    // once.
                    ++state->inFlight;
                    // Runs on by itself and never throws; the loop learns of its end through the state.
                    runDetached(commitSend(state, offset, std::move(bytes), layout.lengthAt(block)),
                                QStringLiteral("block commit send"));
                }
            }
        }
    } catch (...) {
        // Held back rather than thrown here, so that the commits still running can end first.
        state->remember(std::current_exception());
    }
    while (state->inFlight > 0) {
        co_await waitForCommit(state);
    }
    state->ensureActive();
}

} // namespace wendl
