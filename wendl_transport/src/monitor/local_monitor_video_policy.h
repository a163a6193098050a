#pragma once

#include <QString>

namespace wendl {

// The description check of every monitor offer and answer. Without video it is the one-way audio
// check of LocalMediaPolicy; with video the description holds exactly an audio and a video
// section, each one-way and local by those rules, bundled together, with VP8 at 90000 Hz as the
// only video codec. Pure: no state, nothing raised.
class LocalMonitorVideoPolicy {
public:
    static constexpr int videoClockRate = 90000;
    static constexpr int maxPayloadType = 127;

    // `sending` is true for the monitor's offer and false for the listener's answer; `video`
    // says whether the description must carry the video section.
    static bool accepts(const QString &description, bool sending, bool video);
    // Whether any line begins with "m=video ".
    static bool hasVideo(const QString &description);

    LocalMonitorVideoPolicy() = delete;
};

} // namespace wendl
