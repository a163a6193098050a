#include "files/file_partial_attachment.h"

#include "files/file_digest.h"
#include "files/memory_partial_attachment.h"
#include "files_test_support.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QFileInfo>

using namespace wendl;

namespace {

QByteArray readAll(PartialAttachment &partial)
{
    return test::run([](PartialAttachment &p) -> QCoro::Task<QByteArray> {
        QByteArray all;
        QCoro::AsyncGenerator<QByteArray> stream = p.read();
        for (auto piece = co_await stream.begin(); piece != stream.end(); co_await ++piece) {
            all += *piece;
        }
        co_return all;
    }(partial));
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

template<typename T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        test::run(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

class FilePartialAttachmentTest : public ::testing::Test {
protected:
    test::TempDir dir;
    QString partialPath = dir.file(QStringLiteral("key.incoming.part"));
    QString targetPath = dir.file(QStringLiteral("photo.jpg"));
};

} // namespace

TEST_F(FilePartialAttachmentTest, WritesAtOffsetsSurviveReopeningAndFinishMovesTheFile)
{
    const QByteArray first = test::patternBytes(100, 1);
    const QByteArray second = test::patternBytes(50, 2);
    {
        auto partial = FilePartialAttachment::open(partialPath, targetPath);
        EXPECT_FALSE(partial->finalized());
        test::run(partial->write(200, second));
        test::run(partial->flush());
        test::run(partial->close());
        test::run(partial->close());
        // A closed file's flush syncs nothing: it must not report success.
        test::expectError<StateError>(failureOf(partial->flush()), QStringLiteral("Attachment closed"));
    }
    auto partial = FilePartialAttachment::open(partialPath, targetPath);
    EXPECT_EQ(test::run(partial->length()), 250) << "reopening must not truncate what an earlier run wrote";
    test::run(partial->write(0, first));
    test::run(partial->flush());

    QByteArray expected(250, '\0');
    expected.replace(0, 100, first);
    expected.replace(200, 50, second);
    EXPECT_EQ(readAll(*partial), expected);
    EXPECT_EQ(test::run(partial->digest(250)), test::sha256Hex(expected));
    test::expectError<FormatError>(failureOf(partial->digest(249)), QStringLiteral("Attachment changed"));

    EXPECT_EQ(test::run(partial->finish(250, test::sha256Hex(expected))), targetPath);
    EXPECT_FALSE(QFileInfo::exists(partialPath));
    EXPECT_EQ(fileBytes(targetPath), expected);
    test::expectError<StateError>(failureOf(partial->write(0, first)), QStringLiteral("Attachment closed"));
}

TEST_F(FilePartialAttachmentTest, AnExistingFinishedFileIsOpenedReadOnlyAndKept)
{
    const QByteArray finished = test::patternBytes(300, 3);
    writeFile(targetPath, finished);
    auto partial = FilePartialAttachment::open(partialPath, targetPath);
    EXPECT_TRUE(partial->finalized());
    EXPECT_EQ(partial->path(), targetPath);
    test::expectError<StateError>(failureOf(partial->write(0, "x")), QStringLiteral("Attachment closed"));
    test::run(partial->flush());
    EXPECT_EQ(test::run(partial->digest(300)), test::sha256Hex(finished));
    EXPECT_EQ(test::run(partial->finish(300, test::sha256Hex(finished))), targetPath);
    EXPECT_EQ(fileBytes(targetPath), finished);
    EXPECT_FALSE(QFileInfo::exists(partialPath));
}

TEST_F(FilePartialAttachmentTest, AFinishedFileThatAppearedMeanwhileMustBeTheSameFile)
{
    const QByteArray bytes = test::patternBytes(64, 4);
    {
        auto partial = FilePartialAttachment::open(partialPath, targetPath);
        test::run(partial->write(0, bytes));
        writeFile(targetPath, bytes);
        EXPECT_EQ(test::run(partial->finish(64, test::sha256Hex(bytes))), targetPath);
        EXPECT_FALSE(QFileInfo::exists(partialPath)) << "the duplicate partial file is dropped";
    }
    QFile::remove(targetPath);
    for (const QByteArray &other : {test::patternBytes(64, 5), test::patternBytes(65, 4)}) {
        SCOPED_TRACE(other.size());
        auto partial = FilePartialAttachment::open(partialPath, targetPath);
        test::run(partial->write(0, bytes));
        writeFile(targetPath, other);
        test::expectError<StateError>(failureOf(partial->finish(64, test::sha256Hex(bytes))),
                                      QStringLiteral("Attachment identity collision"));
        EXPECT_EQ(fileBytes(partialPath), bytes) << "the partial file stays";
        EXPECT_EQ(fileBytes(targetPath), other);
        QFile::remove(targetPath);
    }
}

TEST_F(FilePartialAttachmentTest, DigestOfAFileRefusesLengthsOutsideTheLimitAndChangedFiles)
{
    writeFile(partialPath, "abc");
    EXPECT_EQ(test::run(digestOwnedFile(partialPath, 3)), test::sha256Hex("abc"));
    test::expectError<FormatError>(failureOf(digestOwnedFile(partialPath, 4)), QStringLiteral("Attachment changed"));
    test::expectError<FormatError>(failureOf(digestOwnedFile(partialPath, 2)), QStringLiteral("Attachment changed"));
    for (qint64 length : {qint64(-1), kMaxAttachmentSize + 1}) {
        SCOPED_TRACE(length);
        test::expectError<FormatError>(failureOf(digestOwnedFile(partialPath, length)),
                                       QStringLiteral("Invalid attachment size"));
    }
}

// The write and its sync in one step: the same bytes, checks and errors as write then flush.
TEST_F(FilePartialAttachmentTest, WriteDurablyWritesAtItsOffsetAndFailsLikeAWrite)
{
    const QByteArray block = test::patternBytes(70, 6);
    auto partial = FilePartialAttachment::open(partialPath, targetPath);
    test::run(partial->writeDurably(30, block));
    test::run(partial->writeDurably(0, block.first(30)));
    EXPECT_EQ(fileBytes(partialPath), block.first(30) + block);
    test::expectError<StateError>(failureOf(partial->writeDurably(-1, block)), QStringLiteral("Attachment write failed"));
    test::run(partial->close());
    test::expectError<StateError>(failureOf(partial->writeDurably(0, block)), QStringLiteral("Attachment closed"));

    QFile::rename(partialPath, targetPath);
    auto finished = FilePartialAttachment::open(partialPath, targetPath);
    ASSERT_TRUE(finished->finalized());
    test::expectError<StateError>(failureOf(finished->writeDurably(0, block)), QStringLiteral("Attachment closed"));
    EXPECT_EQ(fileBytes(targetPath), block.first(30) + block) << "a finished file is never written";
}

// Work beside a durable write runs in its step once the bytes are written, and not after a failed
// write; the file kind runs it on its worker, where the written bytes are already in the file.
TEST_F(FilePartialAttachmentTest, WorkBesideADurableWriteSeesTheBytesWritten)
{
    const QByteArray block = test::patternBytes(70, 8);
    auto partial = FilePartialAttachment::open(partialPath, targetPath);
    auto seen = std::make_shared<QByteArray>();
    const QString path = partialPath;
    test::run(partial->writeDurably(0, block, [seen, path] { *seen = fileBytes(path); }));
    EXPECT_EQ(*seen, block);
    auto ran = std::make_shared<bool>(false);
    test::expectError<StateError>(failureOf(partial->writeDurably(-1, block, [ran] { *ran = true; })),
                                  QStringLiteral("Attachment write failed"));
    EXPECT_FALSE(*ran);
    test::run(partial->close());

    MemoryPartialAttachment memory;
    int flushesBefore = -1;
    test::run(memory.writeDurably(5, block, [&] {
        *seen = memory.contents();
        flushesBefore = memory.flushCount();
    }));
    EXPECT_EQ(seen->mid(5), block);
    EXPECT_EQ(flushesBefore, 0) << "it runs before the flush";
    EXPECT_EQ(memory.flushCount(), 1);
    memory.failNextWrite(std::make_exception_ptr(StateError(QStringLiteral("Disk full"))));
    test::expectError<StateError>(failureOf(memory.writeDurably(0, block, [ran] { *ran = true; })),
                                  QStringLiteral("Disk full"));
    EXPECT_FALSE(*ran);
}
