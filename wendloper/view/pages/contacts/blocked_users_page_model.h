#pragma once

// The blocked-users page: one row per blocked id in the block list's order, with the device the
// discovered-devices list knows for it; Unblock removes the id at once, and the row goes only when
// the block list says so.

#include <QObject>
#include <QProperty>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace wendloper {

class AppServices;
class BlacklistService;
class DevicesController;

class BlockedUsersPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

public:
    explicit BlockedUsersPageModel(QObject *parent = nullptr);
    ~BlockedUsersPageModel() override;

    void attach(AppServices &services);

    // Each row: id, found, device (for the avatar), name, genderMark (0 none, 1 male, 2 female,
    // 3 person), age (0: hidden).
    QVariantList rows() const;

    Q_INVOKABLE void begin();
    Q_INVOKABLE void unblock(const QString &peerId);

Q_SIGNALS:
    void changed();

private:
    BlacklistService *blocks_ = nullptr;
    DevicesController *devices_ = nullptr;
    std::vector<QPropertyNotifier> observers_;
};

} // namespace wendloper
