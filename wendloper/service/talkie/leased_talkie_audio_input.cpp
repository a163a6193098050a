/*
 * Records talkie clips through a microphone lease and hands each back as checked bytes, with its
 * file deleted first. A finish stops the lease, notes the file in a shared set, reads it and then
 * empties that set; cancel and close go through the same deletion. The generation counter tells a
 * running finish that a cancel has overtaken it. Every coroutine carries a liveness watch and
 * tests it after waiting, because the object may be destroyed meanwhile.
 */
#include "service/talkie/leased_talkie_audio_input.h"

#include "service/attachments/audio_recording_service.h"
#include "service/core/app_services.h"

#include "core/errors.h"
#include "core/failure_of.h"
#include "files/disk_worker.h"

#include <QFile>
#include <QFileInfo>

namespace wendloper {

LeasedTalkieAudioInput::RecordedFiles LeasedTalkieAudioInput::RecordedFiles::onDisk()
{
    RecordedFiles files;
    files.length = [](QString path) -> QCoro::Task<qint64> {
        co_return co_await wendl::onWorker([path] {
            const QFileInfo info(path);
            return info.isFile() ? info.size() : qint64(0);
        });
    };
    files.read = [](QString path, qint64 limit) -> QCoro::Task<QByteArray> {
        co_return co_await wendl::onWorker([path, limit] {
            QFile file(path);
            // An unopenable file reads as empty, which readClip then rejects, as it has already
            // measured at least one byte.
            if (!file.open(QIODevice::ReadOnly)) {
                return QByteArray();
            }
            return file.read(limit);
        });
    };
    files.remove = [](QString path) -> QCoro::Task<> {
        // A file that is already gone counts as deleted, so trying the same path twice does no
        // harm.
        const bool gone = co_await wendl::onWorker([path] { return !QFile::exists(path) || QFile::remove(path); });
        if (!gone) {
            wendl::raise<wendl::StateError>("Recording file could not be deleted");
        }
    };
    return files;
}

LeasedTalkieAudioInput::LeasedTalkieAudioInput(std::shared_ptr<AudioRecordingLease> lease, RecordedFiles files)
    : lease_(std::move(lease)), disk_(std::move(files))
{
}

LeasedTalkieAudioInput::~LeasedTalkieAudioInput()
{
    // The lease's close holds the lease itself until it is done.
    if (!lease_->isClosed()) {
        lease_->close();
    }
}

wendl::Future<bool> LeasedTalkieAudioInput::start()
{
    if (closed_ || finishPending() || cancelling_.isPending()) {
        return wendl::Future<bool>::ready(false);
    }
    ++generation_;
    return lease_->start();
}

wendl::Future<wendl::TalkieClip> LeasedTalkieAudioInput::finish()
{
    if (closed_) {
        return wendl::Future<wendl::TalkieClip>::ready(nullptr);
    }
    // Callers that arrive while a finish is running share its result; once it has settled, the
    // next call starts a new run.
    if (!finishPending()) {
        finishing_ = wendl::share(runFinish(alive_.watch(), generation_));
    }
    return *finishing_;
}

QCoro::Task<wendl::TalkieClip> LeasedTalkieAudioInput::runFinish(wendl::Liveness::Watch watch,
                                                                 std::uint64_t generation)
{
    // A copy of its own, so that the file can still be removed after the object is gone.
    const RecordedFiles disk = disk_;
    const wendl::Future<std::optional<QString>> stopping = lease_->stop();
    const std::optional<QString> file = co_await stopping;
    if (!file) {
        co_return wendl::TalkieClip();
    }
    if (!watch.alive()) {
        // Nobody is left to keep the file in its set.
        co_await disk.remove(*file);
        co_return wendl::TalkieClip();
    }
    // Noted before anything can fail, so a file whose reading or deletion fails is still known to
    // a later deletion.
    files_.insert(*file);
    std::exception_ptr error;
    wendl::TalkieClip clip;
    try {
        if (stillCurrent(generation)) {
            clip = co_await readClip(watch, generation, *file);
        }
    } catch (...) {
        // Held rather than passed on at once: the file must be deleted first, and a handler cannot
        // contain co_await.
        error = std::current_exception();
    }
    if (!watch.alive()) {
        co_return wendl::TalkieClip();
    }
    // Raises the held error or a failed deletion, so a clip is returned only once the recorded
    // files are gone.
    co_await deleteRecordedThen(watch, error);
    co_return clip;
}

QCoro::Task<wendl::TalkieClip> LeasedTalkieAudioInput::readClip(wendl::Liveness::Watch watch,
                                                                std::uint64_t generation, QString path)
{
    const qint64 length = co_await disk_.length(path);
    if (length < 1 || length > maxClipBytes) {
        wendl::raise<wendl::FormatError>("Talkie clip exceeds Bluetooth budget");
    }
    if (!watch.alive()) {
        co_return wendl::TalkieClip();
    }
    // A file measured at 262144 bytes that has since grown gives 262145 here and fails the
    // comparison; one that shrank fails it too.
    const QByteArray bytes = co_await disk_.read(path, readLimit);
    if (bytes.size() != length) {
        wendl::raise<wendl::FormatError>("Clip changed");
    }
    // Liveness comes first, because stillCurrent() reads members that no longer exist once the
    // object is destroyed.
    if (!watch.alive() || !stillCurrent(generation)) {
        co_return wendl::TalkieClip();
    }
    co_return wendl::TalkieClip(wendl::LocalAacClip::inspect(bytes));
}

QCoro::Task<> LeasedTalkieAudioInput::deleteRecorded(wendl::Liveness::Watch watch)
{
    // The loop waits between files and removes entries from the set, so it walks a copy. A path
    // that fails to delete stays in the set for the next attempt.
    const QSet<QString> snapshot = files_;
    const RecordedFiles disk = disk_;
    std::exception_ptr error;
    for (const QString &path : snapshot) {
        const std::exception_ptr failed = (co_await wendl::failureOf(disk.remove(path))).error;
        if (!failed && watch.alive()) {
            files_.remove(path);
        }
        if (!error) {
            error = failed;
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

wendl::Future<void> LeasedTalkieAudioInput::cancel()
{
    // Raised at once, before any waiting: a finish begun under generation 1 finds 2 at its next
    // check and gives no clip.
    ++generation_;
    return cancelling_.run([this] { return runCancel(alive_.watch()); });
}

QCoro::Task<> LeasedTalkieAudioInput::runCancel(wendl::Liveness::Watch watch)
{
    std::exception_ptr error;
    try {
        const wendl::Future<void> stopping = lease_->cancel();
        co_await stopping;
        // A pending finish may still be adding its file to the set, so it is waited for before the
        // deletion below. Its failure is held and raised after that deletion.
        if (watch.alive() && finishPending()) {
            const wendl::Future<wendl::TalkieClip> finishing = *finishing_;
            co_await finishing;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!watch.alive()) {
        co_return;
    }
    co_await deleteRecordedThen(watch, error);
}

QCoro::Task<> LeasedTalkieAudioInput::deleteRecordedThen(wendl::Liveness::Watch watch, std::exception_ptr error)
{
    const std::exception_ptr deleting = (co_await wendl::failureOf(deleteRecorded(watch))).error;
    // The earlier error wins; a deletion failure is raised only when there was none.
    if (!error) {
        error = deleting;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

wendl::Future<void> LeasedTalkieAudioInput::close()
{
    return closing_.run([this] { return runClose(alive_.watch()); });
}

QCoro::Task<> LeasedTalkieAudioInput::runClose(wendl::Liveness::Watch watch)
{
    // Set before the cancel, so that from here on start() gives false, a new finish() gives no
    // clip and a running one counts as stale.
    closed_ = true;
    const std::exception_ptr error = (co_await wendl::failureOf(wendl::toTask(cancel()))).error;
    if (!watch.alive()) {
        co_return;
    }
    // The lease goes back to the service whatever the cancel did.
    const wendl::Future<void> releasing = lease_->close();
    co_await releasing;
    if (error) {
        std::rethrow_exception(error);
    }
}

std::unique_ptr<LeasedTalkieAudioInput> createTalkieAudioInput(AppServices &services)
{
    // The result is null both without a registered recording service and when the lease is
    // refused, so callers must test it.
    if (!services.contains<AudioRecordingService>()) {
        return nullptr;
    }
    std::shared_ptr<AudioRecordingLease> lease = services.read<AudioRecordingService>().acquireLease();
    if (!lease) {
        return nullptr;
    }
    return std::make_unique<LeasedTalkieAudioInput>(std::move(lease));
}

} // namespace wendloper
