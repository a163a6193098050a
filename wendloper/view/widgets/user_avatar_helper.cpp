/*
 * Works out which avatar to show for a device given by QML, preferring the newest record that the
 * device lists hold for its id. setDevice stores the value and, the first time, looks up the
 * DevicesController and subscribes to its lists. The getters cache nothing: each one resolves the
 * current device again and decides its look from that, so changed() is enough to refresh them all.
 */
#include "view/widgets/user_avatar_helper.h"

#include "controller/app_service_context.h"
#include "controller/devices_controller.h"
#include "service/core/app_services.h"
#include "view/widgets/device_value.h"

#include "core/errors.h"

namespace wendloper {

UserAvatarLook decideUserAvatar(const Device &device)
{
    // A device without a social profile gets the default avatar, not the person icon.
    if (!device.socialProfile) {
        return {};
    }
    const std::optional<wendl::ComposedProfileAvatar> &avatar = device.socialProfile->profile().avatar;
    return {avatar, !avatar.has_value()};
}

Device currentDevice(const DevicesController *devices, const Device &device)
{
    if (devices) {
        // The first list with a matching id wins, so a displayed record is preferred to the same
        // device among the conversation partners.
        for (const QList<Device> &list :
             {devices->displayedDevices(), devices->devices(), devices->conversationPartners()}) {
            for (const Device &candidate : list) {
                if (candidate.id == device.id) {
                    return candidate;
                }
            }
        }
    }
    return device;
}

UserAvatarHelper::UserAvatarHelper(QObject *parent) : QObject(parent) {}

UserAvatarHelper::~UserAvatarHelper() = default;

void UserAvatarHelper::setDevice(const QVariant &device)
{
    device_ = device;
    watch();
    Q_EMIT changed();
}

void UserAvatarHelper::watch()
{
    if (looked_) {
        return;
    }
    // Set before the attempt, so a lookup that fails or finds no controller is not repeated by
    // later calls of setDevice.
    looked_ = true;
    // Outside a mounted application there is no registry; the given record is all there is.
    try {
        AppServices &services = AppServiceContext::services(this);
        if (services.contains<DevicesController>()) {
            devices_ = &services.read<DevicesController>();
            const auto bump = [this] { Q_EMIT changed(); };
            // A QPropertyNotifier unsubscribes when destroyed, so both are kept in observers_ for
            // the life of the helper; they also must not outlive it, since the lambda captures
            // this.
            observers_.push_back(devices_->bindableDisplayedDevices().addNotifier(bump));
            observers_.push_back(devices_->bindableDevices().addNotifier(bump));
        }
    } catch (const wendl::WendlError &) {
        // With a null controller, currentDevice returns the record it was given.
        devices_ = nullptr;
    }
}

Device UserAvatarHelper::current() const
{
    return currentDevice(devices_, deviceFromVariant(device_));
}

int UserAvatarHelper::avatarColor() const
{
    const UserAvatarLook look = decideUserAvatar(current());
    return int(look.avatar ? look.avatar->color() : wendl::ProfileAvatarColor::blue);
}

QString UserAvatarHelper::avatarSymbol() const
{
    const UserAvatarLook look = decideUserAvatar(current());
    // Both the avatar and its symbol are optional; an empty string stands for either one missing,
    // which SocialAvatarHelper takes as no symbol.
    return look.avatar && look.avatar->symbol() ? *look.avatar->symbol() : QString();
}

} // namespace wendloper
