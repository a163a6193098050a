#pragma once

// The Bitchat voice capture screen's logic: one clip recorded from the leased microphone within
// what the current link can carry, held for review and handed over to the room or a private
// outbox. Losing the foreground or the conversation abandons whatever runs and deletes the file.

#include "service/bitchat/bitchat_prepared_media.h"
#include "service/bitchat/bitchat_voice_input.h"
#include "service/core/app_lifecycle.h"
#include "service/core/reactive_effect.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/liveness.h"
#include "core/time_source.h"
#include "features/social/social_profile_action.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

enum class BitchatVoiceCaptureState { idle, quoting, ready, starting, recording, preparing, review, sending, sent, failed,
                                      closed };

// The microphone refused to start recording.
class BitchatVoiceMicrophoneUnavailable : public wendl::WendlError {
public:
    BitchatVoiceMicrophoneUnavailable() : WendlError(QStringLiteral("Bitchat voice microphone unavailable")) {}
    const char *typeName() const noexcept override { return "BitchatVoiceMicrophoneUnavailable"; }
};

class BitchatVoiceCaptureController : public AppLifecycle {
    Q_OBJECT

public:
    using Action = std::shared_ptr<wendl::SocialProfileAction>;
    // The longest clip ever recorded.
    static constexpr wendl::Micros kLongestClip{120'000'000};

    struct Inputs {
        // Hands the clip over; true when it was accepted.
        std::function<QCoro::Task<bool>(std::shared_ptr<PreparedBitchatVoice> clip, Action action)> admit;
        // Whether the conversation still takes a voice clip; its first false answer is final.
        std::function<bool()> gate;
        // The frame size of the current link in bytes.
        std::function<QCoro::Task<qint64>()> readMaximumFrameBytes;
        bool privateLink = false;
        QString fileName;
        // None when the microphone could not be leased.
        std::unique_ptr<BitchatVoiceInput> input;
        int requestedBitRate = 96'000;
        std::function<wendl::Future<void>()> stopOutput;
        std::function<wendl::Future<void>()> closeOutput;
        // Makes the gate's effect follow what the gate reads.
        std::function<void(ReactiveEffect &)> follow;
    };

    // ArgumentError naming `requestedBitRate` for a bit rate of 0 or less. The clock starts now.
    BitchatVoiceCaptureController(Inputs inputs, wendl::TimeSource &time);
    ~BitchatVoiceCaptureController() override;

    // The longest clip `budgetBytes` hold at `bitRate`, at most two minutes; ArgumentError
    // "Positive bitrate required".
    static wendl::Micros estimate(qint64 budgetBytes, int bitRate);

    void onInit() override;
    QCoro::Task<> onClose() override;

    void context(bool visible, bool route);
    wendl::Future<void> prepare();
    wendl::Future<void> record(Action action);
    wendl::Future<void> finish(Action action = nullptr);
    wendl::Future<void> send(Action action);
    wendl::Future<void> cancel();

    bool canRecord();
    bool canSend();
    bool active();

    BitchatVoiceCaptureState state() const { return state_; }
    std::exception_ptr error() const { return error_; }
    const std::shared_ptr<PreparedBitchatVoice> &prepared() const { return prepared_; }
    std::optional<wendl::Micros> maximumDuration() const { return maximum_; }
    wendl::Micros elapsed() const;
    bool busy() const { return work_.has_value() || cancelling_.has_value(); }
    bool hasInput() const { return static_cast<bool>(input_); }
    bool dirty() const { return dirty_; }
    std::uint64_t generation() const { return generation_; }

private:
    using Body = std::function<QCoro::Task<>(wendl::Liveness::Watch watch, std::uint64_t generation)>;

    void _sync();
    bool _current(std::uint64_t generation);
    bool _captureCurrent(std::uint64_t generation);
    void _check(const wendl::Liveness::Watch &watch, std::uint64_t generation);
    wendl::Future<void> _work(BitchatVoiceCaptureState state, Body body, bool keepPreviewOnError = false);
    QCoro::Task<> runWork(wendl::Liveness::Watch watch, std::uint64_t generation, Body body, bool keepPreviewOnError,
                          wendl::Completer<void> done);
    // The frame size read; the maximum duration stored.
    QCoro::Task<qint64> readBudget(wendl::Liveness::Watch watch, std::uint64_t generation);
    QCoro::Task<> runCancel(wendl::Liveness::Watch watch, wendl::Completer<void> done);
    QCoro::Task<> runClose(wendl::Liveness::Watch watch);
    wendl::Micros clock() const { return time_.elapsed() - startedAt_; }
    std::function<bool()> captureCheck(std::uint64_t generation);

    Inputs inputs_;
    std::unique_ptr<BitchatVoiceInput> input_;
    wendl::TimeSource &time_;
    wendl::Micros startedAt_;
    std::shared_ptr<wendl::SocialProfileAction> gate_;
    BitchatVoiceCaptureState state_ = BitchatVoiceCaptureState::idle;
    std::exception_ptr error_;
    std::uint64_t generation_ = 0;
    bool visible_ = false;
    bool route_ = false;
    bool active_ = false;
    bool closed_ = false;
    bool dirty_ = false;
    bool syncing_ = false;
    std::optional<wendl::Future<void>> work_;
    std::optional<wendl::Future<void>> cancelling_;
    std::optional<wendl::Future<void>> closing_;
    Action recordAction_;
    Action sendAction_;
    std::shared_ptr<PreparedBitchatVoice> prepared_;
    std::unique_ptr<wendl::Timer> stopTimer_;
    std::optional<wendl::Micros> recordingStart_;
    std::optional<wendl::Micros> maximum_;
    std::unique_ptr<ReactiveEffect> effect_;
    wendl::Liveness alive_;
};

} // namespace wendloper
