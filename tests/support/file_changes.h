#pragma once

// Counting the file digests a test causes, and changing a file behind its owner's back the way a
// file-status check finds hardest: the same size, the modification time put back.

#include "files/file_digest.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>

namespace wendl::test {

// Counts the digests of digestOwnedFile of each path while it lives.
struct DigestCount {
    std::map<QString, int> byPath;
    DigestCount()
    {
        observeFileDigests([this](const QString &path) { ++byPath[path]; });
    }
    ~DigestCount() { observeFileDigests({}); }
    DigestCount(const DigestCount &) = delete;
    DigestCount &operator=(const DigestCount &) = delete;
    int of(const QString &path) { return byPath[path]; }
};

inline struct timespec modifiedTimeOf(const QString &path)
{
    struct stat status {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    return status.st_mtim;
}

inline void setModifiedTime(const QString &path, struct timespec time)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Writes `bytes` over the start of the file in place and puts its modification time back.
inline void rewriteInPlace(const QString &path, const QByteArray &bytes)
{
    const struct timespec before = modifiedTimeOf(path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    setModifiedTime(path, before);
}

} // namespace wendl::test
