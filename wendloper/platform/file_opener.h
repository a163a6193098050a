#pragma once

#include <QString>

namespace wendloper {

// Opens a local file with the system's default program.
class FileOpener {
public:
    virtual ~FileOpener() = default;
    // False when the system did not take the file.
    virtual bool openFile(const QString &localPath) = 0;
};

} // namespace wendloper
