#pragma once

// The finding grants this account received from its contacts, one record per contact in the
// shared record store. Two announcements of one revision that differ mark the grant conflicted; a
// grant whose write is not confirmed hides its contact until a load settles it.

#include "service/finding/finding_permission.h"
#include "service/finding/finding_transport.h"
#include "service/storage/feature_store.h"

#include "core/async.h"
#include "core/ordered_map.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class FindingRemotePermissions final : public QObject, public std::enable_shared_from_this<FindingRemotePermissions> {
    Q_OBJECT

public:
    using Grant = std::shared_ptr<const RemoteFindingPermission>;
    using Grants = wendl::OrderedMap<QString, Grant>;
    using KnownContacts = std::function<QSet<QString>()>;

    static constexpr qsizetype maxContacts = 1000;
    static constexpr qsizetype maxAdmissions = 1000;
    static constexpr qsizetype maxAdmissionsPerContact = 100;

    // ArgumentError "Invalid remote finding cache bounds" unless `owner` is 64 lowercase hex
    // digits. `knownContacts` gives the transport's known contact ids: a full cache gives up the
    // record of a contact no longer among them before a new contact is refused.
    FindingRemotePermissions(QString owner, FeatureStore store, FindingGrantChecks checks, KnownContacts knownContacts);
    ~FindingRemotePermissions() override;

    const QString &owner() const { return owner_; }
    QString nameSpace() const { return QStringLiteral("finding_remote_v1:") + owner_; }

    // StateError "Remote finding cache closed", "Remote finding cache full"; FormatError
    // "Invalid remote finding cache", "Future remote finding cache", "Foreign remote finding
    // cache", "Invalid remote finding binding".
    wendl::Future<void> ready();
    wendl::Future<void> retry();
    bool available() const;
    // Oldest write first.
    Grants records() const { return cached_; }

    // ArgumentError "Only remote permission announcements are cached"; FormatError "Invalid remote
    // finding binding"; StateError "Remote finding admission full", "Remote finding cache full";
    // FeatureAdmissionCancelled when the contact's standing changed or the write was refused.
    QCoro::Task<> receive(FindingContactPort port, wendl::FindingControl control);
    Grant forPeer(const QString &peer) const;
    std::shared_ptr<RemoteFindingPermissionLease> capture(const QString &peer) const;

    void close();

Q_SIGNALS:
    void changed();

private:
    bool gate() const;
    void notify();
    Grant cachedOf(const QString &peer) const;
    wendl::Future<void> startLoad();
    QCoro::Task<> load(std::uint64_t serial);
    QCoro::Task<> apply(FindingContactPort port, Grant candidate, QVariant access);
    // The contact whose record a full cache gives up for a new one, or none.
    std::optional<QString> evictable(const QString &arriving) const;

    const QString owner_;
    FeatureStore store_;
    FindingGrantChecks checks_;
    KnownContacts knownContacts_;
    Grants cached_;
    QHash<QString, Grant> unsettled_;
    QHash<QString, std::int64_t> writes_;
    QHash<QString, qsizetype> admissions_;
    qsizetype admitted_ = 0;
    std::int64_t loads_ = 0;
    wendl::SerialChain queue_;
    std::optional<wendl::Future<void>> loading_;
    std::uint64_t loadSerial_ = 0;
    bool ready_ = false;
    bool loaded_ = false;
    bool closed_ = false;
};

} // namespace wendloper
