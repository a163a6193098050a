#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {

// What the LAN host serves for one request: the whole body and its content type.
struct LanContent {
    QByteArray bytes;
    QString contentType;
};

// The single input of one streamed download: pulled chunk by chunk, so the output's back-pressure
// pauses it, and owned by exactly one response.
class LanByteSource {
public:
    virtual ~LanByteSource() = default;
    // The next chunk, or nothing at the end of the input.
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
    // The response stopped reading; a source may release what it holds.
    virtual void cancel() {}
};

// A download of a declared length, streamed from a source opened per response.
struct LanStreamContent {
    LanStreamContent() = default;
    // ArgumentError "Invalid length" for a negative length.
    LanStreamContent(qint64 bodyLength, std::function<std::unique_ptr<LanByteSource>()> opener)
        : length(bodyLength), open(std::move(opener))
    {
        if (length < 0) {
            raise<ArgumentError>("Invalid length");
        }
    }

    qint64 length = 0;
    std::function<std::unique_ptr<LanByteSource>()> open;
};

} // namespace wendl
