#pragma once

// The finding grants one account gives its contacts, kept in the shared record store: a standing
// record per contact and an outstanding one until the contact was told of its latest change.

#include "model/finding_native_revocation.h"
#include "service/finding/finding_permission.h"
#include "service/storage/feature_store.h"

#include "core/async.h"
#include "core/ordered_map.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class FindingPermissionRepository final : public QObject,
                                          public std::enable_shared_from_this<FindingPermissionRepository> {
    Q_OBJECT

public:
    using Grant = std::shared_ptr<const LocalFindingPermission>;
    using Grants = wendl::OrderedMap<QString, Grant>;
    using ProceedTest = std::function<bool()>;

    static constexpr qsizetype maxNativeWithdrawals = 1000;
    static constexpr qsizetype maxNativeWithdrawalsPerKey = 100;

    // ArgumentError "Invalid finding permission owner" unless `owner` is 64 lowercase hex digits.
    FindingPermissionRepository(QString owner, FeatureStore store, FindingGrantChecks checks);
    ~FindingPermissionRepository() override;

    const QString &owner() const { return owner_; }
    QString nameSpace() const { return QStringLiteral("finding_local_v1:") + owner_; }

    // Completes once the grants are loaded; StateError "Finding permissions closed".
    wendl::Future<void> ready();
    wendl::Future<void> retry();
    bool available() const;
    Grants records() const { return standing_; }

    bool allows(const QString &peer, const QString &fingerprint) const;
    std::shared_ptr<FindingPermissionLease> capture(const QString &peer) const;
    QList<Grant> pendingAnnouncements() const;
    QCoro::Task<bool> markAnnounced(Grant grant);

    // The user's switch and every withdrawal. ArgumentError "Invalid finding contact";
    // FeatureAdmissionCancelled when the request is refused or superseded.
    QCoro::Task<Grant> _setAllowed(QString peer, bool allowed, ProceedTest proceed, Grant original = nullptr);
    QCoro::Task<> withdraw(Grant grant);
    // FormatError "Foreign native finding withdrawal"; StateError "Finding withdrawal capacity
    // exhausted".
    QCoro::Task<> withdrawNative(FindingNativeRevocation revocation);

    void close();

Q_SIGNALS:
    void changed();

private:
    struct Snapshot {
        Grants standing;
        Grants announcements;
    };

    bool gate() const;
    void notify();
    void fail();
    Grant standingOf(const QString &peer) const;
    bool nativeMatches(const LocalFindingPermission &grant) const;
    bool sameGrant(const LocalFindingPermission &grant) const;
    static void queueWrite(FeatureStore::Records &records, const LocalFindingPermission &grant);
    wendl::Future<void> startLoad();
    QCoro::Task<Snapshot> readSnapshot();
    QCoro::Task<> load(std::uint64_t serial);
    void adopt(Snapshot snapshot, bool preserveUnchanged);
    QCoro::Task<Grant> applySwitch(QString peer, bool allowed, ProceedTest proceed, Grant original,
                                   std::int64_t operation, std::optional<QString> fingerprint, QVariant access);
    QCoro::Task<> applyNative(FindingNativeRevocation revocation);
    QCoro::Task<bool> applyAnnounced(Grant grant);

    const QString owner_;
    FeatureStore store_;
    FindingGrantChecks checks_;
    Grants standing_;
    Grants announcements_;
    QSet<QString> withdrawing_;
    QHash<QString, std::int64_t> operations_;
    std::vector<FindingNativeRevocation> pendingNative_;
    wendl::SerialChain queue_;
    std::optional<wendl::Future<void>> loading_;
    std::uint64_t loadSerial_ = 0;
    bool ready_ = false;
    bool loaded_ = false;
    bool closed_ = false;
};

} // namespace wendloper
