/*
 * Keeps a process-wide list of live facilities so that one call can silence them all, and on
 * Windows implements a facility over the native toast functions. A click travels from the native
 * callback through Qt's event queue to the tap handler. The facility alone owns that handler, so
 * dropping it ends delivery even for clicks already queued.
 */
#include "platform/notification_facility.h"

#include <QList>

#ifdef Q_OS_WIN
#include "platform/toast_notifications_native.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QPointer>
#endif

namespace wendloper {
namespace {

// A function-local static is built on first use, so a facility constructed during static
// initialisation can already register.
QList<NotificationFacility *> &liveFacilities()
{
    static QList<NotificationFacility *> facilities;
    return facilities;
}

#ifdef Q_OS_WIN
// Toasts of the Windows notification platform; a click arrives on a COM thread and is handed to
// the UI thread.
class ToastNotificationFacility final : public NotificationFacility {
public:
    // The call belongs in this destructor: once the base destructor runs, the overrides are gone.
    ~ToastNotificationFacility() override { dispose(); }

    QCoro::Task<bool> initialize(NotificationFacilitySettings settings, NotificationTapHandler onTap) override
    {
        // The native callback gets only a weak reference, so it cannot prolong the handler's life
        // past stopCallbacks.
        onTap_ = std::make_shared<NotificationTapHandler>(std::move(onTap));
        std::weak_ptr<NotificationTapHandler> handler = onTap_;
        co_return native::initializeToasts(
            settings.appUserModelId.toStdU16String(), settings.activatorGuid.toStdU16String(),
            [handler](const std::u16string &arguments) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [handler, payload = QString::fromStdU16String(arguments)] {
                        // The lock is taken at delivery, not at the click, so a click queued
                        // before the handler was dropped does nothing.
                        if (const std::shared_ptr<NotificationTapHandler> tap = handler.lock(); tap && *tap) {
                            (*tap)(payload);
                        }
                    },
                    Qt::QueuedConnection);
            });
    }
    QCoro::Task<> show(NotificationToast toast) override
    {
        // Stays unset without a payload, while an empty payload is still passed on as an empty
        // string.
        std::optional<std::u16string> launch;
        if (toast.payload) {
            launch = toast.payload->toStdU16String();
        }
        if (!native::showToast(toast.id, toast.title.toStdU16String(), toast.body.toStdU16String(), launch)) {
            wendl::raise<wendl::StateError>("Toast refused");
        }
        co_return;
    }
    QCoro::Task<> cancel(int id) override
    {
        native::cancelToast(id);
        co_return;
    }
    QCoro::Task<std::optional<QString>> launchPayload() override
    {
        const std::optional<std::u16string> launch = native::takeToastLaunchArguments();
        co_return launch ? std::optional<QString>(QString::fromStdU16String(*launch)) : std::nullopt;
    }
    void stopCallbacks() override
    {
        onTap_.reset();
        native::stopToastCallbacks();
    }
    void dispose() override
    {
        stopCallbacks();
        native::disposeToasts();
    }

private:
    std::shared_ptr<NotificationTapHandler> onTap_;
};
#endif

} // namespace

#ifdef Q_OS_WIN
std::unique_ptr<NotificationFacility> createSystemNotificationFacility()
{
    return std::make_unique<ToastNotificationFacility>();
}
#endif

NotificationFacility::NotificationFacility()
{
    liveFacilities().append(this);
}

NotificationFacility::~NotificationFacility()
{
    liveFacilities().removeOne(this);
}

void closeNotificationCallbacks()
{
    // A copy: stopping may end a facility's life.
    const QList<NotificationFacility *> facilities = liveFacilities();
    for (NotificationFacility *facility : facilities) {
        // Looked up again on each round, because an earlier stop may have destroyed this facility
        // and left its pointer dangling in the copy.
        if (liveFacilities().contains(facility)) {
            facility->stopCallbacks();
        }
    }
}

} // namespace wendloper
