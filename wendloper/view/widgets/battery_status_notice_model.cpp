/*
 * Decides from the battery band and power mode whether a notice is shown and keeps that decision
 * current for QML. On completion the model finds the service and attaches to it; from then on a
 * change of either property runs redraw, which decides the whole view again and emits one signal
 * for all properties.
 */
#include "view/widgets/battery_status_notice_model.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "transport/ble/battery_mode_service.h"

namespace wendloper {

BatteryNoticeView decideBatteryNotice(BatteryBand band, RuntimePowerMode mode, const AppLocalizations &texts)
{
    BatteryNoticeView view;
    const bool saving = mode == RuntimePowerMode::powerSaver || mode == RuntimePowerMode::ultraLowPower;
    const bool weak = band == BatteryBand::critical || band == BatteryBand::low;
    // Both conditions are needed: a critical battery in a mode that does not save gives no notice,
    // and neither does saving on a better battery. The view returned then is the default, hidden
    // one.
    if (!saving || !weak) {
        return view;
    }
    view.shown = true;
    view.critical = band == BatteryBand::critical;
    view.title = view.critical ? texts.batteryCriticalTitle() : texts.batterySavingTitle();
    view.hint = texts.batterySavingHint();
    view.accessibleLabel = view.title + QStringLiteral(". ") + view.hint;
    return view;
}

BatteryStatusNoticeModel::BatteryStatusNoticeModel(QObject *parent) : QObject(parent) {}

BatteryStatusNoticeModel::~BatteryStatusNoticeModel() = default;

void BatteryStatusNoticeModel::componentComplete()
{
    try {
        AppServices &services = AppServiceContext::services(this);
        if (services.contains<BatteryModeService>()) {
            attach(services.read<BatteryModeService>());
        }
    } catch (const std::exception &) {
        // Outside a mounted application there is no battery mode, and no notice.
    }
}

void BatteryStatusNoticeModel::attach(BatteryModeService &service)
{
    service_ = &service;
    // Destroying the notifiers ends their registrations, so a service attached earlier no longer
    // causes redraws.
    watches_.clear();
    const auto bump = [this] { redraw(); };
    watches_.push_back(service.bindableBatteryBand().addNotifier(bump));
    watches_.push_back(service.bindablePowerMode().addNotifier(bump));
    // The notifiers report later changes only; the state at the time of attaching has to be read
    // here.
    redraw();
}

void BatteryStatusNoticeModel::redraw()
{
    // The QPointer turns null when the service is destroyed, and a redraw after that clears the
    // notice.
    if (!service_) {
        view_ = {};
    } else {
        std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
        // The texts are looked up at each redraw instead of being kept, with English when none are
        // found.
        if (!texts) {
            texts = lookupAppLocalizations(u"en");
        }
        view_ = decideBatteryNotice(service_->batteryBand(), service_->powerMode(), *texts);
    }
    Q_EMIT changed();
}

} // namespace wendloper
