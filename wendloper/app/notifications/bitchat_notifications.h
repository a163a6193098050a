#pragma once

// The one Bitchat notification's fixed parts and its tap payload: what is shown carries no name
// and no message text, and a tapped payload is outside input, read strictly before it may name a
// stored message to open.

#include "app/notifications/notification_controller.h"

#include "core/json.h"

#include <QString>

#include "core/async.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

struct BitchatPrivateNotice;

struct BitchatNotifications {
    // The one slot of every Bitchat notification.
    static constexpr int kId = NotificationController::kBitchatId;
    static constexpr qsizetype kMaxPayloadLength = 4096;
    static QString title() { return QStringLiteral("Wendloper"); }
    static QString channel() { return QStringLiteral("chat_received_channel_id"); }
    static QString action() { return QStringLiteral("OPEN_BITCHAT_ACTIVITY"); }
};

// What a tapped payload names: one incoming stored message of one peer.
struct BitchatNotificationTarget {
    QString owner;
    QString account;
    QString bitchatOwner;
    QString persona;
    QString noise;
    QString messageId;
    std::int64_t sequence = 0;

    // The page target of the conversation: "bitchat:<owner>:<persona>:<noise>".
    QString pageTarget() const;
};

// The payload's JSON text, keys in the order "action", "owner", "account", "bitchatOwner",
// "persona", "noise", "messageId", "sequence"; none when it would exceed 4096 characters.
std::optional<QString> bitchatNotificationPayload(const QString &owner, const BitchatPrivateNotice &notice);

// A tapped payload: exactly those keys, "action" the Bitchat one, texts where texts belong,
// "persona" 16 and "noise" 64 lowercase hexadecimal digits, a non-empty "messageId" and an
// integer "sequence"; none for anything else.
std::optional<BitchatNotificationTarget> parseBitchatNotificationPayload(const wendl::Json &payload);

// Keeps at most one Bitchat notification on screen: the one of the newest notice that may still
// be shown. A runtime is named by an opaque key; the graph passes the registered runtime's.
class BitchatNotificationPart final : public std::enable_shared_from_this<BitchatNotificationPart> {
public:
    using Notice = std::shared_ptr<BitchatPrivateNotice>;
    struct Ports {
        NotificationController &controller;
        // The registry's discovery runtime, or none, and that runtime's current private notices.
        std::function<const void *()> registeredRuntime;
        std::function<std::vector<Notice>()> privateNotices;
        std::function<bool()> communicationAllowed;
        // The device's public mesh id, which the payload names as its owner.
        std::function<QString()> owner;
        // The community policy hides the notice's message.
        std::function<bool(const BitchatPrivateNotice &)> hidden;
        // The notice's conversation is the visible Bitchat view.
        std::function<bool(const BitchatPrivateNotice &)> visible;

        // What a tap is checked against: the logged-in account and its mesh identity.
        std::function<QString()> account;
        std::function<QString()> bitchatOwner;
        // The peer's stored nickname (empty when it has none) when the incoming stored message of
        // the target exists with the target's sequence; none otherwise.
        std::function<QCoro::Task<std::optional<QString>>(BitchatNotificationTarget target)> stored;
        // Whether the target's conversation is the visible Bitchat view.
        std::function<bool(const BitchatNotificationTarget &)> onScreen;
        // The private page of the target's peer, shown under `nickname`.
        std::function<PageBuilder(const BitchatNotificationTarget &target, const QString &nickname)> page;
    };

    // Build it with make_shared.
    explicit BitchatNotificationPart(Ports ports);

    void attachExisting();
    void attach(const void *runtime);
    void receive(Notice notice, const void *runtime);
    // Recomputes what is shown: starts a pass, or asks the running one for another.
    void refresh();
    // Takes the notification back for good; completes when the running pass has ended.
    QCoro::Task<> close();
    // A tapped payload: opens its conversation when it names a stored incoming message of the
    // logged-in account; one open at a time.
    void open(const wendl::Json &payload);

    Notice latest() const { return latest_ ? latest_->notice : nullptr; }
    Notice shown() const { return shown_ ? shown_->notice : nullptr; }
    bool refreshing() const { return running_; }

private:
    struct Held {
        Notice notice;
        const void *runtime = nullptr;
    };

    bool closed() const;
    bool allowed(const Held &held);
    bool isLatest(const Held &held) const { return latest_ && latest_->notice == held.notice; }
    QCoro::Task<> run(std::shared_ptr<BitchatNotificationPart> self);
    QCoro::Task<> pass();
    QCoro::Task<> cancel();
    QCoro::Task<> openJob(std::shared_ptr<BitchatNotificationPart> self, BitchatNotificationTarget target);

    Ports p_;
    const void *runtime_ = nullptr;
    std::optional<Held> latest_;
    std::optional<Held> shown_;
    std::optional<wendl::Future<void>> job_;
    std::optional<wendl::Future<void>> openJob_;
    bool opening_ = false;
    bool running_ = false;
    bool again_ = false;
    bool closed_ = false;
};

} // namespace wendloper
