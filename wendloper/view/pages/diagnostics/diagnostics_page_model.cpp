#include "view/pages/diagnostics/diagnostics_page_model.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/save_dialog.h"
#include "service/attachments/attachment_export.h"
#include "service/core/app_services.h"
#include "service/diagnostics/field_diagnostics_service.h"
#include "service/relay/android_discovery_service.h"
#include "service/shell/app_ui.h"
#include "view/pages/diagnostics/diagnostics_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "core/errors.h"

#include <algorithm>

namespace wendloper {

namespace {

template<typename T>
std::shared_ptr<T> optionalService(const AppServices &services)
{
    return services.contains<T>() ? services.readShared<T>() : nullptr;
}

} // namespace

DiagnosticsPageModel::DiagnosticsPageModel(QObject *parent) : QObject(parent) {}

DiagnosticsPageModel::~DiagnosticsPageModel()
{
    close();
}

void DiagnosticsPageModel::componentComplete()
{
    PageModel::attach(this, lcPages, "Failed to attach the connection health page to its services:",
                      [&](AppServices &services) { attach(services); });
}

void DiagnosticsPageModel::attach(AppServices &services)
{
    _transport = services.readShared<DiagnosticsTransport>();
    _measurements = services.readShared<FieldDiagnosticsService>();
    _radios = optionalService<AndroidDiscoveryService>(services);
    dialog_ = optionalService<SaveDialog>(services);
    ui_ = optionalService<AppUi>(services);
    lifecycle_ = optionalService<ApplicationState>(services);
    time_ = optionalService<wendl::TimeSource>(services);
    const auto bump = [this] { redraw(); };
    watches_.push_back(_transport->bindableBleLinkCount().addNotifier(bump));
    watches_.push_back(_transport->bindableConnectedLanSessions().addNotifier(bump));
    watches_.push_back(_measurements->bindableRunning().addNotifier(bump));
    watches_.push_back(_measurements->bindableRevision().addNotifier(bump));
    if (lifecycle_) {
        connections_.push_back(connect(lifecycle_.get(), &ApplicationState::resumedChanged, this,
                                       &DiagnosticsPageModel::lifecycleChanged));
    }
    if (time_) {
        QPointer<DiagnosticsPageModel> self(this);
        timer_ = time_->periodic(kRedrawInterval, [self] {
            if (self && self->foreground_) {
                self->redraw();
            }
        });
    }
    redraw();
}

void DiagnosticsPageModel::lifecycleChanged()
{
    foreground_ = lifecycle_ && lifecycle_->resumed();
    if (foreground_) {
        redraw();
    }
}

std::shared_ptr<const AppLocalizations> DiagnosticsPageModel::texts() const
{
    if (!texts_) {
        texts_ = AppLocalizations::of(this);
    }
    return texts_ ? texts_ : lookupAppLocalizations(u"en");
}

bool DiagnosticsPageModel::running() const
{
    return _measurements && _measurements->running();
}

void DiagnosticsPageModel::redraw()
{
    if (closed_ || !_transport || !_measurements) {
        return;
    }
    const std::shared_ptr<const AppLocalizations> t = texts();
    const QString &locale = t->localeName();
    const wendl::MeshRouterDiagnostics router = _transport->diagnostics();
    const std::int64_t values[5] = {_transport->bindableBleLinkCount().value(),
                                    _transport->bindableConnectedLanSessions().value(), router.neighbours,
                                    router.relayedPeers, router.queued};
    for (int i = 0; i < 5; ++i) {
        figures_[i] = formatDiagnosticNumber(values[i], locale);
    }
    layout_ = decideDiagnosticsTiles(std::min(width_, kDiagnosticsMaxWidth));
    FieldTestInputs inputs;
    inputs.running = _measurements->running();
    inputs.exporting = exporting_;
    inputs.rowCount = _measurements->rowCount();
    inputs.bytesSent = _measurements->bytesSent();
    inputs.bytesReceived = _measurements->bytesReceived();
    inputs.delivered = _measurements->deliveredCount();
    inputs.medianMilliseconds = _measurements->medianMilliseconds();
    if (_radios) {
        inputs.bridgeBattery = _radios->batteryPercent();
    }
    view_ = decideFieldTest(inputs, *t);
    ++redraws_;
    Q_EMIT changed();
}

void DiagnosticsPageModel::setWidth(double width)
{
    width_ = width;
    redraw();
}

void DiagnosticsPageModel::toggle()
{
    if (!_measurements || exporting_) {
        return;
    }
    if (_measurements->running()) {
        _measurements->stop();
    } else {
        _measurements->start();
    }
}

void DiagnosticsPageModel::reset()
{
    if (_measurements && view_.resetEnabled) {
        _measurements->clear();
    }
}

void DiagnosticsPageModel::exportTest()
{
    if (view_.exportEnabled) {
        wendl::runDetached(_export(), QStringLiteral("Field test export"));
    }
}

QCoro::Task<> DiagnosticsPageModel::_export()
{
    if (exporting_ || !_measurements) {
        co_return;
    }
    exporting_ = true;
    redraw();
    QPointer<DiagnosticsPageModel> self(this);
    const std::shared_ptr<FieldDiagnosticsService> recorder = _measurements;
    const std::shared_ptr<SaveDialog> dialog = dialog_;
    const std::shared_ptr<AppUi> ui = ui_;
    const std::shared_ptr<const AppLocalizations> t = texts();
    bool failed = false;
    try {
        co_await recorder->sampleNow();
        if (!dialog) {
            wendl::raise<wendl::StateError>("No save dialog");
        }
        const QByteArray bytes = recorder->exportCsv().toUtf8();
        co_await saveExport(*dialog, bytes, QString::fromLatin1(kExportName), t->fieldTestExport());
    } catch (...) {
        failed = true;
        qCWarning(lcPages).noquote() << "Field test export failed:"
                                     << wendl::describeException(std::current_exception());
    }
    if (!self || self->closed_) {
        co_return;
    }
    if (failed && ui) {
        ui->message(t->error(), t->error_generic());
    }
    exporting_ = false;
    redraw();
}

void DiagnosticsPageModel::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    timer_.reset();
    watches_.clear();
    for (const QMetaObject::Connection &connection : connections_) {
        disconnect(connection);
    }
    connections_.clear();
}

} // namespace wendloper
