#pragma once

#include "core/async.h"
#include "media/image_pixels.h"
#include "media/qr_decode_native.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// One read of a byte range of a picked file, chunk by chunk.
class ScanFileReader {
public:
    virtual ~ScanFileReader() = default;
    // The next chunk, or nothing at the end (and after cancel).
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
    // Ends the read; a pending next() ends the stream.
    virtual void cancel() = 0;
};

// A picked image: its length and reads over byte ranges.
class ScanFile {
public:
    virtual ~ScanFile() = default;
    virtual QCoro::Task<qint64> length() = 0;
    virtual std::unique_ptr<ScanFileReader> read(qint64 start, qint64 end) = 0;
};

// A file on disk, read in chunks of at most 1 MiB.
std::shared_ptr<ScanFile> pathScanFile(QString path);

using QrRender = std::function<QCoro::Task<ImagePixels>(QByteArray bytes)>;

// Reads a picked image, renders it and decodes it on a thread of its own; cancellable at every
// step. Used once.
class QrImageScan {
public:
    struct State;
    explicit QrImageScan(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The text; nothing without a readable code or after cancel; or the error that ended the run
    // (ImagePreparationException for a file of 0 or more than 33,554,432 bytes, or one that gives
    // other bytes than its length).
    wendl::Future<std::optional<QString>> result() const;
    // Finishes once the run has ended and the reader and the decode are released. Any time, any
    // number of times.
    QCoro::Task<> cancel();
    bool readerOpen() const;
    bool decoding() const;

private:
    std::shared_ptr<State> state_;
};

// Without `render`: renderImagePixels at 2048 pixels, single-frame images only. `decodeEntry`
// replaces the decoder on its thread (tests).
std::shared_ptr<QrImageScan> scanQrImage(std::shared_ptr<ScanFile> file, QrRender render = {},
                                         QrDecodeEntry decodeEntry = {});

} // namespace wendloper
