/*
 * Runs microphone capture one at a time, either into a file or as a PCM stream, behind start, stop
 * and cancel calls that may overlap. Each start takes a new generation number and each stop
 * advances it, so a start that was overtaken notices after its next suspension and gives up.
 * Starts and stops are published as pending futures that later calls join, refuse on or wait for,
 * and a stop lets a pending start settle before it touches the recorder. A lease reserves the
 * recorder through an owner token, and while one is held the service's own start, stop and cancel
 * entry points do nothing. Coroutines check a liveness watch after suspending, before they use
 * members again.
 */
#include "service/attachments/audio_recording_service.h"

#include "files/disk_worker.h"

#include <QDir>
#include <QFile>

namespace wendloper {

namespace {

constexpr wendl::Micros kSecond{1'000'000};

AudioRecordSettings makeSettings(AudioEncoder encoder, int bitRate, int sampleRate)
{
    AudioRecordSettings settings;
    settings.encoder = encoder;
    settings.bitRate = bitRate;
    settings.sampleRate = sampleRate;
    settings.numChannels = 1;
    return settings;
}

QCoro::Task<> createDirectory(QString directory)
{
    // mkpath also returns true when the directory already exists, so repeated recordings pass
    // here.
    const bool made = co_await wendl::onWorker([directory] { return QDir().mkpath(directory); });
    if (!made) {
        wendl::raise<wendl::StateError>("Recording folder unavailable");
    }
}

QCoro::Task<> deleteIfPresent(QString path)
{
    // A file that is already missing counts as deleted, which lets a cleanup be repeated after an
    // earlier attempt.
    const bool gone = co_await wendl::onWorker([path] { return !QFile::exists(path) || QFile::remove(path); });
    if (!gone) {
        wendl::raise<wendl::StateError>("Recording file could not be deleted");
    }
}

// Drops the value but still passes on the error. The future is taken by value so that it lives in
// the coroutine frame for the whole wait.
template<typename T>
QCoro::Task<> ignoreValue(wendl::Future<T> future)
{
    co_await future;
}

} // namespace

// One start: its generation and its purpose check, whose loss is sticky.
struct AudioRecordingService::StartAttempt {
    std::uint64_t generation = 0;
    RecordingPurpose current;
    bool lost = false;

    // An empty check holds, and a check that throws counts as lost. After one loss the check is
    // not called again, so a purpose that becomes true later cannot revive the attempt.
    bool purposeHolds()
    {
        if (lost) {
            return false;
        }
        bool holds = true;
        try {
            holds = !current || current();
        } catch (...) {
            holds = false;
        }
        lost = !holds;
        return holds;
    }
};

// --- the lease ---

AudioRecordingLease::AudioRecordingLease(AudioRecordingService &service, std::shared_ptr<const int> owner)
    : service_(service), owner_(std::move(owner))
{
}

bool AudioRecordingLease::current() const
{
    return !closed_ && !service_.closed() && service_.ownedBy(owner_);
}

wendl::Future<bool> AudioRecordingLease::start(RecordingPurpose current)
{
    if (!this->current()) {
        return wendl::Future<bool>::ready(false);
    }
    return service_.startFile(std::move(current));
}

wendl::Future<std::shared_ptr<AudioChunkStream>> AudioRecordingLease::startPcm16Stream(RecordingPurpose check)
{
    if (!current()) {
        return wendl::Future<std::shared_ptr<AudioChunkStream>>::ready(nullptr);
    }
    return service_.startPcm(std::move(check), owner_);
}

wendl::Future<std::optional<QString>> AudioRecordingLease::stop()
{
    if (!current()) {
        return wendl::Future<std::optional<QString>>::ready(std::nullopt);
    }
    return service_.stop();
}

wendl::Future<void> AudioRecordingLease::cancel()
{
    if (!current()) {
        return wendl::Future<void>::ready();
    }
    return service_.cancel();
}

wendl::Future<void> AudioRecordingLease::close()
{
    if (closed_) {
        return wendl::Future<void>::ready();
    }
    // The captured pointer keeps the lease alive until its close has run, even if the holder drops
    // it meanwhile.
    return closing_.run([self = shared_from_this()] { return self->runClose(); });
}

QCoro::Task<> AudioRecordingLease::runClose()
{
    // Cancels first and releases the owner afterwards, so that nobody else can start while this
    // capture is being ended. If the cancel throws, closed_ stays false and the owner stays held,
    // and a later close() gets past its first check again.
    if (closed_) {
        co_return;
    }
    if (current()) {
        wendl::Future<void> cancelling = service_.cancel();
        co_await cancelling;
    }
    service_.releaseOwner(owner_);
    closed_ = true;
}

// --- the service ---

AudioRecordingService::AudioRecordingService(AppServices &services, std::unique_ptr<AudioRecorder> recorder,
                                             wendl::TimeSource &time, DirectoryProvider directory, Logger logger)
    : AppComponent(services), recorder_(std::move(recorder)), time_(time), directory_(std::move(directory)),
      logger_(std::move(logger))
{
}

AudioRecordingService::~AudioRecordingService() = default;

const AudioRecordSettings &AudioRecordingService::fileSettings()
{
    static const AudioRecordSettings settings = makeSettings(AudioEncoder::aacLc, 96000, 44100);
    return settings;
}

// One channel of 16-bit samples at 16000 Hz yields 32000 bytes a second.
const AudioRecordSettings &AudioRecordingService::streamSettings()
{
    // The recorder's bit rate has no effect on PCM.
    static const AudioRecordSettings settings = makeSettings(AudioEncoder::pcm16bits, 128000, 16000);
    return settings;
}

// A path left behind by a failed stop or a failed deletion also makes this false, until a later
// stop or cancel clears it.
bool AudioRecordingService::captureAvailable() const
{
    return !closed() && !leaseOwner_ && !pendingStart_ && !pendingStop_ && !recorderActive_ && !currentPath_;
}

std::shared_ptr<AudioRecordingLease> AudioRecordingService::acquireLease()
{
    if (!captureAvailable()) {
        return nullptr;
    }
    // A fresh token for each lease keeps an old lease from passing as the current owner.
    leaseOwner_ = std::make_shared<const int>(0);
    return std::make_shared<AudioRecordingLease>(*this, leaseOwner_);
}

void AudioRecordingService::releaseOwner(const std::shared_ptr<const int> &owner)
{
    if (ownedBy(owner)) {
        leaseOwner_.reset();
    }
}

wendl::Future<bool> AudioRecordingService::hasPermission()
{
    return wendl::share(recorder_->hasPermission());
}

wendl::Future<bool> AudioRecordingService::startRecording()
{
    if (leaseOwner_) {
        return wendl::Future<bool>::ready(false);
    }
    return startFile({});
}

wendl::Future<std::optional<QString>> AudioRecordingService::stopRecording()
{
    if (leaseOwner_) {
        return wendl::Future<std::optional<QString>>::ready(std::nullopt);
    }
    return stop();
}

wendl::Future<void> AudioRecordingService::cancelRecording()
{
    if (leaseOwner_) {
        return wendl::Future<void>::ready();
    }
    return cancel();
}

// Checks closing and generation again after the purpose check, because that callback is outside
// code and may itself stop or close the service.
bool AudioRecordingService::valid(StartAttempt &attempt) const
{
    if (closed() || generation_ != attempt.generation) {
        return false;
    }
    if (!attempt.purposeHolds()) {
        return false;
    }
    return !closed() && generation_ == attempt.generation;
}

wendl::Future<bool> AudioRecordingService::startFile(RecordingPurpose current)
{
    if (closed() || pendingStop_) {
        return wendl::Future<bool>::ready(false);
    }
    // A second start joins the one in flight and gets its result; the check passed with the second
    // call is not consulted.
    if (pendingStart_) {
        return *pendingStart_;
    }
    auto attempt = std::make_shared<StartAttempt>();
    attempt->generation = ++generation_;
    attempt->current = std::move(current);
    wendl::Completer<bool> result;
    // Set before the coroutine launches, because settleFileStart clears it and may finish without
    // suspending. The other order would leave a finished start pending.
    pendingStart_ = result.future();
    const std::uint64_t run = ++startRuns_;
    wendl::runDetached(settleFileStart(alive_.watch(), run, attempt, result), QStringLiteral("start a recording"));
    return result.future();
}

QCoro::Task<> AudioRecordingService::settleFileStart(wendl::Liveness::Watch watch, std::uint64_t run,
                                                     std::shared_ptr<StartAttempt> attempt,
                                                     wendl::Completer<bool> result)
{
    std::exception_ptr error;
    bool started = false;
    try {
        started = co_await runFileStart(watch, attempt);
    } catch (...) {
        error = std::current_exception();
    }
    // The run number keeps a late finisher from clearing the pending entry of a newer start.
    // Clearing comes before completing the result, so whoever resumes on it already sees no
    // pending start.
    if (watch.alive() && startRuns_ == run) {
        pendingStart_.reset();
    }
    if (error) {
        result.fail(error);
    } else {
        result.complete(started);
    }
}

QCoro::Task<bool> AudioRecordingService::runFileStart(wendl::Liveness::Watch watch,
                                                      std::shared_ptr<StartAttempt> attempt)
{
    if (!valid(*attempt) || recorderActive_ || currentPath_) {
        co_return false;
    }
    // Cleared before the first suspension, so a cancel() arriving during the waits below can set
    // it again and have it stick.
    discard_ = false;
    const bool permitted = co_await recorder_->hasPermission();
    // The service may be gone after any wait, so the watch is tested before any member is used,
    // including through valid().
    if (!watch.alive()) {
        co_return false;
    }
    if (!permitted) {
        if (valid(*attempt)) {
            logger_.warning(QStringLiteral("Microphone permission not granted"));
        }
        co_return false;
    }
    if (!valid(*attempt)) {
        co_return false;
    }
    const QString directory = co_await directory_();
    if (!watch.alive() || !valid(*attempt)) {
        co_return false;
    }
    co_await createDirectory(directory);
    if (!watch.alive() || !valid(*attempt)) {
        co_return false;
    }
    std::int64_t stamp = time_.now().millis();
    // Keeps file names distinct within this service when the clock stands still or moves back.
    // With lastStamp_ at 1001 and a clock reading of 990, the stamp becomes 1002.
    if (stamp <= lastStamp_) {
        stamp = lastStamp_ + 1;
    }
    lastStamp_ = stamp;
    const QString path = directory + QLatin1Char('/') + QLatin1String(kFilePrefix) + QString::number(stamp) +
                         QLatin1String(kFileSuffix);
    // Both are set before the recorder starts, so that a failed start is cleaned up by
    // finishNativeRecording(), which stops the recorder and deletes the partial file.
    currentPath_ = path;
    recorderActive_ = true;
    std::exception_ptr failure;
    try {
        co_await recorder_->start(fileSettings(), path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive()) {
        co_return false;
    }
    if (failure) {
        discard_ = true;
        try {
            co_await finishNativeRecording();
        } catch (...) {
            if (watch.alive()) {
                // If the native stop failed, recorderActive_ is still true and the recording keeps
                // showing as running. If just the deletion failed, it is false.
                isRecording_ = recorderActive_;
            }
        }
        std::rethrow_exception(failure);
    }
    isRecording_ = true;
    if (!valid(*attempt)) {
        // Left running: the stop that overtook this start, or the holder's cancel or close, ends it.
        co_return false;
    }
    startTimer();
    logger_.debug(QStringLiteral("Started recording to: ") + path);
    co_return true;
}

// Unlike startFile(), this answers null at once when a start is pending instead of joining it. The
// future in pendingStart_ carries a bool that merely tells stop() when the start has settled; the
// stream travels in the returned future.
wendl::Future<std::shared_ptr<AudioChunkStream>> AudioRecordingService::startPcm(RecordingPurpose check,
                                                                                 std::shared_ptr<const int> owner)
{
    using Stream = std::shared_ptr<AudioChunkStream>;
    if (closed() || pendingStart_ || pendingStop_ || recorderActive_ || currentPath_) {
        return wendl::Future<Stream>::ready(nullptr);
    }
    auto attempt = std::make_shared<StartAttempt>();
    attempt->generation = ++generation_;
    attempt->current = [this, owner = std::move(owner), check = std::move(check)] {
        // Losing the lease invalidates the attempt, and here an empty check counts as a refusal.
        return ownedBy(owner) && check && check();
    };
    wendl::Completer<bool> pending;
    pendingStart_ = pending.future();
    const std::uint64_t run = ++startRuns_;
    return wendl::share(settlePcmStart(alive_.watch(), run, attempt, pending));
}

QCoro::Task<std::shared_ptr<AudioChunkStream>>
AudioRecordingService::settlePcmStart(wendl::Liveness::Watch watch, std::uint64_t run,
                                      std::shared_ptr<StartAttempt> attempt, wendl::Completer<bool> pending)
{
    std::exception_ptr error;
    std::shared_ptr<AudioChunkStream> stream;
    try {
        stream = co_await runPcmStart(watch, attempt);
    } catch (...) {
        error = std::current_exception();
    }
    if (watch.alive() && startRuns_ == run) {
        pendingStart_.reset();
    }
    // Completed with false even after a success or an error: a waiting stop needs the moment, and
    // a file start that joined must not report a recording.
    pending.complete(false);
    if (error) {
        std::rethrow_exception(error);
    }
    co_return stream;
}

QCoro::Task<std::shared_ptr<AudioChunkStream>>
AudioRecordingService::runPcmStart(wendl::Liveness::Watch watch, std::shared_ptr<StartAttempt> attempt)
{
    if (!valid(*attempt)) {
        co_return std::shared_ptr<AudioChunkStream>();
    }
    const bool permitted = co_await recorder_->hasPermission();
    if (!watch.alive() || !permitted || !valid(*attempt)) {
        co_return std::shared_ptr<AudioChunkStream>();
    }
    // A stream has no file to keep, so ending it yields no path.
    discard_ = true;
    recorderActive_ = true;
    std::exception_ptr failure;
    std::shared_ptr<AudioChunkStream> stream;
    try {
        stream = co_await recorder_->startStream(streamSettings());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive()) {
        co_return std::shared_ptr<AudioChunkStream>();
    }
    if (failure) {
        try {
            co_await finishNativeRecording();
        } catch (...) {
            // The start's own failure is the one its caller learns.
        }
        std::rethrow_exception(failure);
    }
    if (!valid(*attempt)) {
        // Left running for the holder to stop.
        co_return std::shared_ptr<AudioChunkStream>();
    }
    startTimer();
    co_return stream;
}

// Advancing the generation invalidates a start in flight. Calls made while a stop is pending share
// its result.
wendl::Future<std::optional<QString>> AudioRecordingService::stop()
{
    if (pendingStop_) {
        return *pendingStop_;
    }
    ++generation_;
    stopTimer();
    wendl::Completer<std::optional<QString>> result;
    pendingStop_ = result.future();
    const std::uint64_t run = ++stopRuns_;
    wendl::runDetached(settleStop(alive_.watch(), run, pendingStart_, result), QStringLiteral("stop a recording"));
    return result.future();
}

QCoro::Task<> AudioRecordingService::settleStop(wendl::Liveness::Watch watch, std::uint64_t run,
                                                std::optional<wendl::Future<bool>> starting,
                                                wendl::Completer<std::optional<QString>> result)
{
    std::exception_ptr error;
    std::optional<QString> file;
    try {
        // `starting` is a copy taken by stop(), since the start clears the member when it settles.
        // Waiting for it prevents a native stop from running while the native start is still under
        // way.
        if (starting) {
            try {
                co_await *starting;
            } catch (...) {
                // The start's own caller has its error.
            }
        }
        if (watch.alive()) {
            file = co_await finishNativeRecording();
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (watch.alive() && stopRuns_ == run) {
        pendingStop_.reset();
    }
    if (error) {
        result.fail(error);
    } else {
        result.complete(file);
    }
}

// Stops the recorder if it is active, then keeps or deletes the file. If the native stop throws,
// recorderActive_ and currentPath_ stay set, so a later stop tries again; if the deletion throws,
// currentPath_ alone remains and a later stop repeats the deletion.
QCoro::Task<std::optional<QString>> AudioRecordingService::finishNativeRecording()
{
    const wendl::Liveness::Watch watch = alive_.watch();
    const std::optional<QString> path = currentPath_;
    std::optional<QString> answer;
    if (recorderActive_) {
        answer = co_await recorder_->stop();
        if (!watch.alive()) {
            co_return std::nullopt;
        }
        recorderActive_ = false;
    }
    isRecording_ = false;
    // The recorder's answer serves just as a sign of success. The path handed back is the one
    // chosen at the start.
    if (discard_ || !answer || !path) {
        if (path) {
            co_await deleteIfPresent(*path);
            if (!watch.alive()) {
                co_return std::nullopt;
            }
        }
        currentPath_.reset();
        co_return std::nullopt;
    }
    currentPath_.reset();
    logger_.debug(QStringLiteral("Stopped recording. File saved at: ") + *path);
    co_return path;
}

wendl::Future<void> AudioRecordingService::cancel()
{
    // Set before stop() so that it also reaches a stop already under way. If that stop is still
    // waiting for the recorder, the file is deleted and its caller gets no path.
    discard_ = true;
    return wendl::share(ignoreValue(stop()));
}

void AudioRecordingService::startTimer()
{
    recordingSeconds_ = 0;
    timer_ = time_.periodic(kSecond, [this] { recordingSeconds_ = recordingSeconds_.value() + 1; });
}

void AudioRecordingService::stopTimer()
{
    // recordingSeconds_ keeps its last value until the next startTimer() sets it to zero.
    timer_.reset();
}

QCoro::Task<> AudioRecordingService::onClose()
{
    // Repeated closes share one run, so the recorder is disposed of once.
    if (!closing_) {
        closing_ = wendl::share(runClose());
    }
    wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> AudioRecordingService::runClose()
{
    const wendl::Liveness::Watch watch = alive_.watch();
    QCoro::Task<> base = AppComponent::onClose();
    co_await std::move(base);
    std::exception_ptr cancelError;
    std::exception_ptr disposeError;
    try {
        // Calls cancel() directly because cancelRecording() does nothing while a lease is held.
        wendl::Future<void> cancelling = cancel();
        co_await cancelling;
    } catch (...) {
        cancelError = std::current_exception();
    }
    if (watch.alive()) {
        try {
            // Runs even when the cancel failed, so the recorder is still released. If both fail,
            // the dispose error is the one rethrown.
            co_await recorder_->dispose();
        } catch (...) {
            disposeError = std::current_exception();
        }
    }
    if (watch.alive()) {
        // A failed cancel can leave these set, so they are reset here regardless. Dropping the
        // owner ends an outstanding lease.
        recorderActive_ = false;
        leaseOwner_.reset();
        isRecording_ = false;
        stopTimer();
    }
    if (disposeError) {
        std::rethrow_exception(disposeError);
    }
    if (cancelError) {
        std::rethrow_exception(cancelError);
    }
}

} // namespace wendloper
