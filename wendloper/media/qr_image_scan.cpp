/*
 * Takes a picked file through a length check, a chunked read, rendering and a QR decode, all in
 * one coroutine that scanQrImage starts. The outer coroutine, run, drives steps, releases the
 * reader and the decode, and only then settles the result. Cancelling sets a flag that steps
 * checks after its waits, and closes the reader and the decode through the shared State so that
 * those waits end early. A render under way is not interrupted; cancel waits for it to finish.
 */
#include "media/qr_image_scan.h"

#include "media/media_exceptions.h"

#include <QFile>
#include <QFileInfo>

namespace wendloper {

namespace {

constexpr qint64 fileChunk = 1 << 20;

class PathReader final : public ScanFileReader {
public:
    PathReader(const QString &path, qint64 start, qint64 end) : file_(path), left_(end - start)
    {
        // A failed open or seek is not reported here: the reader just gives no data, and steps
        // notices that bytes are missing.
        if (!file_.open(QIODevice::ReadOnly) || !file_.seek(start)) {
            left_ = 0;
        }
    }
    QCoro::Task<std::optional<QByteArray>> next() override
    {
        if (cancelled_ || left_ <= 0) {
            co_return std::nullopt;
        }
        // If reads come back full, a range of 2,621,440 bytes arrives as 1,048,576, 1,048,576 and
        // 524,288.
        QByteArray chunk = file_.read(std::min(left_, fileChunk));
        // A read error looks the same as an early end of file; the total checked in steps tells
        // both from a complete read.
        if (chunk.isEmpty()) {
            co_return std::nullopt;
        }
        left_ -= chunk.size();
        co_return chunk;
    }
    void cancel() override
    {
        // Makes later calls of next end the stream without touching the closed file.
        cancelled_ = true;
        file_.close();
    }

private:
    QFile file_;
    qint64 left_;
    bool cancelled_ = false;
};

class PathScanFile final : public ScanFile {
public:
    explicit PathScanFile(QString path) : path_(std::move(path)) {}
    // A missing file has size 0, which steps refuses.
    QCoro::Task<qint64> length() override { co_return QFileInfo(path_).size(); }
    std::unique_ptr<ScanFileReader> read(qint64 start, qint64 end) override
    {
        return std::make_unique<PathReader>(path_, start, end);
    }

private:
    QString path_;
};

} // namespace

std::shared_ptr<ScanFile> pathScanFile(QString path)
{
    return std::make_shared<PathScanFile>(std::move(path));
}

// Shared by the handle and the coroutines, so a run goes on to its end even if the QrImageScan is
// dropped.
struct QrImageScan::State {
    std::shared_ptr<ScanFile> file;
    QrRender render;
    QrDecodeEntry decodeEntry;
    wendl::Completer<std::optional<QString>> result;
    std::optional<wendl::Future<void>> running;
    std::shared_ptr<ScanFileReader> reader;
    std::shared_ptr<QrDecode> decode;
    bool cancelled = false;
};

namespace {

using State = QrImageScan::State;

// Called by both run and cancel, possibly more than once, so it must cope with a reader or decode
// that is absent or already finished.
QCoro::Task<> release(std::shared_ptr<State> state)
{
    if (std::shared_ptr<ScanFileReader> reader = state->reader) {
        reader->cancel();
        if (state->reader == reader) {
            state->reader.reset();
        }
    }
    if (std::shared_ptr<QrDecode> decode = state->decode) {
        co_await decode->cancel();
    }
}

QCoro::Task<std::optional<QString>> steps(std::shared_ptr<State> state)
{
    const qint64 length = co_await state->file->length();
    if (state->cancelled) {
        co_return std::nullopt;
    }
    // Both ends are inclusive: 1 and 33,554,432 bytes pass, 0 and 33,554,433 do not.
    if (length < 1 || length > kMaxImageFileBytes) {
        throw ImagePreparationException();
    }
    auto reader = std::shared_ptr<ScanFileReader>(state->file->read(0, length));
    state->reader = reader;
    QByteArray bytes;
    while (true) {
        std::optional<QByteArray> chunk = co_await reader->next();
        if (state->cancelled) {
            co_return std::nullopt;
        }
        if (!chunk) {
            break;
        }
        // Checked before appending, so a file that grows during the read cannot push the buffer
        // past the length first reported.
        if (bytes.size() + chunk->size() > length) {
            throw ImagePreparationException();
        }
        bytes += *chunk;
    }
    reader->cancel();
    if (state->reader == reader) {
        state->reader.reset();
    }
    // Catches a file that shrank, could not be opened or failed in the middle of the read.
    if (bytes.size() != length) {
        throw ImagePreparationException();
    }
    ImagePixels pixels = co_await state->render(std::move(bytes));
    if (state->cancelled) {
        co_return std::nullopt;
    }
    // Kept in the state so that release can reach it. Pixels out of bounds throw here and end the
    // scan with that error.
    state->decode = startQrDecode(std::move(pixels), state->decodeEntry);
    wendl::Future<std::optional<QString>> decoded = state->decode->result();
    std::optional<QString> text = co_await decoded;
    if (state->cancelled) {
        co_return std::nullopt;
    }
    co_return text;
}

QCoro::Task<> run(std::shared_ptr<State> state)
{
    std::optional<QString> text;
    std::exception_ptr error;
    try {
        text = co_await steps(state);
    } catch (...) {
        // Only stored here, because a coroutine cannot co_await inside a catch block and the
        // release below has to wait.
        error = std::current_exception();
    }
    // Comes before the result is settled, so that whoever receives the result finds the reader
    // closed and the decode thread ended.
    co_await release(state);
    if (state->result.isCompleted()) {
        co_return;
    }
    if (error) {
        state->result.fail(error);
    } else {
        state->result.complete(std::move(text));
    }
}

} // namespace

wendl::Future<std::optional<QString>> QrImageScan::result() const
{
    return state_->result.future();
}

bool QrImageScan::readerOpen() const
{
    return state_->reader != nullptr;
}

bool QrImageScan::decoding() const
{
    return state_->decode && state_->decode->running();
}

QCoro::Task<> QrImageScan::cancel()
{
    std::shared_ptr<State> state = state_;
    // After the result is settled the flag stays as it is, and cancel only waits for the clean-up.
    if (!state->result.isCompleted()) {
        state->cancelled = true;
    }
    // Ends a pending read or decode first; waiting for the run straight away would mean sitting
    // through that work.
    co_await release(state);
    wendl::Future<void> running = *state->running;
    co_await running;
    co_await release(state);
}

std::shared_ptr<QrImageScan> scanQrImage(std::shared_ptr<ScanFile> file, QrRender render, QrDecodeEntry decodeEntry)
{
    auto state = std::make_shared<State>();
    state->file = std::move(file);
    state->render = render ? std::move(render) : [](QByteArray bytes) {
        return renderImagePixels(std::move(bytes), false, false);
    };
    state->decodeEntry = std::move(decodeEntry);
    // Kept so that cancel can wait for the end of the run.
    state->running = wendl::share(run(state));
    return std::make_shared<QrImageScan>(state);
}

} // namespace wendloper
