// A disk-size file sent with sendFileBlocks into a SegmentedFileAssembler writing a real partial
// file, interrupted, resumed from the persisted inventory, verified and finished.

#include "files/file_partial_attachment.h"
#include "files/segmented_file_assembler.h"
#include "files/send_file_blocks.h"

#include "core/async.h"

#include "files_test_support.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QFile>

#include <memory>

using namespace wendl;

namespace {

// 256 full blocks of 131,072 bytes make 33,554,432. The size goes 5001 bytes beyond that, so the
// tests also cover a short last block.
constexpr qint64 kSize = 33'554'433 + 5'000; // 257 blocks of 128 KiB, the last one 5001 bytes

// The assembler is built on the partial, so the partial is declared first and destroyed after it.
// The callback set up in the test captures the receiver's address, so a Receiver must not be moved
// once opened.
struct Receiver {
    std::unique_ptr<FilePartialAttachment> partial;
    std::unique_ptr<SegmentedFileAssembler> assembler;
    QByteArray persisted; // the inventory bitmap as a store would keep it
    SerialChain work;     // the receiver hands the assembler one segment at a time
};

// Sends the given blocks and stops with an error once `stopAfterBlocks` are done; a negative
// number means no stop. The file and receiver are held by reference and must outlive the task.
QCoro::Task<> transfer(std::vector<qint64> blocks, const QByteArray &file, Receiver &receiver, int stopAfterBlocks)
{
    int blocksDone = 0;
    FileBlockSender sender;
    sender.read = [&file](qint64 start, qint64 end) -> QCoro::Task<QByteArray> { co_return file.mid(start, end - start); };
    sender.send = [&receiver](qint64 offset, QByteArray bytes, bool) -> QCoro::Task<> {
        // The step owns copies of the offset and the bytes, so it stays valid while it waits its
        // turn in the chain.
        std::function<QCoro::Task<>()> step = [&receiver, offset, bytes] {
            return receiver.assembler->add(offset, bytes);
        };
        Future<void> stored = receiver.work.run<void>(std::move(step));
        // Waiting here ties a segment's send to its storage: it is not finished until the
        // assembler has taken the segment.
        co_await stored;
    };
    sender.blockSent = [&blocksDone](qint64) { ++blocksDone; };
    sender.stopCheck = [&blocksDone, stopAfterBlocks] {
        if (stopAfterBlocks >= 0 && blocksDone >= stopAfterBlocks) {
            throw StateError(QStringLiteral("Transfer stopped"));
        }
    };
    // The sender's callbacks refer to the counter in this coroutine, which stays alive because the
    // call is awaited here.
    co_await sendFileBlocks(std::move(blocks), FileTransferLayout(kSize), std::move(sender));
}

} // namespace

TEST(DiskTransfer, AnInterruptedTransferResumesFromThePersistedInventory)
{
    test::TempDir dir;
    const QString partialPath = dir.file(QStringLiteral("key.incoming.part"));
    const QString targetPath = dir.file(QStringLiteral("film.mp4"));
    const QByteArray file = test::patternBytes(kSize, 11);
    const QString hash = test::sha256Hex(file);
    const FileTransferLayout layout(kSize);

    // Serves the first start and the restart alike. A null bitmap means nothing was ever persisted
    // and gives an empty inventory; otherwise the stored one is decoded.
    const auto open = [&](Receiver &receiver) {
        receiver.partial = FilePartialAttachment::open(partialPath, targetPath);
        FileChunkInventory inventory = receiver.persisted.isNull()
            ? FileChunkInventory::fromOffsets(hash, {}, kSize, {.blockBytes = layout.blockBytes()})
            : FileChunkInventory::decode(hash, receiver.persisted, kSize, {.blockBytes = layout.blockBytes()});
        receiver.assembler = std::make_unique<SegmentedFileAssembler>(
            layout, hash, *receiver.partial, inventory, [&receiver](FileChunkInventory next) -> QCoro::Task<> {
                receiver.persisted = next.encode();
                co_return;
            });
    };

    Receiver receiver;
    open(receiver);
    std::vector<qint64> all;
    for (qint64 offset : receiver.assembler->inventory().missingOffsets()) {
        all.push_back(offset);
    }
    ASSERT_EQ(all.size(), 257u);
    test::expectError<StateError>([&] { test::run(transfer(all, file, receiver, 100)); },
                                  QStringLiteral("Transfer stopped"));
    const qint64 committed = receiver.assembler->committedBytes();
    // The 100 blocks reported as sent make 13,107,200 bytes. This is a lower bound only, and the
    // next check makes sure that something is left to resume.
    EXPECT_GE(committed, 100 * layout.blockBytes());
    EXPECT_LT(committed, kSize);

    // A restart: the pending blocks are gone, the partial file and the persisted inventory stay.
    test::run(receiver.partial->close());
    // The assembler goes before the partial it was built on. `persisted` is kept, and `open` picks
    // it up.
    receiver.assembler.reset();
    receiver.partial.reset();
    open(receiver);
    EXPECT_EQ(receiver.assembler->committedBytes(), committed);
    std::vector<qint64> missing;
    for (qint64 offset : receiver.assembler->inventory().missingOffsets()) {
        missing.push_back(offset);
    }
    // Only the offsets the decoded inventory lacks are sent, so the final comparison also proves
    // that the earlier blocks survived the restart.
    test::run(transfer(missing, file, receiver, -1));
    EXPECT_TRUE(receiver.assembler->inventory().complete());

    test::run(receiver.assembler->verify());
    EXPECT_EQ(test::run(receiver.partial->finish(kSize, hash)), targetPath);
    QFile finished(targetPath);
    ASSERT_TRUE(finished.open(QIODevice::ReadOnly));
    EXPECT_TRUE(finished.readAll() == file);
}

TEST(DiskTransfer, VerifyOfADiskPartialUsesItsDigest)
{
    test::TempDir dir;
    const QByteArray file = test::patternBytes(kSize, 12);
    const FileTransferLayout layout(kSize);
    std::vector<qint64> every;
    // The inventory claims every block from the start, so nothing passes through add and verify
    // has to judge the bytes already on disk.
    for (qint64 offset = 0; offset < kSize; offset += layout.blockBytes()) {
        every.push_back(offset);
    }
    QByteArray corrupted = file;
    // A single flipped bit in the very last byte leaves the size unchanged, so only a digest over
    // the whole file, the short last block included, can notice it.
    corrupted[kSize - 1] = char(corrupted[kSize - 1] ^ 0x40);
    {
        // The inner scope closes the file and flushes its buffer before the partial opens the same
        // path.
        QFile out(dir.file(QStringLiteral("p")));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(corrupted);
    }
    auto partial = FilePartialAttachment::open(dir.file(QStringLiteral("p")), dir.file(QStringLiteral("t")));
    const QString hash = test::sha256Hex(file);
    SegmentedFileAssembler assembler(
        layout, hash, *partial,
        FileChunkInventory::fromOffsets(hash, every, kSize, {.blockBytes = layout.blockBytes()}),
        [](FileChunkInventory) -> QCoro::Task<> { co_return; });
    test::expectError<FormatError>([&] { test::run(assembler.verify()); }, QStringLiteral("Corrupted disk file"));
}
