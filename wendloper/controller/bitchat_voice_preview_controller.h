#pragma once

// The Bitchat voice preview's logic: loads one stored clip through the opener's load handler and
// passes it to the opener's save handler, only while the page is shown, current and its data
// allowed; it steps aside before an erasure of the whole message history.

#include "service/bitchat/bitchat_voice_output.h"
#include "service/core/app_lifecycle.h"
#include "service/core/reactive_effect.h"

#include "bitchat/bitchat_file_packet.h"
#include "core/async.h"
#include "core/liveness.h"
#include "features/social/social_profile_action.h"
#include "model/message_history_scope.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class MessageHistoryGuards;
class SaveDialog;

// The only name a saved clip is offered under: nothing of a peer's file name reaches a path.
inline constexpr const char *kBitchatVoiceExportName = "Wendloper-voice.m4a";

// Saves `clip` through the dialog under the fixed name while `current` holds; true when written.
QCoro::Task<bool> saveBitchatVoiceExport(SaveDialog &dialog, QString title, wendl::BitchatVoiceClip clip,
                                         std::function<bool()> current);

class BitchatVoicePreviewController : public AppLifecycle {
    Q_OBJECT

public:
    using Action = std::shared_ptr<wendl::SocialProfileAction>;
    using Check = std::function<bool()>;
    // True when the clip was saved.
    using Save = std::function<QCoro::Task<bool>(wendl::BitchatVoiceClip clip, Check current)>;
    // The stored clip, or none when it is gone.
    using Load = std::function<QCoro::Task<std::optional<wendl::BitchatVoiceClip>>(Check current)>;

    BitchatVoicePreviewController(Save save, MessageHistoryGuards &guards, Load load,
                                  std::unique_ptr<NativeBitchatVoiceOutput> output, Check dataGuard,
                                  std::function<void(ReactiveEffect &)> follow = {});
    ~BitchatVoicePreviewController() override;

    void onInit() override;
    QCoro::Task<> onClose() override;

    void context(bool surface, bool routeCurrent);
    wendl::Future<void> start(Action action);
    wendl::Future<void> cancel();
    bool canStart();
    bool active();

    bool loading() const { return loading_; }
    bool saving() const { return saving_; }
    bool saved() const { return saved_; }
    bool starting() const { return startJob_.has_value(); }
    bool stopping() const { return stopJob_.has_value(); }
    std::optional<wendl::Micros> duration() const { return duration_; }
    std::exception_ptr failure() const { return failure_; }
    bool isClosed() const { return closed_; }
    int erasures() const { return erasures_; }

private:
    bool _data();
    void _sync();
    void _retire(bool saveToo);
    wendl::Future<void> _stop();
    QCoro::Task<> _drain(wendl::Liveness::Watch watch);
    bool _current(std::uint64_t generation, const Action &action);
    QCoro::Task<> runStart(wendl::Liveness::Watch watch, std::uint64_t generation, Action action);
    QCoro::Task<> _duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next);
    QCoro::Task<> runClose(wendl::Liveness::Watch watch);
    void recordFailure(std::exception_ptr error);

    Save save_;
    MessageHistoryGuards &guards_;
    Load load_;
    std::unique_ptr<NativeBitchatVoiceOutput> output_;
    std::shared_ptr<wendl::SocialProfileAction> dataAction_;
    std::function<void(ReactiveEffect &)> follow_;
    Action startAction_;
    Action saveAction_;
    std::optional<wendl::Future<void>> startJob_;
    std::optional<wendl::Future<void>> stopJob_;
    std::optional<wendl::Future<void>> closeJob_;
    std::uint64_t generation_ = 0;
    int erasures_ = 0;
    bool surface_ = false;
    bool routeCurrent_ = false;
    bool lastActive_ = false;
    bool closed_ = false;
    bool syncing_ = false;
    bool loading_ = false;
    bool saving_ = false;
    bool saved_ = false;
    std::optional<wendl::Micros> duration_;
    std::exception_ptr failure_;
    std::function<void()> removeGuard_;
    QMetaObject::Connection erasureEvents_;
    std::unique_ptr<ReactiveEffect> effect_;
    wendl::Liveness alive_;
};

} // namespace wendloper
