#pragma once

#include "files/file_transfer_layout.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <functional>
#include <vector>

namespace wendl {

inline constexpr int kMaxBlockCommitsInFlight = 8;

struct FileBlockSender {
    // The source bytes of the half-open range start .. end.
    std::function<QCoro::Task<QByteArray>(qint64 start, qint64 end)> read;
    // Transmits one segment; `committed` is true for the last segment of a block.
    std::function<QCoro::Task<>(qint64 offset, QByteArray bytes, bool committed)> send;
    // Called with a block's length once its last segment was sent.
    std::function<void(qint64 length)> blockSent;
    // Throws when the transfer must stop.
    std::function<void()> stopCheck;
};

// Sends the blocks starting at `blocks`, in that order, segment by segment. The segments of a block
// go out one after another; only a block's last segment (the receiver's cue to commit it) overlaps
// with the next blocks, with at most 8 such commit sends in flight. Within a block, the next
// segment is read while the one before it goes out. Completes once every segment
// and commit was sent, or fails with the first error met (FormatError("Invalid resume block"),
// FormatError("Truncated attachment source"), or what read, send or the stop check threw), after
// the commit sends in flight have finished.
QCoro::Task<> sendFileBlocks(std::vector<qint64> blocks, FileTransferLayout layout, FileBlockSender sender);

} // namespace wendl
