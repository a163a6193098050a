#pragma once

// The name this device announces on the older nearby link: the nickname and, when shared, the
// gender, or only the product name while the user is not discoverable.

#include "service/core/logging_service.h"

#include <QProperty>
#include <QString>

#include <functional>
#include <vector>

namespace wendloper {

class TransportLogin;

class UserIdentityManager {
public:
    static constexpr const char *kHiddenName = "Wendloper";
    static constexpr const char *kSeparator = "||";

    // `login` must outlive the manager. `triggers` are further signals (the transport's current
    // discovery id and profile revision) whose changes recompute the name.
    UserIdentityManager(TransportLogin &login, std::vector<QUntypedBindable> triggers, Logger log);
    ~UserIdentityManager();
    UserIdentityManager(const UserIdentityManager &) = delete;
    UserIdentityManager &operator=(const UserIdentityManager &) = delete;

    // Empty until the first change of any observed signal.
    QBindable<QString> bindableUsername() { return &username_; }
    QString username() const { return username_.value(); }

    // Ends every observation; the name stays as it is.
    void dispose();
    bool disposed() const { return disposed_; }

    // The announced name for these profile values.
    static QString announcedName(bool discoverable, const QString &nickname, bool shareGender, const QString &gender);

private:
    void recompute();

    TransportLogin &login_;
    Logger log_;
    QProperty<QString> username_;
    std::vector<std::function<void()>> cancels_;
    bool disposed_ = false;
};

} // namespace wendloper
