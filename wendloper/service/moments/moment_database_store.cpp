/*
 * Keeps one account's moments as journal rows: verifies and admits them, publishes a batch in one
 * transaction, expires them at their deadlines, pages them out and erases them along with message
 * history. Row work runs under one serial lock, while the closed, failed, generation and erasure
 * marks can change outside it, so that waiting steps notice and cancel. An own outgoing row is
 * lent to the sender as a lease, which erasure and close revoke and wait for. The counters of
 * bound rows follow committed changes; each maintenance pass rebuilds them and arms the timer for
 * the earliest deadline.
 */
#include "service/moments/moment_database_store.h"

#include "service/messaging/message_history_guards.h"
#include "service/moments/moments_log.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "repository/database.h"
#include "repository/sqlite_connection.h"

#include "core/bytes.h"
#include "core/microtask_queue.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"

#include <QPointer>

#include <algorithm>
#include <utility>

namespace wendloper {

using wendl::FormatError;
using wendl::Json;
using wendl::MomentAudience;
using wendl::MomentContent;
using wendl::MomentCurrentCheck;
using wendl::MomentOperation;
using wendl::MomentOperationCancelled;
using wendl::PeerProfile;
using wendl::SignedMoment;
using wendl::raise;

namespace {

// The number of lower-case hex digits a recipient fingerprint must have; 64 digits spell 32 bytes.
constexpr qsizetype hexLength = 64;

// An empty function answers false here, so callers that take a missing check to mean no
// restriction test for that first.
bool answers(const std::function<bool()> &check)
{
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

QString sha256Hex(QByteArrayView bytes)
{
    return wendl::hexEncode(wendl::crypto::sha256(bytes));
}

// The "signing" and "recipient" values of a profile's identity map.
std::optional<Json> keysOf(const PeerProfile &profile)
{
    if (!profile.identity || !profile.identity->is_object()) {
        return std::nullopt;
    }
    const Json &identity = *profile.identity;
    const auto signing = identity.find("signing");
    const auto recipient = identity.find("recipient");
    // One key alone gives no keys at all, which `publish` refuses and the admission check in
    // `admit` never passes.
    if (signing == identity.end() || recipient == identity.end()) {
        return std::nullopt;
    }
    return Json::object({{"signing", *signing}, {"recipient", *recipient}});
}

// Whether the two rows store the same record.
bool sameRow(const MomentJournalRow &a, const MomentJournalRow &b)
{
    // Packets are compared by their bytes, and a row without a packet matches only another row
    // without one.
    const auto packetOf = [](const MomentJournalRow &row) {
        return row.packet ? std::optional<QByteArray>(row.packet->packet()) : std::nullopt;
    };
    return a.key == b.key && a.recipientFingerprint == b.recipientFingerprint && a.author == b.author &&
           a.keys == b.keys && a.audience == b.audience && a.uid == b.uid && a.digest == b.digest &&
           a.deadline == b.deadline && a.firstSeen == b.firstSeen && a.state == b.state && a.hidden == b.hidden &&
           packetOf(a) == packetOf(b);
}

PeerProfile authorProfile(const QString &id, const std::optional<Json> &keys)
{
    PeerProfile profile;
    profile.id = id;
    profile.identity = keys;
    return profile;
}

// An admission's author: the keys it holds now, its id, and its fixed form for the verification.
struct AdmittedAuthor {
    std::optional<Json> keys;
    QString id;
    wendl::MomentAuthor fixed;
};

AdmittedAuthor admittedAuthor(const wendl::MomentAuthor &author)
{
    // The author function is called once, so the keys, the id and the fixed form come from the
    // same reading.
    const PeerProfile &live = author();
    AdmittedAuthor admitted{keysOf(live), live.id, {}};
    admitted.fixed = wendl::fixedMomentAuthor(authorProfile(live.id, admitted.keys));
    return admitted;
}

} // namespace

// A loan of an own outgoing row to the sender.
struct MomentDatabaseStore::Lease {
    // Cleared on revocation and not set again; the check handed to the sender's action reads it.
    bool current = true;
    // Completed when `withOutgoing` leaves, by a return or a throw. Erasure and close wait on its
    // future.
    wendl::Completer<void> done;
    QString key;
    // The contact the moment goes to, which an erasure's scope is matched against.
    QString peer;
    // This hash, the deadline and the fingerprint describe the row as it was lent; `write`
    // compares them with the new row of the same key.
    QString packetHash;
    std::int64_t deadline = 0;
    QString recipientFingerprint;
};

MomentDatabaseStore::MomentDatabaseStore(QString accountId, DatabaseService &database,
                                         MessageHistoryGuards &guards, ErrorHandler onError,
                                         wendl::TimeSource &timers, wendl::ProtocolNow now)
    : accountId_(std::move(accountId)),
      database_(database),
      onError_(std::move(onError)),
      timers_(timers),
      now_(std::move(now)),
      ready_(wendl::Future<void>::ready())
{
    if (!MomentAudience::isPeerId(accountId_)) {
        raise<FormatError>("Invalid moment contact");
    }
    // The account id is part of the namespace, so the journal rows of two accounts stay apart.
    nameSpace_ = QStringLiteral("private_moments:") + accountId_;
    if (!now_) {
        now_ = [&database] { return database.incomingFileNow(); };
    }
    // The guard captures `this`, so it has to be unregistered before the store goes: by
    // `closeNow`, or by the destructor if the store was not closed. It is added before the opening
    // pass starts, so an erasure that comes during that pass is not missed.
    auto guard = std::make_shared<const MessageHistoryGuard>(
        [this](MessageHistoryScope scope, MessageHistoryNext next) {
            return eraseHistory(std::move(scope), std::move(next));
        });
    unregisterGuard_ = guards.add(std::move(guard), true);
    ready_ = wendl::share(open());
}

MomentDatabaseStore::~MomentDatabaseStore()
{
    cancelTimer();
    if (unregisterGuard_) {
        unregisterGuard_();
    }
}

// ---- checks, clock, notifications ----

void MomentDatabaseStore::check(const MomentCurrentCheck &current) const
{
    // An empty check adds no condition here. A closed store, a failed store and a failing check
    // all end in the same cancellation.
    if (closed_ || failed_ || (current && !answers(current))) {
        throw MomentOperationCancelled();
    }
}

MomentDatabaseStore::Check MomentDatabaseStore::admissionCheck(const MomentCurrentCheck &current)
{
    check(current);
    const std::uint64_t generation = generation_;
    // The generation is fixed at the start, so an erasure, failure or close that comes later ends
    // this admission for good. Taken at generation 4, it still fails after an erasure has made it
    // 5 and `erasures_` is back to 0.
    return [this, generation, current] {
        return !closed_ && !failed_ && erasures_ == 0 && generation_ == generation && (!current || answers(current));
    };
}

MomentDatabaseStore::Check MomentDatabaseStore::pageCheck() const
{
    // Takes no generation, unlike an admission, so an erasure that began and ended in between does
    // not fail a page or a loan.
    return [this] { return !closed_ && !failed_ && erasures_ == 0; };
}

std::int64_t MomentDatabaseStore::now()
{
    check();
    std::int64_t reading = 0;
    try {
        reading = now_().micros();
    } catch (...) {
        markFailed();
        throw;
    }
    // Readings may repeat but not go down: after 100, another 100 passes and 99 fails the store,
    // because the deadlines and first-seen stamps rest on that order.
    if (lastReading_ && reading < *lastReading_) {
        markFailed();
        raise<wendl::StateError>("Moment clock moved backwards");
    }
    lastReading_ = reading;
    return reading;
}

void MomentDatabaseStore::checkTime(const MomentJournalRow &row, std::int64_t now)
{
    // Finds a clock that went back relative to what was stored, perhaps in an earlier run, which
    // `lastReading_` cannot show. A reading equal to the stamp passes.
    if (now < row.firstSeen) {
        markFailed();
        raise<wendl::StateError>("Moment clock predates retained admission");
    }
}

// The raised generation ends admissions under way and the revoked leases end sends under way.
// Steps that call `check` afterwards are cancelled.
void MomentDatabaseStore::markFailed()
{
    failed_ = true;
    ++generation_;
    cancelTimer();
    revokeWhere([](const Lease &) { return true; });
}

void MomentDatabaseStore::changed()
{
    if (!closed_) {
        Q_EMIT changes();
    }
}

// ---- rows ----

QCoro::Task<> MomentDatabaseStore::transact(std::function<void(SqliteConnection &connection)> step)
{
    FeatureStore store(database_);
    // The step is captured by reference from this coroutine's own parameter, which lives in its
    // frame until the await is over.
    auto pending = store.transact(
        [&step](DatabaseTransaction &transaction, std::int64_t) { step(transaction.connection()); });
    co_await std::move(pending);
}

QCoro::Task<> MomentDatabaseStore::readAlone(std::function<void(SqliteConnection &connection)> step)
{
    // Opens no transaction, so this is for steps that only read.
    std::shared_ptr<Database> database = co_await database_.database();
    co_await database->run([&step](SqliteConnection &connection) { step(connection); });
}

std::optional<MomentJournalRow> MomentDatabaseStore::readRow(SqliteConnection &connection, const QString &key) const
{
    const std::optional<MomentJournalRecord> record = MomentJournal::read(connection, nameSpace_, key);
    if (!record) {
        return std::nullopt;
    }
    return MomentJournalRow::read(record->id, record->data);
}

std::optional<MomentJournalRow> MomentDatabaseStore::readRow(SqliteConnection &connection, const QString &key,
                                                             const MomentJournalRow::Known &known) const
{
    const std::optional<MomentJournalRecord> record = MomentJournal::read(connection, nameSpace_, key);
    if (!record) {
        return std::nullopt;
    }
    return MomentJournalRow::read(record->id, record->data, known);
}

void MomentDatabaseStore::write(SqliteConnection &connection, const MomentJournalRow &row)
{
    write(connection, row, row.data());
}

void MomentDatabaseStore::write(SqliteConnection &connection, const MomentJournalRow &row, const QString &data)
{
    // A row without a packet gets an empty hash, which differs from the hash of any lease, so
    // writing such a row revokes the loan of its key.
    const QString packetHash = row.packet ? sha256Hex(row.packet->packet()) : QString();
    const QString fingerprint = row.recipientFingerprint.value_or(QString());
    // A lease stands for the exact row it was lent as, so new bytes, another deadline or another
    // recipient revoke it before the write. A change of the hidden mark alone leaves it in force.
    revokeWhere([&](const Lease &lease) {
        return lease.key == row.key &&
               (lease.packetHash != packetHash || lease.deadline != row.deadline ||
                lease.recipientFingerprint != fingerprint);
    });
    MomentJournal::write(connection, nameSpace_, row, data);
}

void MomentDatabaseStore::checkRoom(
    const std::vector<std::pair<std::optional<MomentJournalRow>, MomentJournalRow>> &rows) const
{
    int added = 0;
    std::map<QString, int> byAuthor;
    for (const auto &[before, after] : rows) {
        // Only a row that becomes bound takes room. Rewriting a bound row or retiring one adds
        // nothing, so both pass even when the store is full.
        if (!after.bound() || (before && before->bound())) {
            continue;
        }
        ++added;
        // The account's own rows count toward the total but not toward the limit per author.
        if (after.author && *after.author != accountId_) {
            const auto known = boundByAuthor_.find(*after.author);
            const int held = known == boundByAuthor_.end() ? 0 : known->second;
            // The rows of this batch count as well: if an author holds one less than the limit,
            // the first new row passes and the second is refused.
            if (held + ++byAuthor[*after.author] > maxBoundPerAuthor) {
                raise<wendl::StateError>("Moment store full");
            }
        }
    }
    if (boundRows_ + added > maxBoundRows) {
        raise<wendl::StateError>("Moment store full");
    }
}

void MomentDatabaseStore::counted(const std::optional<MomentJournalRow> &before, const MomentJournalRow &after)
{
    // Taking the old row out and putting the new one in gives 0 for a bound row that stays bound,
    // +1 for a new bound row and -1 for one that is retired. Callers do this after the commit, so
    // a transaction that fails does not shift the counts.
    const auto move = [this](const MomentJournalRow &row, int by) {
        if (!row.bound()) {
            return;
        }
        boundRows_ += by;
        if (row.author && *row.author != accountId_) {
            boundByAuthor_[*row.author] += by;
            // Authors without bound rows are dropped, so the map does not grow with everyone who
            // ever sent a moment.
            if (boundByAuthor_[*row.author] <= 0) {
                boundByAuthor_.erase(*row.author);
            }
        }
    };
    if (before) {
        move(*before, -1);
    }
    move(after, 1);
}

// ---- maintenance and the timer ----

QCoro::Task<> MomentDatabaseStore::open()
{
    auto guard = co_await serial_.lock();
    // The opening pass alone forgives rows stamped ahead of the clock; later passes treat them as
    // a clock that went back and fail the store.
    co_await maintenance(true);
}

QCoro::Task<> MomentDatabaseStore::refresh()
{
    auto guard = co_await serial_.lock();
    co_await maintenance();
}

QCoro::Task<> MomentDatabaseStore::maintenance(bool opening)
{
    // The caller holds `serial_`. The pass awaits between pages, and a row changed by another step
    // meanwhile would make its counts wrong.
    check();
    cancelTimer();
    std::exception_ptr firstError;
    std::optional<std::int64_t> earliest;
    std::map<QString, int> byAuthor;
    int bound = 0;
    std::optional<QString> cursor;
    for (;;) {
        std::vector<MomentJournalRecord> records;
        co_await transact([&](SqliteConnection &connection) {
            records = MomentJournal::page(connection, nameSpace_, cursor);
        });
        check();
        for (const MomentJournalRecord &record : records) {
            std::optional<MomentJournalRow> row;
            try {
                row = MomentJournalRow::read(record.id, record.data);
            } catch (...) {
                // An unreadable row does not stop the pass. The first error is kept for the end
                // and the remaining rows are still handled.
                if (!firstError) {
                    firstError = std::current_exception();
                }
                continue;
            }
            const std::int64_t time = now();
            std::optional<MomentJournalRow> retired;
            if (opening && row->firstSeen > time) {
                // A clock set back between runs: the row is retired rather than failing the store.
                qCWarning(lcMoments) << "Moment row stamped after the current time retired";
                retired = row->retired(MomentRowState::expired);
                // Both stamps are moved to the present, so that `checkTime` accepts the row from
                // now on.
                retired->firstSeen = time;
                retired->deadline = time;
            } else {
                checkTime(*row, time);
                if (!row->bound()) {
                    continue;
                }
                // The deadline itself is already too late: a row due at 500 expires at 500.
                if (time >= row->deadline) {
                    retired = row->retired(MomentRowState::expired);
                }
            }
            if (retired) {
                co_await transact([&](SqliteConnection &connection) { write(connection, *retired); });
                check();
                changed();
                continue;
            }
            ++bound;
            if (*row->author != accountId_) {
                ++byAuthor[*row->author];
            }
            earliest = earliest ? std::min(*earliest, row->deadline) : row->deadline;
        }
        // A short page is the last one. A full page leads to another read, which may come back
        // empty.
        if (records.size() < std::size_t(MomentJournal::pageSize)) {
            break;
        }
        cursor = records.back().id;
    }
    check();
    // Replaced only after the last page, so a pass that throws on the way leaves the earlier
    // counts in place.
    boundByAuthor_ = std::move(byAuthor);
    boundRows_ = bound;
    // No timer is set while an erasure runs; the last erasure to end refreshes the store, and that
    // pass arms it.
    if (earliest && erasures_ == 0) {
        arm(*earliest);
    }
    // Rethrown only once the counts and the timer are in place, so one bad row does not keep the
    // others from expiring.
    if (firstError) {
        std::rethrow_exception(firstError);
    }
}

void MomentDatabaseStore::arm(std::int64_t deadline)
{
    // An earlier timer is kept, since its pass will find and arm the next deadline. Armed for 300,
    // a request for 500 changes nothing, while one for 200 replaces the timer.
    if (erasures_ > 0 || (armedFor_ && *armedFor_ <= deadline)) {
        return;
    }
    timer_.reset();
    armedFor_ = deadline;
    // A deadline that has already passed gives a delay of 0 rather than a negative one.
    const std::int64_t delay = std::max<std::int64_t>(0, deadline - now_().micros());
    // The callback and the task it posts can run after the store is gone; the pointer then reads
    // null and nothing happens.
    QPointer<MomentDatabaseStore> self(this);
    timer_ = timers_.singleShot(wendl::Micros(delay), [self] {
        // Off the timer's own call, since refreshing replaces the timer.
        wendl::MicrotaskQueue::post([self] {
            if (self) {
                self->onTimer();
            }
        });
    });
}

void MomentDatabaseStore::onTimer()
{
    armedFor_.reset();
    // Nobody awaits this coroutine, so its errors are caught here and given to the handler. The
    // store is a parameter rather than a capture because the lambda object is destroyed at the end
    // of this statement, while parameters live on in the coroutine's frame.
    [](MomentDatabaseStore *store) -> QCoro::Task<> {
        try {
            co_await store->refresh();
        } catch (...) {
            if (!store->closed_ && store->onError_) {
                store->onError_(std::current_exception());
            }
        }
    }(this);
}

void MomentDatabaseStore::cancelTimer()
{
    timer_.reset();
    armedFor_.reset();
}

// ---- leases ----

void MomentDatabaseStore::revokeWhere(const std::function<bool(const Lease &)> &test)
{
    // Revoking clears the flag and no more. The lease stays in the set until the action that holds
    // it ends.
    for (const std::shared_ptr<Lease> &lease : leases_) {
        if (test(*lease)) {
            lease->current = false;
        }
    }
}

// Takes the futures by value, because each lease removes itself from `leases_` as it ends and the
// set cannot be walked across the awaits.
QCoro::Task<> MomentDatabaseStore::leasesEnded(std::vector<wendl::Future<void>> ends)
{
    for (const wendl::Future<void> &end : ends) {
        co_await end.settled();
    }
}

// Checks the row and registers the loan under the lock, then runs the action outside it, so a slow
// send does not hold up other work on the store. The lease is what lets an erasure, a close or a
// changing write reach the running action.
QCoro::Task<> MomentDatabaseStore::withOutgoing(StoredMoment moment, OutgoingAction action)
{
    auto lease = std::make_shared<Lease>();
    lease->key = moment.id;
    lease->peer = moment.content.audience.id();
    lease->packetHash = sha256Hex(moment.moment.packet());
    lease->deadline = moment.deadline.micros();
    lease->recipientFingerprint = moment.recipientFingerprint.value_or(QString());
    struct End {
        MomentDatabaseStore *store;
        std::shared_ptr<Lease> lease;
        ~End()
        {
            // Runs on every way out, also before the lease was registered, when the erase finds
            // nothing. Completing the future comes last, since a close may be waiting for it and
            // the store is not touched afterwards.
            lease->current = false;
            store->leases_.erase(lease);
            lease->done.complete();
        }
    } end{this, lease};

    const Check current = pageCheck();
    {
        auto guard = co_await serial_.lock();
        // An erasure may have started while this waited for the lock, so the check is asked again
        // before the row is read.
        if (!current()) {
            throw MomentOperationCancelled();
        }
        // Held apart from the frame, which then stays small enough for the allocator's fast path.
        const auto row = std::make_shared<std::optional<MomentJournalRow>>();
        co_await readAlone([&](SqliteConnection &connection) {
            *row = readRow(connection, lease->key,
                           MomentJournalRow::Known{moment.content.author, moment.authorKeys, moment.content.audience,
                                                   moment.content.reference, moment.moment});
        });
        if (!current() || !*row) {
            throw MomentOperationCancelled();
        }
        const MomentJournalRow &stored = **row;
        const std::int64_t time = now();
        checkTime(stored, time);
        // What the sender was given must still be what is stored: an own bound row with the same
        // recipient, bytes and deadline, and time left. A moment without a recipient fingerprint
        // is not lent at all.
        if (stored.author != accountId_ || !stored.bound() ||
            stored.recipientFingerprint != moment.recipientFingerprint || !moment.recipientFingerprint ||
            stored.packet->packet() != moment.moment.packet() || stored.deadline != lease->deadline ||
            time >= stored.deadline) {
            throw MomentOperationCancelled();
        }
        // Registered while the lock is held, so the next step that writes this row already finds
        // the lease.
        leases_.insert(lease);
    }
    // Letting go of the lock may let a waiting step run, which could have revoked the lease before
    // the action starts.
    if (!lease->current || !current()) {
        throw MomentOperationCancelled();
    }
    co_await action([this, lease] { return lease->current && !closed_ && !failed_ && erasures_ == 0; });
}

// ---- admission ----

QCoro::Task<bool> MomentDatabaseStore::admit(MomentAudience expected, wendl::MomentAuthor author,
                                             MomentCurrentCheck current, SignedMoment moment,
                                             RemainingLifetime remaining, std::optional<QString> recipientFingerprint)
{
    // The profiles stay out of the frame: the author as it reads now, and the fixed form of it that
    // the verification takes.
    const AdmittedAuthor admitted = admittedAuthor(author);
    const std::optional<Json> &snapshot = admitted.keys;
    const QString &authorId = admitted.id;
    const Check base = admissionCheck(current);
    // Shared by every copy of the check, which the read and each step take.
    const auto binding = std::make_shared<const std::pair<wendl::MomentAuthor, std::optional<Json>>>(author, snapshot);
    // The live author is read again on each call, so keys that change during the admission end it.
    // An author without keys does not pass.
    const Check admission = [base, binding] {
        return binding->second && base() && wendl::momentKeysMatch(binding->first(), *binding->second);
    };
    auto guard = co_await serial_.lock();
    check(admission);
    // A recipient fingerprint marks an own outgoing moment, so it is refused with any other
    // author.
    if (recipientFingerprint && (authorId != accountId_ || !wendl::isLowerHex(*recipientFingerprint, hexLength))) {
        raise<FormatError>("Invalid original moment recipient");
    }
    // A peer's moment must be addressed to this account, and an own one to a contact. For account
    // A, a moment from B to A goes on, while one from B to C is refused.
    if (!expected.isContact() || (authorId != accountId_ && expected.id() != accountId_)) {
        raise<FormatError>("Moment is outside this private account");
    }
    // The content, the rows and the passes' state, held apart from the frame.
    struct Rows {
        MomentContent content;
        std::optional<MomentJournalRow> before;
        MomentJournalRow row;
        // The result of `admit`: true only for a publication that had no row before, so a repeated
        // copy gives false.
        bool created = false;
        bool holdsPacket = false;
        // A copy that changes nothing in the row leaves the file as it is: a first pass reads
        // alone, and only a row to write takes a transaction, which reads and decides again inside it.
        bool toWrite = false;
        // The clock and the lifetime as the first pass read them, which the second takes as they
        // are: the lifetime is asked once before the row is written and once after.
        std::optional<std::int64_t> readTime;
        std::optional<std::int64_t> readLifetime;
    };
    const auto rows = std::make_shared<Rows>();
    rows->content = co_await moment.read(expected, admitted.fixed, [this, admission] {
        return !closed_ && !failed_ && admission();
    });
    const MomentContent &content = rows->content;
    // Reading the packet awaited, and the store or the author's keys may have changed meanwhile.
    check(admission);
    const bool publication = content.operation == MomentOperation::publication;
    // The key comes from the author, its keys, the audience and the content's reference, which is
    // how a withdrawal finds the row of the publication it belongs to.
    const QString key = MomentJournalRow::keyOf(authorId, *snapshot, expected, content.reference);
    std::optional<MomentJournalRow> &before = rows->before;
    MomentJournalRow &row = rows->row;
    bool &created = rows->created;
    bool &holdsPacket = rows->holdsPacket;
    bool &toWrite = rows->toWrite;
    std::optional<std::int64_t> &readTime = rows->readTime;
    std::optional<std::int64_t> &readLifetime = rows->readLifetime;
    const auto admitRow = [&](SqliteConnection &connection, bool writing) {
        // Both are reset because a second pass reuses them and must decide from what its own
        // transaction reads.
        before.reset();
        row = MomentJournalRow();
        before = readRow(connection, key,
                         MomentJournalRow::Known{authorId, *snapshot, expected, content.reference, moment});
        check(admission);
        if (!readTime) {
            readTime = now();
        }
        const std::int64_t time = *readTime;
        if (before) {
            checkTime(*before, time);
        }
        // A stored recipient cannot be exchanged for another, and an own withdrawal needs a bound
        // row to withdraw.
        if ((before && before->recipientFingerprint != recipientFingerprint) ||
            (recipientFingerprint && !publication && !(before && before->bound()))) {
            raise<FormatError>("Original moment recipient changed");
        }
        if (!readLifetime) {
            readLifetime = remaining().count();
        }
        const std::int64_t lifetime = *readLifetime;
        if (lifetime <= 0 || lifetime > maxLifetimeMicros) {
            raise<FormatError>("Invalid remaining moment lifetime");
        }
        // A later copy can bring the deadline forward but not push it back. With 900 stored and
        // the clock at 500, a lifetime of 600 gives min(900, 1100) = 900, while one of 100 gives
        // 600.
        const std::int64_t deadline = before ? std::min(before->deadline, time + lifetime) : time + lifetime;
        // A withdrawal is stored under the digest of what it withdraws, so both kinds are compared
        // with the same value below.
        const QString digest = publication ? content.digest : *content.withdrawn;
        if (before && before->digest != digest) {
            raise<FormatError>("Conflicting moment body");
        }

        row.key = key;
        row.recipientFingerprint = recipientFingerprint;
        row.author = authorId;
        row.keys = snapshot;
        row.audience = expected;
        row.uid = content.reference;
        row.digest = digest;
        row.deadline = deadline;
        row.firstSeen = before ? before->firstSeen : time;
        if (publication && !before) {
            row.state = MomentRowState::active;
            row.packet = moment;
        } else if (publication && before->state == MomentRowState::active) {
            row.state = MomentRowState::active;
            // The stored packet and hidden mark stay, so another copy does not bring a hidden
            // moment back into view.
            row.packet = before->packet;
            row.hidden = before->hidden;
        } else if (publication) {
            // A late copy of a publication that was withdrawn, expired or erased leaves it in that
            // state instead of making it active again.
            row.state = before->state;
            if (before->state == MomentRowState::withdrawn) {
                row.packet = before->packet;
            }
        } else {
            // Written even when no row exists yet, so a received publication that arrives after
            // its withdrawal finds the withdrawn state. An own withdrawal keeps its packet,
            // because outgoing pages and leases still have to offer it.
            row.state = MomentRowState::withdrawn;
            if (recipientFingerprint) {
                row.packet = moment;
            }
        }
        if (!row.packet) {
            row = row.retired(row.state);
        }
        checkRoom({{before, row}});
        if (!before || !sameRow(*before, row)) {
            // The first pass has no transaction, so it only notes that a write is needed and
            // leaves the final checks to the second.
            if (!writing) {
                toWrite = true;
                return;
            }
            write(connection, row);
        }
        // These checks run inside the step, so in a writing pass a lost admission or a passed
        // deadline throws before the commit.
        check(admission);
        if (remaining().count() <= 0 || now() >= deadline) {
            throw MomentOperationCancelled();
        }
        created = publication && !before;
        holdsPacket = row.bound();
    };
    co_await readAlone([&](SqliteConnection &connection) { admitRow(connection, false); });
    if (toWrite) {
        co_await transact([&](SqliteConnection &connection) { admitRow(connection, true); });
    }
    // Both come from the last pass that ran. For an unchanged row they cancel out.
    counted(before, row);
    check();
    if (holdsPacket) {
        arm(row.deadline);
    }
    changed();
    co_return created;
}

// ---- publication ----

QCoro::Task<> MomentDatabaseStore::publish(MomentCurrentCheck current, wendl::Timestamp deadlineTime,
                                           std::vector<MomentPublicationEntry> entries)
{
    // Reduces each profile to its id and identity before the first await.
    for (MomentPublicationEntry &entry : entries) {
        entry.author = authorProfile(entry.author.id, entry.author.identity);
    }
    const Check admission = admissionCheck(current);
    const std::int64_t deadline = deadlineTime.micros();
    auto guard = co_await serial_.lock();
    check(admission);
    const std::int64_t time = now();
    if (entries.empty() || deadline <= time || deadline - time > maxLifetimeMicros) {
        throw MomentOperationCancelled();
    }
    std::vector<MomentJournalRow> prepared;
    std::vector<MomentAudience> seen;
    // All packets are verified before the transaction opens, because verification awaits and a
    // transaction's step cannot.
    for (const MomentPublicationEntry &entry : entries) {
        check(admission);
        const std::optional<Json> keys = keysOf(entry.author);
        if (entry.author.id != accountId_ || !keys || !wendl::isLowerHex(entry.recipientFingerprint, hexLength)) {
            raise<FormatError>("Invalid original moment author");
        }
        const MomentContent content = co_await entry.moment.read(
            entry.audience, wendl::fixedMomentAuthor(entry.author), [this, admission] {
                return !closed_ && !failed_ && admission();
            });
        // An entry must be a publication to another contact, and each contact may appear once; a
        // second entry for the same contact refuses the whole batch.
        if (content.operation != MomentOperation::publication || !entry.audience.isContact() ||
            entry.audience.id() == accountId_ ||
            std::find(seen.begin(), seen.end(), entry.audience) != seen.end()) {
            raise<FormatError>("Invalid original moment audience");
        }
        seen.push_back(entry.audience);
        MomentJournalRow row;
        row.key = MomentJournalRow::keyOf(accountId_, *keys, entry.audience, content.reference);
        row.recipientFingerprint = entry.recipientFingerprint;
        row.author = accountId_;
        row.keys = keys;
        row.audience = entry.audience;
        row.uid = content.reference;
        row.digest = content.digest;
        row.deadline = deadline;
        row.firstSeen = time;
        row.state = MomentRowState::active;
        row.packet = entry.moment;
        prepared.push_back(std::move(row));
    }
    std::vector<std::pair<std::optional<MomentJournalRow>, MomentJournalRow>> growth;
    for (const MomentJournalRow &row : prepared) {
        growth.emplace_back(std::nullopt, row);
    }
    // Measured as a whole, so a batch that does not fit is refused in full rather than stored in
    // part.
    checkRoom(growth);

    std::exception_ptr failure;
    try {
        // One transaction covers the batch: if the third row is refused, the first two are not
        // stored either.
        co_await transact([&](SqliteConnection &connection) {
            for (const MomentJournalRow &row : prepared) {
                check(admission);
                if (now() >= deadline) {
                    throw MomentOperationCancelled();
                }
                if (MomentJournal::read(connection, nameSpace_, row.key)) {
                    raise<FormatError>("Moment publication already exists");
                }
                write(connection, row);
            }
            check(admission);
            if (now() >= deadline) {
                throw MomentOperationCancelled();
            }
        });
    } catch (const wendl::WendlError &error) {
        // The store's own refusals come before the commit: nothing was written.
        if (dynamic_cast<const SqliteError *>(&error) == nullptr) {
            throw;
        }
        failure = std::current_exception();
    } catch (...) {
        // A database error can come from the commit itself and leaves open whether the rows
        // landed, so they are read back below.
        failure = std::current_exception();
    }
    if (failure) {
        // Carries the prepared rows, so that `reconcilePublication` can make the same comparison
        // later.
        const MomentPublicationUncertain uncertain(this, prepared);
        bool stored = false;
        try {
            stored = co_await publicationStatus(uncertain);
        } catch (const MomentPublicationUncertain &) {
            throw;
        } catch (...) {
            // The reading back failed too, so neither success nor failure is known and the caller
            // gets the attempt to ask about again.
            throw uncertain;
        }
        // With none of the rows stored the first failure stands; with all of them stored the
        // publication goes on as a success.
        if (!stored) {
            std::rethrow_exception(failure);
        }
    }
    for (const auto &[before, row] : growth) {
        counted(before, row);
    }
    check();
    arm(deadline);
    changed();
}

// True when all prepared rows are stored, false when none is, and the uncertainty is thrown again
// for a part: of 3 rows, 3 found gives true, 0 gives false and 2 throws. Callers hold `serial_`.
QCoro::Task<bool> MomentDatabaseStore::publicationStatus(const MomentPublicationUncertain &uncertain)
{
    check();
    if (uncertain.store() != this) {
        raise<wendl::ArgumentError>("Foreign moment publication attempt");
    }
    std::size_t found = 0;
    for (const MomentJournalRow &prepared : uncertain.rows()) {
        std::optional<MomentJournalRow> row;
        co_await transact([&](SqliteConnection &connection) { row = readRow(connection, prepared.key); });
        check();
        if (!row) {
            continue;
        }
        // The row may have moved on since the write, so an earlier deadline is accepted, and a row
        // that is no longer bound is compared by digest and deadline alone. A bound row must still
        // have the same recipient and bytes.
        const bool same = row->digest == prepared.digest && row->deadline <= prepared.deadline &&
                          (!row->bound() || (row->recipientFingerprint == prepared.recipientFingerprint &&
                                             sha256Hex(row->packet->packet()) == sha256Hex(prepared.packet->packet())));
        if (!same) {
            raise<FormatError>("Original moment publication changed");
        }
        ++found;
    }
    if (found > 0 && found < uncertain.rows().size()) {
        throw uncertain;
    }
    co_return found == uncertain.rows().size();
}

QCoro::Task<bool> MomentDatabaseStore::reconcilePublication(MomentPublicationUncertain uncertain)
{
    auto guard = co_await serial_.lock();
    const bool stored = co_await publicationStatus(uncertain);
    if (stored) {
        // The failed write left its rows after all: counted and timed afresh, as the timer's
        // maintenance does, and told to readers as a publication is.
        try {
            co_await maintenance();
        } catch (...) {
            // The rows are known to be stored by now, so a failing pass is reported to the handler
            // and does not change the answer.
            if (!closed_ && onError_) {
                onError_(std::current_exception());
            }
        }
        changed();
    }
    co_return stored;
}

QCoro::Task<bool> MomentDatabaseStore::withdrawalApplied(StoredMoment publication)
{
    auto guard = co_await serial_.lock();
    check();
    if (publication.content.author != accountId_ || publication.content.operation != MomentOperation::publication ||
        !publication.recipientFingerprint) {
        raise<wendl::ArgumentError>("Withdrawal requires an original authored moment");
    }
    std::optional<MomentJournalRow> row;
    co_await transact([&](SqliteConnection &connection) { row = readRow(connection, publication.id); });
    // Without a row nothing is left to withdraw, which counts as applied.
    if (!row) {
        changed();
        co_return true;
    }
    const std::int64_t time = now();
    checkTime(*row, time);
    // A withdrawal keeps the publication's digest in the row, so another digest means another
    // moment. The stored deadline may be earlier than the given one but not later.
    if (row->digest != publication.moment.digest() || row->deadline > publication.deadline.micros()) {
        raise<FormatError>("Original withdrawal publication changed");
    }
    // Only an active row with time left can answer false, and only if it still has the same
    // recipient and bytes. Withdrawn, erased and expired rows count as applied.
    if (row->state == MomentRowState::active && time < row->deadline) {
        if (row->recipientFingerprint == publication.recipientFingerprint &&
            sha256Hex(row->packet->packet()) == sha256Hex(publication.moment.packet())) {
            co_return false;
        }
        raise<FormatError>("Original withdrawal bytes changed");
    }
    // A withdrawal whose write was reported failed may have landed unseen: readers look again.
    changed();
    co_return true;
}

// ---- hiding and pages ----

QCoro::Task<> MomentDatabaseStore::setHidden(QString key, bool hidden, MomentCurrentCheck current)
{
    const Check admission = admissionCheck(current);
    auto guard = co_await serial_.lock();
    check(admission);
    co_await transact([&](SqliteConnection &connection) {
        std::optional<MomentJournalRow> row = readRow(connection, key);
        if (!row) {
            return;
        }
        checkTime(*row, now());
        // The mark matters for active rows alone; a row in another state, or a missing one, is
        // left as it is without an error.
        if (row->state == MomentRowState::active) {
            row->hidden = hidden;
            write(connection, *row);
        }
    });
    if (armedFor_ && *armedFor_ <= now()) {
        co_await maintenance();
    }
    changed();
}

QCoro::Task<MomentPage> MomentDatabaseStore::page(std::optional<QString> cursor, bool includeHidden, bool outgoing)
{
    const Check current = pageCheck();
    auto guard = co_await serial_.lock();
    if (!current()) {
        throw MomentOperationCancelled();
    }
    // The timer may be due but not yet handled, so rows past their deadline are retired before the
    // page is read.
    if (armedFor_ && *armedFor_ <= now()) {
        co_await maintenance();
    }
    std::vector<MomentJournalRecord> records;
    co_await readAlone([&](SqliteConnection &connection) {
        records = MomentJournal::page(connection, nameSpace_, cursor);
    });
    std::vector<MomentJournalRow> rows;
    rows.reserve(records.size());
    for (const MomentJournalRecord &record : records) {
        rows.push_back(MomentJournalRow::read(record.id, record.data));
    }
    MomentPage result;
    result.items.reserve(rows.size());
    for (const MomentJournalRow &row : rows) {
        checkTime(row, now());
        // An outgoing page takes own bound rows with a recipient, withdrawals among them. The
        // other kind takes active rows of any author and leaves out hidden ones unless they are
        // asked for.
        const bool wanted = outgoing ? row.bound() && row.author == accountId_ && row.recipientFingerprint
                                     : row.state == MomentRowState::active && (includeHidden || !row.hidden);
        if (!wanted) {
            continue;
        }
        const MomentContent content =
            co_await row.packet->read(*row.audience, wendl::fixedMomentAuthor(authorProfile(*row.author, row.keys)),
                                      current);
        // The verified packet must say what the row says: an active row needs a publication with
        // its digest, and a withdrawn one a withdrawal that names that digest.
        const bool matches =
            content.reference == row.uid &&
            (row.state == MomentRowState::active
                 ? content.operation == MomentOperation::publication && content.digest == row.digest
                 : content.operation == MomentOperation::withdrawal && content.withdrawn == row.digest);
        if (!matches) {
            raise<FormatError>("Unbound stored moment");
        }
        // Verifying the packet awaited, so the clock is read again and a row that came due
        // meanwhile is left out.
        const std::int64_t time = now();
        checkTime(row, time);
        if (time >= row.deadline) {
            continue;
        }
        result.items.push_back(StoredMoment{row.recipientFingerprint, wendl::MeshIdentity::publicId(*row.keys), row.key,
                                            content, *row.packet, wendl::Timestamp::fromMicros(row.deadline),
                                            *row.keys});
    }
    // The cursor is the last record read, not the last item returned, so rows left out are not
    // read twice. A page can therefore have no items and still have a next one.
    if (records.size() == std::size_t(MomentJournal::pageSize)) {
        result.next = records.back().id;
    }
    check();
    co_return result;
}

// ---- erasure and close ----

QCoro::Task<> MomentDatabaseStore::eraseHistory(MessageHistoryScope scope, std::function<QCoro::Task<>()> next)
{
    const bool whole = scope.everything;
    const bool involvesAccount = scope.firstId == accountId_ || scope.secondId == accountId_;
    // A scope for a single message, for groups or for two other people does not touch moments, so
    // it goes straight on to the next step.
    if (!whole && (scope.messageId || scope.groups || !involvesAccount)) {
        co_await next();
        co_return;
    }
    // Raised before the first await, so the checks of steps already waiting fail from here on. It
    // is a count because a second erasure may begin before this one ends.
    ++erasures_;
    ++generation_;
    cancelTimer();
    std::vector<wendl::Future<void>> ends;
    for (const std::shared_ptr<Lease> &lease : leases_) {
        if (scope.affectsPrivate(accountId_, lease->peer)) {
            lease->current = false;
            ends.push_back(lease->done.future());
        }
    }
    std::exception_ptr failure;
    try {
        // Waited for before the lock is taken, since an action that asks the store for something
        // under the lock would otherwise wait for this erasure while it waits for the action.
        co_await leasesEnded(std::move(ends));
        auto guard = co_await serial_.lock();
        std::vector<std::pair<std::optional<MomentJournalRow>, MomentJournalRow>> retired;
        if (!closed_) {
            co_await transact([&](SqliteConnection &connection) {
                std::optional<QString> cursor;
                for (;;) {
                    const std::vector<MomentJournalRecord> records = MomentJournal::page(connection, nameSpace_, cursor);
                    for (const MomentJournalRecord &record : records) {
                        std::optional<MomentJournalRow> row;
                        try {
                            row = MomentJournalRow::read(record.id, record.data);
                        } catch (const wendl::WendlError &error) {
                            // Maintenance reports it; the erasure goes past it.
                            qCDebug(lcMoments) << "Unreadable moment row left by an erasure:" << error.typeName();
                            continue;
                        }
                        if (!row->bound()) {
                            continue;
                        }
                        // The other side of the moment: the audience of an own row, the author of
                        // a received one.
                        const QString peer = *row->author == accountId_ ? row->audience->id() : *row->author;
                        if (whole || scope.affectsPrivate(accountId_, peer)) {
                            // The row stays in the erased state rather than being deleted, so a
                            // copy that arrives later finds it in `admit` and is not taken as new.
                            const MomentJournalRow erased = row->retired(MomentRowState::erased);
                            write(connection, erased);
                            retired.emplace_back(row, erased);
                        }
                    }
                    if (records.size() < std::size_t(MomentJournal::pageSize)) {
                        break;
                    }
                    cursor = records.back().id;
                }
            });
            // Counted only once the transaction has gone through, so a failed erasure leaves the
            // counts as they were.
            for (const auto &[before, after] : retired) {
                counted(before, after);
            }
            changed();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The erasure goes on whatever became of the moments; their failure is reported after it.
    try {
        co_await next();
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    // Lowered after the next step has ended, so admissions stay shut until the rest of the history
    // has been dealt with too.
    --erasures_;
    // The last erasure to end runs a fresh pass, which brings back the timer cancelled at the
    // start.
    if (erasures_ == 0 && !closed_ && !failed_) {
        try {
            co_await refresh();
        } catch (...) {
            if (onError_) {
                onError_(std::current_exception());
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

wendl::Future<void> MomentDatabaseStore::close()
{
    // Repeated calls share one closing run and wait for the same end.
    if (!closing_) {
        closing_ = wendl::share(closeNow());
    }
    return *closing_;
}

QCoro::Task<> MomentDatabaseStore::closeNow()
{
    closed_ = true;
    ++generation_;
    cancelTimer();
    revokeWhere([](const Lease &) { return true; });
    {
        // Taken and let go at once, to wait for the steps queued before it. After that no step can
        // register a lease, so the set below is complete.
        auto guard = co_await serial_.lock();
    }
    std::vector<wendl::Future<void>> ends;
    for (const std::shared_ptr<Lease> &lease : leases_) {
        ends.push_back(lease->done.future());
    }
    co_await leasesEnded(std::move(ends));
    if (unregisterGuard_) {
        // Emptied as it is called, so the destructor does not unregister the guard a second time.
        std::exchange(unregisterGuard_, {})();
    }
    // Sent last, when the steps and loans under way have ended; `changed` emits nothing once the
    // store is closed.
    Q_EMIT changesEnded();
}

} // namespace wendloper
