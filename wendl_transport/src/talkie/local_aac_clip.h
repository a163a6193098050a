#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <utility>

namespace wendl {

// A voice clip that passed the one AAC container check (mono AAC-LC at 16000 or 44100 Hz in an
// MP4 container, at most 262144 bytes and 10.564 s). The form in which push-to-talk, group voice
// and area voice clips are handed around; only the check itself makes one.
class LocalAacClip final {
public:
    // The push-to-talk check (AacContainerInspection with AacInspectionLimits::pushToTalk) over a
    // copy of `bytes`; its FormatError when the clip is refused.
    static std::unique_ptr<const LocalAacClip> inspect(QByteArrayView bytes);

    // A read-only view of the accepted bytes, valid as long as the clip.
    QByteArrayView content() const { return bytes_; }

    LocalAacClip(const LocalAacClip &) = delete;
    LocalAacClip &operator=(const LocalAacClip &) = delete;

private:
    explicit LocalAacClip(QByteArray bytes) : bytes_(std::move(bytes)) {}

    const QByteArray bytes_;
};

// A checked clip as it is handed from step to step.
using TalkieClip = std::shared_ptr<const LocalAacClip>;

} // namespace wendl
