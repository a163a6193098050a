#pragma once

// On the device asked to ring: which incoming rings and stops are admitted, and per contact the
// last one admitted with its outcome, so that a repeated control sounds at most once.

#include "model/finding_native_work.h"
#include "service/finding/finding_permission.h"

#include "core/async.h"
#include "core/json.h"
#include "features/finding/finding_control.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class DatabaseService;
class DatabaseTransaction;

// One admitted ring or stop, held while it plays; ends when released. The native ring of a
// ring work is named by its token.
class FindingRingWork final : public FindingNativeWork {
public:
    FindingRingWork(std::shared_ptr<const LocalFindingPermission> permission, wendl::FindingControl control,
                    QString nativeToken, std::function<bool()> liveness);

    const std::shared_ptr<const LocalFindingPermission> &permission() const { return permission_; }
    const wendl::FindingControl &control() const { return control_; }
    const QString &nativeToken() const { return nativeToken_; }
    const QString &peer() const { return permission_->peer(); }
    // Completes when the work is released.
    wendl::Future<void> done() const { return done_.future(); }
    bool stopped() const { return stopped_; }
    // The operation that plays it, by identity; none until bound.
    const void *boundOperation() const { return bound_; }

    // Whether the work is still to be honoured; a failing liveness check stops it for good.
    bool current() override;

    QString token() const override { return nativeToken_; }
    bool ringControl() const override { return control_.method() == wendl::FindingMethod::ring; }
    QString account() const override { return permission_->owner(); }
    // The ring's id and the admitting grant's fingerprint, id and revision.
    QVariantMap bindingKeys() const override;
    std::int64_t sequence() const override { return control_.sequence(); }
    // A ring sounds for two minutes at most.
    std::chrono::microseconds remaining() override { return std::chrono::minutes(2); }
    void retire() override { stopped_ = true; }
    bool bind(NativeResource resource) override;
    void release(const NativeResource &resource) override;

private:
    friend class FindingRingJournal;

    std::shared_ptr<const LocalFindingPermission> permission_;
    wendl::FindingControl control_;
    QString nativeToken_;
    std::function<bool()> liveness_;
    wendl::Completer<void> done_;
    const void *bound_ = nullptr;
    // Weak: a native resource holds the work it plays, and its host holds it.
    std::weak_ptr<const void> native_;
    bool nativeBound_ = false;
    bool stopped_ = false;
};

// A work to play, or an answer to give at once, or neither (a repetition of a ring still playing).
struct FindingRingAdmission {
    std::shared_ptr<FindingRingWork> work;
    std::optional<bool> result;
};

class FindingRingJournal final : public QObject, public std::enable_shared_from_this<FindingRingJournal> {
    Q_OBJECT

public:
    using Work = std::shared_ptr<FindingRingWork>;

    static constexpr qsizetype maxWorks = 1000;
    static constexpr qsizetype maxWorksPerContact = 100;

    // One contact's stored entry.
    struct StoredRing {
        QString owner;
        QString peer;
        QString key;
        wendl::FindingControl control;
        QString nativeToken;
        std::optional<bool> result;
        bool stopped = false;

        wendl::Json toJson() const;
        bool belongs(const LocalFindingPermission &grant) const;
        // FormatError "Invalid finding ring journal", "Invalid finding ring binding", "Invalid
        // inventory ID".
        static StoredRing parse(const wendl::Json &value);
    };

    // ArgumentError "Invalid finding ring journal bounds" for a malformed account id.
    FindingRingJournal(std::function<bool()> account, DatabaseService &database, QString owner);
    ~FindingRingJournal() override;

    const QString &owner() const { return owner_; }
    QString nameSpace() const { return QStringLiteral("finding_ring_v1:") + owner_; }
    bool available() const;

    // ArgumentError "Not a finding ring command"; StateError "Finding ring work full";
    // FeatureAdmissionCancelled.
    QCoro::Task<FindingRingAdmission> admit(std::shared_ptr<FindingPermissionLease> lease,
                                            wendl::FindingControl control, std::function<bool()> allowed);
    QCoro::Task<bool> complete(Work work);
    QCoro::Task<bool> retire(Work work);
    void release(const Work &work, const void *runtimeOwner = nullptr);
    bool bindRuntime(const Work &work, const void *operation);

    QList<Work> activeWorks() const { return active_; }
    void close();

Q_SIGNALS:
    void changed();
    // An entry that could not be read and was replaced by a new admission.
    void recordDiscarded(const QString &error);

private:
    struct Stored;

    bool gate() const;
    bool isActive(const Work &work) const;
    void notify();
    void failed();
    std::optional<StoredRing> read(DatabaseTransaction &transaction, const QString &peer) const;
    void write(DatabaseTransaction &transaction, const StoredRing &entry) const;
    bool matches(const StoredRing &entry, const FindingRingWork &work) const;
    QCoro::Task<bool> update(Work work, std::optional<bool> result, std::optional<bool> stopped);

    std::function<bool()> account_;
    DatabaseService &database_;
    const QString owner_;
    QHash<QString, std::int64_t> latest_;
    QHash<QString, std::int64_t> stopMarkers_;
    QList<Work> active_;
    qsizetype admitting_ = 0;
    QHash<QString, qsizetype> admittingByPeer_;
    // Admissions in progress, rings and stops, by (grant scope, ring id).
    QHash<QString, qsizetype> admittingByMarker_;
    wendl::SerialChain serial_;
    bool closed_ = false;
    bool healthy_ = true;
};

} // namespace wendloper
