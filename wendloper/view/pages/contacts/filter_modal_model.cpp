/*
 * Passes the choices of a sort-and-filter sheet to the devices controller and reads the current
 * values back from it. The model stores no choice of its own: a setter emits nothing, and the
 * controller's property notifiers raise the matching signal, so QML redraws from the controller's
 * state. Before attaching, the getters give neutral values and the setters do nothing.
 */
#include "view/pages/contacts/filter_modal_model.h"

#include "controller/app_service_context.h"
#include "controller/devices_controller.h"
#include "service/core/app_services.h"
#include "view/pages/contacts/contact_decisions.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

namespace wendloper {

FilterModalModel::FilterModalModel(QObject *parent) : QObject(parent) {}

FilterModalModel::~FilterModalModel() = default;

// Reads the controller without asking whether it is registered, so it has to be there. Clearing
// the observers first keeps a second attach from doubling the signals.
void FilterModalModel::attach(AppServices &services)
{
    devices_ = &services.read<DevicesController>();
    observers_.clear();
    observers_.push_back(devices_->bindableSortCriteria().addNotifier([this] { Q_EMIT sortChanged(); }));
    observers_.push_back(devices_->bindableStatusFilter().addNotifier([this] { Q_EMIT statusChanged(); }));
    observers_.push_back(devices_->bindableTypeFilter().addNotifier([this] { Q_EMIT typeChanged(); }));
    observers_.push_back(devices_->bindableGenderFilter().addNotifier([this] { Q_EMIT gendersChanged(); }));
    // The notifiers report later changes only, so the four signals go out once here to replace the
    // neutral values QML may have read before.
    Q_EMIT sortChanged();
    Q_EMIT statusChanged();
    Q_EMIT typeChanged();
    Q_EMIT gendersChanged();
}

void FilterModalModel::begin()
{
    PageModel::attach(this, lcPages, "Failed to attach the filter sheet to its services:",
                      [&](AppServices &services) { attach(services); });
}

int FilterModalModel::sortCriteria() const
{
    return int(devices_ ? devices_->bindableSortCriteria().value() : SortCriteria::none);
}

int FilterModalModel::statusFilter() const
{
    return int(devices_ ? devices_->bindableStatusFilter().value() : DeviceStatus::all);
}

int FilterModalModel::typeFilter() const
{
    return int(devices_ ? devices_->bindableTypeFilter().value() : DeviceType::all);
}

QStringList FilterModalModel::genderFilter() const
{
    QStringList names;
    if (devices_) {
        for (Gender gender : devices_->bindableGenderFilter().value()) {
            names.append(genderName(gender));
        }
    }
    return names;
}

void FilterModalModel::applySort(int criteria)
{
    // The number comes from QML, so it is checked against the first and last criteria before the
    // cast; one outside that range is ignored.
    if (devices_ && criteria >= int(SortCriteria::none) && criteria <= int(SortCriteria::nameDesc)) {
        devices_->applySort(SortCriteria(criteria));
    }
}

void FilterModalModel::statusChip(int status, bool selected)
{
    if (devices_ && status >= int(DeviceStatus::all) && status <= int(DeviceStatus::offline)) {
        // The chip is not applied directly: the helper turns the tapped status and its new state
        // into the filter to set.
        devices_->applyStatusFilter(statusFilterAfterChip(DeviceStatus(status), selected));
    }
}

void FilterModalModel::typeChip(int type, bool selected)
{
    if (!devices_ || type < int(DeviceType::all) || type > int(DeviceType::blacklisted)) {
        return;
    }
    // An empty result means that this tap leaves the type filter as it is.
    if (const std::optional<DeviceType> next = typeFilterAfterChip(DeviceType(type), selected)) {
        devices_->applyTypeFilter(*next);
    }
}

void FilterModalModel::toggleGender(const QString &gender)
{
    if (devices_) {
        devices_->toggleGenderFilter(genderFromName(gender));
    }
}

void FilterModalModel::reset()
{
    if (!devices_) {
        return;
    }
    // Genders are changed by toggling, so each selected one is toggled off: with two selected, two
    // calls leave none. The loop runs over a copy returned by value(), which the toggles do not
    // alter.
    for (Gender gender : devices_->bindableGenderFilter().value()) {
        devices_->toggleGenderFilter(gender);
    }
    devices_->applyStatusFilter(DeviceStatus::all);
    devices_->applyTypeFilter(DeviceType::all);
    devices_->applySort(SortCriteria::none);
}

} // namespace wendloper
