/*
 * Records a voice clip through a leased microphone and turns the recorded file into a clip
 * prepared from memory. start() sets purpose_, the validity of one recording; finish() combines it
 * with the caller's own check, stops the lease, reads the file and deletes it. Each operation
 * keeps a shared future while it runs, and cancel() waits for a running start or finish before it
 * cleans up. An error stays in failure_ and blocks start and finish until a cancel succeeds. The
 * coroutines do not own the object, so they ask a liveness watch after a wait before they touch
 * its members.
 */
#include "service/bitchat/leased_bitchat_voice_input.h"

#include "service/attachments/audio_recording_service.h"
#include "service/attachments/media_optimization_service.h"
#include "service/bitchat/bitchat_history_errors.h"
#include "service/core/app_services.h"

#include "core/errors.h"
#include "core/failure_of.h"
#include "files/disk_worker.h"
#include "media/media_exceptions.h"
#include "model/attachment_purpose.h"

#include <QFile>
#include <QFileInfo>

namespace wendloper {

namespace {

// One byte more than a clip may hold, so that a file that grew is seen.
constexpr qint64 kReadLimit = PreparedBitchatVoice::maxBytes + 1;

struct RecordedRead {
    QByteArray bytes;
    qint64 lengthAfter = -1;
};

// A missing path or a directory gives -1, which the reader's `length < 1` test refuses together
// with an empty file.
qint64 recordedLength(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : -1;
}

// The error is not lost: the future still holds it, and the callers below read it with error() or
// pass it on with completeFrom().
template<typename T>
QCoro::Task<> awaitQuietly(wendl::Future<T> future)
{
    try {
        co_await future;
    } catch (...) {
        // The caller only waits for it to end.
    }
}

} // namespace

// The validity of one recording: retired for good by a false answer, a throw or a re-entrant ask.
class LeasedBitchatVoiceInput::Purpose {
public:
    explicit Purpose(std::function<bool()> valid) : valid_(std::move(valid)) {}

    bool current()
    {
        if (retired_ || evaluating_) {
            retired_ = true;
            return false;
        }
        evaluating_ = true;
        bool holds = false;
        try {
            holds = valid_ && valid_();
        } catch (...) {
            holds = false;
        }
        evaluating_ = false;
        if (!holds) {
            retired_ = true;
        }
        // Returns retired_ rather than `holds`, because valid_ may answer true although a nested
        // ask or a retire() during its run has already ended this purpose.
        return !retired_;
    }
    void retire() { retired_ = true; }

private:
    std::function<bool()> valid_;
    bool retired_ = false;
    bool evaluating_ = false;
};

// The lease must not be null, as the destructor dereferences it; createBitchatVoiceInput checks
// this beforehand.
LeasedBitchatVoiceInput::LeasedBitchatVoiceInput(std::shared_ptr<AudioRecordingLease> lease,
                                                 BitchatAttachmentPreparer preparer, QString fileName)
    : lease_(std::move(lease)), preparer_(std::move(preparer)), fileName_(std::move(fileName))
{
}

LeasedBitchatVoiceInput::~LeasedBitchatVoiceInput()
{
    // The lease's close holds the lease itself until it is done.
    if (!lease_->isClosed()) {
        lease_->close();
    }
    // Nothing can be awaited here, so files still listed are deleted directly. A file that the
    // lease hands over later is deleted by runFinish, which finds the watch dead.
    for (const QString &path : std::as_const(files_)) {
        QFile::remove(path);
    }
}

// The first error wins and stays until a cancel clears it; meanwhile start() answers false and
// finish() null.
void LeasedBitchatVoiceInput::record(std::exception_ptr error)
{
    if (error && !failure_) {
        failure_ = std::move(error);
    }
}

wendl::Future<bool> LeasedBitchatVoiceInput::start(std::function<bool()> current)
{
    // purpose_ stays set after a good start and also after a finish, so a new recording needs a
    // cancel() first.
    if (closed_ || purpose_ || starting_ || finishing_ || cancelling_ || failure_ || !files_.isEmpty()) {
        return wendl::Future<bool>::ready(false);
    }
    purpose_ = std::make_shared<Purpose>(std::move(current));
    wendl::Completer<bool> done;
    // Set before the coroutine starts, because that may run to its end at once and clear the slot.
    // Set afterwards, it would hold a finished future and block later calls.
    starting_ = done.future();
    const wendl::Liveness::Watch watch = alive_.watch();
    [](LeasedBitchatVoiceInput *self, wendl::Liveness::Watch watch, std::shared_ptr<Purpose> purpose,
       wendl::Completer<bool> done) -> QCoro::Task<> {
        const wendl::Future<bool> running = wendl::share(self->runStart(watch, std::move(purpose)));
        co_await awaitQuietly(running);
        if (watch.alive()) {
            self->starting_.reset();
            self->record(running.error());
        }
        // Completed after the slot is cleared and the error recorded, so code woken by the result
        // finds the new state.
        done.completeFrom(running);
    }(this, watch, purpose_, done);
    return done.future();
}

QCoro::Task<bool> LeasedBitchatVoiceInput::runStart(wendl::Liveness::Watch watch, std::shared_ptr<Purpose> purpose)
{
    const std::shared_ptr<AudioRecordingLease> lease = lease_;
    const wendl::Future<bool> starting = lease->start([purpose] { return purpose->current(); });
    const bool started = co_await starting;
    // The purpose may have lapsed while the microphone was opening, so it is asked once more. If
    // it has, the recording is cancelled and the answer is false.
    if (started && purpose->current()) {
        co_return true;
    }
    purpose->retire();
    const wendl::Future<void> cancelling = lease->cancel();
    co_await cancelling;
    // The slot is emptied only while it still holds this purpose, which lets start() be called
    // again after a failed attempt.
    if (watch.alive() && purpose_ == purpose) {
        purpose_.reset();
    }
    co_return false;
}

wendl::Future<std::shared_ptr<PreparedBitchatVoice>> LeasedBitchatVoiceInput::finish(std::function<bool()> current)
{
    using Result = std::shared_ptr<PreparedBitchatVoice>;
    if (closed_ || !purpose_ || starting_ || cancelling_ || failure_) {
        return wendl::Future<Result>::ready(nullptr);
    }
    // A second finish shares the running one, and its own `current` is not asked.
    if (finishing_) {
        return *finishing_;
    }
    const std::shared_ptr<Purpose> recording = purpose_;
    // A lapse of the caller's check retires only this combined purpose, while a retired recording
    // ends both. The clip is prepared under it, so a later cancel() also makes this check fail.
    auto purpose = std::make_shared<Purpose>([recording, current = std::move(current)] {
        return recording->current() && current && current();
    });
    wendl::Completer<Result> done;
    finishing_ = done.future();
    [](LeasedBitchatVoiceInput *self, wendl::Liveness::Watch watch, std::shared_ptr<Purpose> purpose,
       wendl::Completer<Result> done) -> QCoro::Task<> {
        const wendl::Future<Result> running = wendl::share(self->runFinish(watch, std::move(purpose)));
        co_await awaitQuietly(running);
        if (watch.alive()) {
            self->finishing_.reset();
            self->record(running.error());
        }
        done.completeFrom(running);
    }(this, alive_.watch(), std::move(purpose), done);
    return done.future();
}

QCoro::Task<std::shared_ptr<PreparedBitchatVoice>>
LeasedBitchatVoiceInput::runFinish(wendl::Liveness::Watch watch, std::shared_ptr<Purpose> purpose)
{
    const std::shared_ptr<AudioRecordingLease> lease = lease_;
    const wendl::Future<std::optional<QString>> stopping = lease->stop();
    const std::optional<QString> file = co_await stopping;
    if (!file) {
        co_return std::shared_ptr<PreparedBitchatVoice>();
    }
    if (!watch.alive()) {
        // Nobody is left to keep the file in its set.
        const QString path = *file;
        co_await wendl::onWorker([path] { QFile::remove(path); });
        co_return std::shared_ptr<PreparedBitchatVoice>();
    }
    // Listed before the read begins, so that the clean-up or the destructor finds the file however
    // the read ends.
    files_.insert(*file);
    std::shared_ptr<PreparedBitchatVoice> prepared;
    std::exception_ptr error;
    try {
        prepared = co_await readRecording(watch, *file, purpose);
    } catch (...) {
        error = std::current_exception();
    }
    if (!watch.alive()) {
        co_return std::shared_ptr<PreparedBitchatVoice>();
    }
    // The file is deleted after success too, since the clip was made from the bytes in memory. An
    // error of the read takes precedence over one of the deletion.
    const std::exception_ptr cleaning = (co_await wendl::failureOf(cleanUp(watch))).error;
    if (!error) {
        error = cleaning;
    }
    if (error) {
        // If the recording file cannot be deleted, the finished clip is retired and the caller
        // gets the error instead.
        if (prepared) {
            prepared->retire();
        }
        std::rethrow_exception(error);
    }
    co_return prepared;
}

// Gives null when the purpose has lapsed or the input is gone, and throws
// AudioPreparationException when the file itself is unusable.
QCoro::Task<std::shared_ptr<PreparedBitchatVoice>>
LeasedBitchatVoiceInput::readRecording(wendl::Liveness::Watch watch, QString path, std::shared_ptr<Purpose> purpose)
{
    const auto lapsed = [&watch, &purpose] { return !watch.alive() || !purpose->current(); };
    const qint64 length = co_await wendl::onWorker([path] { return recordedLength(path); });
    if (lapsed()) {
        co_return std::shared_ptr<PreparedBitchatVoice>();
    }
    if (length < 1 || length > PreparedBitchatVoice::maxBytes) {
        throw AudioPreparationException();
    }
    const RecordedRead read = co_await wendl::onWorker([path] {
        RecordedRead result;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            result.bytes = file.read(kReadLimit);
            file.close();
        }
        result.lengthAfter = recordedLength(path);
        return result;
    });
    if (lapsed()) {
        co_return std::shared_ptr<PreparedBitchatVoice>();
    }
    // The size before, the bytes read and the size after must agree. A file measured at 100 bytes
    // that yields 120, or measures 120 afterwards, was still changing and is refused.
    if (read.bytes.size() != length || read.lengthAfter != length) {
        throw AudioPreparationException();
    }
    const QString name = fileName_;
    auto memory = std::make_shared<const NamedMemoryFile>(read.bytes, name);
    bool retired = false;
    std::shared_ptr<PreparedBitchatVoice> prepared;
    try {
        prepared = co_await PreparedBitchatVoice::prepare([purpose] { return purpose->current(); }, name, preparer_,
                                                          std::move(memory));
    } catch (const BitchatVoicePreparationRetired &) {
        // A retirement is an expected end only if the purpose has lapsed, and then gives null.
        // While the purpose still holds, it is passed on as an error.
        if (purpose->current()) {
            throw;
        }
        retired = true;
    }
    if (retired) {
        co_return std::shared_ptr<PreparedBitchatVoice>();
    }
    co_return prepared;
}

QCoro::Task<> LeasedBitchatVoiceInput::cleanUp(wendl::Liveness::Watch watch)
{
    // Walks a copy, because files_ loses entries in the loop and can change during the waits.
    const QSet<QString> snapshot = files_;
    std::exception_ptr error;
    for (const QString &path : snapshot) {
        // A file that is already missing counts as deleted. One that cannot be deleted stays in
        // files_ for the next clean-up, and the loop goes on to the others before the first error
        // is thrown.
        const bool gone = co_await wendl::onWorker([path] { return !QFile::exists(path) || QFile::remove(path); });
        if (!watch.alive()) {
            co_return;
        }
        if (gone) {
            files_.remove(path);
        } else if (!error) {
            error = std::make_exception_ptr(wendl::StateError(QStringLiteral("Recording file could not be deleted")));
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

wendl::Future<void> LeasedBitchatVoiceInput::cancel()
{
    // Retired before any wait, and even when a cancel is already running, so a start or finish in
    // progress sees the lapse at its next check.
    if (purpose_) {
        purpose_->retire();
    }
    if (cancelling_) {
        return *cancelling_;
    }
    wendl::Completer<void> done;
    cancelling_ = done.future();
    [](LeasedBitchatVoiceInput *self, wendl::Liveness::Watch watch, wendl::Completer<void> done) -> QCoro::Task<> {
        const wendl::Future<void> running = wendl::share(self->runCancel(watch));
        co_await running.settled();
        if (watch.alive()) {
            self->cancelling_.reset();
            self->record(running.error());
        }
        done.completeFrom(running);
    }(this, alive_.watch(), done);
    return done.future();
}

QCoro::Task<> LeasedBitchatVoiceInput::runCancel(wendl::Liveness::Watch watch)
{
    const std::shared_ptr<AudioRecordingLease> lease = lease_;
    std::exception_ptr error;
    try {
        const wendl::Future<void> cancelling = lease->cancel();
        co_await cancelling;
    } catch (...) {
        error = std::current_exception();
    }
    if (!watch.alive()) {
        co_return;
    }
    // A running start or finish works with the same lease and files. Waiting for both means files_
    // has its last entry before it is cleaned, and purpose_ is not reset in the middle of their
    // work.
    if (starting_) {
        co_await awaitQuietly(*starting_);
        if (!watch.alive()) {
            co_return;
        }
    }
    if (finishing_) {
        co_await awaitQuietly(*finishing_);
        if (!watch.alive()) {
            co_return;
        }
    }
    const std::exception_ptr cleaning = (co_await wendl::failureOf(cleanUp(watch))).error;
    if (!watch.alive()) {
        co_return;
    }
    if (!error) {
        error = cleaning;
    }
    purpose_.reset();
    if (error) {
        std::rethrow_exception(error);
    }
    // Reached only when the lease's cancel and the clean-up both succeeded. Otherwise purpose_ is
    // reset but the failure remains, and start() keeps refusing.
    failure_ = nullptr;
}

wendl::Future<void> LeasedBitchatVoiceInput::close()
{
    // Never lowered again, so start() and finish() are refused from here on even if the close
    // fails.
    closed_ = true;
    if (purpose_) {
        purpose_->retire();
    }
    if (closing_) {
        return *closing_;
    }
    wendl::Completer<void> done;
    closing_ = done.future();
    [](LeasedBitchatVoiceInput *self, wendl::Liveness::Watch watch, wendl::Completer<void> done) -> QCoro::Task<> {
        const wendl::Future<void> running = wendl::share(self->runClose(watch));
        co_await running.settled();
        if (watch.alive()) {
            self->closing_.reset();
            self->record(running.error());
        }
        done.completeFrom(running);
    }(this, alive_.watch(), done);
    return done.future();
}

QCoro::Task<> LeasedBitchatVoiceInput::runClose(wendl::Liveness::Watch watch)
{
    const std::shared_ptr<AudioRecordingLease> lease = lease_;
    // cancel() returns the running future if there is one, so a close joins a cancel in progress.
    // Its error is kept until the lease has been closed.
    const std::exception_ptr error = (co_await wendl::failureOf(wendl::toTask(cancel()))).error;
    // The lease goes back to the service whatever the cancel did.
    const wendl::Future<void> releasing = lease->close();
    co_await releasing;
    if (error) {
        std::rethrow_exception(error);
    }
}

// Gives null when a service is not registered or no lease is to be had, so the caller must check
// the result.
std::unique_ptr<LeasedBitchatVoiceInput> createBitchatVoiceInput(AppServices &services, QString fileName)
{
    if (!services.contains<AudioRecordingService>() || !services.contains<MediaOptimizationService>()) {
        return nullptr;
    }
    std::shared_ptr<AudioRecordingLease> lease = services.read<AudioRecordingService>().acquireLease();
    if (!lease) {
        return nullptr;
    }
    MediaOptimizationService &media = services.read<MediaOptimizationService>();
    // The preparer refers to the media service without owning it; that service must outlive the
    // input.
    BitchatAttachmentPreparer preparer = [&media](AttachmentFilePtr source) {
        return media.prepareAttachment(std::move(source), true, false, AttachmentPurpose::bitchatVoice);
    };
    return std::make_unique<LeasedBitchatVoiceInput>(std::move(lease), std::move(preparer), std::move(fileName));
}

} // namespace wendloper
