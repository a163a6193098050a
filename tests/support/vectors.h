#pragma once

// Locates the public test vector files kept in tests/vectors/ of the repository.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <stdexcept>

namespace wendl::test {

// The absolute path of a vector file; throws std::runtime_error naming the place searched.
inline QString vectorPath(const QString &name)
{
    const QString path = QDir(QStringLiteral(WENDL_VECTORS_DIR)).filePath(name);
    if (!QFileInfo::exists(path)) {
        throw std::runtime_error(("test vector " + name + " not found at " + path).toStdString());
    }
    return QFileInfo(path).absoluteFilePath();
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
