#include "view/pages/diagnostics/relay_mode_page_model.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"
#include "service/relay/android_discovery_service.h"
#include "service/shell/app_ui.h"
#include "view/pages/diagnostics/diagnostics_ports.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "core/errors.h"

#include <QPointer>

namespace wendloper {

namespace {

QString stateText(RelayModeState state, const AppLocalizations &t)
{
    switch (state) {
    case RelayModeState::stopped:
        return t.relayModeStopped();
    case RelayModeState::waitingForPower:
        return t.relayModeWaiting();
    case RelayModeState::active:
        return t.relayModeActive();
    case RelayModeState::unavailable:
        return t.relayModeUnavailable();
    }
    return t.relayModeUnavailable();
}

// A failed refresh leaves the state the service reports; the card follows it.
QCoro::Task<> refreshQuietly(std::shared_ptr<RelayModeService> relay)
{
    try {
        QCoro::Task<> refreshing = relay->refresh();
        co_await std::move(refreshing);
    } catch (...) {
        qCDebug(lcPages).noquote() << "The relay state did not refresh:"
                                   << wendl::describeException(std::current_exception());
    }
}

} // namespace

RelayModePageView decideRelayModePage(const RelayModePageInputs &in, const AppLocalizations &t)
{
    RelayModePageView view;
    view.active = in.state == RelayModeState::active;
    view.stateText = stateText(in.state, t);
    view.buttonLabel = in.enabled ? t.relayModeStop() : t.relayModeStart();
    view.buttonBusy = in.busy;
    view.buttonStop = !in.busy && in.enabled;
    // A start under way can be stopped at once.
    view.buttonEnabled = !in.busy || in.enabled;
    const QString &locale = t.localeName();
    view.neighbours = LocaleFormat::formatDecimal(in.statistics.neighbours, locale, 0);
    view.forwarded = LocaleFormat::formatDecimal(double(in.statistics.relayed), locale, 0);
    view.queue = t.relayModeStorage(LocaleFormat::formatDecimal(in.statistics.queued, locale, 0));
    view.batteryHelpShown = in.bridgeSupported;
    view.desktopHintShown = !in.bridgeSupported;
    return view;
}

RelayModePageModel::RelayModePageModel(QObject *parent) : QObject(parent) {}

RelayModePageModel::~RelayModePageModel()
{
    close();
}

void RelayModePageModel::begin()
{
    PageModel::attach(this, lcPages, "Failed to attach the relay mode page to its services:",
                      [&](AppServices &services) { attach(services); });
}

void RelayModePageModel::attach(AppServices &services)
{
    if (relay_ || closed_) {
        return;
    }
    relay_ = services.readShared<RelayModeService>();
    transport_ = registeredOrNone<DiagnosticsTransport>(services);
    bridge_ = registeredOrNone<AndroidDiscoveryService>(services);
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    ui_ = registeredOrNone<AppUi>(services);
    time_ = registeredOrNone<wendl::TimeSource>(services);
    if (!time_) {
        time_ = std::make_shared<wendl::RealTimeSource>();
    }
    const auto redraw = [this] { Q_EMIT changed(); };
    observers_.push_back(relay_->bindableState().addNotifier(redraw));
    observers_.push_back(relay_->bindableDesired().addNotifier(redraw));
    observers_.push_back(relay_->bindableBusy().addNotifier(redraw));
    if (lifecycle_) {
        foreground_ = true;
        lifecycleSubscription_ = connect(lifecycle_.get(), &ApplicationState::resumedChanged, this,
                                         &RelayModePageModel::lifecycleChanged);
    }
    timer_ = time_->periodic(kRedrawInterval, [this] {
        if (foreground_ && !closed_) {
            ++redraws_;
            Q_EMIT changed();
        }
    });
    Q_EMIT changed();
}

void RelayModePageModel::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    timer_.reset();
    observers_.clear();
    disconnect(lifecycleSubscription_);
}

void RelayModePageModel::lifecycleChanged()
{
    foreground_ = lifecycle_ && lifecycle_->resumed();
    if (foreground_ && relay_ && !closed_) {
        wendl::runDetached(refreshQuietly(relay_), QStringLiteral("relay mode refresh"));
    }
}

std::shared_ptr<const AppLocalizations> RelayModePageModel::texts() const
{
    const std::shared_ptr<const AppLocalizations> found = AppLocalizations::of(this);
    return found ? found : lookupAppLocalizations(u"en");
}

RelayModePageView RelayModePageModel::decided() const
{
    RelayModePageInputs in;
    if (relay_) {
        in.state = relay_->state();
        in.enabled = relay_->desired();
        in.busy = relay_->busy();
    }
    in.bridgeSupported = bridge_ && bridge_->supported();
    if (transport_) {
        in.statistics = transport_->relayStatistics();
    }
    return decideRelayModePage(in, *texts());
}

QVariantMap RelayModePageModel::view() const
{
    const RelayModePageView v = decided();
    return {
        {QStringLiteral("active"), v.active},
        {QStringLiteral("stateText"), v.stateText},
        {QStringLiteral("buttonLabel"), v.buttonLabel},
        {QStringLiteral("buttonBusy"), v.buttonBusy},
        {QStringLiteral("buttonStop"), v.buttonStop},
        {QStringLiteral("buttonEnabled"), v.buttonEnabled},
        {QStringLiteral("neighbours"), v.neighbours},
        {QStringLiteral("forwarded"), v.forwarded},
        {QStringLiteral("queue"), v.queue},
        {QStringLiteral("batteryHelpShown"), v.batteryHelpShown},
        {QStringLiteral("desktopHintShown"), v.desktopHintShown},
    };
}

void RelayModePageModel::showError()
{
    if (ui_ && !closed_) {
        const std::shared_ptr<const AppLocalizations> t = texts();
        ui_->message(t->error(), t->error_generic());
    }
}

QCoro::Task<> RelayModePageModel::toggleNow()
{
    if (!relay_ || closed_) {
        co_return;
    }
    const QPointer<RelayModePageModel> self(this);
    const std::shared_ptr<RelayModeService> relay = relay_;
    bool failed = false;
    try {
        QCoro::Task<> switching = relay->setEnabled(!relay->desired(), texts());
        co_await std::move(switching);
    } catch (...) {
        failed = true;
        qCInfo(lcPages).noquote() << "Relay mode did not switch:"
                                  << wendl::describeException(std::current_exception());
    }
    if (self && failed) {
        self->showError();
    }
}

void RelayModePageModel::toggle()
{
    wendl::runDetached(toggleNow(), QStringLiteral("relay mode switch"));
}

QCoro::Task<> RelayModePageModel::openBatterySettingsNow(QPointer<RelayModePageModel> self,
                                                         std::shared_ptr<AndroidDiscoveryService> bridge)
{
    bool failed = false;
    try {
        QCoro::Task<> opening = bridge->openBatterySettings();
        co_await std::move(opening);
    } catch (...) {
        failed = true;
        qCInfo(lcPages).noquote() << "The battery settings did not open:"
                                  << wendl::describeException(std::current_exception());
    }
    if (self && failed) {
        self->showError();
    }
}

void RelayModePageModel::openBatterySettings()
{
    if (!bridge_) {
        return;
    }
    wendl::runDetached(openBatterySettingsNow(this, bridge_), QStringLiteral("battery settings"));
}

} // namespace wendloper
