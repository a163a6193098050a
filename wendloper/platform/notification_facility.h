#pragma once

// The desktop's notifications: toasts shown and replaced by an integer id, cancelled by id, with a
// launch payload handed back when the user clicks one.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

struct NotificationFacilitySettings {
    QString appName;
    QString appUserModelId;
    QString activatorGuid;
};

struct NotificationToast {
    int id = 0;
    QString title;
    QString body;
    // Handed back on a click; a toast without one is not clickable.
    std::optional<QString> payload;
    // The label of the click action, where the desktop shows one.
    QString openLabel;
};

// Called on the UI thread with the payload of the clicked toast.
using NotificationTapHandler = std::function<void(std::optional<QString> payload)>;

class NotificationFacility {
public:
    NotificationFacility();
    virtual ~NotificationFacility();

    // True when the system's notification service answers; the handler is kept until dispose.
    virtual QCoro::Task<bool> initialize(NotificationFacilitySettings settings, NotificationTapHandler onTap) = 0;
    // Replaces an earlier toast of the same id. Throws when the system refuses it.
    virtual QCoro::Task<> show(NotificationToast toast) = 0;
    virtual QCoro::Task<> cancel(int id) = 0;
    // The payload of the toast whose click started this process, if one did.
    virtual QCoro::Task<std::optional<QString>> launchPayload() = 0;
    // Stops the callbacks into this process; safe to call again.
    virtual void stopCallbacks() = 0;
    // Releases the system's side; stops the callbacks first. Safe to call again.
    virtual void dispose() = 0;
};

// The facility of the system this program runs on.
std::unique_ptr<NotificationFacility> createSystemNotificationFacility();

// Stops the callbacks of every facility alive in this process (the host's tear-down).
void closeNotificationCallbacks();

} // namespace wendloper
