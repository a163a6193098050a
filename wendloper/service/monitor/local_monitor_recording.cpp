/*
 * Records the received monitor audio, with video where supported, through a recorder reached over
 * a platform channel. The expected order is initialize(), showRecordingIndicator(),
 * openRecording(), repeated refresh() and closeRecording(), after which closedFile() can give the
 * file. From claiming the output until confirmClosed(), nativeOwned_ marks the file as the
 * recorder's, and once a start was sent it takes proof of release to end this. Start, state and
 * stop calls carry a common binding, which their answers must repeat. Once failed_ is set, no file
 * is handed out.
 */
#include "service/monitor/local_monitor_recording.h"

#include "core/errors.h"
#include "crypto/random.h"
#include "features/social/social_profile_control.h"

#include <QtEndian>

namespace wendloper {

using platform::BorrowedAudioVideoTarget;
using platform::MediaPluginChannel;
using platform::PlatformChannelError;
using wendl::Future;
using wendl::StateError;

namespace {

const QString kVersion = QStringLiteral("version");
const QString kStarted = QStringLiteral("started");
const QString kFailed = QStringLiteral("failed");
const QString kClosing = QStringLiteral("closing");
const QString kActive = QStringLiteral("active");
const QString kReleased = QStringLiteral("released");
const QString kFinalized = QStringLiteral("finalized");
const QString kCompletion = QStringLiteral("completion");

// Tells a missing or non-boolean entry apart from false: for a map without the key, both flag(map,
// key) == true and flag(map, key) == false are false, and flag(map, key) != false is true. The
// state checks below rely on this.
std::optional<bool> flag(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::Bool) {
        return std::nullopt;
    }
    return value.toBool();
}

QString kindName(MonitorRecordingKind kind)
{
    return kind == MonitorRecordingKind::audioVideo ? QStringLiteral("audioVideo") : QStringLiteral("audio");
}

std::int64_t drawRecorderId()
{
    const QByteArray bytes = wendl::crypto::randomBytes(4);
    // The remainder keeps the id between 0 and 2147483646, which fits a signed 32-bit integer. The
    // bytes 80 00 00 00 read as 2147483648 and give 1.
    const quint32 value = qFromBigEndian<quint32>(bytes.constData());
    return std::int64_t(value % 2'147'483'647u);
}

[[noreturn]] void stateError(const char *message)
{
    wendl::raise<StateError>(message);
}

} // namespace

std::optional<LocalMonitorRecordingCompletion> localMonitorRecordingCompletion(const QVariant &value)
{
    if (value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    const QString text = value.toString();
    if (text == QLatin1String("byteLimit")) {
        return LocalMonitorRecordingCompletion::byteLimit;
    }
    if (text == QLatin1String("durationLimit")) {
        return LocalMonitorRecordingCompletion::durationLimit;
    }
    if (text == QLatin1String("queueLimit")) {
        return LocalMonitorRecordingCompletion::queueLimit;
    }
    return std::nullopt;
}

QString localMonitorRecordingCompletionName(LocalMonitorRecordingCompletion completion)
{
    switch (completion) {
    case LocalMonitorRecordingCompletion::byteLimit:
        return QStringLiteral("byteLimit");
    case LocalMonitorRecordingCompletion::durationLimit:
        return QStringLiteral("durationLimit");
    case LocalMonitorRecordingCompletion::queueLimit:
        return QStringLiteral("queueLimit");
    }
    return {};
}

SelectedLocalMonitorRecording::SelectedLocalMonitorRecording(platform::PlatformChannels &channels,
                                                             SelectedRecordingMethods methods, Options options)
    : channel_(channels), methods_(std::move(methods)), current_(std::move(options.current)),
      show_(std::move(options.show)), hide_(std::move(options.hide)), output_(std::move(options.output)),
      target_(std::move(options.target)), indication_(std::move(options.indication)),
      recorderId_(drawRecorderId()), wendlToken_(wendl::SocialProfileControl::newToken())
{
    if (!current_ || !show_ || !hide_) {
        wendl::raise<wendl::ArgumentError>("Invalid local monitor recording");
    }
}

SelectedLocalMonitorRecording::~SelectedLocalMonitorRecording() = default;

QVariantMap SelectedLocalMonitorRecording::binding() const
{
    QVariantMap map{{kVersion, methods_.version},
                    {QStringLiteral("recorderId"), qint64(recorderId_)},
                    {QStringLiteral("wendlToken"), wendlToken_}};
    // Until show() has fixed kind_, the output's current id and kind are used; afterwards the kept
    // values, so a changed output cannot alter these entries between start, state and stop.
    QString fileId = fileId_;
    if (!kind_ && output_) {
        fileId = output_->recording().id();
    }
    map.insert(QStringLiteral("fileId"), fileId);
    if (methods_.supportsVideo) {
        QString kind;
        if (kind_) {
            kind = kindName(*kind_);
        } else if (output_) {
            kind = kindName(output_->recording().kind());
        }
        map.insert(QStringLiteral("recordingKind"), kind);
    }
    if (proof_) {
        map.insert(proof_->fields());
    }
    return map;
}

bool SelectedLocalMonitorRecording::matches(const QVariant &answer) const
{
    if (!MediaPluginChannel::matchesBinding(answer, binding())) {
        return false;
    }
    return MediaPluginChannel::isInteger(answer.toMap().value(QStringLiteral("recorderId")));
}

// A requested close ends the purpose at once, before the recorder has answered anything. Until
// show() has stored a proof, none is demanded.
bool SelectedLocalMonitorRecording::purpose()
{
    if (closeRequested_ || !current_()) {
        return false;
    }
    return !proof_ || proof_->current();
}

// Asks target_() again and compares with the earlier target, so a target that was replaced
// meanwhile is refused even while the old one is still current.
bool SelectedLocalMonitorRecording::sameTarget(const Target &target)
{
    return target && target->current() && target_ && target_() == target;
}

bool SelectedLocalMonitorRecording::sameOutput() const
{
    return kind_ && output_ && output_->recording().kind() == *kind_ && output_->recording().id() == fileId_;
}

// Builds the check that is repeated around waits. The watch comes first, since the closure holds
// this object's pointer and may outlive it. The purpose is asked a second time at the end because
// caller() and target_() run outside code that may have ended it. sameOutput() needs kind_, so the
// check fails before show() has set it.
wendl::BabyMonitorRecorder::Check SelectedLocalMonitorRecording::permittedFor(Target target, Check caller)
{
    return [this, watch = alive_.watch(), target = std::move(target), caller = std::move(caller)] {
        return watch.alive() && purpose() && caller() && sameTarget(target) && sameOutput() && purpose();
    };
}

void SelectedLocalMonitorRecording::fail(std::exception_ptr error)
{
    failed_ = true;
    lastError_ = error;
}

// Ends the recorder's ownership of the file. Completing released_ also ends a callRacingRelease()
// still waiting for its answer. Open and close can both get here, hence the guard against
// completing twice.
void SelectedLocalMonitorRecording::confirmClosed()
{
    if (output_ && output_->isNativeOwned()) {
        output_->confirmNativeClosed();
    }
    nativeOwned_ = false;
    if (!released_.isCompleted()) {
        released_.complete();
    }
}

// Capabilities

Future<bool> SelectedLocalMonitorRecording::initialize()
{
    if (!purpose()) {
        return Future<bool>::ready(false);
    }
    return initializing_.run([this] { return runInitialize(alive_.watch()); });
}

QCoro::Task<bool> SelectedLocalMonitorRecording::runInitialize(wendl::Liveness::Watch watch)
{
    try {
        const QVariant answer = co_await channel_.call(methods_.capabilities);
        if (!watch.alive()) {
            co_return false;
        }
        prepared_ = MediaPluginChannel::isInteger(answer) && answer.toLongLong() == methods_.version && purpose();
    } catch (...) {
        if (!watch.alive()) {
            co_return false;
        }
        prepared_ = false;
        lastError_ = std::current_exception();
    }
    co_return prepared_;
}

bool SelectedLocalMonitorRecording::supportsVideoRecording()
{
    return prepared_ && purpose() && methods_.supportsVideo;
}

bool SelectedLocalMonitorRecording::available()
{
    // claimedPath_ is not cleared after a claim, so an object that has claimed its output does not
    // become available again, even after a successful close: one object makes one recording.
    const bool opening = opening_ && !opening_->isReady();
    if (!prepared_ || failed_ || !purpose() || opening || nativeOwned_ || !claimedPath_.isEmpty()) {
        return false;
    }
    if ((methods_.nativeLoan || methods_.requiresIndication) && !indication_) {
        return false;
    }
    if (!output_ || !target_) {
        return false;
    }
    const Target target = target_();
    if (!target || !output_->canAcquireNative()) {
        return false;
    }
    if (output_->recording().kind() != MonitorRecordingKind::audio &&
        !(methods_.supportsVideo && dynamic_cast<const BorrowedAudioVideoTarget *>(target.get()))) {
        return false;
    }
    return sameTarget(target) && (!kind_ || sameOutput());
}

// Showing

Future<void> SelectedLocalMonitorRecording::showRecordingIndicator(Check permitted)
{
    return wendl::share(show(alive_.watch(), std::move(permitted)));
}

QCoro::Task<> SelectedLocalMonitorRecording::show(wendl::Liveness::Watch watch, Check caller)
{
    if (!available() || !caller()) {
        stateError("Recording purpose unavailable");
    }
    const Target target = target_();
    if (!target) {
        stateError("Recording target unavailable");
    }
    // Fixed before the indicator is shown, because the check handed to show_ includes
    // sameOutput(), which is false while kind_ is empty.
    kind_ = output_->recording().kind();
    fileId_ = output_->recording().id();
    const Check permitted = permittedFor(target, caller);
    const Future<void> showing = show_(permitted);
    co_await showing;
    if (!watch.alive() || !permitted()) {
        stateError("Recording target retired");
    }
    if (indication_) {
        // The proof is fetched after the indicator is up and must be for the same kind of
        // recording. Once stored, it is part of the binding, and purpose() ends when it is no
        // longer current.
        std::shared_ptr<LocalRecordingIndication> proof = indication_();
        if (!proof || !proof->current() || proof->kind() != *kind_) {
            stateError("Native recording indication unavailable");
        }
        proof_ = std::move(proof);
    }
    capturedTarget_ = target;
    shown_ = true;
}

// Opening

Future<void> SelectedLocalMonitorRecording::openRecording(Check permitted)
{
    if (!available() || !shown_ || !permitted()) {
        return Future<void>::failed(std::make_exception_ptr(StateError("Recording purpose unavailable")));
    }
    wendl::Completer<void> done;
    opening_ = done.future();
    wendl::runDetached(runOpen(alive_.watch(), std::move(permitted), done), QStringLiteral("Monitor recording open"));
    return done.future();
}

QCoro::Task<> SelectedLocalMonitorRecording::runOpen(wendl::Liveness::Watch watch, Check caller,
                                                     wendl::Completer<void> done)
{
    std::exception_ptr error;
    try {
        co_await open(watch, std::move(caller));
    } catch (...) {
        error = std::current_exception();
    }
    // failed_ is set before the future settles, so whoever waits on it already sees the failed
    // state. The completer is a copy and settles even when the object is gone.
    if (error && watch.alive()) {
        fail(error);
    }
    error ? done.fail(error) : done.complete();
}

// Settles with whichever comes first: the channel's answer or error, or the release of the file,
// which gives none. Without the race, an opening whose start call is never answered would keep
// close() waiting. An answer that comes after the release is dropped.
QCoro::Task<std::optional<QVariant>> SelectedLocalMonitorRecording::callRacingRelease(QString method,
                                                                                     QVariantMap arguments)
{
    const Future<QVariant> call = wendl::share(channel_.call(method, arguments));
    wendl::Completer<std::optional<QVariant>> first;
    call.whenSettled([first](const Future<QVariant> &settled) mutable {
        if (first.isCompleted()) {
            return;
        }
        if (settled.hasError()) {
            first.fail(settled.error());
        } else {
            first.complete(std::optional<QVariant>(settled.result()));
        }
    });
    released_.future().onSettled([first]() mutable {
        if (!first.isCompleted()) {
            first.complete(std::optional<QVariant>());
        }
    });
    const Future<std::optional<QVariant>> answer = first.future();
    co_return co_await answer;
}

QCoro::Task<> SelectedLocalMonitorRecording::open(wendl::Liveness::Watch watch, Check caller)
{
    const Target target = capturedTarget_;
    if (!target) {
        stateError("Recording target unavailable");
    }
    const Check permitted = permittedFor(target, caller);
    if (!permitted()) {
        stateError("Recording target retired");
    }
    if (!output_ || !output_->canAcquireNative() || !permitted()) {
        stateError("Recording file unavailable");
    }
    // Checked before the claim, so a refusal leaves the output unclaimed. With a file budget,
    // values from 1 to kMonitorRecordingBudget pass; 0 or an unknown reservation is refused.
    const std::optional<std::int64_t> budget = output_->recording().reservedBytes();
    if (methods_.sendsFileBudget && (!budget || *budget < 1 || *budget > kMonitorRecordingBudget)) {
        stateError("Native recording file budget unavailable");
    }
    claimedPath_ = output_->claimNativeOutput();
    nativeOwned_ = true;
    if (methods_.nativeLoan) {
        output_->nativeRecordingLoan();
    }
    // Nothing was sent to the recorder yet, so the claim can be given back without proof from it.
    if (!permitted()) {
        confirmClosed();
        stateError("Recording target retired");
    }
    // Set before the call rather than after its answer: a close during the wait must send a stop,
    // because the recorder may already be writing.
    startSent_ = true;
    const QVariantMap bound = binding();
    QVariantMap arguments = bound;
    if (methods_.sendsFileBudget) {
        arguments.insert(QStringLiteral("fileBudget"), qint64(*budget));
    }
    arguments.insert(QStringLiteral("path"), claimedPath_);
    arguments.insert(QStringLiteral("peerConnectionId"), target->peerConnectionId());
    arguments.insert(QStringLiteral("receiverId"), target->receiverId());
    arguments.insert(QStringLiteral("trackId"), target->trackId());
    if (*kind_ == MonitorRecordingKind::audioVideo) {
        if (const auto *both = dynamic_cast<const BorrowedAudioVideoTarget *>(target.get())) {
            arguments.insert(QStringLiteral("videoReceiverId"), both->video()->receiverId());
            arguments.insert(QStringLiteral("videoTrackId"), both->video()->trackId());
        }
    }
    std::optional<QVariant> answer;
    try {
        answer = co_await callRacingRelease(methods_.start, arguments);
    } catch (const PlatformChannelError &error) {
        // Only an error that proves the release ends the ownership here. After another error
        // nativeOwned_ stays true and closeRecording() has to send a stop.
        if (watch.alive() && MediaPluginChannel::provesRelease(error, bound)) {
            confirmClosed();
        }
        throw;
    }
    if (!watch.alive()) {
        co_return;
    }
    if (!answer) {
        stateError("Recording retired");
    }
    // A start without proof, or one whose purpose has ended below, raises but keeps nativeOwned_,
    // so the recorder can still be stopped by closeRecording().
    if (!matches(*answer) || flag(answer->toMap(), kStarted) != true) {
        stateError("Recording start proof unavailable");
    }
    if (!permitted()) {
        stateError("Recording target retired");
    }
}

// Polling

Future<void> SelectedLocalMonitorRecording::refresh()
{
    if (!nativeOwned_ || closeRequested_) {
        return Future<void>::ready();
    }
    return wendl::share(poll(alive_.watch()));
}

QCoro::Task<> SelectedLocalMonitorRecording::poll(wendl::Liveness::Watch watch)
{
    if (!purpose() || !capturedTarget_ || !sameTarget(capturedTarget_) || !sameOutput()) {
        fail(std::make_exception_ptr(StateError("Recording target retired")));
        std::rethrow_exception(lastError_);
    }
    try {
        co_await pollSteps(watch);
    } catch (...) {
        // A poll that fails once a close was requested or the file released says nothing about the
        // recording, so it is ignored. Otherwise the failure is kept and no file will be handed
        // out.
        if (!watch.alive() || closeRequested_ || !nativeOwned_) {
            co_return;
        }
        fail(std::current_exception());
        throw;
    }
}

QCoro::Task<> SelectedLocalMonitorRecording::pollSteps(wendl::Liveness::Watch watch)
{
    const QVariant answer = co_await channel_.call(methods_.state, binding());
    if (!watch.alive() || !nativeOwned_ || closeRequested_) {
        co_return;
    }
    const QVariantMap map = answer.toMap();
    if (!purpose() || !sameTarget(capturedTarget_) || !sameOutput() || !matches(answer) ||
        flag(map, kFailed) != false) {
        stateError("Local received audio recording failed");
    }
    if (methods_.reportsClosing && flag(map, kClosing) == true) {
        // While closing, the recorder must report started true, active, released and finalized
        // false, and no completion. Another combination, such as closing with released true, is a
        // contradiction and fails the recording.
        if (flag(map, kStarted) == true && flag(map, kActive) == false && flag(map, kReleased) == false &&
            flag(map, kFinalized) == false && !map.contains(kCompletion)) {
            co_return;
        }
        stateError("Contradictory received recording closure");
    }
    const std::optional<LocalMonitorRecordingCompletion> completion =
        localMonitorRecordingCompletion(map.value(kCompletion));
    // The recorder ended by itself at a limit. The reason is kept, but the file remains the
    // recorder's until closeRecording() gets its proof.
    if (flag(map, kActive) == false && flag(map, kFinalized) == true && completion) {
        completion_ = completion;
        co_return;
    }
    // The normal running state. Here a missing finalized entry is accepted, while true is not.
    // Inactive without a known completion falls through to the failure.
    if (flag(map, kActive) == true && !map.contains(kCompletion) && flag(map, kFinalized) != true) {
        co_return;
    }
    stateError("Local received audio recording failed");
}

// Closing

Future<void> SelectedLocalMonitorRecording::closeRecording()
{
    // Set before anything else, so that purpose() fails and running polls are ignored. Callers
    // share a close still in progress; after a finished one a new close starts, which lets a
    // failed stop be tried again.
    closeRequested_ = true;
    if (closing_ && !closing_->isReady()) {
        return *closing_;
    }
    wendl::Completer<void> done;
    closing_ = done.future();
    wendl::runDetached(runClose(alive_.watch(), done), QStringLiteral("Monitor recording close"));
    return done.future();
}

QCoro::Task<> SelectedLocalMonitorRecording::runClose(wendl::Liveness::Watch watch, wendl::Completer<void> done)
{
    std::exception_ptr error;
    try {
        co_await close(watch);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && watch.alive()) {
        // Unlike an opening error, this does not set failed_, so a later close that succeeds can
        // still accept the file.
        lastError_ = error;
    }
    error ? done.fail(error) : done.complete();
}

QCoro::Task<> SelectedLocalMonitorRecording::close(wendl::Liveness::Watch watch)
{
    const std::optional<Future<void>> opening = opening_;
    const bool openRunning = opening && !opening->isReady();
    if (openRunning) {
        // Closing during an opening gives up the file, even if the recorder confirms a proper end.
        failed_ = true;
    }
    if (nativeOwned_ && startSent_) {
        const QVariantMap bound = binding();
        std::optional<QVariant> answer;
        bool answered = false;
        try {
            answer = co_await callRacingRelease(methods_.stop, bound);
            answered = true;
        } catch (const PlatformChannelError &platformError) {
            if (!watch.alive()) {
                throw;
            }
            lastError_ = std::current_exception();
            // If the opening's own error already proved the release, the stop error no longer
            // matters. While the file is still owned, an error without proof is raised again and
            // ownership stays for the next close.
            if (nativeOwned_) {
                if (!MediaPluginChannel::provesRelease(platformError, bound)) {
                    throw;
                }
                failed_ = true;
                confirmClosed();
            }
        } catch (...) {
            if (!watch.alive()) {
                throw;
            }
            lastError_ = std::current_exception();
            if (nativeOwned_) {
                throw;
            }
        }
        if (!watch.alive()) {
            co_return;
        }
        // When the release won the race, answer is empty, but confirmClosed() had already cleared
        // nativeOwned_, so this block is skipped.
        if (answered && nativeOwned_) {
            if (!answer || !MediaPluginChannel::provesRelease(*answer, bound) ||
                !MediaPluginChannel::isInteger(answer->toMap().value(QStringLiteral("recorderId")))) {
                stateError("Recording closure proof unavailable");
            }
            const QVariantMap map = answer->toMap();
            // A release without finalization still frees the file but marks the recording failed.
            // A completion seen by a poll is kept over the one in the stop answer.
            if (!sameOutput() || flag(map, kFinalized) != true) {
                failed_ = true;
            }
            if (!failed_ && !completion_) {
                completion_ = localMonitorRecordingCompletion(map.value(kCompletion));
            }
            confirmClosed();
        }
    }
    // Claimed but not started, for instance if nativeRecordingLoan() raised: there is no recorder
    // to stop.
    if (nativeOwned_ && !startSent_) {
        confirmClosed();
    }
    if (!nativeOwned_ && !released_.isCompleted()) {
        released_.complete();
    }
    // Waited for only after released_ was completed, since that is what frees a start call without
    // an answer; the other order could wait forever.
    if (openRunning) {
        co_await opening->settled();
        if (!watch.alive()) {
            co_return;
        }
    }
    // Acceptance needs a claimed path, no failure and no owner left. An error of an earlier failed
    // close is cleared with it.
    if (!nativeOwned_ && !failed_ && !claimedPath_.isEmpty()) {
        accepted_ = true;
        lastError_ = nullptr;
    }
}

std::optional<QString> SelectedLocalMonitorRecording::closedFile()
{
    if (nativeOwned_ || failed_ || !sameOutput() || !accepted_) {
        return std::nullopt;
    }
    try {
        return output_->closedFile();
    } catch (...) {
        return std::nullopt;
    }
}

Future<void> SelectedLocalMonitorRecording::hideRecordingIndicator()
{
    // The indicator has to stay while the recorder may still be writing.
    if (nativeOwned_) {
        return Future<void>::failed(std::make_exception_ptr(StateError("Recording output still owned")));
    }
    return wendl::share(hide(alive_.watch()));
}

QCoro::Task<> SelectedLocalMonitorRecording::hide(wendl::Liveness::Watch watch)
{
    const Future<void> hiding = hide_();
    co_await hiding;
    if (watch.alive()) {
        shown_ = false;
    }
}

// This build's method set

SelectedRecordingMethods WindowsLocalMonitorRecording::methods()
{
    // These switches steer the code above: the capabilities call must answer exactly 5, a
    // recording needs an indication and a file budget, video is allowed, nativeRecordingLoan() is
    // not called, and polls understand the closing state.
    return SelectedRecordingMethods{
        .capabilities = QStringLiteral("RecordingCapabilities"),
        .start = QStringLiteral("RecordingStart"),
        .state = QStringLiteral("RecordingState"),
        .stop = QStringLiteral("RecordingStop"),
        .version = 5,
        .nativeLoan = false,
        .requiresIndication = true,
        .sendsFileBudget = true,
        .supportsVideo = true,
        .reportsClosing = true,
    };
}

WindowsLocalMonitorRecording::WindowsLocalMonitorRecording(platform::PlatformChannels &channels, Options options)
    : SelectedLocalMonitorRecording(channels, methods(), std::move(options))
{
}

std::shared_ptr<SelectedLocalMonitorRecording> createLocalMonitorRecording(platform::PlatformChannels &channels,
                                                                           LocalMonitorRecordingOptions options)
{
    return std::make_shared<WindowsLocalMonitorRecording>(channels, std::move(options));
}

} // namespace wendloper
