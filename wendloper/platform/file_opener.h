#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>

#include <memory>

namespace wendloper {

// Opens a local file, given as a local file URL, with the program the system registers for its
// type. Never throws: a URL that is not a local file, a missing file or one the system refuses
// gives false. Callers decide beforehand whether a file may be opened at all.
class FileOpener {
public:
    virtual ~FileOpener() = default;
    virtual QCoro::Task<bool> open(QUrl file) = 0;
};

// The opener of the system this program runs on.
std::unique_ptr<FileOpener> createSystemFileOpener();

} // namespace wendloper
