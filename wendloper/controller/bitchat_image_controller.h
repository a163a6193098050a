#pragma once

// The Bitchat photo page's logic, in one of two purposes: a received photo loaded and shown only
// on request while the page is in the foreground (and saved on request), or a new photo chosen,
// prepared within the link's budget and handed to the room or a private outbox. It steps aside
// while the whole message history is erased.

#include "service/bitchat/bitchat_prepared_media.h"
#include "service/core/app_lifecycle.h"
#include "service/core/reactive_effect.h"

#include "bitchat/bitchat_file_packet.h"
#include "core/async.h"
#include "core/liveness.h"
#include "features/social/social_profile_action.h"
#include "media/attachment_file.h"
#include "model/message_history_scope.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QSet>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class MessageHistoryGuards;

class BitchatImageController : public AppLifecycle {
    Q_OBJECT

public:
    using Action = std::shared_ptr<wendl::SocialProfileAction>;
    using Check = std::function<bool()>;

    struct Inputs {
        // Saves the shown photo; true when a copy was written.
        std::function<QCoro::Task<bool>(wendl::BitchatImageClip clip, Check current)> saveCopy;
        // Whether the photo may still be shown or sent; its first false answer is final.
        Check gate;
        // Receive purpose: the stored photo, or none.
        std::function<QCoro::Task<std::optional<wendl::BitchatImageClip>>(Check current)> load;
        // Receive purpose, optional: reports that the photo was seen.
        std::function<QCoro::Task<>(Check current)> onDisplayed;
        // Send purpose: the chosen file, or none when the user cancelled.
        std::function<QCoro::Task<AttachmentFilePtr>()> pick;
        BitchatAttachmentPreparer preparer;
        QString fileName;
        std::function<QCoro::Task<qint64>()> readMaximumFrameBytes;
        std::function<QCoro::Task<bool>(std::shared_ptr<PreparedBitchatImage> photo, Action action)> admit;
        bool isPublic = false;
        std::function<void(ReactiveEffect &)> follow;
    };

    // ArgumentError "One original receive or send purpose required" unless exactly one of `load`
    // and `pick` is given, and with `pick` the preparer, file name, frame reader and admit.
    BitchatImageController(Inputs inputs, MessageHistoryGuards &guards);
    ~BitchatImageController() override;

    void onInit() override;
    QCoro::Task<> onClose() override;

    void context(bool visible, bool route);
    wendl::Future<void> reveal(Action action);
    wendl::Future<void> send(Action action);
    wendl::Future<void> save(Action action);
    // Reports the shown photo as seen while `visible` holds.
    void displayed(Check visible);

    bool active();
    bool canReveal();
    bool canSend();
    bool canSave();
    std::optional<wendl::BitchatImageClip> clip();

    std::exception_ptr error() const { return error_; }
    bool revealing() const { return revealing_; }
    bool saving() const { return saving_; }
    bool saved() const { return saved_; }
    bool sent() const { return sent_; }
    bool isPublic() const { return inputs_.isPublic; }
    bool sendPurpose() const { return static_cast<bool>(inputs_.pick); }
    bool busy() const { return work_.has_value(); }
    int pendingReports() const { return int(reports_.size()); }

private:
    using Body = std::function<QCoro::Task<>(wendl::Liveness::Watch watch, std::uint64_t generation)>;

    bool _data();
    bool _current(std::uint64_t generation);
    void _sync();
    void _hide();
    void _syncPicker();
    void retireSave();
    wendl::Future<void> _work(Body body);
    QCoro::Task<> runWork(wendl::Liveness::Watch watch, std::uint64_t generation, Body body,
                          wendl::Completer<void> done);
    QCoro::Task<> revealBody(wendl::Liveness::Watch watch, std::uint64_t generation, Action action);
    QCoro::Task<> _drain(wendl::Liveness::Watch watch);
    QCoro::Task<> _duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next);
    QCoro::Task<> runClose(wendl::Liveness::Watch watch);

    Inputs inputs_;
    MessageHistoryGuards &guards_;
    std::shared_ptr<wendl::SocialProfileAction> gate_;
    bool visible_ = false;
    bool route_ = false;
    bool active_ = false;
    bool closed_ = false;
    bool syncing_ = false;
    std::uint64_t generation_ = 0;
    int erasures_ = 0;
    bool revealing_ = false;
    bool saving_ = false;
    bool saved_ = false;
    bool sent_ = false;
    std::exception_ptr error_;
    std::optional<wendl::Future<void>> work_;
    std::optional<wendl::Future<void>> closing_;
    std::vector<wendl::Future<void>> reports_;
    Action displayAction_;
    Action revealAction_;
    Action saveAction_;
    Action reportingAction_;
    Action pickAction_;
    std::shared_ptr<PreparedBitchatImage> prepared_;
    std::optional<wendl::BitchatImageClip> clip_;
    std::optional<wendl::Completer<void>> pickWaiter_;
    std::function<void()> removeGuard_;
    QMetaObject::Connection erasureEvents_;
    std::unique_ptr<ReactiveEffect> effect_;
    wendl::Liveness alive_;
};

} // namespace wendloper
