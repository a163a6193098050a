/*
 * Plays one voice clip at a time: it writes the clip to a temporary file, opens that in a new
 * player and deletes the file afterwards. halt raises runs_, and a playback whose own number no
 * longer matches knows that a stop or a newer clip has taken over. The watch tells whether the
 * object still exists and has to be checked after a wait before members are used. stop halts,
 * waits for the current playback and deletes the files left over; close does the same and then
 * clears once more.
 */
#include "media/scoped_aac_audio_output.h"

#include "core/errors.h"
#include "core/failure_of.h"
#include "files/disk_worker.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

namespace wendloper {

namespace {

// Writes `bytes` to a new file in `directory` and gives its path.
QString writeTemporaryClip(const QString &directory, const QByteArray &bytes)
{
    if (!QDir().mkpath(directory)) {
        wendl::raise<wendl::StateError>("Voice playback folder unavailable");
    }
    QTemporaryFile file(QDir(directory).filePath(QStringLiteral("talkie-XXXXXX.m4a")));
    // Otherwise the file would be deleted when `file` goes out of scope, before a player could
    // open it.
    file.setAutoRemove(false);
    // The flush is part of the check because writes are buffered, so a full disk may show only
    // there.
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush()) {
        const QString name = file.fileName();
        file.close();
        // The name is empty if no file was created, and then there is nothing to remove.
        if (!name.isEmpty()) {
            QFile::remove(name);
        }
        wendl::raise<wendl::StateError>("Voice playback file could not be written");
    }
    const QString name = file.fileName();
    file.close();
    return name;
}

QCoro::Task<bool> removeFile(QString path)
{
    // A file already missing counts as removed, so two clean-ups of the same path both succeed.
    co_return co_await wendl::onWorker([path] { return !QFile::exists(path) || QFile::remove(path); });
}

// For a player that is gone: nothing waits for the result.
QCoro::Task<> removeFiles(QSet<QString> files)
{
    // The set is the coroutine's own copy, since the output that started it is being destroyed.
    for (const QString &path : files) {
        co_await removeFile(path);
    }
}

} // namespace

ScopedAacAudioOutput::ScopedAacAudioOutput(PlayerFactory players, DirectoryProvider temporaryDirectory)
    : players_(std::move(players)), directory_(std::move(temporaryDirectory))
{
}

ScopedAacAudioOutput::~ScopedAacAudioOutput()
{
    halt();
    if (!temporaryFiles_.isEmpty()) {
        wendl::runDetached(removeFiles(temporaryFiles_), QStringLiteral("delete voice playback files"));
    }
}

void ScopedAacAudioOutput::releasePlayer()
{
    if (!player_) {
        return;
    }
    // player_ is emptied first, so a nested call during dispose returns at the check above.
    // Disconnecting before dispose keeps its signals from reaching the playback's handlers.
    AudioPlayback *player = player_.release();
    player->disconnect();
    player->dispose();
    // This may run inside one of the player's own signals.
    player->deleteLater();
}

void ScopedAacAudioOutput::halt()
{
    // Raised before anything is released or completed, so that a playback resumed by the steps
    // below already sees itself as outdated.
    ++runs_;
    releasePlayer();
    if (ended_) {
        // Taken out of ended_ before it is completed, so code that runs in response finds no
        // playback left to end. Completing rather than failing makes an interrupted clip end
        // without an error.
        wendl::Completer<void> ended = std::move(*ended_);
        ended_.reset();
        if (!ended.isCompleted()) {
            ended.complete();
        }
    }
}

wendl::Future<void> ScopedAacAudioOutput::playTalkie(wendl::TalkieClip clip)
{
    if (!canPlay()) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::UnsupportedError(QStringLiteral("Embedded voice playback unavailable"))));
    }
    if (!clip) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::ArgumentError(QStringLiteral("No voice clip to play"))));
    }
    // Read runs_ only after this. If it was 4, halt makes it 5 and this clip is run 5; the next
    // clip makes it 6, and run 5 steps back.
    halt();
    active_ = true;
    const std::uint64_t run = runs_;
    wendl::Future<void> playing = wendl::share(runPlay(alive_.watch(), run, std::move(clip)));
    // The playback may already have finished, or been replaced, before share returns; storing it
    // then would give a later stop something stale to wait for.
    if (run == runs_ && !playing.isReady()) {
        completion_ = playing;
    }
    return playing;
}

QCoro::Task<> ScopedAacAudioOutput::runPlay(wendl::Liveness::Watch watch, std::uint64_t run, wendl::TalkieClip clip)
{
    std::exception_ptr error;
    std::optional<QString> path;
    try {
        const QString directory = co_await directory_();
        // Nothing has been written yet, so there is nothing to clean up.
        if (!watch.alive() || run != runs_) {
            co_return;
        }
        const QByteArray bytes = clip->content().toByteArray();
        const QString written = co_await wendl::onWorker([directory, bytes] { return writeTemporaryClip(directory, bytes); });
        // The destructor could not know of this file, as it was not yet in temporaryFiles_, so it
        // is deleted here.
        if (!watch.alive()) {
            co_await removeFile(written);
            co_return;
        }
        path = written;
        // Recorded even if a newer clip has taken over, so that stop or the destructor can still
        // delete it.
        temporaryFiles_.insert(written);
        if (run == runs_) {
            // One completer, held as copies: the handlers below complete it at the end of the clip
            // or on an error, halt on an interruption. The first outcome counts.
            wendl::Completer<void> ended;
            ended_ = ended;
            player_ = players_();
            AudioPlayback *player = player_.get();
            QObject::connect(player, &AudioPlayback::stateChanged, player, [player, ended]() mutable {
                if (player->processingState() == AudioProcessingState::completed && !ended.isCompleted()) {
                    ended.complete();
                }
            });
            QObject::connect(player, &AudioPlayback::playbackError, player, [ended](const QString &message) mutable {
                if (!ended.isCompleted()) {
                    ended.fail(AudioPlaybackError(message));
                }
            });
            // Opened only after both handlers are connected, so that an error raised while opening
            // is not missed.
            const wendl::Future<void> opening = player->open(written);
            co_await opening;
            // A halt during the opening has released player_, so it must not be used before this
            // check.
            if (watch.alive() && run == runs_) {
                const wendl::Future<void> starting = player_->play();
                co_await starting;
                if (watch.alive() && run == runs_) {
                    // Waits here for as long as the clip plays.
                    co_await ended.future();
                }
            }
        }
    } catch (...) {
        // What fails after a stop or a newer clip took over is their doing, not an error.
        if (watch.alive() && run == runs_) {
            error = std::current_exception();
        }
    }
    if (!watch.alive()) {
        co_return;
    }
    if (run == runs_) {
        // Ended by itself: a later stop has no playback to wait for, nor its error to report.
        releasePlayer();
        ended_.reset();
        completion_.reset();
        active_ = false;
    }
    // Runs for overtaken playbacks too, since each one deletes the file it wrote. A playback error
    // takes precedence over a failed deletion.
    if (path) {
        const std::exception_ptr deleting = (co_await wendl::failureOf(deleteTemporaryFiles(watch, {*path}))).error;
        if (!error) {
            error = deleting;
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

// Takes the set by value because the loop removes entries from temporaryFiles_, the very set that
// clearPlayback passes in.
QCoro::Task<> ScopedAacAudioOutput::deleteTemporaryFiles(wendl::Liveness::Watch watch, QSet<QString> files)
{
    bool failed = false;
    for (const QString &path : files) {
        const bool gone = co_await removeFile(path);
        if (!watch.alive()) {
            co_return;
        }
        if (gone) {
            temporaryFiles_.remove(path);
        } else {
            // The path stays in temporaryFiles_ for a later stop or the destructor to try again,
            // and the loop goes on with the other files.
            failed = true;
        }
    }
    if (failed) {
        wendl::raise<wendl::StateError>("Voice playback file could not be deleted");
    }
}

wendl::Future<void> ScopedAacAudioOutput::stop()
{
    ++stopCount_;
    return stopping_.run([this] { return runStop(alive_.watch()); });
}

QCoro::Task<> ScopedAacAudioOutput::runStop(wendl::Liveness::Watch watch)
{
    // Has to come before the wait below, which would otherwise last until the clip had played to
    // its end.
    halt();
    std::exception_ptr error;
    if (completion_) {
        // Collected rather than thrown, so that the files are still cleared when the playback
        // ended in an error.
        error = (co_await wendl::failureOf(wendl::toTask(*completion_))).error;
        if (!watch.alive()) {
            co_return;
        }
    }
    co_await clearPlayback(watch, error);
}

QCoro::Task<> ScopedAacAudioOutput::clearPlayback(wendl::Liveness::Watch watch, std::exception_ptr error)
{
    completion_.reset();
    active_ = false;
    // A failed deletion is reported only if the caller brought no earlier error.
    const std::exception_ptr deleting = (co_await wendl::failureOf(deleteTemporaryFiles(watch, temporaryFiles_))).error;
    if (!error) {
        error = deleting;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

wendl::Future<void> ScopedAacAudioOutput::close()
{
    return closing_.run([this] { return runClose(alive_.watch()); });
}

QCoro::Task<> ScopedAacAudioOutput::runClose(wendl::Liveness::Watch watch)
{
    // An error from stop is held back until the second clean-up is done, then rethrown by
    // clearPlayback.
    const std::exception_ptr error = (co_await wendl::failureOf(wendl::toTask(stop()))).error;
    if (!watch.alive()) {
        co_return;
    }
    // A new clip may have started while stop was awaited, so playback is halted again.
    halt();
    co_await clearPlayback(watch, error);
}

} // namespace wendloper
