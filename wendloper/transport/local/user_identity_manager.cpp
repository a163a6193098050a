/*
 * Keeps an announced name in step with the login's profile signals. The constructor subscribes a
 * recomputation to them and to the extra triggers, storing a cancel function for each
 * subscription. Disposal runs the cancels and stops later recomputations.
 */
#include "transport/local/user_identity_manager.h"

#include "platform/signal_observation.h"
#include "transport/ports/transport_ports.h"

#include <memory>

namespace wendloper {

UserIdentityManager::UserIdentityManager(TransportLogin &login, std::vector<QUntypedBindable> triggers, Logger log)
    : login_(login), log_(std::move(log))
{
    const auto onString = [this](const QString &) { recompute(); };
    const auto onFlag = [this](const bool &) { recompute(); };
    cancels_.push_back(observe<bool>(login.bindableDiscoverable(), onFlag));
    cancels_.push_back(observe<QString>(login.bindableUsername(), onString));
    cancels_.push_back(observe<QString>(login.bindableGender(), onString));
    cancels_.push_back(observe<bool>(login.bindableShareGender(), onFlag));
    for (QUntypedBindable &trigger : triggers) {
        if (!trigger.isValid()) {
            continue;
        }
        // A QPropertyNotifier observes for as long as it lives and cannot be copied, while
        // std::function needs copyable captures, hence the shared pointer. Assigning an empty
        // notifier ends the observation.
        auto notifier = std::make_shared<QPropertyNotifier>(trigger.addNotifier([this] { recompute(); }));
        cancels_.push_back([notifier] { *notifier = QPropertyNotifier(); });
    }
}

UserIdentityManager::~UserIdentityManager()
{
    dispose();
}

void UserIdentityManager::dispose()
{
    if (disposed_) {
        return;
    }
    // Set before the cancels run, so a recomputation arriving meanwhile returns at once and a
    // second call, such as the destructor's, does nothing.
    disposed_ = true;
    for (const std::function<void()> &cancel : cancels_) {
        cancel();
    }
    cancels_.clear();
}

QString UserIdentityManager::announcedName(bool discoverable, const QString &nickname, bool shareGender,
                                           const QString &gender)
{
    if (!discoverable) {
        return QLatin1String(kHiddenName) + QLatin1String(kSeparator);
    }
    // The separator stays even without a gender: "nick" gives "nick||f" when "f" is shared and
    // "nick||" when not.
    return nickname + QLatin1String(kSeparator) + (shareGender ? gender : QString());
}

void UserIdentityManager::recompute()
{
    if (disposed_) {
        return;
    }
    const QString next = announcedName(login_.bindableDiscoverable().value(), login_.bindableUsername().value(),
                                       login_.bindableShareGender().value(), login_.bindableGender().value());
    // The names themselves stay out of the log.
    log_.debug(next == username_.value() ? QStringLiteral("Announced name recomputed, unchanged")
                                         : QStringLiteral("Announced name recomputed, changed"));
    // QProperty tells its observers only of a differing value, so an unchanged name stays silent.
    username_ = next;
}

} // namespace wendloper
