#pragma once

#include "model/device.h"

#include "features/social/composed_profile_avatar.h"

#include <QObject>
#include <QProperty>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace wendloper {

class DevicesController;

// The avatar of a peer: the composed avatar of its social profile when that has one (else the
// default), and the person icon exactly when it carries a social profile without a composed
// avatar.
struct UserAvatarLook {
    std::optional<wendl::ComposedProfileAvatar> avatar;
    bool personIcon = false;
};

UserAvatarLook decideUserAvatar(const Device &device);

// The device the lists know now under the id of `device` (displayed, discovered, partners), else
// `device` itself.
Device currentDevice(const DevicesController *devices, const Device &device);

// What UserAvatar hands to SocialAvatar for the device QML gives it.
class UserAvatarHelper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant device READ device WRITE setDevice NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(int avatarColor READ avatarColor NOTIFY changed)
    Q_PROPERTY(QString avatarSymbol READ avatarSymbol NOTIFY changed)
    Q_PROPERTY(bool personIcon READ personIcon NOTIFY changed)

public:
    explicit UserAvatarHelper(QObject *parent = nullptr);
    ~UserAvatarHelper() override;

    QVariant device() const { return device_; }
    void setDevice(const QVariant &device);
    QString name() const { return current().username; }
    int avatarColor() const;
    QString avatarSymbol() const;
    bool personIcon() const { return decideUserAvatar(current()).personIcon; }

Q_SIGNALS:
    void changed();

private:
    Device current() const;
    void watch();

    QVariant device_;
    DevicesController *devices_ = nullptr;
    bool looked_ = false;
    std::vector<QPropertyNotifier> observers_;
};

} // namespace wendloper
