#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>

namespace wendl {

// A random-access reader of one stored file.
class AttachmentReader {
public:
    // Reads of at most this many bytes, one disk segment.
    static constexpr qint64 kMaxRead = 16'384;

    virtual ~AttachmentReader() = default;
    // The bytes from `start` (inclusive) to `end` (exclusive), at most kMaxRead of them.
    virtual QCoro::Task<QByteArray> read(qint64 start, qint64 end) = 0;
    // Ends the reader; closing twice does nothing.
    virtual QCoro::Task<> close() = 0;
};

} // namespace wendl
