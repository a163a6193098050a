/*
 * Joins two observable lists, the blocked ids and the known devices, into rows that QML can read.
 * After attach, a change in either list emits changed, and the rows are rebuilt from the current
 * values at the next read. Unblocking only starts the removal in the service and never edits the
 * rows itself.
 */
#include "view/pages/contacts/blocked_users_page_model.h"

#include "controller/app_service_context.h"
#include "controller/devices_controller.h"
#include "service/contacts/blacklist_service.h"
#include "service/core/app_services.h"
#include "view/pages/contacts/contact_decisions.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/device_value.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

BlockedUsersPageModel::BlockedUsersPageModel(QObject *parent) : QObject(parent) {}

BlockedUsersPageModel::~BlockedUsersPageModel() = default;

void BlockedUsersPageModel::attach(AppServices &services)
{
    blocks_ = &services.read<BlacklistService>();
    // The devices controller is optional; without it every blocked id still gets a row, in the
    // form used for unknown devices.
    devices_ = services.contains<DevicesController>() ? &services.read<DevicesController>() : nullptr;
    // Dropping the old notifiers ends the subscriptions of an earlier attach, which would
    // otherwise emit changed a second time.
    observers_.clear();
    const auto bump = [this] { Q_EMIT changed(); };
    observers_.push_back(blocks_->bindableBlacklist().addNotifier(bump));
    if (devices_) {
        observers_.push_back(devices_->bindableDevices().addNotifier(bump));
    }
    // Notifiers report only later changes, so the values already present have to be announced
    // here.
    Q_EMIT changed();
}

void BlockedUsersPageModel::begin()
{
    PageModel::attach(this, lcPages, "Failed to attach the blocked users page to its services:",
                      [&](AppServices &services) { attach(services); });
}

QVariantList BlockedUsersPageModel::rows() const
{
    QVariantList rows;
    if (!blocks_) {
        return rows;
    }
    const QList<Device> known = devices_ ? devices_->devices() : QList<Device>();
    // With x and y blocked and only y among the devices, the result is x with found false and its
    // id as name, then y with its username.
    for (const QString &id : blocks_->bindableBlacklist().value()) {
        const auto found = std::find_if(known.begin(), known.end(), [&id](const Device &d) { return d.id == id; });
        if (found == known.end()) {
            rows.append(QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("found"), false},
                                    {QStringLiteral("name"), id}});
            continue;
        }
        // Passing true gives an unspecified gender the person sign instead of none. An age of zero
        // or below becomes 0, which hides it.
        rows.append(QVariantMap{{QStringLiteral("id"), id},
                                {QStringLiteral("found"), true},
                                {QStringLiteral("device"), deviceToVariant(*found)},
                                {QStringLiteral("name"), found->username},
                                {QStringLiteral("genderMark"), int(genderMark(found->gender, true))},
                                {QStringLiteral("age"), found->age > 0 ? found->age : 0}});
    }
    return rows;
}

void BlockedUsersPageModel::unblock(const QString &peerId)
{
    if (!blocks_) {
        return;
    }
    // Not awaited and reports nothing: a refused save leaves the id in the list, which the page shows.
    wendl::runDetached([](BlacklistService *blocks, QString id) -> QCoro::Task<> {
        // The service pointer and the id are parameters, not captures, because a coroutine copies
        // its parameters into its frame while captures would die with the temporary lambda. The
        // model is not used here, so it may go away during the save; the service may not.
        try {
            co_await blocks->remove(id);
        } catch (...) {
            qCWarning(lcPages).noquote() << "An unblock was not saved:"
                                         << wendl::describeException(std::current_exception());
        }
    }(blocks_, peerId),
                       QStringLiteral("Unblocking a user"));
}

} // namespace wendloper
