#pragma once

#include <QString>

namespace wendloper {

// What a path names, found without following symbolic links (a link is reported as a link).
enum class EntryKind {
    absent,
    regularFile,
    directory,
    link,
    other,
};

EntryKind entryKind(const QString &path);

// The absolute form of `path` with redundant separators and "." / ".." segments removed.
QString normalisedPath(const QString &path);
// True when `path` is absolute and already in its normalised form.
bool isNormalisedAbsolute(const QString &path);
// The directory that holds the normalised `path`.
QString parentDirectory(const QString &path);
// `directory` joined with the single segment `name`.
QString joinPath(const QString &directory, const QString &name);
// The last segment of the normalised `path`.
QString lastSegment(const QString &path);

} // namespace wendloper
