// Decoding on a thread of its own and scanning picked images, with a cancel at every step.

#include "core/errors.h"
#include "media/media_exceptions.h"
#include "media/portable_qr.h"
#include "media/qr_decode_native.h"
#include "media/qr_image_scan.h"
#include "support/async_test_support.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendl::test;

namespace {

// Turns Qt's event loop and the microtask queue by hand, because a continuation may wait in
// either. It does not throw on timeout but returns the last state of the condition, so callers
// must check the result.
bool turnUntil(const std::function<bool()> &done, int limitMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        wendl::MicrotaskQueue::drain();
    }
    return done();
}

QByteArray qrPng(const QString &text)
{
    const PortableQr qr(text);
    QImage image(qr.side() * 4, qr.side() * 4, QImage::Format_ARGB32);
    image.fill(Qt::white);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Each cell covers 4 x 4 pixels, and isDark() takes the row first, hence y before x.
            // The symbol's own light border is part of its side, so no extra margin is added.
            if (qr.isDark(y / 4, x / 4)) {
                image.setPixel(x, y, qRgb(0, 0, 0));
            }
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A valid buffer without a code: 8 * 8 * 4 = 256 bytes. The size has to match, or startQrDecode()
// throws before a thread is started.
ImagePixels blank()
{
    ImagePixels pixels;
    pixels.width = pixels.height = 8;
    pixels.rgba = QByteArray(8 * 8 * 4, '\xff');
    return pixels;
}

// Never waits: the caller must first turn the loop until the future is ready. The asserts only
// leave this helper, and the error is read after it is known to exist.
void expectUnavailable(const wendl::Future<std::optional<QString>> &result)
{
    ASSERT_TRUE(result.isReady());
    ASSERT_TRUE(result.hasError());
    EXPECT_EQ(wendl::exceptionMessage(result.error()), QStringLiteral("QR decoding unavailable"));
}

// A file whose length and chunks the test hands out one by one.
class HeldFile final : public ScanFile {
public:
    class Reader final : public ScanFileReader {
    public:
        // Holds a plain pointer, so the HeldFile must outlive its reader; the tests keep a shared
        // pointer to it.
        explicit Reader(HeldFile *file) : file_(file) {}
        QCoro::Task<std::optional<QByteArray>> next() override
        {
            // Each request gets a new completer, so `pending` stands for the latest one. The
            // future is kept in a local because `pending` may be replaced while this coroutine is
            // suspended.
            file_->pending = wendl::Completer<std::optional<QByteArray>>();
            wendl::Future<std::optional<QByteArray>> chunk = file_->pending->future();
            co_return co_await chunk;
        }
        void cancel() override
        {
            ++file_->cancels;
            // A waiting next() is released with nullopt, the same value that marks the end of the
            // file. The check keeps a chunk that was already given from being completed twice.
            if (file_->pending && !file_->pending->isCompleted()) {
                file_->pending->complete(std::nullopt);
            }
        }

    private:
        HeldFile *file_;
    };

    QCoro::Task<qint64> length() override
    {
        // Suspends until the test completes `announced`, which lets a test cancel a scan that is
        // still waiting for the length.
        wendl::Future<qint64> length = announced.future();
        co_return co_await length;
    }
    std::unique_ptr<ScanFileReader> read(qint64, qint64) override
    {
        ++opened;
        return std::make_unique<Reader>(this);
    }
    // Requires that next() has been called and not yet answered; before the first request
    // `pending` is empty.
    void give(std::optional<QByteArray> chunk) { pending->complete(std::move(chunk)); }

    wendl::Completer<qint64> announced;
    std::optional<wendl::Completer<std::optional<QByteArray>>> pending;
    int opened = 0;
    int cancels = 0;
};

TEST(QrDecodeTest, TheThreadAnswersOrFailsAsUnavailable)
{
    const PortableQr qr(QStringLiteral("threaded"));
    ImagePixels pixels;
    pixels.width = pixels.height = qr.side() * 4;
    for (int y = 0; y < pixels.height; ++y) {
        for (int x = 0; x < pixels.width; ++x) {
            const char v = qr.isDark(y / 4, x / 4) ? 0 : char(255);
            const char rgba[4] = {v, v, v, char(255)};
            pixels.rgba.append(rgba, 4);
        }
    }
    std::shared_ptr<QrDecode> decode = startQrDecode(pixels);
    EXPECT_EQ(run(decode->result()), QStringLiteral("threaded"));
    // The result can arrive before the thread has ended, so the end is awaited separately.
    ASSERT_TRUE(turnUntil([&] { return !decode->running(); }));
    // A cancel after the answer must not erase it: the result still reads "threaded" below.
    run(decode->cancel());
    EXPECT_EQ(run(decode->result()), QStringLiteral("threaded"));

    QString name;
    std::shared_ptr<QrDecode> named = startQrDecode(blank(), [&name](const ImagePixels &, const auto &reply) {
        name = QThread::currentThread()->objectName();
        reply(std::nullopt);
    });
    EXPECT_EQ(run(named->result()), std::nullopt);
    // The cancel finishes when the thread has ended, so `name`, captured by reference, is no
    // longer in use by the decoder when it is compared.
    run(named->cancel());
    EXPECT_EQ(name, QStringLiteral("Wendloper local QR"));

    // A decoder that throws and one that returns without replying must end in the same error, so a
    // waiting caller is not left hanging.
    std::shared_ptr<QrDecode> thrown = startQrDecode(blank(), [](const ImagePixels &, const auto &) {
        throw wendl::StateError(QStringLiteral("broken decoder"));
    });
    ASSERT_TRUE(turnUntil([&] { return thrown->result().isReady(); }));
    expectUnavailable(thrown->result());
    run(thrown->cancel());
    std::shared_ptr<QrDecode> silent = startQrDecode(blank(), [](const ImagePixels &, const auto &) {});
    ASSERT_TRUE(turnUntil([&] { return silent->result().isReady(); }));
    expectUnavailable(silent->result());
    run(silent->cancel());

    ImagePixels wrong = blank();
    // 255 bytes instead of 256. The error is thrown by the start call itself and does not arrive
    // through the result.
    wrong.rgba.chop(1);
    EXPECT_THROW(startQrDecode(wrong), wendl::FormatError);
}

TEST(QrDecodeTest, CancelSettlesAtOnceAndFinishesWhenTheThreadEnds)
{
    // Holds the decoder on its thread until the test lets go, so the state in between can be
    // examined. It is atomic because two threads use it.
    std::atomic<bool> go{false};
    std::shared_ptr<QrDecode> decode = startQrDecode(blank(), [&go](const ImagePixels &, const auto &reply) {
        while (!go) {
            QThread::msleep(1);
        }
        reply(QStringLiteral("late"));
    });
    wendl::Future<void> cancelled = wendl::share(decode->cancel());
    // The result settles as empty at once, while the cancel itself stays open as long as the
    // thread runs.
    EXPECT_TRUE(decode->result().isReady());
    EXPECT_EQ(decode->result().result(), std::nullopt);
    EXPECT_FALSE(cancelled.isReady());
    EXPECT_TRUE(decode->running());
    go = true;
    ASSERT_TRUE(turnUntil([&] { return cancelled.isReady(); }));
    EXPECT_FALSE(decode->running());
    // The decoder has replied "late" by now, and that reply must not replace the empty result.
    EXPECT_EQ(decode->result().result(), std::nullopt);
    run(decode->cancel());
}

TEST(QrImageScanTest, APickedImageReadsThroughTheWholeChain)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("code.png"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(qrPng(QStringLiteral("http://10.0.0.2:5000/wendl/invite/abcdefghijklmnopqrstuvwx")));
    }
    // No renderer or decoder is passed in, so this goes through the built-in steps from file to
    // text.
    std::shared_ptr<QrImageScan> scan = scanQrImage(pathScanFile(path));
    EXPECT_EQ(run(scan->result()), QStringLiteral("http://10.0.0.2:5000/wendl/invite/abcdefghijklmnopqrstuvwx"));
    // Waits for the scan's cleanup before the reader and the decoder are checked.
    run(scan->cancel());
    EXPECT_FALSE(scan->readerOpen());
    EXPECT_FALSE(scan->decoding());

    // A photo without a code.
    QImage photo(320, 240, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y) {
        for (int x = 0; x < photo.width(); ++x) {
            photo.setPixel(x, y, qRgb((x * 3) % 256, (y * 5) % 256, (x * y) % 256));
        }
    }
    const QString photoPath = dir.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(photo.save(photoPath));
    std::shared_ptr<QrImageScan> nothing = scanQrImage(pathScanFile(photoPath));
    EXPECT_EQ(run(nothing->result()), std::nullopt);
    run(nothing->cancel());
}

TEST(QrImageScanTest, FilesOfTheWrongSizeAreRefused)
{
    struct Case {
        qint64 announced;
        std::vector<QByteArray> chunks;
    };
    // In order: an empty file, one byte more than 32 MiB (33554432), five bytes where four were
    // announced, and three bytes followed by the end of the file.
    const std::vector<Case> cases{
        {0, {}},
        {33'554'433, {}},
        {4, {QByteArray("abc"), QByteArray("de")}},
        {4, {QByteArray("abc")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.announced);
        auto file = std::make_shared<HeldFile>();
        bool rendered = false;
        std::shared_ptr<QrImageScan> scan = scanQrImage(file, [&rendered](QByteArray) -> QCoro::Task<ImagePixels> {
            // Set only if the renderer is reached; a file with the wrong size has to be refused
            // before that.
            rendered = true;
            co_return blank();
        });
        file->announced.complete(c.announced);
        // Lets the scan continue to its next request; without the drain `pending` would not yet be
        // set.
        wendl::MicrotaskQueue::drain();
        for (const QByteArray &chunk : c.chunks) {
            // A scan that has given up makes no further request, so chunks are handed out only
            // while one is open.
            if (file->pending && !file->pending->isCompleted()) {
                file->give(chunk);
                wendl::MicrotaskQueue::drain();
            }
        }
        // Reports the end of the file. The case with three of four bytes needs it, because only
        // then is the shortage known.
        if (file->pending && !file->pending->isCompleted()) {
            file->give(std::nullopt);
        }
        ASSERT_TRUE(turnUntil([&] { return scan->result().isReady(); }));
        ASSERT_TRUE(scan->result().hasError());
        EXPECT_STREQ(wendl::describeException(scan->result().error()).toStdString().c_str(),
                     "ImagePreparationException: Image preparation failed");
        EXPECT_FALSE(rendered);
        EXPECT_FALSE(scan->readerOpen());
        run(scan->cancel());
    }
}

TEST(QrImageScanTest, ACancelAtEachStepGivesNothingAndHoldsNothing)
{
    // The stage names the step in which the cancel arrives: 0 waits for the length, 1 for the
    // first chunk, 2 for the renderer, 3 for the decoder thread. Each stage first passes through
    // the ones before it.
    for (int stage = 0; stage < 4; ++stage) {
        SCOPED_TRACE(stage);
        auto file = std::make_shared<HeldFile>();
        wendl::Completer<ImagePixels> rendering;
        std::atomic<bool> go{false};
        std::shared_ptr<QrImageScan> scan = scanQrImage(
            file,
            [rendering](QByteArray) -> QCoro::Task<ImagePixels> {
                // The captured completer is a copy that shares its future with the one outside.
                // The future is moved into a local before waiting, because captures belong to the
                // lambda object while locals live on in the coroutine.
                wendl::Future<ImagePixels> pixels = rendering.future();
                co_return co_await pixels;
            },
            [&go](const ImagePixels &, const auto &reply) {
                while (!go) {
                    QThread::msleep(1);
                }
                reply(QStringLiteral("too late"));
            });
        if (stage >= 1) {
            // The announced 3 matches the length of "png", so the size check passes at the later
            // stages.
            file->announced.complete(3);
            wendl::MicrotaskQueue::drain();
            ASSERT_TRUE(scan->readerOpen());
        }
        if (stage >= 2) {
            file->give(QByteArray("png"));
            wendl::MicrotaskQueue::drain();
            // The first chunk holds all the bytes, but the reader closes only after the end has
            // been reported.
            file->give(std::nullopt);
            wendl::MicrotaskQueue::drain();
            EXPECT_FALSE(scan->readerOpen());
        }
        if (stage >= 3) {
            rendering.complete(blank());
            wendl::MicrotaskQueue::drain();
            ASSERT_TRUE(scan->decoding());
        }
        wendl::Future<void> cancelled = wendl::share(scan->cancel());
        wendl::MicrotaskQueue::drain();
        // The length request is still open at this stage. It is answered after the cancel, and the
        // file must not be opened even then.
        if (stage == 0) {
            file->announced.complete(3);
        }
        if (stage == 2) {
            rendering.complete(blank()); // runs to its end; its pixels are dropped
        }
        // Releases the decoder at stage 3, where the cancel cannot finish before the thread ends.
        // At the other stages it has no effect.
        go = true;
        ASSERT_TRUE(turnUntil([&] { return cancelled.isReady(); }));
        EXPECT_FALSE(cancelled.hasError());
        ASSERT_TRUE(scan->result().isReady());
        EXPECT_FALSE(scan->result().hasError());
        // A cancelled scan ends with an empty result and not an error, even if the decoder replies
        // "too late".
        EXPECT_EQ(scan->result().result(), std::nullopt);
        EXPECT_FALSE(scan->readerOpen());
        EXPECT_FALSE(scan->decoding());
        // At stage 0 the reader is never created; later it is created once and not reopened.
        EXPECT_EQ(file->opened, stage >= 1 ? 1 : 0);
        // Cancelling again after the end must also finish.
        run(scan->cancel());
    }
}

} // namespace
