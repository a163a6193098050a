#pragma once

// The one owner of the desktop's notifications: private, group, file and nearby toasts, which
// never show a message's sender or content, and the page a click on one opens.

#include "app/notifications/notification_ports.h"
#include "controller/chat_ports.h"
#include "platform/notification_platform.h"
#include "service/core/app_lifecycle.h"
#include "service/core/logging_service.h"
#include "service/notifications/notification_action_bridge.h"
#include "service/notifications/notification_action_model.h"
#include "service/notifications/transport_notices.h"
#include "service/shell/app_ui.h"
#include "service/shell/notification_permissions.h"
#include "service/shell/notification_readiness.h"

#include "core/async.h"
#include "core/json.h"
#include "core/time_source.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendloper {

struct BitchatPrivateNotice;
class BitchatNotificationPart;

class AppLocalizations;

struct NotificationChannels {
    static constexpr const char *chat = "chat_received_channel_id";
    static constexpr const char *group = "group_received_channel_id";
    static constexpr const char *file = "file_transfer_channel_id";
    static constexpr const char *nearby = "user_nearby_channel_id";
    static constexpr const char *sos = "sos_received_channel_id";
    static constexpr const char *areaAlert = "area_alert_channel_id";
    static constexpr const char *arrival = "arrival_check_in";
    static constexpr const char *babyMonitor = "baby_monitor_alerts_v1";
};

class ArrivalSender;

enum class AttentionKind { alert, message, sos };

// A short sound or vibration for a message whose conversation is on screen; the desktop has none.
class PlatformAttentionFeedback {
public:
    bool supported() const { return false; }
    bool play(AttentionKind, const QString &) const { return false; }
};

// The pages a click may open.
struct NotificationPages {
    std::function<PageBuilder(const Device &peer)> chat;
    std::function<PageBuilder(const QString &groupId)> group;
    std::function<PageBuilder(const std::optional<QString> &postId)> area;
    std::function<PageBuilder()> emergency;
};
NotificationPages defaultNotificationPages();

class NotificationController final : public AppLifecycle,
                                     public TransportNotices,
                                     public MessageNotifications,
                                     public NotificationReadiness,
                                     public NotificationPermissions {
    Q_OBJECT

public:
    static constexpr int kNearbyId = 0;
    static constexpr int kPrivateId = 1;
    static constexpr int kFileId = 2;
    static constexpr int kAreaAlertId = 3;
    // A watcher's overdue alert, and the traveller's own trip reminder beside it.
    static constexpr int kArrivalId = 4;
    static constexpr int kJourneyId = 5;
    // The one Bitchat notification, on a slot of its own so that it never takes back another.
    static constexpr int kBitchatId = 6;
    static constexpr int kMonitorBase = 890;
    static constexpr std::size_t kMaxAreaAlerts = 128;
    static constexpr int kGroupBase = 1000;
    static constexpr qsizetype kMaxPayloadLength = 4096;
    static constexpr std::size_t kMaxMessageKeys = 512;
    static constexpr std::size_t kMaxShown = 512;
    static constexpr std::size_t kMaxCooldowns = 2048;
    static constexpr wendl::Micros kInitializeLimit = std::chrono::seconds(10);

    struct Collaborators {
        std::shared_ptr<NotificationEnvironment> environment;
        // The screen state; none in a graph without a UI.
        AppUi *ui = nullptr;
        wendl::TimeSource &time;
        // Creates the facility when it is first needed.
        std::function<std::shared_ptr<NotificationFacility>()> facility;
        Logger log;
        NotificationPages pages = defaultNotificationPages();
        // The native side of actionable notifications; none on the desktop.
        std::shared_ptr<NotificationActionChannel> actionChannel = nullptr;
    };

    struct ShowResult {
        bool native = false;
        bool shown = false;
    };

    explicit NotificationController(Collaborators collaborators);
    ~NotificationController() override;

    void onInit() override;
    QCoro::Task<> onClose() override;

    // The facility's initialisation, started on first use and again after it failed.
    wendl::Future<void> ready();
    bool available() const { return available_; }
    const std::shared_ptr<PlatformNotificationActionBridge> &actionBridge() const { return bridge_; }

    // NotificationPermissions: the desktop has no permission dialog.
    bool canRequestPermission() const override { return NotificationPlatform::hasPermissionDialog(); }
    QCoro::Task<std::optional<bool>> permissionGranted() override;
    QCoro::Task<std::optional<bool>> requestPermission() override;
    QCoro::Task<> openPermissionSettings() override;

    // MessageNotifications.
    void foregroundMessage(const QString &uniqueId, bool sos) override;
    QCoro::Task<> syncPrivateSos(Message message) override;
    void showFileTransferNotification(const QString &fromDisplayName, const QString &fileName) override;
    void showChatReceivedNotification(const QString &fromDisplayName, const QString &text,
                                      const QString &ownDisplayName, const QString &fromDeviceId,
                                      std::optional<std::int64_t> express, const QString &uniqueId,
                                      bool sos) override;

    // Bitchat private notices, handed on to the Bitchat notification part once one is attached;
    // dropped before.
    using BitchatNoticeSink = std::function<void(std::shared_ptr<BitchatPrivateNotice> notice, const void *runtime)>;
    // A new notice of the runtime named by `runtime`, its key in the registry.
    void receiveBitchatPrivate(std::shared_ptr<BitchatPrivateNotice> notice, const void *runtime);
    void refreshBitchatNotifications();
    void attachBitchatNotifications(BitchatNoticeSink receive, std::function<void()> refresh);
    // The Bitchat notification part, owned from here on: its notices, refreshes and taps arrive
    // through the hooks above, it attaches at `onInit` and closes within `onClose`.
    void setBitchatPart(std::shared_ptr<BitchatNotificationPart> part);
    // A tap on the Bitchat notification, already checked against this device's owner.
    void attachBitchatOpen(std::function<void(wendl::Json payload)> open) { bitchatOpen_ = std::move(open); }
    // Opens the Bitchat conversation of `key` unless it is opening already.
    void openBitchatTarget(const QString &key, PageBuilder builder) { openTarget(key, std::move(builder)); }
    // Shows the Bitchat notification with `payload`; the facility's failures are passed on.
    QCoro::Task<> showBitchat(QString payload);
    // Takes the Bitchat notification back; a facility that cannot is ignored, other failures are
    // passed on.
    QCoro::Task<> cancelBitchat();
    bool closing() const { return closing_; }
    // A warning naming `what` and the error's type only.
    void warn(const QString &what, const std::exception_ptr &error) const;

    // TransportNotices.
    void showAreaAlertNotification(const wendl::AreaPost &post) override;
    void showGroupReceivedNotification(const PrivateGroup &group, const QString &details) override;
    QCoro::Task<> recognizePeer(QString oldId, QString newId) override;
    void showUserNearbyNotification(const Device &device) override;

    // NotificationReadiness.
    void uiReady() override;
    void uiUnavailable() override;

    // A click on a toast (or the one that launched the program): its payload.
    void onSelectNotification(const std::optional<QString> &payload);
    void navigateToChat(const QString &localDeviceId, const QString &peerId);

    // Completes once the private and group notifications queued so far are done.
    wendl::Future<void> privateWriterIdle() const { return privateWriter_.idle(); }
    wendl::Future<void> areaWriterIdle() const { return areaWriter_.idle(); }
    wendl::Future<void> syncAreaAlert(wendl::AreaPost post);

    // The presenter of the arrival alarms: true when something was shown. A map whose "tag" is a
    // journey reminder's shows the traveller's own reminder, any other a watcher's alert.
    QCoro::Task<bool> showArrivalReminder(std::optional<QVariantMap> presentation);
    // Takes the traveller's reminder of `key` off the screen when this process showed it (a native
    // side withdraws its own through the action bridge's purge).
    QCoro::Task<> withdrawJourneyReminder(QString key);
    // Takes a watcher's arrival alert off the screen when this process showed it.
    QCoro::Task<> withdrawArrivalAlert();
    // The own trip's reminder for the alarm of `key` at `revision`, due in `remaining`. StateError
    // "Trip changed before reminder scheduling" when the sender's trip is no longer that one.
    static QVariantMap journeyReminderPresentation(const ArrivalSender &sender, const QString &owner,
                                                   wendl::Timestamp now, const AppLocalizations &texts,
                                                   const QString &key, std::int64_t revision,
                                                   wendl::Micros remaining);

    // The baby monitor's alarms; `current` tells whether the monitor session still wants them.
    QCoro::Task<bool> prepareBabyMonitorAlerts();
    QCoro::Task<bool> prepareBabyMonitorNotifications();
    QCoro::Task<bool> showBabyMonitorAlarm(BabyMonitorAlarm alarm, std::function<bool()> current, QString session);
    QCoro::Task<> clearBabyMonitorAlarms(std::optional<BabyMonitorAlarm> alarm, QString session);
    static int monitorAlarmId(BabyMonitorAlarm alarm) { return kMonitorBase + int(alarm); }

    // Whether a finding page may raise notifications while `guard` holds.
    QCoro::Task<bool> prepareFindingNotifications(std::function<bool()> guard);

    // Settles once the withdrawals of ended alerts run at start have finished.
    wendl::Future<void> reconciled() const { return reconciled_.future(); }

    // The labels the native side puts on its action buttons.
    static wendl::Json actionLabels(const AppLocalizations &texts);
    static int groupNotificationId(const QString &groupId);
    static QString chatTag(const QString &deviceId);
    static QString groupTag(const QString &groupId);

private:
    struct ShowRequest {
        int id = 0;
        QString title;
        QString body;
        QString channel;
        std::optional<QString> tag;
        std::optional<NotificationActionContext> context;
        bool localOnly = false;
        std::optional<QString> payload;
        std::optional<QString> sender;
        std::optional<NotificationStamp> stamp;
    };
    struct Shown {
        bool native = false;
        QString reference;
        NotificationScope scope = NotificationScope::contact;
        QString target;
    };

    QCoro::Task<> initialize();
    QCoro::Task<ShowResult> show(ShowRequest request);
    QCoro::Task<> chatReceived(QString from, QString text, QString own, QString deviceId,
                               std::optional<std::int64_t> express, QString uniqueId, bool sos);
    QCoro::Task<> groupReceived(PrivateGroup group, wendl::Json message);
    QCoro::Task<> fileTransfer(QString from, QString fileName);
    QCoro::Task<> userNearby(Device device);
    QCoro::Task<> withdrawSos(NotificationScope scope, QString target, QString reference, int id);
    QCoro::Task<> privateSos(Message message);
    QCoro::Task<> areaAlert(wendl::AreaPost post);
    QCoro::Task<> reconcileEndedAlerts();
    QCoro::Task<bool> monitorAlarm(BabyMonitorAlarm alarm, std::function<bool()> current, QString session);
    QCoro::Task<> clearMonitorAlarms(std::optional<BabyMonitorAlarm> alarm, QString session);

    std::optional<NotificationActionContext> actionContext(NotificationScope scope, const QString &target,
                                                          const QString &reference, bool sos,
                                                          std::int64_t revision = 0) const;
    // A stamp of the action service, taken before a notification's first wait; none without it.
    std::optional<NotificationStamp> capture(NotificationScope scope, const QString &target,
                                             const QString &reference) const;
    // False once closing, or when a history erasure since the stamp made it stale.
    bool mayPublish(const std::optional<NotificationStamp> &stamp = std::nullopt) const;
    bool mayNotify(const Device &device) const;
    QString notificationText(const QString &text, std::optional<std::int64_t> express) const;
    std::shared_ptr<const AppLocalizations> texts() const;
    std::optional<QString> ownerOrNone() const;
    QString payloadText(wendl::Json payload) const;
    void recordShown(int id, Shown record);
    void drainNavigation();
    // Takes the payload of a notification the native side opened, as a tap; one request at a time.
    void readNativeOpen();
    void popToFirstPage();
    void openTarget(const QString &key, PageBuilder builder);
    NotificationPlatform &platform();

    Collaborators c_;
    std::unique_ptr<NotificationPlatform> platform_;
    BitchatNoticeSink bitchatReceive_;
    std::function<void()> bitchatRefresh_;
    std::function<void(wendl::Json payload)> bitchatOpen_;
    std::shared_ptr<BitchatNotificationPart> bitchatPart_;
    std::shared_ptr<PlatformNotificationActionBridge> bridge_;
    PlatformAttentionFeedback attention_;
    bool available_ = false;
    // Set first thing when closing, before the writers have finished.
    bool closing_ = false;
    std::optional<wendl::Future<void>> initializing_;
    wendl::SerialChain privateWriter_;
    wendl::SerialChain areaWriter_;
    wendl::SerialChain monitorWriter_;
    wendl::Completer<void> reconciled_;

    // Nearby: the elapsed time of each device's last notification, oldest first.
    std::deque<QString> cooldownOrder_;
    QHash<QString, wendl::Micros> cooldowns_;
    // Devices whose nearby notification is being shown: their sightings meanwhile are dropped.
    QSet<QString> nearbyInFlight_;

    std::deque<QString> foregroundOrder_;
    QSet<QString> foregroundIds_;
    std::deque<QString> groupKeyOrder_;
    QSet<QString> groupKeys_;
    std::deque<int> shownOrder_;
    std::map<int, Shown> shown_;

    std::optional<wendl::Json> pendingNavigation_;
    bool nativeOpenRunning_ = false;
    bool uiIsReady_ = false;
    int uiEpoch_ = 0;
    std::optional<QString> openTargetKey_;

    // The area alert toast 3 shows, and whether natively.
    std::optional<std::pair<QString, bool>> shownAreaAlert_;
    // The key of the journey reminder this process shows as a toast.
    std::optional<QString> shownJourneyKey_;
    bool shownArrivalAlert_ = false;
    std::deque<QString> areaAlertOrder_;
    QSet<QString> areaAlertIds_;
    // Monitor alarm toast id to its monitor session.
    std::map<int, QString> monitorAlarms_;
};

} // namespace wendloper
