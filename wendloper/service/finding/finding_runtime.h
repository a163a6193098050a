#pragma once

// Device finding for one account: builds the finding services in order and wires them to each
// other, to the transport and to the native engine bridge; the one receiver of finding controls;
// a coalesced refresh on every change finding depends on; the grant announcements to contacts;
// and the operations the screens call.

#include "service/core/app_lifecycle.h"
#include "service/finding/finding_feedback_controller.h"
#include "service/finding/finding_permission.h"
#include "service/finding/finding_permission_queries.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_remote_permissions.h"
#include "service/finding/finding_ring_outbox.h"
#include "service/finding/finding_search_client.h"
#include "service/finding/finding_transport.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QProperty>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace wendloper {

namespace platform {
class FindingNativeHost;
class PlatformChannels;
struct FindingLostPresentation;
struct FindingPresentation;
} // namespace platform

class AuthorizedLocationSource;
class DatabaseService;
class FindingLostSession;
class FindingPointAcquisition;
class FindingRingJournal;
class FindingRingReceiver;
class FindingRingSender;
class FindingRingWork;
class FindingSearchReceiver;
class FindingSearchWork;
class FindingUwbCoordinator;
class FindingUwbPreference;
class MessageHistoryGuards;
class SosSenderService;
class StorageOwnership;

struct FindingRuntimeInputs {
    // Subscribes `onChange` to a stream of changes under `context`.
    using ChangeStream = std::function<QMetaObject::Connection(QObject *context, std::function<void()> onChange)>;
    using Closer = std::function<void()>;

    DatabaseService *database = nullptr;
    FindingTransport *transport = nullptr;
    // What the runtime reads of the transport beside its finding interface: the access revision of
    // a peer (of "" for its global part), the current mesh identity id and whether it is closed.
    std::function<QVariant(const QString &peer)> accessRevision;
    std::function<QString()> identityId;
    std::function<bool()> transportClosed;
    // The Bluetooth finding roles, scan and signal readings, closed through what they give.
    std::function<Closer(const FindingContactPort &port, bool seeker, std::function<bool()> live)> openRole;
    std::function<Closer(std::function<bool()> live)> openScan;
    std::function<std::shared_ptr<FindingSignalHold>(const FindingContactPort &port, std::function<bool()> authorized)>
        captureSignal;
    // Whether a sender sends through this runtime's transport and database.
    std::function<bool(const SosSenderService &sender)> senderBound;
    // The change watcher: subscribes `onChange` to the values finding depends on (the known,
    // authorised and verified contacts, the contact restriction and the watch dependency).
    std::function<std::vector<std::unique_ptr<QPropertyNotifier>>(std::function<void()> onChange)> watch;
    // The protocol clock and its timers.
    wendl::TimeSource *time = nullptr;
    platform::PlatformChannels *channels = nullptr;
    // Whether the program's host answers the finding channel.
    bool supported = false;

    QString account;
    // The local user's peer id, as contacts know it.
    QString localId;
    std::function<bool()> accountCheck;
    std::function<platform::FindingPresentation(const FindingRingWork &work)> ringPresentation;
    std::function<platform::FindingPresentation(const FindingSearchWork &work)> searchPresentation;
    std::function<QString(const FindingSearchWork &work)> preciseBody;
    std::function<platform::FindingLostPresentation(const FindingLostSession &session)> lostPresentation;
    std::function<void(std::exception_ptr error)> reporter;
    QList<ChangeStream> changes;
    QList<ChangeStream> messages;
    std::function<QCoro::Task<std::shared_ptr<StorageOwnership>>()> acquireOwnership;
    // Makes the account's native bridge (given its account, reporter and ownership check); none: the
    // runtime makes one over `channels`.
    std::function<std::unique_ptr<platform::FindingNativeHost>(QString account,
                                                               std::function<void(std::exception_ptr)> reporter,
                                                               std::function<bool()> ownership)>
        makeBridge;
    // The feedback controller's native output over the bridge.
    std::function<FindingFeedbackController::Reserve(platform::FindingNativeHost &host)> feedbackOutput;
};

class FindingRuntime final : public AppLifecycle, public std::enable_shared_from_this<FindingRuntime> {
    Q_OBJECT

public:
    using CallerCheck = std::function<bool()>;
    using Grant = FindingPermissionRepository::Grant;

    static constexpr qsizetype maxAnnouncements = 1000;
    static constexpr qsizetype maxLostRecipients = 1000;
    static constexpr wendl::Micros announceInterval = std::chrono::seconds(30);

    explicit FindingRuntime(FindingRuntimeInputs inputs);
    ~FindingRuntime() override;

    // Builds and wires every service once; FeatureAdmissionCancelled when closed or the account
    // stopped being current on the way; a service's own loading failure passes through.
    wendl::Future<void> ready();
    bool initialised() const { return initialised_; }
    bool available() const;
    bool canReceiveSearch() const;
    bool canReceiveRing() const;
    bool canPrepareLost() const;
    bool canStartLost() const;
    // The profile's ownership is held and its account still the current one.
    bool profileCurrent() const;
    // One pass at a time; a request during a pass costs one more pass.
    wendl::Future<void> refresh();
    // How many refresh passes ran.
    int passes() const { return passes_; }

    // The receiver attached to the transport.
    QCoro::Task<> _receive(FindingContactPort port, wendl::FindingControl control);
    bool _remoteMatches(const QString &peer, const QString &fingerprint, const QString &grant,
                        std::int64_t revision) const;
    bool _queuedCurrent(const QueuedFindingRing &entry) const;
    QCoro::Task<> _retireChangedAdvice(QString peer);
    std::optional<FindingContactPort> _contact(const QString &peer) const;

    QCoro::Task<Grant> setAllowed(QString peer, bool allowed, CallerCheck check);
    std::shared_ptr<FindingPermissionQuery> query(const QString &peer, CallerCheck check);
    FindingSearchClient::SessionPtr startSearch(const std::shared_ptr<FindingPermissionQuery> &query,
                                                CallerCheck check);
    QCoro::Task<FindingRingOutbox::Entry> ring(QString peer, CallerCheck check,
                                               std::shared_ptr<FindingPermissionQuery> query = nullptr);
    QCoro::Task<FindingRingOutbox::Entry> stop(FindingRingOutbox::Entry ring, CallerCheck check);
    std::shared_ptr<FindingLostSession> startLost(QString alertText, CallerCheck check, MessageHistoryGuards *guards,
                                                  AuthorizedLocationSource *positions, QString pointText,
                                                  QStringList recipients, SosSenderService *sender);
    std::shared_ptr<FindingPointAcquisition> acquireOwnPoint(CallerCheck check, AuthorizedLocationSource *positions);

    FindingTransport &transport() const { return *in_.transport; }
    platform::FindingNativeHost *native() const { return native_.get(); }
    const std::shared_ptr<FindingPermissionRepository> &grants() const { return grants_; }
    const std::shared_ptr<FindingRemotePermissions> &remoteGrants() const { return remote_; }
    const std::shared_ptr<FindingRingOutbox> &outbox() const { return outbox_; }
    const std::shared_ptr<FindingRingReceiver> &ringReceiver() const { return ringReceiver_; }
    const std::shared_ptr<FindingPermissionQueries> &queries() const { return queries_; }
    const std::shared_ptr<FindingSearchClient> &searchClient() const { return client_; }
    const std::shared_ptr<FindingSearchReceiver> &searchReceiver() const { return searchReceiver_; }
    const std::shared_ptr<FindingUwbCoordinator> &uwb() const { return uwb_; }
    const std::shared_ptr<FindingUwbPreference> &uwbPreference() const { return uwbPreference_; }
    const std::shared_ptr<FindingFeedbackController> &feedback() const { return feedback_; }
    const std::shared_ptr<FindingLostSession> &lostSession() const { return lost_; }

    QCoro::Task<> onClose() override;

private:
    struct Announced {
        wendl::Timestamp at;
        Grant record;
    };

    bool isClosed() const { return closing_ || closed(); }
    bool current() const { return !isClosed() && profileCurrent(); }
    bool accountGate() const;
    void gate() const;
    void report(std::exception_ptr error) const;
    wendl::Timestamp now() const;
    std::optional<QString> standing(const QString &peer) const;
    QCoro::Task<> initialize();
    void startWatcher();
    void observe();
    void scheduleObserve();
    QCoro::Task<> runPasses();
    QCoro::Task<> pass();
    void announce();
    void armAnnouncement(wendl::Timestamp due);
    QCoro::Task<> sendAnnouncement(FindingContactPort port, Grant record);
    QCoro::Task<> withdrawAndMaintain(QString peer);
    void maintainReceivers();

    FindingRuntimeInputs in_;
    std::shared_ptr<StorageOwnership> ownership_;
    std::unique_ptr<platform::FindingNativeHost> native_;
    std::shared_ptr<FindingPermissionRepository> grants_;
    std::shared_ptr<FindingRemotePermissions> remote_;
    std::shared_ptr<FindingRingOutbox> outbox_;
    std::shared_ptr<FindingRingJournal> journal_;
    std::shared_ptr<FindingUwbPreference> uwbPreference_;
    std::shared_ptr<FindingPermissionQueries> queries_;
    std::shared_ptr<FindingPermissionResponder> responder_;
    std::shared_ptr<FindingRingSender> ringSender_;
    std::shared_ptr<FindingRingReceiver> ringReceiver_;
    std::shared_ptr<FindingSearchReceiver> searchReceiver_;
    std::shared_ptr<FindingSearchClient> client_;
    std::shared_ptr<FindingUwbCoordinator> uwb_;
    std::shared_ptr<FindingFeedbackController> feedback_;
    std::shared_ptr<FindingLostSession> lost_;
    std::set<std::shared_ptr<FindingPointAcquisition>> points_;
    std::vector<QMetaObject::Connection> subscriptions_;
    std::vector<std::unique_ptr<QPropertyNotifier>> watchers_;
    bool observePending_ = false;
    std::function<QCoro::Task<>()> detach_;
    QHash<QString, wendl::Future<void>> inFlight_;
    QHash<QString, Announced> lastAnnounced_;
    std::unique_ptr<wendl::Timer> announceTimer_;
    std::optional<wendl::Timestamp> announceDue_;
    std::optional<wendl::Future<void>> ready_;
    std::optional<wendl::Future<void>> pass_;
    int passes_ = 0;
    bool closing_ = false;
    bool initialised_ = false;
    bool again_ = false;
};

} // namespace wendloper
