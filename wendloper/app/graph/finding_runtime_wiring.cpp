/*
 * Gathers what the finding runtime needs from the rest of the program and starts it. One function
 * fills the transport side of the inputs with closures over the transport service; the other adds
 * database, texts, storage lock and native bridge, then builds the runtime, registers it and waits
 * until it is ready. The closures refer to services by reference or bare pointer, so those
 * services have to outlive the runtime. The database must be set before the transport is bound,
 * because one closure copies it.
 */
#include "app/graph/finding_runtime_wiring.h"

#include "app/graph/finding_feedback_native.h"
#include "app/graph/finding_native_bridges.h"
#include "app/graph/service_graph.h"
#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations.h"
#include "platform/finding_native_host.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "service/core/logging_service.h"
#include "service/safety/sos_sender_service.h"
#include "service/storage/database_service.h"
#include "service/storage/storage_ownership.h"
#include "transport/ble/ble_finding_leases.h"
#include "transport/hub/transport_service.h"

namespace wendloper {

namespace {

// Passes the calls on to a lease without testing it, so it must be given a real one; captureSignal
// below creates a hold only when it has a lease.
class SignalHold final : public FindingSignalHold {
public:
    explicit SignalHold(std::shared_ptr<BleFindingSignalLease> lease) : lease_(std::move(lease)) {}
    std::optional<wendl::FindingSignalReading> reading() override { return lease_->reading(); }
    bool renew(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) override { return lease_->renew(ingress); }
    void close() override { lease_->close(); }

private:
    std::shared_ptr<BleFindingSignalLease> lease_;
};

} // namespace

void bindFindingTransport(FindingRuntimeInputs &inputs, TransportService &service)
{
    inputs.transport = &service.finding();
    // Packs five values into one variant that can be compared as a whole. If peerRevision goes
    // from 3 to 4, the second entry changes from "3" to "4" and the old and new variants are
    // unequal.
    inputs.accessRevision = [&service](const QString &peer) {
        const AccessRevision access = service.findingAccessRevision(peer);
        return QVariant(QStringList{access.account, QString::number(access.peerRevision), access.identityId,
                                    QString::number(access.accessGeneration),
                                    QString::number(access.verificationRevision)});
    };
    inputs.identityId = [&service] { return service.meshIdentityId(); };
    inputs.transportClosed = [&service] { return service.closed(); };
    inputs.openRole = [&service](const FindingContactPort &port, bool seeker, std::function<bool()> live) {
        const std::shared_ptr<BleFindingRoleLease> role =
            service.finding().openFindingRole(port, seeker, std::move(live));
        // The closer shares ownership of the lease, so the role lasts at least as long as the
        // closer is kept. When no role was opened the closer is still returned and does nothing,
        // so receiving one does not prove that a role is held.
        return FindingRuntimeInputs::Closer([role] {
            if (role) {
                role->close();
            }
        });
    };
    inputs.openScan = [&service](std::function<bool()> live) {
        const std::shared_ptr<BleFindingScanLease> scan = service.finding().openFindingScan(std::move(live));
        // Works as for the role: a valid closer comes back even when there is no scan to close.
        return FindingRuntimeInputs::Closer([scan] {
            if (scan) {
                scan->close();
            }
        });
    };
    inputs.captureSignal = [&service](const FindingContactPort &port,
                                      std::function<bool()> authorized) -> std::shared_ptr<FindingSignalHold> {
        const std::shared_ptr<BleFindingSignalLease> lease =
            service.finding().captureFindingSignal(port, std::move(authorized));
        // Here a refusal is visible to the caller, which gets null instead of an empty hold.
        return lease ? std::make_shared<SignalHold>(lease) : nullptr;
    };
    // Copies the database pointer as it is now, so a database assigned to the inputs afterwards
    // would not be seen. The sender counts as bound when both its database and its safety
    // transport are the very same objects, compared by address.
    inputs.senderBound = [&service, database = inputs.database](const SosSenderService &sender) {
        return sender.database() == database &&
               sender.transportService() == &service.safety();
    };
    // A QPropertyNotifier reports changes only while it exists, so the caller has to keep the
    // returned vector for as long as it wants to be told. One change function serves known
    // identities, verified identities and the pairing revision, and is not told which of them
    // changed.
    inputs.watch = [&service](std::function<void()> onChange) {
        std::vector<std::unique_ptr<QPropertyNotifier>> notifiers;
        notifiers.emplace_back(new QPropertyNotifier(service.bindableKnownIdentities().addNotifier(onChange)));
        notifiers.emplace_back(new QPropertyNotifier(service.bindableVerifiedIdentities().addNotifier(onChange)));
        notifiers.emplace_back(new QPropertyNotifier(service.bindablePairingRevision().addNotifier(onChange)));
        return notifiers;
    };
}

QCoro::Task<> installFindingRuntime(AppServices &services, const ServiceGraphBase &base, wendl::TimeSource &time)
{
    // Leaves without registering a runtime, which is what makes the entry tests answer false on a
    // host without a finding engine.
    if (!base.findingEngine || !base.channels || !services.contains<TransportService>() ||
        !services.contains<DatabaseService>()) {
        co_return;
    }
    TransportService &transport = services.read<TransportService>();
    const Logger log = services.read<LoggingService>().createLogger(QStringLiteral("FindingRuntime"));
    FindingRuntimeInputs in;
    // Has to precede the binding below, whose sender check captures this pointer.
    in.database = &services.read<DatabaseService>();
    bindFindingTransport(in, transport);
    in.time = &time;
    in.channels = base.channels.get();
    // Can be set outright, since the guard above has already returned when there is no engine.
    in.supported = true;
    in.account = transport.meshIdentityId();
    in.localId = transport.localGroupMemberId();
    AppUi *ui = services.contains<AppUi>() ? &services.read<AppUi>() : nullptr;
    // Looks up the locale at each call, so a presentation made after a language change uses the
    // new language. Without a UI the default lookup is used.
    const auto texts = [ui] { return ui ? systemLocalizations(ui->locale()) : systemLocalizations(); };
    in.ringPresentation = [texts](const FindingRingWork &) {
        const auto t = texts();
        return platform::FindingPresentation{t->findingRingAction(), t->findingRingAction(), t->findingStopRingAction(),
                                             t->findingStopRingAction(), false};
    };
    in.searchPresentation = [texts](const FindingSearchWork &) {
        const auto t = texts();
        return platform::FindingPresentation{t->findingSearchTitle(), t->findingSearchTitle(),
                                             t->findingStopRingAction(), t->findingStopRingAction(), false};
    };
    in.preciseBody = [texts](const FindingSearchWork &) { return texts()->findingSearchTitle(); };
    in.lostPresentation = [texts](const FindingLostSession &) {
        const auto t = texts();
        return platform::FindingLostPresentation{t->findingLostTitle(), t->findingLostMessage(),
                                                 t->findingStopRingAction(), false};
    };
    // The logger is captured by value, because the runtime may report errors long after this
    // coroutine has ended.
    in.reporter = [log](std::exception_ptr error) {
        log.warning(QStringLiteral("Finding failure: ") + wendl::describeException(error));
    };
    // Both are copied out because the closure runs later: base is only borrowed, and the inputs
    // are moved into the runtime below.
    const auto directory = base.databaseDirectory;
    const QString account = in.account;
    in.acquireOwnership = [directory, account]() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
        const QString folder = directory ? co_await directory() : QString();
        // The account is part of the file name, so accounts do not share a lock: folder "/data"
        // and account "a1" give "/data/finding-a1.lock". The captures live in the closure and not
        // in the coroutine frame, so the stored function must stay alive until this task has
        // finished.
        std::unique_ptr<StorageOwnership> held =
            co_await acquireStorageOwnership(folder + QStringLiteral("/finding-") + account + QStringLiteral(".lock"));
        co_return std::shared_ptr<StorageOwnership>(std::move(held));
    };
    in.feedbackOutput = [](platform::FindingNativeHost &host) { return nativeFindingFeedback(host); };
    // Without a registered bridge maker, makeBridge keeps the default it has in the inputs.
    if (services.contains<FindingNativeBridges>()) {
        const FindingNativeBridges *bridges = &services.read<FindingNativeBridges>();
        in.makeBridge = [bridges](QString owner, std::function<void(std::exception_ptr)> reporter,
                                  std::function<bool()> ownership) {
            return bridges->build(std::move(owner), std::move(reporter), std::move(ownership));
        };
    }
    auto runtime = std::make_shared<FindingRuntime>(std::move(in));
    // Registered before the wait, so that screens can already find the runtime and wait for its
    // readiness themselves.
    services.add(runtime);
    try {
        co_await runtime->ready();
        log.debug(QStringLiteral("Finding runtime ready"));
    } catch (...) {
        // A failed start is logged and goes no further, so the caller's setup continues. The
        // runtime stays registered, and those who wait on its readiness see the failure there.
        log.warning(QStringLiteral("Finding unavailable: ") + wendl::describeException(std::current_exception()));
    }
}

} // namespace wendloper
