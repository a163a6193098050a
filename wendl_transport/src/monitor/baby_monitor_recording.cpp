/*
 * Runs one recording attempt by giving a capture a backend that asks for consent, raises the mark
 * and drives the recorder. start() goes through the capture; the backend's show() waits for
 * consent before it calls the recorder. Two flags in the backend remember what was asked for and
 * what may be on screen, so hide() undoes just that. stop() and refresh() can also end a consent
 * wait that is still open.
 */
#include "monitor/baby_monitor_recording.h"

#include "core/errors.h"
#include "features/social/social_profile_control.h"

namespace wendl {

class BabyMonitorRecording::Backend final : public BabyMonitorCaptureBackend {
public:
    // Moves just authorize and release out of the options, so the constructor of the recording can
    // still pass on current, confirm and changed.
    Backend(std::shared_ptr<BabyMonitorRecorder> recorder, Options &options)
        : recorder_(std::move(recorder)), authorize_(std::move(options.authorize)), release_(std::move(options.release)),
          time_(options.time), token_(SocialProfileControl::newToken())
    {
    }

    bool available() const override { return recorder_->available(); }

    Future<void> showIndicator(BabyMonitorDelivery, Check current) override
    {
        return share(show(alive_.watch(), std::move(current)));
    }

    Future<void> startCapture(BabyMonitorDelivery, Check current) override
    {
        return recorder_->openRecording(std::move(current));
    }

    Future<void> stopCapture() override { return recorder_->closeRecording(); }

    Future<void> hideIndicator() override { return share(hide(alive_.watch())); }

    // Lets the race in show() yield false, so a start that waits for consent fails at once and not
    // at the timeout. Once the race is decided this changes nothing.
    void cancelAuthorization()
    {
        if (!authorization_.isCompleted()) {
            authorization_.complete(false);
        }
    }

    const QString &token() const { return token_; }

private:
    QCoro::Task<> show(Liveness::Watch watch, Check current)
    {
        // The local copy keeps the recorder alive across the awaits even if this backend is
        // destroyed meanwhile.
        const std::shared_ptr<BabyMonitorRecorder> recorder = recorder_;
        // Set before the request goes out, so hide() withdraws the token after a refusal or a
        // timeout too.
        indicatorRequested_ = true;
        const Future<bool> asked = race<bool>({authorize_(token_, current), authorization_.future()});
        const Future<bool> answer = withTimeout(asked, consentWithin, *time_, QStringLiteral("Recording consent timed out"));
        const bool consented = co_await answer;
        // Up to 20 seconds may have passed, so a yes counts only if the attempt is still current.
        // The watch is tested first because the members may be gone.
        if (!watch.alive() || !consented || !current()) {
            raise<StateError>("Recording indicator not authorized");
        }
        // Set before the call, so a mark whose raising fails halfway is still lowered by hide().
        indicatorShown_ = true;
        const Future<void> showing = recorder->showRecordingIndicator(current);
        co_await showing;
    }

    QCoro::Task<> hide(Liveness::Watch watch)
    {
        const std::shared_ptr<BabyMonitorRecorder> recorder = recorder_;
        // If lowering fails, both flags stay set, and a later call lowers the mark again before it
        // withdraws the consent.
        if (indicatorShown_) {
            const Future<void> hiding = recorder->hideRecordingIndicator();
            co_await hiding;
            if (!watch.alive()) {
                co_return;
            }
            indicatorShown_ = false;
        }
        if (indicatorRequested_) {
            indicatorRequested_ = false;
            try {
                release_(token_);
            } catch (...) {
                // The monitor lowers its mark on its own once the consent lapses.
            }
        }
    }

    std::shared_ptr<BabyMonitorRecorder> recorder_;
    std::function<Future<bool>(const QString &, std::function<bool()>)> authorize_;
    std::function<void(const QString &)> release_;
    TimeSource *time_;
    QString token_;
    Completer<bool> authorization_;
    bool indicatorRequested_ = false;
    bool indicatorShown_ = false;
    Liveness alive_;
};

BabyMonitorRecording::BabyMonitorRecording(Options options)
{
    if (!options.recorder || !options.confirm || !options.current || !options.release || !options.authorize ||
        !options.time) {
        raise<ArgumentError>("Invalid monitor recording");
    }
    backend_ = std::make_shared<Backend>(options.recorder, options);
    owner_ = std::make_unique<BabyMonitorCapture>(BabyMonitorCapture::Options{
        .backend = backend_,
        .current = std::move(options.current),
        .confirm = std::move(options.confirm),
        .liveAudio = [] { return true; },
        .changed = std::move(options.changed),
    });
}

BabyMonitorRecording::~BabyMonitorRecording() = default;

Future<bool> BabyMonitorRecording::start()
{
    return owner_->start();
}

Future<void> BabyMonitorRecording::stop()
{
    // The capture hears of the stop before the consent wait ends with false.
    const Future<void> stopping = owner_->stop();
    backend_->cancelAuthorization();
    return stopping;
}

Future<void> BabyMonitorRecording::refresh()
{
    const Future<void> refreshing = owner_->refresh();
    if (owner_->state() == BabyMonitorCaptureState::stopping || owner_->state() == BabyMonitorCaptureState::closed) {
        backend_->cancelAuthorization();
    }
    return refreshing;
}

BabyMonitorCaptureState BabyMonitorRecording::state() const
{
    return owner_->state();
}

bool BabyMonitorRecording::ownsResources() const
{
    return owner_->indicatorHeld() || owner_->captureHeld();
}

std::exception_ptr BabyMonitorRecording::lastError() const
{
    return owner_->lastError();
}

const QString &BabyMonitorRecording::token() const
{
    return backend_->token();
}

} // namespace wendl
