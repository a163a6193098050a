/*
 * Loads two settings from the preference store once, writes them back with confirmation and
 * publishes them, with the permission answers, as bindable properties. Both saves first await the
 * shared load from ready(), so a late load cannot replace a newly saved value. The start-up prompt
 * sets its flag before it asks and removes it again when no answer came.
 */
#include "controller/settings_controller.h"

#include "controller/controller_log.h"
#include "platform/preference_store.h"
#include "service/core/app_services.h"
#include "service/shell/notification_permissions.h"
#include "service/core/stored_preference.h"

#include "core/errors.h"

namespace wendloper {
namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// Turns an unconfirmed write into an exception, so that the callers' assignment after it is
// skipped and the property keeps its old value.
QCoro::Task<> storeSetting(QCoro::Task<bool> writing)
{
    if (!co_await writing) {
        wendl::raise<wendl::StateError>("Settings could not be saved");
    }
}

} // namespace

SettingsController::SettingsController(AppServices &services) : AppComponent(services) {}

SettingsController::~SettingsController() = default;

PreferenceStore &SettingsController::preferences() const
{
    return services().read<PreferenceStore>();
}

// Null when no such service is registered; the callers must check for it.
NotificationPermissions *SettingsController::notifications() const
{
    return services().contains<NotificationPermissions>() ? &services().read<NotificationPermissions>() : nullptr;
}

void SettingsController::onInit()
{
    // Starts the load early without waiting for it; whoever needs the values awaits ready().
    ready();
}

wendl::Future<void> SettingsController::ready()
{
    // The future is kept for the controller's lifetime, so the load runs once and later calls see
    // the same outcome.
    if (!ready_) {
        ready_ = wendl::share(load());
    }
    return *ready_;
}

QCoro::Task<> SettingsController::load()
{
    // QCoro tasks start when called and neither loader suspends, so both values are already set at
    // the first co_await.
    QCoro::Task<> retention = loadMessageRetentionPolicy();
    QCoro::Task<> cooldown = loadNotificationCooldown();
    co_await retention;
    co_await cooldown;
}

// A value of another type would otherwise stop every later save; the default stands in for it
// until a save overwrites it.
QCoro::Task<> SettingsController::loadMessageRetentionPolicy()
{
    // An absent key and a FormatError both leave the default in place: value_or() covers the
    // first, and in the second the assignment never happens. Other exceptions pass to the caller
    // of ready().
    QString policy = key(kUnlimitedRetention);
    try {
        policy = storedText(preferences(), key(kRetentionKey)).value_or(policy);
    } catch (const wendl::FormatError &error) {
        qCWarning(lcController).noquote() << error.message() << "- the default applies";
    }
    messageRetentionPolicy_ = policy;
    co_return;
}

QCoro::Task<> SettingsController::loadNotificationCooldown()
{
    // Nothing stored gives 5 minutes, a stored 30 gives 30.
    qint64 minutes = kDefaultCooldownMinutes;
    try {
        minutes = storedInt(preferences(), key(kCooldownKey)).value_or(minutes);
    } catch (const wendl::FormatError &error) {
        qCWarning(lcController).noquote() << error.message() << "- the default applies";
    }
    notificationCooldown_ = minutes;
    co_return;
}

QCoro::Task<> SettingsController::saveMessageRetentionPolicy(QString policy)
{
    const wendl::Future<void> loaded = ready();
    co_await loaded;
    QCoro::Task<> saving = storeSetting(preferences().setString(key(kRetentionKey), policy));
    co_await saving;
    // Reached only after a confirmed write, so bindings never show a policy that the store
    // refused.
    messageRetentionPolicy_ = policy;
}

QCoro::Task<> SettingsController::saveNotificationCooldown(qint64 minutes)
{
    // As for the policy, the load has to finish first. The minutes are stored as given; their
    // range is the caller's to keep.
    const wendl::Future<void> loaded = ready();
    co_await loaded;
    QCoro::Task<> saving = storeSetting(preferences().setInt(key(kCooldownKey), minutes));
    co_await saving;
    notificationCooldown_ = minutes;
}

QCoro::Task<> SettingsController::refreshNotificationPermission()
{
    NotificationPermissions *port = notifications();
    if (!port) {
        notificationPermissionGranted_ = false;
        co_return;
    }
    try {
        QCoro::Task<std::optional<bool>> asking = port->permissionGranted();
        const std::optional<bool> granted = co_await asking;
        // No answer counts as not granted, unlike an exception, which leaves the property
        // untouched.
        notificationPermissionGranted_ = granted.value_or(false);
    } catch (...) {
        qCDebug(lcController).noquote() << "The notification permission is unknown:"
                                        << wendl::describeException(std::current_exception());
    }
}

QCoro::Task<> SettingsController::updateNotificationPermissionNeeded()
{
    NotificationPermissions *port = notifications();
    if (!port) {
        notificationPermissionGranted_ = false;
        co_return;
    }
    // A coroutine cannot co_await inside a catch handler, so the failure is noted and the refresh
    // follows below. An error while opening the system settings takes this path too.
    bool failed = false;
    try {
        QCoro::Task<std::optional<bool>> requesting = port->requestPermission();
        const std::optional<bool> granted = co_await requesting;
        notificationPermissionGranted_ = granted.value_or(false);
        if (!notificationPermissionGranted_.value()) {
            QCoro::Task<> opening = port->openPermissionSettings();
            co_await opening;
        }
    } catch (...) {
        qCDebug(lcController).noquote() << "The notification permission request failed:"
                                        << wendl::describeException(std::current_exception());
        failed = true;
    }
    if (failed) {
        QCoro::Task<> refreshing = refreshNotificationPermission();
        co_await refreshing;
    }
}

QCoro::Task<> SettingsController::updateLocationPermissionNeeded()
{
    QCoro::Task<bool> asking = permissions_.hasRequiredPermissions();
    locationPermissionGranted_ = co_await asking;
}

wendl::Future<void> SettingsController::requestStartupNotifications(std::function<bool()> mayShow)
{
    return prompt_.run([this, mayShow = std::move(mayShow)] { return promptOnce(mayShow); });
}

QCoro::Task<> SettingsController::promptOnce(std::function<bool()> mayShow)
{
    NotificationPermissions *port = notifications();
    // mayShow() is asked again after the waits below, because the situation may change during each
    // of them.
    if (!port || !port->canRequestPermission() || !mayShow()) {
        co_return;
    }
    QCoro::Task<> refreshing = refreshNotificationPermission();
    co_await refreshing;
    // The flag is read only after the refresh, so the permission state is brought up to date even
    // when the prompt was shown at an earlier start.
    if (!mayShow() || preferences().getBool(key(kPromptedKey)).value_or(false)) {
        co_return;
    }
    // Recorded before the dialog opens, so an application that ends while it is showing does not
    // ask again at the next start.
    QCoro::Task<bool> marking = preferences().setBool(key(kPromptedKey), true);
    if (!co_await marking) {
        qCWarning(lcController) << "The notification prompt could not be recorded";
    }
    if (notificationPermissionGranted_.value()) {
        co_return;
    }
    if (!mayShow()) {
        QCoro::Task<> forgetting = forgetPrompt();
        co_await forgetting;
        co_return;
    }
    std::optional<bool> answer;
    try {
        QCoro::Task<std::optional<bool>> requesting = port->requestPermission();
        answer = co_await requesting;
    } catch (...) {
        qCDebug(lcController).noquote() << "The start-up notification request failed:"
                                        << wendl::describeException(std::current_exception());
    }
    // An exception also lands here, since it leaves `answer` empty. A refusal is an answer: it
    // keeps the flag, and the prompt does not return.
    if (!answer) {
        QCoro::Task<> forgetting = forgetPrompt();
        co_await forgetting;
        co_return;
    }
    notificationPermissionGranted_ = *answer;
}

// Offered again at a later start.
QCoro::Task<> SettingsController::forgetPrompt()
{
    QCoro::Task<bool> removing = preferences().remove(key(kPromptedKey));
    // If the removal fails the flag stays, and later starts will not offer the prompt.
    if (!co_await removing) {
        qCWarning(lcController) << "The notification prompt flag could not be removed";
    }
}

} // namespace wendloper
