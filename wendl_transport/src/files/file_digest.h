#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace wendl {

// Largest file that may be hashed, imported or received to disk.
inline constexpr qint64 kMaxAttachmentSize = 2'000'000'000;

// The lowercase hexadecimal SHA-256 of the file at `path`, which must be exactly `length` bytes
// long before, during and after reading. Streams the file on a worker of its own. Throws
// FormatError("Invalid attachment size") for a length outside 0 .. 2,000,000,000 and
// FormatError("Attachment changed") when the file's length is not `length`.
QCoro::Task<QString> digestOwnedFile(QString path, qint64 length);

// The checks of digestOwnedFile and the telling of its observer, at once on the event loop's
// thread; the function returned does the hashing, with the same errors, on the thread that calls
// it (a worker's), once.
std::function<QString()> prepareFileDigest(QString path, qint64 length);

// Told the path of every digest of digestOwnedFile as it starts (tests count hashes with it); an
// empty function removes it. Set from the event loop's thread only.
void observeFileDigests(std::function<void(const QString &path)> observer);

} // namespace wendl
