/*
 * Runs one QR decode on a QThread of its own and brings the answer back to the application's event
 * loop. The thread writes only to the locked Reply; once it has finished, a queued handler calls
 * ended, which settles the result, deletes the thread and completes `closed`, in that order. State
 * has no lock, so starting, cancelling and the handler belong on the application object's thread.
 */
#include "media/qr_decode_native.h"

#include "core/errors.h"
#include "media/portable_qr.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>

namespace wendloper {

namespace {

const QString threadName = QStringLiteral("Wendloper local QR");

std::exception_ptr unavailable()
{
    return std::make_exception_ptr(wendl::StateError(QStringLiteral("QR decoding unavailable")));
}

// The one reply of the thread, read on the event loop after the thread has ended.
struct Reply {
    std::mutex lock;
    bool answered = false;
    bool failed = false;
    std::optional<QString> text;
};

} // namespace

struct QrDecode::State {
    wendl::Completer<std::optional<QString>> result;
    wendl::Completer<void> closed;
    // Set by whichever of settle and fail comes first; the later one is ignored. So a cancel wins
    // over a reply that arrives after it.
    bool done = false;
    QThread *thread = nullptr;

    void settle(std::optional<QString> text)
    {
        if (!done) {
            done = true;
            result.complete(std::move(text));
        }
    }
    void fail()
    {
        if (!done) {
            done = true;
            result.fail(unavailable());
        }
    }
    // The exit notice: the reply, if any, settles the result; then the thread is released.
    void ended(const std::shared_ptr<Reply> &reply)
    {
        {
            std::lock_guard<std::mutex> guard(reply->lock);
            // A thread that ended without replying has `answered` still false and is reported as a
            // failure.
            if (reply->answered && !reply->failed) {
                settle(reply->text);
            } else {
                fail();
            }
        }
        if (thread) {
            // The finished signal is emitted just before the thread really ends, and deleting a
            // QThread that still runs aborts the program.
            thread->wait();
            delete thread;
            thread = nullptr;
        }
        // Completed last, so whoever waited in cancel finds running() false.
        if (!closed.isCompleted()) {
            closed.complete();
        }
    }
};

wendl::Future<std::optional<QString>> QrDecode::result() const
{
    return state_->result.future();
}

bool QrDecode::running() const
{
    return state_->thread != nullptr;
}

QCoro::Task<> QrDecode::cancel()
{
    // This copy keeps the state alive if the QrDecode is destroyed during the wait.
    std::shared_ptr<State> state = state_;
    state->settle(std::nullopt);
    wendl::Future<void> closed = state->closed.future();
    co_await closed;
}

std::shared_ptr<QrDecode> startQrDecode(ImagePixels pixels, QrDecodeEntry entry)
{
    checkQrPixels(pixels);
    if (!entry) {
        entry = [](const ImagePixels &image, const std::function<void(std::optional<QString>)> &reply) {
            reply(decodeQrPixels(image));
        };
    }
    auto state = std::make_shared<QrDecode::State>();
    auto reply = std::make_shared<Reply>();
    // The thread owns its copy of the pixels; the only way back is the reply.
    QThread *thread = QThread::create([pixels = std::move(pixels), entry = std::move(entry), reply] {
        try {
            entry(pixels, [reply](std::optional<QString> text) {
                std::lock_guard<std::mutex> guard(reply->lock);
                // The first reply counts; further ones are dropped.
                if (!reply->answered) {
                    reply->answered = true;
                    reply->text = std::move(text);
                }
            });
        } catch (...) {
            std::lock_guard<std::mutex> guard(reply->lock);
            reply->answered = true;
            // An exception outweighs a reply already given: ended then reports failure, not the
            // text.
            reply->failed = true;
        }
    });
    if (!thread) {
        state->fail();
        // No exit notice will come without a thread, so `closed` is completed here; otherwise
        // cancel would wait forever.
        state->closed.complete();
        return std::make_shared<QrDecode>(state);
    }
    thread->setObjectName(threadName);
    state->thread = thread;
    // The state lives until the exit notice has released the thread.
    QObject::connect(thread, &QThread::finished, QCoreApplication::instance(),
                     [state, reply] { state->ended(reply); }, Qt::QueuedConnection);
    // Started only after the handler is connected; a quick thread could otherwise finish unnoticed
    // and never be released.
    thread->start();
    return std::make_shared<QrDecode>(state);
}

} // namespace wendloper
