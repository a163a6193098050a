/*
 * Copies the state of a running monitor session into one plain value for the page to decide from.
 * The read takes the controller's answers first, then the runtime's own, then those of the parts
 * that can be absent: the input, the video negotiation, the recording handshake and the recording
 * session. Nothing is kept between calls, so the result describes the moment of the read and a
 * later change needs another one.
 */
#include "view/pages/monitor/baby_monitor_runtime_source.h"

#include "controller/baby_monitor_runtime.h"
#include "service/monitor/leased_local_monitor_input.h"
#include "service/monitor/monitor_recording_session.h"

#include "monitor/baby_monitor_noise.h"
#include "monitor/baby_monitor_recording_handshake.h"
#include "monitor/baby_monitor_video.h"

namespace wendloper {

BabyMonitorPageInputs BabyMonitorRuntimeReader::read(const BabyMonitorRuntime *runtime) const
{
    BabyMonitorPageInputs in;
    // The runtime flag is set only past this check, so it is what tells an idle session from no
    // session.
    if (!runtime)
        return in;
    const BabyMonitorController &controller = *runtime->controller();
    const wendl::BabyMonitorControl &control = controller.control();
    in.runtime = true;
    // Only the presence of an alarm error is passed on, not the error itself.
    in.alarmError = runtime->alarmError() != nullptr;
    in.role = control.role();
    in.stage = control.stage();
    in.end = control.end();
    in.delivery = control.delivery();
    in.remoteBattery = control.remoteBattery();
    in.videoNegotiated = control.videoNegotiated();
    in.canStart = control.canStart();
    in.released = controller.released();
    in.controllerStopping = controller.stopping();
    in.controllerError = controller.error();
    in.awaitingCalibration = controller.awaitingNoiseCalibration();
    in.canRequestListening = controller.canRequestListening();
    // A grant ends the offer: once there is one, the URI stays at its default even while the
    // invitation object still exists.
    if (controller.invitation() && !controller.grant())
        in.invitationUri = controller.invitation()->qr().encode();
    in.videoSupported = runtime->videoSupported();
    in.canSendVideo = runtime->canSendVideo();
    in.canChooseVideo = runtime->canChooseVideo();
    in.videoChosen = runtime->videoChosen();
    in.noiseAlarm = runtime->noiseAlarm();
    in.noiseLevel = runtime->noiseReading().level;
    // The input can exist without a peer or without a noise detector, so each is checked on its
    // own; with no peer, sendingImages is false.
    if (const std::shared_ptr<LeasedLocalMonitorInput> &input = runtime->input()) {
        in.sendingImages = input->peer() && input->peer()->hasVideo();
        if (const std::shared_ptr<wendl::BabyMonitorNoise> &noise = input->noise()) {
            BabyMonitorDetectorInputs detector;
            detector.closed = noise->closed();
            detector.calibrating = noise->calibrating();
            detector.samples = noise->calibrationSamples();
            detector.peak = noise->calibrationPeak();
            detector.floor = noise->floor();
            detector.threshold = noise->threshold();
            // Assigned only when there is a noise object, so without one the detector field keeps
            // its default.
            in.detector = detector;
        }
    }
    BabyMonitorVideoInputs &video = in.video;
    if (const std::shared_ptr<wendl::BabyMonitorVideo> &negotiation = runtime->videoNegotiation()) {
        video.negotiation = true;
        video.wanted = negotiation->wanted();
        video.confirmed = negotiation->confirmed();
        video.applied = negotiation->applied();
        video.lastError = negotiation->lastError() != nullptr;
        video.pending = negotiation->pending();
        video.suspensionUnconfirmed = negotiation->suspensionUnconfirmed();
    }
    // These three come from the controller and are set even when there is no negotiation to fill
    // the fields above.
    video.videoEnded = controller.videoEnded();
    video.videoFresh = controller.videoFresh();
    video.videoStale = controller.videoStale();
    if (const std::shared_ptr<wendl::BabyMonitorRecordingHandshake> &handshake = runtime->handshake())
        in.recordingIndicated = handshake->indicated().has_value();
    if (const std::shared_ptr<MonitorRecordingSession> &session = runtime->recordingSession()) {
        BabyMonitorRecordInputs record;
        record.state = session->state();
        record.elapsed = session->elapsed();
        record.starting = session->starting();
        record.stopping = session->stopping();
        record.keeping = session->keeping();
        record.attempt = session->attempt() != nullptr;
        record.lastError = session->lastError() != nullptr;
        record.completed = session->completed();
        // A recorded completion is reported as a limit, separately from the session's own
        // completed flag.
        record.limited = session->completion().has_value();
        record.canStart = session->canStart();
        record.canStartVideo = session->canStartKind(MonitorRecordingKind::audioVideo);
        record.canKeepInterrupted = session->canKeepInterrupted();
        in.recording = std::move(record);
    }
    return in;
}

} // namespace wendloper
