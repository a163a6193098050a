/*
 * Classifies file system entries and does the path arithmetic for the platform code. entryKind
 * asks the disk, while the other functions work on text, apart from the current directory that
 * completes a relative path. normalisedPath is the shared base: the absolute check, the parent and
 * the last segment go through it.
 */
#include "platform/path_entry.h"

#include <QDir>
#include <QFileInfo>

namespace wendloper {

EntryKind entryKind(const QString &path)
{
    const QFileInfo info(path);
    // Links come first because exists() and isDir() look at the target: a dangling link would
    // otherwise count as absent.
    if (info.isSymbolicLink() || info.isJunction()) {
        return EntryKind::link;
    }
    if (!info.exists()) {
        return EntryKind::absent;
    }
    if (info.isDir()) {
        return EntryKind::directory;
    }
    if (info.isFile()) {
        return EntryKind::regularFile;
    }
    return EntryKind::other;
}

// Normalised paths use the platform's separators ("\\" on Windows), so that paths compare as the
// system writes them.
QString normalisedPath(const QString &path)
{
    return QDir::toNativeSeparators(
        QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path)));
}

bool isNormalisedAbsolute(const QString &path)
{
    return QDir::isAbsolutePath(path) && normalisedPath(path) == path;
}

QString parentDirectory(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(normalisedPath(path)).absolutePath());
}

QString joinPath(const QString &directory, const QString &name)
{
    // Cleaning drops a doubled separator, so "/a/" and "b" give "/a/b". A relative directory stays
    // relative.
    return QDir::toNativeSeparators(QDir::cleanPath(directory + QLatin1Char('/') + name));
}

QString lastSegment(const QString &path)
{
    return QFileInfo(normalisedPath(path)).fileName();
}

} // namespace wendloper
