/*
 * Works out what the Around me tab shows from the window measurements, the chosen section and the
 * shared filter and contact state. A change in any of these raises the one changed signal, after
 * which QML rereads the properties. The properties built on look() gather the inputs afresh and
 * pass them to decideAroundMe, so no decision is cached. The services are looked up once, in
 * componentComplete, and an absent one leaves its inputs at their defaults.
 */
#include "view/pages/home/around_me_page.h"

#include "view/pages/root/pages_log.h"
#include "view/widgets/message_composer_model.h"

#include "controller/app_service_context.h"
#include "controller/devices_controller.h"
#include "service/account/contact_access_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"

#include "core/errors.h"

namespace wendloper {

// The flags build on each other: no filters without the selector, no reset without the filters.
// For example, section 0 in a roomy window with a status filter set shows all three; restricted
// contacts then hide filters and reset but keep the selector and turn the hint on.
AroundMeLook decideAroundMe(const AroundMeInputs &inputs)
{
    AroundMeLook look;
    look.selectorShown = !inputs.compact && !inputs.composerCompact;
    const bool people = inputs.section == 0;
    look.filtersShown = look.selectorShown && people && !inputs.restricted;
    look.resetShown = look.filtersShown && (inputs.statusFiltered || inputs.typeFiltered || inputs.genderChosen);
    look.restrictedHint = inputs.restricted;
    look.areaCompact = inputs.compact || inputs.composerCompact;
    return look;
}

AroundMePageModel::AroundMePageModel(QObject *parent) : QObject(parent) {}

AroundMePageModel::~AroundMePageModel() = default;

void AroundMePageModel::componentComplete()
{
    try {
        AppServices &services = AppServiceContext::services(this);
        if (services.contains<DevicesController>()) {
            devices_ = services.readShared<DevicesController>();
            // A notifier stops watching when it is destroyed, so each one is kept in observers_.
            // That member is declared after the service pointers and is therefore destroyed before
            // them.
            const auto rebuild = [this] { Q_EMIT changed(); };
            observers_.push_back(devices_->bindableStatusFilter().addNotifier(rebuild));
            observers_.push_back(devices_->bindableTypeFilter().addNotifier(rebuild));
            observers_.push_back(devices_->bindableGenderFilter().addNotifier(rebuild));
        }
        if (services.contains<ContactAccessService>()) {
            contacts_ = services.readShared<ContactAccessService>();
            observers_.push_back(contacts_->bindableRestricted().addNotifier([this] { Q_EMIT changed(); }));
        }
        if (services.contains<AppUi>()) {
            ui_ = services.readShared<AppUi>();
            watchUi();
        }
    } catch (...) {
        qCWarning(lcPages).noquote() << "The Around me page has no services:"
                                      << wendl::describeException(std::current_exception());
    }
    // Outside the try block, so bindings refresh even when a lookup threw halfway; services found
    // before the failure stay in use.
    Q_EMIT changed();
}

void AroundMePageModel::watchUi()
{
    // The counter's value is not read: any change to it selects People.
    peopleRequests_ = ui_->bindableDevicesTabRequests().addNotifier([this] { select(0); });
}

AroundMeLook AroundMePageModel::look() const
{
    AroundMeInputs inputs;
    inputs.section = section_;
    inputs.compact = compact_;
    // A height of 0 means QML has not supplied one yet, so the composer's rule is skipped until
    // then.
    inputs.composerCompact = screenHeight_ > 0 && composerNeedsCompactLayout(screenHeight_, keyboardInset_, 0);
    inputs.restricted = contacts_ && contacts_->restricted();
    if (devices_) {
        inputs.statusFiltered = devices_->bindableStatusFilter().value() != DeviceStatus::all;
        inputs.typeFiltered = devices_->bindableTypeFilter().value() != DeviceType::all;
        inputs.genderChosen = !devices_->bindableGenderFilter().value().isEmpty();
    }
    return decideAroundMe(inputs);
}

void AroundMePageModel::setCompact(bool compact)
{
    if (compact_ != compact) {
        compact_ = compact;
        Q_EMIT changed();
    }
}

void AroundMePageModel::setScreenHeight(double height)
{
    if (screenHeight_ != height) {
        screenHeight_ = height;
        Q_EMIT changed();
    }
}

void AroundMePageModel::setKeyboardInset(double inset)
{
    if (keyboardInset_ != inset) {
        keyboardInset_ = inset;
        Q_EMIT changed();
    }
}

void AroundMePageModel::select(int section)
{
    if (section != 0 && section != 1) {
        return;
    }
    // Emitted before the comparison, so choosing the section already shown still releases the
    // focus.
    Q_EMIT focusReleased();
    if (section_ != section) {
        section_ = section;
        Q_EMIT changed();
    }
}

void AroundMePageModel::resetFilters()
{
    if (!devices_) {
        return;
    }
    devices_->bindableGenderFilter().setValue({});
    devices_->applyStatusFilter(DeviceStatus::all);
    devices_->applyTypeFilter(DeviceType::all);
    // The sort order needs no notifier of its own, since no input of look() depends on it; the
    // filter changes above reach QML through theirs.
    devices_->applySort(SortCriteria::none);
}

} // namespace wendloper
