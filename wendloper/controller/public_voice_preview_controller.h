#pragma once

// The public voice clip screen's logic: fetches one post's clip from nearby holders through a
// listening scope without autoplay, only while the screen is in the foreground and on top, and
// hands it to the save callback; it steps aside before any erasure of the public history.

#include "model/message_history_scope.h"
#include "service/core/app_lifecycle.h"
#include "service/core/reactive_effect.h"
#include "service/talkie/talkie_audio_output.h"

#include "core/async.h"
#include "core/liveness.h"
#include "mesh/area/public_area.h"
#include "talkie/local_aac_clip.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AreaVoiceListeningScope;
class AreaVoiceService;
class MessageHistoryGuards;

class PublicVoicePreviewController : public AppLifecycle {
    Q_OBJECT

public:
    // Saves a fetched clip; true when a file was written. `current` answers whether the run is
    // still wanted.
    using Save = std::function<QCoro::Task<bool>(wendl::TalkieClip clip, std::function<bool()> current)>;

    // Opens its listening scope (without autoplay) at once: StateError "Public voice listener
    // unavailable" when none can be opened. `follow` makes the controller re-sync when what
    // `allowed` reads changes.
    PublicVoicePreviewController(Save save, MessageHistoryGuards &guards, std::unique_ptr<TalkieAudioOutput> output,
                                 std::function<bool()> allowed, wendl::AreaPost post, AreaVoiceService &voice,
                                 std::function<void(ReactiveEffect &)> follow = {});
    ~PublicVoicePreviewController() override;

    const wendl::AreaPost &post() const { return post_; }
    bool fetching() const { return fetching_; }
    bool saving() const { return saving_; }
    bool saved() const { return saved_; }
    std::exception_ptr failure() const { return failure_; }
    bool running() const { return running_.has_value(); }
    bool isClosed() const { return closed_; }

    void context(bool foreground, bool visible);
    bool canStart() const;
    wendl::Future<void> start();
    QCoro::Task<> cancel();

    void onInit() override;
    QCoro::Task<> onClose() override;

    bool _wanted() const;

private:
    void _sync();
    wendl::Future<void> _stop();
    QCoro::Task<> _run(std::uint64_t generation);
    QCoro::Task<> _duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next);
    QCoro::Task<> _close();
    QCoro::Task<> settle();
    bool current(std::uint64_t generation) const { return generation == generation_ && _wanted(); }

    Save save_;
    MessageHistoryGuards &guards_;
    std::unique_ptr<TalkieAudioOutput> output_;
    std::function<bool()> allowed_;
    wendl::AreaPost post_;
    std::function<void(ReactiveEffect &)> follow_;
    std::shared_ptr<AreaVoiceListeningScope> scope_;
    bool foreground_ = false;
    bool visible_ = false;
    bool closed_ = false;
    std::uint64_t generation_ = 0;
    int erasures_ = 0;
    bool fetching_ = false;
    bool saving_ = false;
    bool saved_ = false;
    std::exception_ptr failure_;
    std::optional<wendl::Future<void>> running_;
    std::optional<wendl::Future<void>> stopping_;
    std::function<void()> removeGuard_;
    QMetaObject::Connection erasureEvents_;
    std::unique_ptr<ReactiveEffect> effect_;
    std::optional<wendl::Future<void>> closing_;
    wendl::Liveness alive_;
};

} // namespace wendloper
