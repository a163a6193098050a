#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace wendloper {

// Creates the folder `path` with every missing parent, each folder made private to the user on
// Linux (0700); Windows folders take the rights of their profile folder. True when a folder
// stands there afterwards.
bool makePrivateFolder(const QString &path);

// A folder that others could enter or read.
struct OpenFolder {
    QString path;
    uint previousMode = 0; // its rights before, as in chmod
    bool narrowed = false; // false when the rights could not be taken away
};

// Takes the group's and others' rights from those of the existing `folders` that have any, and
// tells which they were (Linux; Windows keeps the profile folders' own rights and lists none).
std::vector<OpenFolder> narrowFoldersToOwner(const QStringList &folders);

// "0755" for 0755.
QString octalMode(uint mode);

} // namespace wendloper
