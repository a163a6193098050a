/*
 * Turns the callbacks of a capture into calls on a TalkieAudioInput and into plain fields that a
 * test reads or sets. Starting, finishing and cancelling go to the input, while deliveries,
 * playback stops and change notices end up in the rig. The callbacks keep `this` and a reference
 * to the input, so the rig must stay where it was built and the input must outlive the capture.
 */
#pragma once

// A talkie capture wired to a microphone input as its controller wires it: the clips it delivers,
// the playback stops it asks for and the changes it announces are recorded.

#include "service/talkie/talkie_audio_input.h"

#include "core/async.h"
#include "talkie/talkie_capture.h"

#include <memory>
#include <optional>
#include <vector>

namespace wendloper::test {

struct CaptureRig {
    struct Delivery {
        wendl::TalkieClip clip;
        std::function<bool()> stillWanted;
    };

    CaptureRig(TalkieAudioInput &input, wendl::TimeSource &time)
    {
        wendl::TalkieCapture::Callbacks callbacks;
        callbacks.startInput = [&input] { return wendl::toTask(input.start()); };
        callbacks.finishInput = [&input] { return wendl::toTask(input.finish()); };
        callbacks.cancelInput = [&input] { return wendl::toTask(input.cancel()); };
        callbacks.stopPlayback = [this]() -> QCoro::Task<> {
            ++playbackStops;
            if (onStopPlayback) {
                onStopPlayback();
            }
            co_return;
        };
        callbacks.deliver = [this](wendl::TalkieClip clip, std::function<bool()> stillWanted) -> QCoro::Task<bool> {
            deliveries.push_back({std::move(clip), std::move(stillWanted)});
            if (deliverGate) {
                // The delivery is already recorded here, so a test can see it while it is pending.
                // Awaiting a copy keeps the future alive if the test resets deliverGate meanwhile.
                const wendl::Future<void> gate = *deliverGate;
                co_await gate;
            }
            co_return deliverAnswer;
        };
        callbacks.useClock(time);
        callbacks.onChange = [this] { ++changes; };
        callbacks.mayBegin = [this] { return mayBegin; };
        capture = std::make_unique<wendl::TalkieCapture>(std::move(callbacks));
        capture->context(true, true, true);
    }

    std::unique_ptr<wendl::TalkieCapture> capture;
    std::vector<Delivery> deliveries;
    std::optional<wendl::Future<void>> deliverGate;
    bool deliverAnswer = true;
    bool mayBegin = true;
    std::function<void()> onStopPlayback;
    int playbackStops = 0;
    int changes = 0;
};

} // namespace wendloper::test
