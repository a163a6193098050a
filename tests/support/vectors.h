#pragma once

// Locates the shared test vector files. The vectors sit in a "shared/vectors" folder beside the
// repository or above it (a worktree may live deeper than the main clone).

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <stdexcept>

namespace wendl::test {

// The absolute path of a vector file; throws std::runtime_error naming the places searched.
inline QString vectorPath(const QString &name)
{
    QStringList tried;
    const QString configured = QDir(QStringLiteral(WENDL_VECTORS_DIR)).filePath(name);
    if (QFileInfo::exists(configured)) {
        return QFileInfo(configured).absoluteFilePath();
    }
    tried << configured;
    QDir dir(QStringLiteral(WENDL_SOURCE_DIR));
    while (true) {
        const QString candidate = dir.filePath(QStringLiteral("shared/vectors/") + name);
        if (QFileInfo::exists(candidate)) {
            return QFileInfo(candidate).absoluteFilePath();
        }
        tried << candidate;
        if (!dir.cdUp()) {
            break;
        }
    }
    throw std::runtime_error(("test vector " + name + " not found; looked at: " +
                              tried.join(QStringLiteral(", ")))
                                 .toStdString());
}

// The contents of a vector file (throws as vectorPath, or when it cannot be read).
inline QByteArray readVector(const QString &name)
{
    QFile file(vectorPath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(("cannot read test vector " + file.fileName()).toStdString());
    }
    return file.readAll();
}

} // namespace wendl::test
