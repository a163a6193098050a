#pragma once

// The outgoing ring requests of one account: at most one `ring` or `ringStop` per contact, kept
// in the shared record store for a day until the contact's device acknowledges it, with a source
// counter per contact that numbers the controls it was sent.

#include "service/finding/finding_transport.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/ordered_map.h"
#include "core/timestamp.h"
#include "features/finding/finding_control.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace wendloper {

class DatabaseService;
class DatabaseTransaction;

class FindingRingOutboxFull : public wendl::WendlError {
public:
    FindingRingOutboxFull() : WendlError(QStringLiteral("Finding ring outbox full")) {}
    const char *typeName() const noexcept override { return "FindingRingOutboxFull"; }
};

// One queued ring or stop. Immutable.
class QueuedFindingRing {
public:
    static constexpr std::int64_t lifetimeMs = 86'400'000;

    // FormatError "Invalid finding ring owner" for a malformed binding.
    QueuedFindingRing(QString owner, QString peer, QString fingerprint, wendl::FindingControl control,
                      wendl::Timestamp checkpoint, wendl::Timestamp until, std::int64_t remainingMs);

    const QString &owner() const { return owner_; }
    const QString &peer() const { return peer_; }
    const QString &fingerprint() const { return fingerprint_; }
    const wendl::FindingControl &control() const { return control_; }
    wendl::Timestamp checkpointTime() const { return checkpoint_; }
    wendl::Timestamp until() const { return until_; }
    std::int64_t remainingMs() const { return remainingMs_; }

    // The lifetime left at `at`, in milliseconds: 0 before the checkpoint.
    std::int64_t remaining(wendl::Timestamp at) const;
    // The stored form measured again at `at`.
    wendl::Json checkpoint(wendl::Timestamp at) const;
    wendl::Json toJson() const;
    bool sameOperation(const QueuedFindingRing &other) const;

    // FormatError "Invalid queued finding ring", "Invalid finding ring owner", "Invalid finding
    // ring checkpoint", "Invalid finding ring deadline", "Invalid finding ring control".
    static QueuedFindingRing _parse(const wendl::Json &value);

    // FormatError "Invalid finding ring owner".
    static void _checkBinding(const QString &owner, const QString &peer, const QString &fingerprint);
    // FormatError "Invalid finding ring control" unless a ring or ringStop control.
    static wendl::FindingControl _ringControl(const wendl::Json &value);

private:
    QString owner_;
    QString peer_;
    QString fingerprint_;
    wendl::FindingControl control_;
    wendl::Timestamp checkpoint_;
    wendl::Timestamp until_;
    std::int64_t remainingMs_;
};

class FindingRingOutbox final : public QObject, public std::enable_shared_from_this<FindingRingOutbox> {
    Q_OBJECT

public:
    using Entry = std::shared_ptr<const QueuedFindingRing>;
    using Gate = std::function<bool()>;
    using StandingFingerprint = std::function<std::optional<QString>(const QString &peer)>;
    using Clock = std::function<wendl::Timestamp()>;
    using CallerCheck = std::function<bool()>;

    static constexpr qsizetype maxEntries = 1000;

    // ArgumentError "Invalid finding outbox owner" unless `owner` is 64 lowercase hex digits.
    FindingRingOutbox(Gate account, DatabaseService &database, StandingFingerprint standing, Clock now,
                      QString owner);
    ~FindingRingOutbox() override;

    const QString &owner() const { return owner_; }
    QString nameSpace() const { return QStringLiteral("finding_ring_outbox_v1:") + owner_; }
    QString sourceNameSpace() const { return QStringLiteral("finding_ring_source_v1:") + owner_; }

    bool available() const;
    // The protocol clock the entries are measured by.
    wendl::Timestamp now() const { return now_(); }
    // StateError "Finding outbox closed".
    wendl::Future<void> ready();
    wendl::Future<void> retryStorage();

    QList<Entry> pending() const;
    QList<Entry> ownedIntents() const;

    // FindingRingOutboxFull, FeatureAdmissionCancelled, the binding's and the control's errors.
    QCoro::Task<Entry> ring(FindingContactPort port, QString grant, std::int64_t revision, CallerCheck wanted);
    // None when a stop of that ring was already acknowledged.
    QCoro::Task<Entry> stop(Entry original, FindingContactPort port, CallerCheck wanted);
    QCoro::Task<bool> acknowledge(FindingContactPort port, wendl::FindingControl control);
    QCoro::Task<> retirePeer(QString peer);

    bool canSend(const QueuedFindingRing &entry, const FindingContactPort &port) const;
    std::function<bool()> sendingGuard(Entry entry, FindingContactPort port);

    // Nothing in this system closes the outbox; the state exists for its owner to end it.
    void close();

    static QString _key(const QString &peer);
    // A stored source counter of `peer`: its fingerprint and last control. FormatError "Invalid
    // finding source counter", "Invalid finding ring control", "Invalid finding ring owner".
    static std::pair<QString, wendl::FindingControl> _readCounter(const wendl::Json &value, const QString &owner,
                                                                 const QString &peer);

Q_SIGNALS:
    void changed();
    // A stored row that could not be read, deleted by a load or replaced by a queueing.
    void recordDiscarded(const QString &error);

private:
    struct Request;

    bool gate() const;
    bool standingIs(const QString &peer, const QString &fingerprint) const;
    bool current(const Request &request) const;
    void notify();
    void fail();
    void report(const QString &what, const QString &error);
    wendl::Future<void> startLoad();
    QCoro::Task<> load();
    QCoro::Task<> loadOnce(bool &again);
    QCoro::Task<Entry> enqueue(FindingContactPort port, QString grant, std::int64_t revision, CallerCheck wanted,
                               Entry original);
    Entry admit(DatabaseTransaction &transaction, const Request &request);
    QCoro::Task<bool> applyAcknowledge(FindingContactPort port, wendl::FindingControl control);
    QCoro::Task<> applyRetire(QString peer);

    Gate account_;
    DatabaseService &database_;
    StandingFingerprint standing_;
    Clock now_;
    const QString owner_;
    wendl::OrderedMap<QString, Entry> queue_;
    QSet<QString> retired_;
    QHash<QString, std::uint64_t> retirements_;
    std::uint64_t loads_ = 0;
    wendl::SerialChain serial_;
    std::optional<wendl::Future<void>> loading_;
    std::uint64_t loadSerial_ = 0;
    bool loaded_ = false;
    bool healthy_ = false;
    bool closed_ = false;
    bool overflowing_ = false;
};

} // namespace wendloper
