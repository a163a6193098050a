#pragma once

#include "model/message.h"
#include "model/talkie_scope.h"
#include "service/core/app_lifecycle.h"
#include "service/core/reactive_effect.h"
#include "service/talkie/talkie_audio_input.h"
#include "service/talkie/talkie_audio_output.h"
#include "transport/features/talkie_floor_port.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"
#include "talkie/local_aac_clip.h"
#include "talkie/talkie_capture.h"
#include "talkie/talkie_floor.h"
#include "talkie/talkie_playback_queue.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendloper {

class AppServices;
class MessageHistoryGuards;

// What a scope controller hands to the talkie controller: how to send, claim, read and load clips
// of the scope, its floor port, and the tests whether it may act, hear and record.
struct TalkieInputs {
    using StillWanted = std::function<bool()>;
    // Connects `handler` to the scope's stream of clips that became playable, for as long as
    // `context` lives or until the connection is cut.
    using ReadyMessages =
        std::function<QMetaObject::Connection(QObject *context, std::function<void(const Message &)> handler)>;

    explicit TalkieInputs(TalkieFloorPort port) : floor(std::move(port)) {}

    std::function<QCoro::Task<bool>(wendl::TalkieClip clip, StillWanted stillWanted)> sendClip;
    std::function<QCoro::Task<bool>(QString id)> claimPlayback;
    TalkieFloorPort floor;
    std::function<bool()> hearingAllowed;
    std::function<QSet<QString>()> hiddenMessageIds;
    MessageHistoryGuards *historyGuards = nullptr;
    // None when the microphone lease was refused.
    std::unique_ptr<TalkieAudioInput> audioInput;
    std::function<QCoro::Task<wendl::TalkieClip>(Message message)> loadClip;
    // The protocol clock's now, in microseconds since the epoch.
    std::function<wendl::Micros()> now;
    std::unique_ptr<TalkieAudioOutput> audioOutput;
    std::function<bool()> permitted;
    std::function<QCoro::Task<std::optional<Message>>(QString id)> readMessage;
    ReadyMessages readyMessages;
    // The one-shot timers of the capture and the floor refresh.
    wendl::TimeSource *time = nullptr;
    // Optional: only clips of these authors are heard.
    std::function<QSet<QString>()> allowedAuthors;
    std::function<std::optional<QString>(const QString &authorId)> authorName;
    // Optional: an extra condition for recording; none answers as true.
    std::function<std::optional<bool>()> capturePermitted;
    bool initiallyListening = true;
    // Makes the controller's effect follow the sources of `permitted`, `hearingAllowed`,
    // `capturePermitted`, `hiddenMessageIds` and `allowedAuthors`.
    std::function<void(ReactiveEffect &)> follow;
};

// The inputs every scope takes alike from the registry: the message history's guards, a
// microphone when one can be leased, a new audio output, the protocol clock, the timers and the
// account, policy, contact, block and transport state the scopes' gates read.
TalkieInputs sharedTalkieInputs(AppServices &services, TalkieFloorPort floor);
// Makes an effect follow the account, policy, contact, block and transport state those gates read.
std::function<void(ReactiveEffect &)> followTalkieGates(AppServices &services);

// The push-to-talk engine of one open talkie screen: owns the screen's talk floor, capture and
// playback queue, announces the user's speaking intents, follows the floor, offers incoming clips
// to the queue and steps aside while the history it shows is erased.
class TalkieController : public AppLifecycle {
    Q_OBJECT
    Q_PROPERTY(bool canRecord READ canRecord NOTIFY changed)
    Q_PROPERTY(bool waitingForSpeaker READ waitingForSpeaker NOTIFY changed)
    Q_PROPERTY(QString floorSpeakerName READ floorSpeakerNameText NOTIFY changed)

public:
    TalkieController(std::unique_ptr<TalkieScope> scope, TalkieInputs inputs);
    ~TalkieController() override;

    const TalkieScope &scope() const { return *scope_; }
    wendl::TalkieCapture &capture() { return *capture_; }
    wendl::TalkiePlaybackQueue &playback() { return *playback_; }
    TalkieAudioInput *audioInput() const { return audioInput_.get(); }

    bool canRecord() const;
    bool waitingForSpeaker() const;
    wendl::Micros floorRemaining() const;
    std::optional<QString> floorSpeakerName() const;
    QString floorSpeakerNameText() const { return floorSpeakerName().value_or(QString()); }
    std::optional<QString> speakerId() const;
    std::optional<QString> speakerName() const;
    std::exception_ptr lastError() const;
    // The token of the open speaking intent, if any.
    const std::optional<QString> &ownToken() const { return ownToken_; }
    bool isClosing() const { return closing_; }

    // The screen's two flags: wanted (mounted, resumed, focused) and its route current.
    void context(bool active, bool current);
    QCoro::Task<bool> retry();

    void onInit() override;
    QCoro::Task<> onClose() override;

protected:
    // The hearing condition: the controller may hear clips of its scope now.
    bool mayHear() const { return _mayHear(); }

private:
    bool _historyBusy() const;
    bool _affectedBy(const MessageHistoryScope &scope) const;
    bool _mayAct() const;
    bool _mayRecord() const;
    bool _mayHear() const;
    bool captureBusy() const;
    bool hidden(const QString &id) const;
    bool _matches(const std::optional<Message> &message) const;
    void _changed();
    void refreshSteps();
    void _releaseFloor();
    void sendIntent(const QString &token, bool speaking, TalkieFloorPort::StillWanted stillWanted);
    void observe(const wendl::TalkieFloorObservation &observation);
    void readyMessage(const Message &message);
    void reactiveRun();
    QCoro::Task<bool> claimStep(QString id);
    QCoro::Task<wendl::TalkieClip> loadStep(QString id);
    QCoro::Task<> playStep(wendl::TalkieClip clip);
    QCoro::Task<bool> deliverStep(wendl::TalkieClip clip, std::function<bool()> stillWanted);
    QCoro::Task<> _duringHistoryErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next);
    QCoro::Task<> quiesce();
    QCoro::Task<> runClose();

    std::unique_ptr<TalkieScope> scope_;
    TalkieInputs inputs_;
    wendl::TalkieFloor talkFloor_;
    QMetaObject::Connection observations_;
    QMetaObject::Connection readyClips_;
    QMetaObject::Connection erasures_;
    std::unique_ptr<wendl::Timer> refreshTimer_;
    std::optional<QString> ownToken_;
    std::map<QString, QString> speakerNames_;
    std::function<void()> removeGuard_;
    int erasureCount_ = 0;
    wendl::SharedTask<void> quiesce_;
    std::map<QString, QString> clipAuthors_;
    std::unique_ptr<TalkieAudioInput> audioInput_;
    std::unique_ptr<TalkieAudioOutput> audioOutput_;
    std::unique_ptr<wendl::TalkieCapture> capture_;
    std::unique_ptr<wendl::TalkiePlaybackQueue> playback_;
    std::unique_ptr<ReactiveEffect> effect_;
    bool active_ = false;
    bool current_ = false;
    bool closing_ = false;
    bool closedFully_ = false;
    bool refreshing_ = false;
    wendl::SharedTask<void> close_;
    QSet<QString> knownHidden_;
    wendl::Liveness alive_;
};

} // namespace wendloper
