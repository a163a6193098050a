#pragma once

// The target's side of a search: search tickets for a permitted seeker's query, the seeker's
// search, stop and probe admitted under the local grant, the native search indication and the
// Bluetooth finding role kept while the search lasts, and the searchAck and probeReply answers.

#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_search_work.h"
#include "service/finding/finding_transport.h"

#include "core/async.h"
#include "core/protocol_clock.h"
#include "features/finding/finding_control.h"
#include "features/finding/finding_search.h"
#include "features/finding/finding_search_tickets.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

namespace platform {
class NativeFindingSearch;
}

class FindingSearchReceiver final : public QObject, public std::enable_shared_from_this<FindingSearchReceiver> {
    Q_OBJECT

public:
    using Grant = FindingPermissionRepository::Grant;
    using WorkPtr = std::shared_ptr<FindingSearchWork>;
    using NativePtr = std::shared_ptr<platform::NativeFindingSearch>;
    using EndCallback = std::function<QCoro::Task<>()>;
    // Gives the role's close action, empty when no role was opened.
    using RoleClose = std::function<void()>;

    struct Collaborators {
        std::shared_ptr<FindingPermissionRepository> repository;
        // Whether the account's profile ownership is held.
        std::function<bool()> ownership;
        wendl::ProtocolNow now;
        std::function<QVariant(const QString &peer)> accessRevision;
        // The runtime is open, its profile current and the native engine can search.
        std::function<bool()> searchAvailable;
        // The native search indication for a work; `end` runs when the engine ended it.
        std::function<NativePtr(WorkPtr work, EndCallback end)> reserveNative;
        std::function<void(const FindingContactPort &port, const WorkPtr &work)> onAdmitted;
        std::function<RoleClose(const FindingContactPort &port, const WorkPtr &work)> openRole;
        std::function<void(std::exception_ptr error)> report;
    };

    static constexpr qsizetype maxPeers = 1000;
    static constexpr qsizetype maxOperations = 1000;
    static constexpr qsizetype maxOperationsPerPeer = 100;
    static constexpr qsizetype maxAdmissions = 1000;
    static constexpr qsizetype maxAdmissionsPerPeer = 100;
    static constexpr qsizetype maxReplies = 1000;
    static constexpr qsizetype maxRepliesPerPeer = 100;
    static constexpr qsizetype maxRetained = 1000;

    // StateError "Finding search profile unavailable" unless the ownership is held.
    explicit FindingSearchReceiver(Collaborators collaborators);
    ~FindingSearchReceiver() override;

    // Takes a search, stop or probe. ArgumentError "Not a finding search request";
    // FeatureAdmissionCancelled; StateError "Finding search admissions full", "Finding search
    // peers full", "Finding search work full" and the native reservation's errors.
    QCoro::Task<> receive(FindingContactPort port, wendl::FindingControl control);
    // A ticket for a permitted contact's query, or none. ArgumentError "Not a finding query";
    // StateError "Finding tickets full".
    std::optional<QString> issueTicket(const FindingContactPort &port, const wendl::FindingControl &query,
                                       const Grant &grant);
    void maintain();
    // The works of the live operations whose search lease is current and shown.
    QList<WorkPtr> activeSearches();
    // Operations whose native release failed and that wait for a confirmed close.
    qsizetype unreleased() const { return unreleased_.size(); }
    qsizetype operations() const { return qsizetype(operations_.size()); }

    void close() { closed_ = true; }

Q_SIGNALS:
    void changed();

private:
    struct SearchPeer {
        Grant grant;
        FindingContactPort port;
        std::shared_ptr<wendl::FindingSearchState> state;
    };
    using PeerPtr = std::shared_ptr<SearchPeer>;
    struct Operation {
        PeerPtr peer;
        WorkPtr work;
        NativePtr native;
        wendl::FindingSearchScope scope;
        std::shared_ptr<wendl::FindingSearchLease> lease;
        RoleClose role;
        bool roleOpened = false;
        bool pumping = false;
        std::optional<wendl::Future<void>> retirement;
        bool retrying = false;
        bool prepared = false;
        bool dirty = false;
    };
    using OperationPtr = std::shared_ptr<Operation>;

    bool held() const;
    QVariant access(const QString &peer) const;
    bool allowed(const SearchPeer &peer) const;
    wendl::FindingSearchScope scopeOf(const LocalFindingPermission &grant) const;
    PeerPtr peerFor(const FindingContactPort &port, const Grant &grant);
    bool live(const Operation &operation) const;
    wendl::FindingSearchTickets &tickets();
    QCoro::Task<> admit(FindingContactPort port, wendl::FindingControl control);
    QCoro::Task<> admitSearch(FindingContactPort port, wendl::FindingControl control,
                              std::shared_ptr<FindingPermissionLease> captured, wendl::FindingSearchScope scope);
    void answerProbe(const FindingContactPort &port, const wendl::FindingControl &control, const Grant &grant);
    void reply(const FindingContactPort &port, const wendl::FindingControl &control, std::optional<bool> state,
               std::function<bool()> current = nullptr);
    QCoro::Task<> sendReply(FindingContactPort port, wendl::FindingControl answer, std::function<bool()> wanted,
                            QString key);
    void queue(const OperationPtr &operation);
    QCoro::Task<> runPump(OperationPtr operation);
    QCoro::Task<> pump(OperationPtr operation);
    wendl::Future<void> retire(const OperationPtr &operation);
    QCoro::Task<> release(OperationPtr operation);
    void track(wendl::Future<void> work);
    void report(std::exception_ptr error) const;
    void notify();

    Collaborators c_;
    std::optional<wendl::FindingSearchTickets> tickets_;
    QHash<QString, PeerPtr> peers_;
    std::vector<OperationPtr> operations_;
    QSet<Operation *> unreleased_;
    QHash<QString, qsizetype> admissions_;
    qsizetype admitted_ = 0;
    QHash<QString, wendl::Future<void>> replies_;
    QHash<QString, qsizetype> repliesPerPeer_;
    const QVariant noAccess_;
    bool closed_ = false;
};

} // namespace wendloper
