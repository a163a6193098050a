#pragma once

#include "model/message_history_scope.h"
#include "repository/moment_journal.h"

#include "core/async.h"
#include "core/async_mutex.h"
#include "core/errors.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "moments/signed_moment.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace wendloper {

class DatabaseService;
class MessageHistoryGuards;

// A moment as pages hand it out, verified again.
struct StoredMoment {
    // Own outgoing moments only.
    std::optional<QString> recipientFingerprint;
    // Lowercase hex SHA-256 of the author's signing key.
    QString authorFingerprint;
    QString id;
    wendl::MomentContent content;
    wendl::SignedMoment moment;
    wendl::Timestamp deadline;
    // The author's key map the row is bound to.
    wendl::Json authorKeys;
};

struct MomentPage {
    std::vector<StoredMoment> items;
    // The key of the last row read when a full page was read.
    std::optional<QString> next;
};

// One recipient of an own publication.
struct MomentPublicationEntry {
    wendl::SignedMoment moment;
    wendl::PeerProfile author;
    wendl::MomentAudience audience;
    QString recipientFingerprint;
};

enum class MomentPendingKind { publication, withdrawal };

class MomentDatabaseStore;

// A publication whose transaction failed without telling whether its rows were stored. Handed back
// to the store that raised it, reconcilePublication settles it.
class MomentPublicationUncertain : public wendl::WendlError {
public:
    MomentPublicationUncertain(const MomentDatabaseStore *store, std::vector<MomentJournalRow> rows)
        : WendlError(QStringLiteral("Moment publication uncertain")), store_(store), rows_(std::move(rows))
    {
    }
    const char *typeName() const noexcept override { return "MomentPublicationUncertain"; }
    const MomentDatabaseStore *store() const { return store_; }
    const std::vector<MomentJournalRow> &rows() const { return rows_; }

private:
    const MomentDatabaseStore *store_;
    std::vector<MomentJournalRow> rows_;
};

// Every moment one account received or published, in feature_records under "private_moments:" +
// account id: a live row holds its signed packet, a retired row only its key, digest, times and
// state, so the same moment is never admitted twice. All row work runs one step at a time.
class MomentDatabaseStore : public QObject {
    Q_OBJECT
public:
    // Rows holding a packet: per received author, and in all.
    static constexpr int maxBoundPerAuthor = 256;
    static constexpr int maxBoundRows = 4096;
    static constexpr std::int64_t maxLifetimeMicros = MomentJournalRow::maxLifetimeMicros;

    using ErrorHandler = std::function<void(std::exception_ptr)>;
    // The moment's remaining lifetime as the caller sees it now.
    using RemainingLifetime = std::function<wendl::Micros()>;
    using OutgoingAction = std::function<QCoro::Task<>(wendl::MomentCurrentCheck current)>;

    // FormatError "Invalid moment contact" for an account id that breaks the peer id rule. The
    // expiry timer runs on `timers`; `now` replaces the database's protocol clock (tests).
    MomentDatabaseStore(QString accountId, DatabaseService &database, MessageHistoryGuards &guards,
                        ErrorHandler onError, wendl::TimeSource &timers, wendl::ProtocolNow now = {});
    ~MomentDatabaseStore() override;
    MomentDatabaseStore(const MomentDatabaseStore &) = delete;
    MomentDatabaseStore &operator=(const MomentDatabaseStore &) = delete;

    const QString &nameSpace() const { return nameSpace_; }
    // The first maintenance; fails while the table holds an unreadable row.
    wendl::Future<void> ready() const { return ready_; }

    QCoro::Task<> refresh();
    // True only when a publication created a new active row. `recipientFingerprint` is given only
    // for the account's own withdrawals.
    QCoro::Task<bool> admit(wendl::MomentAudience expected, wendl::MomentAuthor author,
                            wendl::MomentCurrentCheck current, wendl::SignedMoment moment,
                            RemainingLifetime remaining, std::optional<QString> recipientFingerprint = std::nullopt);
    QCoro::Task<> publish(wendl::MomentCurrentCheck current, wendl::Timestamp deadline,
                          std::vector<MomentPublicationEntry> entries);
    // True when every row of the attempt is stored: they are then counted, timed and notified.
    QCoro::Task<bool> reconcilePublication(MomentPublicationUncertain uncertain);
    // Whether an own publication is no longer active; when so, readers are told (its withdrawal
    // may have landed unseen).
    QCoro::Task<bool> withdrawalApplied(StoredMoment publication);
    // Runs `action` under a lease on an own outgoing row.
    QCoro::Task<> withOutgoing(StoredMoment moment, OutgoingAction action);
    QCoro::Task<> setHidden(QString key, bool hidden, wendl::MomentCurrentCheck current);
    // Active rows (hidden ones with `includeHidden`), or with `outgoing` the own rows that hold a
    // packet and a recipient fingerprint.
    QCoro::Task<MomentPage> page(std::optional<QString> cursor, bool includeHidden, bool outgoing = false);
    // Idempotent; every call gets the first call's completion.
    wendl::Future<void> close();

Q_SIGNALS:
    // After every admission, publication, hiding, erasure and expired row while open.
    void changes();
    // Once, when the store closes: no change follows.
    void changesEnded();

private:
    struct Lease;
    using Check = std::function<bool()>;

    void check(const wendl::MomentCurrentCheck &current = {}) const;
    Check admissionCheck(const wendl::MomentCurrentCheck &current);
    Check pageCheck() const;
    std::int64_t now();
    void checkTime(const MomentJournalRow &row, std::int64_t now);
    void markFailed();
    void changed();

    QCoro::Task<> open();
    QCoro::Task<> maintenance(bool opening = false);
    QCoro::Task<> transact(std::function<void(SqliteConnection &connection)> step);
    // One statement's reads, outside a transaction.
    QCoro::Task<> readAlone(std::function<void(SqliteConnection &connection)> step);
    void onTimer();
    void arm(std::int64_t deadline);
    void cancelTimer();
    void revokeWhere(const std::function<bool(const Lease &)> &test);
    QCoro::Task<> leasesEnded(std::vector<wendl::Future<void>> ends);
    QCoro::Task<bool> publicationStatus(const MomentPublicationUncertain &uncertain);
    QCoro::Task<> eraseHistory(MessageHistoryScope scope, std::function<QCoro::Task<>()> next);
    QCoro::Task<> closeNow();

    // Inside a transaction.
    std::optional<MomentJournalRow> readRow(SqliteConnection &connection, const QString &key) const;
    // The same, taking what the caller already holds of the row as it is.
    std::optional<MomentJournalRow> readRow(SqliteConnection &connection, const QString &key,
                                            const MomentJournalRow::Known &known) const;
    void write(SqliteConnection &connection, const MomentJournalRow &row);
    void write(SqliteConnection &connection, const MomentJournalRow &row, const QString &data);
    // StateError "Moment store full" when `rows` would take either bound past its limit.
    void checkRoom(const std::vector<std::pair<std::optional<MomentJournalRow>, MomentJournalRow>> &rows) const;
    void counted(const std::optional<MomentJournalRow> &before, const MomentJournalRow &after);

    QString accountId_;
    QString nameSpace_;
    DatabaseService &database_;
    ErrorHandler onError_;
    wendl::TimeSource &timers_;
    wendl::ProtocolNow now_;
    std::function<void()> unregisterGuard_;
    std::set<std::shared_ptr<Lease>> leases_;
    wendl::AsyncMutex serial_;
    std::optional<wendl::Future<void>> closing_;
    std::unique_ptr<wendl::Timer> timer_;
    std::optional<std::int64_t> armedFor_;
    std::optional<std::int64_t> lastReading_;
    std::uint64_t generation_ = 0;
    int erasures_ = 0;
    bool closed_ = false;
    bool failed_ = false;
    // Rows holding a packet, by author (received ones) and in all, as maintenance last counted
    // them and writes moved them.
    std::map<QString, int> boundByAuthor_;
    int boundRows_ = 0;
    wendl::Future<void> ready_;
};

} // namespace wendloper
