/*
 * Starts and stops the microphone side of a monitoring session. A start takes a lease, waits for
 * permission and the beforeCapture step, and then either feeds a PCM stream into the noise
 * detector or creates a media peer and sends its offer. What it acquires is kept in members, so a
 * start that fails halfway leaves the release to stopCapture() or the destructor. Since the object
 * can be stopped or destroyed during a wait, the steps recheck the liveness watch, stopped_ and
 * the caller's check before they go on.
 */
#include "service/monitor/leased_local_monitor_input.h"

#include "service/attachments/audio_recording_service.h"

#include "core/errors.h"
#include "core/failure_of.h"

#include <QObject>

namespace wendloper {

using wendl::BabyMonitorDelivery;

LeasedLocalMonitorInput::LeasedLocalMonitorInput(AudioRecordingService &microphone, platform::MediaEngine &engine,
                                                 Callbacks callbacks)
    : microphone_(microphone), engine_(engine), callbacks_(std::move(callbacks))
{
}

LeasedLocalMonitorInput::~LeasedLocalMonitorInput()
{
    // The handlers are connected with the stream as their context, so without these calls they
    // would stay connected while something else keeps the stream alive.
    QObject::disconnect(chunks_);
    QObject::disconnect(ended_);
    if (peerEvents_) {
        *peerEvents_ = false;
    }
    if (noise_) {
        noise_->close();
    }
    // The peer's and the lease's closes hold them until they are done.
    if (peer_) {
        peer_->close();
    }
    if (lease_ && !lease_->isClosed()) {
        lease_->close();
    }
}

bool LeasedLocalMonitorInput::available() const
{
    // A start that fails after taking the lease leaves lease_ set, so this stays false until the
    // stop, and stopped_ then keeps it false for good.
    return !stopped_ && !lease_ && microphone_.captureAvailable();
}

wendl::Future<void> LeasedLocalMonitorInput::showIndicator(BabyMonitorDelivery delivery, Check current)
{
    // A callback that raises before returning its task, such as an empty std::function, is turned
    // into a failed future, so callers handle one kind of failure.
    try {
        return wendl::share(callbacks_.show(delivery, std::move(current)));
    } catch (...) {
        return wendl::Future<void>::failed(std::current_exception());
    }
}

wendl::Future<void> LeasedLocalMonitorInput::hideIndicator()
{
    try {
        return wendl::share(callbacks_.hide());
    } catch (...) {
        return wendl::Future<void>::failed(std::current_exception());
    }
}

wendl::Future<void> LeasedLocalMonitorInput::startCapture(BabyMonitorDelivery delivery, Check current)
{
    return wendl::share(runStart(alive_.watch(), delivery, std::move(current)));
}

QCoro::Task<> LeasedLocalMonitorInput::runStart(wendl::Liveness::Watch watch, BabyMonitorDelivery delivery,
                                                Check current)
{
    if (!available() || !current()) {
        wendl::raise<wendl::StateError>("Microphone unavailable");
    }
    // Nothing suspends between the check above and this assignment, so a second start during the
    // waits below finds lease_ set and is refused.
    lease_ = microphone_.acquireLease();
    if (!lease_) {
        wendl::raise<wendl::StateError>("Microphone already reserved");
    }
    // The watch is asked first: copies of this check may outlive the object in services and
    // handlers, and stopped_ must not be read once it is gone.
    const Check valid = [this, watch, current] { return watch.alive() && !stopped_ && current(); };
    const wendl::Future<bool> asking = microphone_.hasPermission();
    const bool permitted = co_await asking;
    watch.ensure("Local microphone permission unavailable");
    if (!permitted || stopped_) {
        wendl::raise<wendl::StateError>("Local microphone permission unavailable");
    }
    if (!current()) {
        wendl::raise<wendl::StateError>("Local microphone purpose retired");
    }
    co_await callbacks_.beforeCapture(valid);
    if (!valid()) {
        wendl::raise<wendl::StateError>("Local microphone purpose retired");
    }
    if (delivery == BabyMonitorDelivery::noiseAlerts) {
        co_await startNoise(watch, current, valid);
    } else {
        co_await startLive(watch, current, valid);
    }
}

QCoro::Task<> LeasedLocalMonitorInput::startNoise(wendl::Liveness::Watch watch, Check current, Check valid)
{
    // Stored before the stream opens, so that a stop during the wait can already close the
    // detector.
    noise_ = std::make_shared<wendl::BabyMonitorNoise>(callbacks_.now, valid);
    const wendl::Future<std::shared_ptr<AudioChunkStream>> opening = lease_->startPcm16Stream(valid);
    std::shared_ptr<AudioChunkStream> stream = co_await opening;
    if (!watch.alive() || !stream || stopped_ || !current()) {
        wendl::raise<wendl::StateError>("Local sound input did not start");
    }
    stream_ = stream;
    co_await callbacks_.active(valid);
    if (!valid()) {
        wendl::raise<wendl::StateError>("Local sound purpose retired");
    }
    // Copied out of the members so the chunk handler reads nothing of this object except through
    // valid, which asks the watch first. Chunks emitted before the connection, while active() was
    // still waiting, do not reach the detector.
    const std::shared_ptr<wendl::BabyMonitorNoise> noise = noise_;
    const auto onNoise = callbacks_.onNoise;
    chunks_ = QObject::connect(stream.get(), &AudioChunkStream::chunk, stream.get(),
                               [noise, onNoise, valid](const QByteArray &bytes) {
                                   if (!valid()) {
                                       return;
                                   }
                                   const wendl::BabyMonitorNoise::Result result = noise->add(bytes);
                                   if (valid() && onNoise) {
                                       onNoise(result);
                                   }
                               });
    ended_ = QObject::connect(stream.get(), &AudioChunkStream::ended, stream.get(), [this, watch, valid] {
        if (watch.alive() && valid()) {
            fail(valid, std::make_exception_ptr(wendl::StateError(QStringLiteral("Local sound input ended"))));
        }
    });
}

QCoro::Task<> LeasedLocalMonitorInput::startLive(wendl::Liveness::Watch watch, Check current, Check valid)
{
    peer_ = platform::LocalAudioPeer::create(engine_, true, valid, platform::LocalAudioRole::monitor);
    peerEvents_ = std::make_shared<bool>(true);
    // The handler holds the flag weakly: once the flag is cleared or released, later events are
    // dropped even if the peer still sends them.
    peer_->events().listen([open = std::weak_ptr<bool>(peerEvents_), onPeerEvent = callbacks_.onPeerEvent,
                            valid](const platform::LocalAudioEvent &event) {
        const std::shared_ptr<bool> subscribed = open.lock();
        if (subscribed && *subscribed && valid() && onPeerEvent) {
            onPeerEvent(event);
        }
    });
    const bool video = callbacks_.videoWanted ? callbacks_.videoWanted() : false;
    const std::shared_ptr<platform::LocalAudioPeer> peer = peer_;
    const wendl::Future<QString> starting = peer->startLocalMonitor(video);
    const QString offer = co_await starting;
    if (!watch.alive() || stopped_ || !current()) {
        wendl::raise<wendl::StateError>("Local audio purpose retired");
    }
    co_await callbacks_.active(valid);
    if (watch.alive() && valid()) {
        // Not awaited: the capture runs once the offer is on its way.
        wendl::runDetached(sendOfferThen(callbacks_, offer, valid), QStringLiteral("Monitor offer"));
    }
}

// Static and given copies because it runs detached and may outlive the input. A failed send is
// reported through onFailure only while valid still holds; after a stop it ends silently.
QCoro::Task<> LeasedLocalMonitorInput::sendOfferThen(Callbacks callbacks, QString offer, Check valid)
{
    std::exception_ptr error;
    try {
        // Called inside the try, so that a send that raises at once is reported like one that fails later.
        co_await callbacks.sendOffer(offer, valid);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && valid() && callbacks.onFailure) {
        callbacks.onFailure(error);
    }
}

void LeasedLocalMonitorInput::fail(const Check &valid, std::exception_ptr error) const
{
    if (valid() && callbacks_.onFailure) {
        callbacks_.onFailure(std::move(error));
    }
}

wendl::Future<void> LeasedLocalMonitorInput::stopCapture()
{
    // Set before the closing work, so that the check built in runStart() fails at once and a start
    // still waiting cannot go on to capture.
    stopped_ = true;
    return stopping_.run([this] { return runStop(alive_.watch()); });
}

QCoro::Task<> LeasedLocalMonitorInput::runStop(wendl::Liveness::Watch watch)
{
    if (noise_) {
        noise_->close();
    }
    std::exception_ptr error;
    if (const std::shared_ptr<platform::LocalAudioPeer> peer = peer_) {
        const wendl::Future<void> closing = peer->close();
        // The peer's error is kept rather than raised here, so the lease is closed as well.
        error = (co_await wendl::failureOf(wendl::toTask(closing))).error;
        if (!watch.alive()) {
            co_return;
        }
    }
    if (const std::shared_ptr<AudioRecordingLease> lease = lease_) {
        const wendl::Future<void> releasing = lease->close();
        const std::exception_ptr failed = (co_await wendl::failureOf(wendl::toTask(releasing))).error;
        if (!watch.alive()) {
            co_return;
        }
        error = error ? error : failed;
        if (failed) {
            // A lease whose close failed stays the owner; the next stop closes it again.
            std::rethrow_exception(error);
        }
    }
    QObject::disconnect(chunks_);
    QObject::disconnect(ended_);
    if (peerEvents_) {
        *peerEvents_ = false;
    }
    peerEvents_.reset();
    stream_.reset();
    peer_.reset();
    lease_.reset();
    // A failed peer close alone ends here: the members are already released, and the caller still
    // learns of it.
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace wendloper
