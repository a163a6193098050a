#pragma once

#include "core/errors.h"

#include <cstdint>

namespace wendloper {

// A file-system operation that the operating system refused: the message, the path involved and
// the system's error code (errno on Linux, GetLastError on Windows).
class FileSystemError : public wendl::WendlError {
public:
    FileSystemError(QString message, QString path, std::uint32_t osError)
        : WendlError(std::move(message)), path_(std::move(path)), osError_(osError)
    {
    }
    const char *typeName() const noexcept override { return "FileSystemError"; }

    const QString &path() const { return path_; }
    std::uint32_t osError() const { return osError_; }

private:
    QString path_;
    std::uint32_t osError_;
};

} // namespace wendloper
