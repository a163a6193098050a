#pragma once

// Borrowed identifiers of the received tracks of a listener's media peer: the peer connection,
// receiver and track that the native recorder attaches to. Good only while `current`.

#include <QString>

#include <functional>
#include <memory>

namespace wendloper::platform {

class LocalAudioRecordingTarget {
public:
    virtual ~LocalAudioRecordingTarget() = default;
    virtual QString peerConnectionId() const = 0;
    virtual QString receiverId() const = 0;
    virtual QString trackId() const = 0;
    virtual bool current() const = 0;
};

// A valid engine identifier: 1 to 256 characters, none a control character, a space or DEL.
bool validMediaId(const QString &id);

class BorrowedAudioTarget : public LocalAudioRecordingTarget {
public:
    using Check = std::function<bool(const LocalAudioRecordingTarget *)>;
    BorrowedAudioTarget(QString peerConnectionId, QString receiverId, QString trackId, QString streamId, Check check)
        : peerConnectionId_(std::move(peerConnectionId)), receiverId_(std::move(receiverId)),
          trackId_(std::move(trackId)), streamId_(std::move(streamId)), check_(std::move(check))
    {
    }
    QString peerConnectionId() const override { return peerConnectionId_; }
    QString receiverId() const override { return receiverId_; }
    QString trackId() const override { return trackId_; }
    QString streamId() const { return streamId_; }
    bool current() const override { return check_ && check_(this); }

private:
    QString peerConnectionId_;
    QString receiverId_;
    QString trackId_;
    QString streamId_;
    Check check_;
};

class BorrowedVideoTarget : public BorrowedAudioTarget {
public:
    using BorrowedAudioTarget::BorrowedAudioTarget;
};

// Answers with its audio part's ids; the recorder reads the video part's directly.
class BorrowedAudioVideoTarget : public LocalAudioRecordingTarget {
public:
    BorrowedAudioVideoTarget(std::shared_ptr<BorrowedAudioTarget> audio, std::shared_ptr<BorrowedVideoTarget> video,
                             BorrowedAudioTarget::Check check)
        : audio_(std::move(audio)), video_(std::move(video)), check_(std::move(check))
    {
    }
    QString peerConnectionId() const override { return audio_->peerConnectionId(); }
    QString receiverId() const override { return audio_->receiverId(); }
    QString trackId() const override { return audio_->trackId(); }
    bool current() const override { return check_ && check_(this) && audio_->current() && video_->current(); }
    const std::shared_ptr<BorrowedAudioTarget> &audio() const { return audio_; }
    const std::shared_ptr<BorrowedVideoTarget> &video() const { return video_; }

private:
    std::shared_ptr<BorrowedAudioTarget> audio_;
    std::shared_ptr<BorrowedVideoTarget> video_;
    BorrowedAudioTarget::Check check_;
};

} // namespace wendloper::platform
