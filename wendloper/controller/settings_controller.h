#pragma once

#include "service/core/app_lifecycle.h"
#include "service/shell/permission_service.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QProperty>
#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

class NotificationPermissions;
class PreferenceStore;

// The message retention policy and the notification cooldown kept in the preference store, the
// state of the notification and location permissions, and the one-time notification prompt of
// the start-up. Without a registered NotificationPermissions the platform has no permission
// dialog: nothing is asked and every answer is none.
class SettingsController : public AppComponent {
    Q_OBJECT

public:
    static constexpr const char *kRetentionKey = "messageRetentionPolicy";
    static constexpr const char *kCooldownKey = "notificationCooldown";
    static constexpr const char *kPromptedKey = "notification_permission_prompted_v1";
    static constexpr const char *kUnlimitedRetention = "unlimited";
    static constexpr qint64 kDefaultCooldownMinutes = 5;

    explicit SettingsController(AppServices &services);
    ~SettingsController() override;

    void onInit() override;
    // The one-time load of both settings; a stored value of another type loads as the default.
    wendl::Future<void> ready();
    // Each waits for the load. StateError "Settings could not be saved" when the store does not
    // confirm the write; the value then stays as it was.
    QCoro::Task<> saveMessageRetentionPolicy(QString policy);
    QCoro::Task<> saveNotificationCooldown(qint64 minutes);

    // Errors keep the previous value.
    QCoro::Task<> refreshNotificationPermission();
    // The user asks to enable notifications: requests them, and opens the system settings when
    // they stay off. On an error it only refreshes.
    QCoro::Task<> updateNotificationPermissionNeeded();
    QCoro::Task<> updateLocationPermissionNeeded();
    // The start-up prompt; `mayShow` tells whether it may still be shown. While one runs, every
    // call shares it. The flag "notification_permission_prompted_v1" stays set only when the
    // system dialog was really shown or the permission was already granted.
    wendl::Future<void> requestStartupNotifications(std::function<bool()> mayShow);

    QString messageRetentionPolicy() const { return messageRetentionPolicy_.value(); }
    QBindable<QString> bindableMessageRetentionPolicy() { return &messageRetentionPolicy_; }
    qint64 notificationCooldown() const { return notificationCooldown_.value(); }
    QBindable<qint64> bindableNotificationCooldown() { return &notificationCooldown_; }
    bool notificationPermissionGranted() const { return notificationPermissionGranted_.value(); }
    QBindable<bool> bindableNotificationPermissionGranted() { return &notificationPermissionGranted_; }
    bool locationPermissionGranted() const { return locationPermissionGranted_.value(); }
    QBindable<bool> bindableLocationPermissionGranted() { return &locationPermissionGranted_; }

private:
    PreferenceStore &preferences() const;
    NotificationPermissions *notifications() const;
    QCoro::Task<> load();
    QCoro::Task<> loadMessageRetentionPolicy();
    QCoro::Task<> loadNotificationCooldown();
    QCoro::Task<> promptOnce(std::function<bool()> mayShow);
    QCoro::Task<> forgetPrompt();

    PermissionService permissions_;
    std::optional<wendl::Future<void>> ready_;
    wendl::SharedTask<void> prompt_;

    QProperty<QString> messageRetentionPolicy_{QString::fromLatin1(kUnlimitedRetention)};
    QProperty<qint64> notificationCooldown_{kDefaultCooldownMinutes};
    QProperty<bool> notificationPermissionGranted_{false};
    QProperty<bool> locationPermissionGranted_{false};
};

} // namespace wendloper
