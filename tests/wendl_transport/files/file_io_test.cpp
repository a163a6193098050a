#include "files/file_io.h"
#include "files/file_sync.h"

#include "support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace wendl::test {
namespace {

QByteArray pattern(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        out[i] = char((i * 7 + 3) & 0xff);
    }
    return out;
}

// A file of `bytes`, open for reading; -1 when it could not be made.
int openWith(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        return -1;
    }
    file.close();
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
}

} // namespace

TEST(ReadCachedAt, ReadsWhatIsInMemoryAndNothingPastTheEnd)
{
    TempDir dir;
    const QByteArray bytes = pattern(40'000);
    const int descriptor = openWith(dir.file(QStringLiteral("f")), bytes);
    ASSERT_GE(descriptor, 0);
    struct Case {
        const char *name;
        qint64 offset;
        qint64 count;
        qint64 expected; // -1: nothing read
    };
    for (const Case &c : {Case{"inside", 100, 16'384, 16'384}, Case{"up to the end", 23'616, 16'384, 16'384},
                          Case{"across the end", 30'000, 16'384, 10'000}, Case{"at the end", 40'000, 10, -1},
                          Case{"nothing asked", 5, 0, 0}}) {
        SCOPED_TRACE(c.name);
        QByteArray out(c.count, '\0');
        const qint64 got = readCachedAt(descriptor, c.offset, out.data(), c.count);
        ASSERT_EQ(got, c.expected);
        if (got > 0) {
            EXPECT_EQ(out.first(got), bytes.mid(c.offset, got));
        }
    }
    ::close(descriptor);
    QByteArray out(10, '\0');
    EXPECT_EQ(readCachedAt(descriptor, 0, out.data(), 10), -1) << "a closed descriptor reads nothing";
}

// Bytes the system dropped from memory are not read from the disk: the call reads nothing
// rather than wait (where the file system keeps everything in memory, it reads them).
TEST(ReadCachedAt, BytesNotInMemoryAreLeftToAWorker)
{
    TempDir dir;
    const QByteArray bytes = pattern(1 << 20);
    const int descriptor = openWith(dir.file(QStringLiteral("f")), bytes);
    ASSERT_GE(descriptor, 0);
    ASSERT_TRUE(syncFileDescriptor(descriptor));
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    QByteArray out(16'384, '\0');
    const qint64 got = readCachedAt(descriptor, 512 * 1024, out.data(), out.size());
    EXPECT_TRUE(got == -1 || (got > 0 && out.first(got) == bytes.mid(512 * 1024, got))) << got;
    // A plain positioned read still finds every byte.
    ASSERT_EQ(readAt(descriptor, 512 * 1024, out.data(), out.size()), out.size());
    EXPECT_EQ(out, bytes.mid(512 * 1024, out.size()));
    ::close(descriptor);
}

} // namespace wendl::test
