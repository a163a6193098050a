// The moment store beside the primitives it performs, timed in the same run: a page of 50 stored
// moments (50 Ed25519 verifications and one prepared SELECT of 50 rows), and 1,000 received
// moments admitted (per moment one verification, a prepared SELECT and INSERT in a transaction of
// its own). Each runs in turn with its primitives; the store may take at most 1.5 times their
// time.

#include "bench_app.h"
#include "support/sqlite_history.h"

#include "platform/database_platform.h"
#include "repository/moment_journal.h"
#include "service/messaging/message_history_guards.h"
#include "service/moments/moment_database_store.h"
#include "service/storage/database_service.h"

#include "core/bytes.h"
#include "core/time_source.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "moments/signed_moment.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

// Every moment signed below is shared out from one list of kAdmitted, so kPage can't exceed
// kAdmitted. The page SELECT in RawSite has its own literal LIMIT 50: with kPage at 60 it would
// still yield 50 rows and the row check would abort.
constexpr int kPage = 50;
constexpr int kAdmitted = 1000;
// Authors take turns by n % kAuthors: moments 0, 5, 10 and so on belong to the first, which gives
// each of the five 200 of the 1,000.
constexpr int kAuthors = 5;
constexpr double kBound = 1.5;

std::int64_t micros(wendl::Micros duration)
{
    return duration.count();
}

using wendl::bench::checkSqlite;

wendl::PeerProfile profileOf(const wendl::MeshIdentity &identity)
{
    wendl::PeerProfile profile;
    profile.id = identity.id();
    profile.identity = identity.publicKeys();
    return profile;
}

// One received moment with what the primitives need of it.
struct Received {
    // Not owned: points at an identity held by unique_ptr in Moments::authors, so it stays valid
    // when either vector moves or grows.
    const wendl::MeshIdentity *author;
    wendl::SignedMoment moment;
    MomentJournalRow row;
};

// The account, its authors and their signed moments, made once.
struct Moments {
    // Initialised before the constructor body runs, which passes it to signAll.
    std::unique_ptr<wendl::MeshIdentity> account = QCoro::waitFor(wendl::MeshIdentity::create());
    std::vector<std::unique_ptr<wendl::MeshIdentity>> authors;
    std::vector<Received> received;

    Moments()
    {
        for (int n = 0; n < kAuthors; ++n) {
            authors.push_back(QCoro::waitFor(wendl::MeshIdentity::create()));
        }
        // The coroutine takes its arguments by reference; blocking here until it ends keeps both
        // alive for as long as it uses them.
        received = QCoro::waitFor(signAll(*account, authors));
    }

    static QCoro::Task<std::vector<Received>> signAll(const wendl::MeshIdentity &account,
                                                      const std::vector<std::unique_ptr<wendl::MeshIdentity>> &authors)
    {
        std::vector<Received> made;
        // StoreSite::admit rebuilds this same audience from the same account, so a change to one
        // needs the same change in the other.
        const wendl::MomentAudience audience = wendl::MomentAudience::contact(account.id());
        for (int n = 0; n < kAdmitted; ++n) {
            const wendl::MeshIdentity &author = *authors[n % kAuthors];
            // One fresh token serves as the published reference, the row's uid and an input to its
            // key. The raw table replaces a row on an equal key, so a repeated one among the first
            // 50 would leave 49 rows and abort the page run.
            const QString reference = wendl::SocialProfileControl::newToken();
            wendl::SignedMoment moment = co_await wendl::SignedMoment::publish(
                audience, wendl::fixedMomentAuthor(profileOf(author)), [] { return true; }, author,
                QStringLiteral("A moment of about this length, with a line.\nAnd a second one."), reference);
            MomentJournalRow row;
            row.author = author.id();
            row.keys = author.publicKeys();
            row.audience = audience;
            row.uid = reference;
            // Dereferences row.keys, so the keys have to be set first.
            row.key = MomentJournalRow::keyOf(author.id(), *row.keys, audience, reference);
            row.digest = moment.digest();
            row.firstSeen = 1'700'000'000'000'000;
            row.deadline = row.firstSeen + micros(1h);
            // A copy, since the next line moves the moment away; the digest above is likewise read
            // before that move.
            row.packet = moment;
            made.push_back({&author, std::move(moment), std::move(row)});
        }
        co_return made;
    }

    QString nameSpace() const { return QStringLiteral("private_moments:") + account->id(); }
};

Moments &moments()
{
    // Built on the first call and shared by both benchmarks, so the signing of 1,000 moments is
    // paid once. Callers get a reference to the same object and treat its contents as fixed.
    static Moments made;
    return made;
}

// A store of the account on a fresh database file.
struct StoreSite {
    // Declared before the store, which is constructed from both the database service and the
    // guards; members are destroyed in reverse, so the store goes first.
    wendl::bench::DatabaseSite database;
    MessageHistoryGuards guards;
    std::unique_ptr<MomentDatabaseStore> store;

    StoreSite()
    {
        // An error reported through this callback ends the program, so a failing store can't yield
        // a time.
        store = std::make_unique<MomentDatabaseStore>(moments().account->id(), *database.service, guards,
                                                      [](std::exception_ptr) { std::abort(); }, database.time);
        // Waiting here keeps the store's start-up out of the admission timing, whose clock starts
        // once the site is constructed.
        QCoro::waitFor(wendl::toTask(store->ready()));
    }

    ~StoreSite()
    {
        // The store closes before the guards it was given, and both closes finish before any
        // member is destroyed.
        QCoro::waitFor(wendl::toTask(store->close()));
        QCoro::waitFor(wendl::toTask(guards.close()));
    }

    // Admits received[from] to received[from + count - 1], one after another; the range must lie
    // within the kAdmitted moments. The caller waits once for the whole batch, not once per
    // moment.
    QCoro::Task<> admit(int from, int count)
    {
        const Moments &all = moments();
        const wendl::MomentAudience audience = wendl::MomentAudience::contact(all.account->id());
        for (int n = from; n < from + count; ++n) {
            const Received &moment = all.received[n];
            const bool created = co_await store->admit(audience, wendl::fixedMomentAuthor(profileOf(*moment.author)),
                                                       [] { return true; }, moment.moment,
                                                       [] { return wendl::Micros(1h); });
            // A moment reported as not created would make the batch cheaper than its primitives,
            // so it aborts. Each call therefore needs moments that this store doesn't hold yet.
            if (!created) {
                std::abort();
            }
        }
    }
};

// A raw file configured as the database's, with its moment rows table.
struct RawSite {
    // Declared first so that it is destroyed last: the directory is removed after the destructor
    // body has closed the file in it.
    QTemporaryDir dir;
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *page = nullptr;
    // Kept as a member because SQLITE_STATIC binds the pointer without copying, so the bytes must
    // outlive each step that reads them.
    QByteArray nameSpace = moments().nameSpace().toUtf8();

    RawSite()
    {
        db = wendl::bench::openRawFeatureRecords(dir.path());
        checkSqlite(sqlite3_prepare_v2(db, "SELECT id, data FROM feature_records WHERE namespace = ? AND id = ? LIMIT 1",
                                 -1, &select, nullptr),
              db);
        checkSqlite(sqlite3_prepare_v2(db,
                                 "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) "
                                 "VALUES (?, ?, ?, ?)",
                                 -1, &insert, nullptr),
              db);
        checkSqlite(sqlite3_prepare_v2(db,
                                 "SELECT id, data FROM feature_records WHERE namespace = ? ORDER BY id ASC LIMIT 50",
                                 -1, &page, nullptr),
              db);
    }

    ~RawSite()
    {
        // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while any is
        // still unfinalized.
        sqlite3_finalize(select);
        sqlite3_finalize(insert);
        sqlite3_finalize(page);
        sqlite3_close(db);
    }

    void admit(const QByteArray &id, const QByteArray &data, std::int64_t updated)
    {
        // Takes the write lock at once, so the lookup and the insert run under one transaction,
        // committed per moment.
        checkSqlite(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        sqlite3_bind_text(select, 1, nameSpace.constData(), int(nameSpace.size()), SQLITE_STATIC);
        sqlite3_bind_text(select, 2, id.constData(), int(id.size()), SQLITE_STATIC);
        // One step is enough: the lookup's outcome doesn't steer the insert, and for a new id it
        // finds no row.
        checkSqlite(sqlite3_step(select), db);
        // A stepped statement must be reset before its parameters can be bound again on the next
        // call.
        sqlite3_reset(select);
        sqlite3_bind_text(insert, 1, nameSpace.constData(), int(nameSpace.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, id.constData(), int(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, data.constData(), int(data.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 4, updated);
        checkSqlite(sqlite3_step(insert), db);
        sqlite3_reset(insert);
        checkSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
};

// Rebuilds the signed bytes from the content and encodes the signature to base64, the form
// verifyNow is given here, so both costs count towards the primitives' time.
bool verified(const Received &moment)
{
    return wendl::MeshIdentity::verifyNow(wendl::SignedMoment::signedInput(moment.moment.content()),
                                          wendl::base64Encode(moment.moment.signature()), moment.author->publicKeys());
}

// Seconds since `start`.
double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The store's page and its primitives in turn within each iteration, so that load on the machine
// falls on both alike; the "ratio" counter is the median of the first's time over the second's.
void BM_PageAgainstPrimitivesInTurn(benchmark::State &state)
{
    StoreSite site;
    QCoro::waitFor(site.admit(0, kPage));
    RawSite raw;
    const Moments &all = moments();
    for (int n = 0; n < kPage; ++n) {
        // Inserts the same 50 moments the store was given. The 0 for updated has no effect on the
        // page SELECT, which neither reads nor sorts by that column.
        raw.admit(all.received[n].row.key.toUtf8(), all.received[n].row.data().toUtf8(), 0);
    }
    const auto storePage = [&] {
        const MomentPage page = QCoro::waitFor(site.store->page(std::nullopt, false));
        // A short page would look fast, so anything but 50 items aborts.
        if (page.items.size() != std::size_t(kPage)) {
            std::abort();
        }
    };
    const auto primitives = [&] {
        sqlite3_bind_text(raw.page, 1, raw.nameSpace.constData(), int(raw.nameSpace.size()), SQLITE_STATIC);
        int rows = 0;
        // The loop ends on an error as well as on the last row; the row count check below catches
        // a page cut short.
        while (sqlite3_step(raw.page) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(raw.page, 1));
            ++rows;
        }
        sqlite3_reset(raw.page);
        // Verifies the moments already in memory, so parsing the rows' text is not part of the
        // primitives' time.
        for (int n = 0; n < kPage; ++n) {
            if (!verified(all.received[n])) {
                std::abort();
            }
        }
        if (rows != kPage) {
            std::abort();
        }
    };
    // The 5 here and in the item count below belong together: 15 iterations of 5 pages of 50
    // report 3,750 moments.
    wendl::bench::inTurn(state, storePage, primitives, 5);
    state.SetItemsProcessed(state.iterations() * 5 * kPage);
}
// The iteration count becomes part of the run's name, which main looks up as "iterations:15";
// changing it here alone would leave the figure unchecked.
BENCHMARK(BM_PageAgainstPrimitivesInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// 1,000 admissions into a fresh store and their primitives into a fresh raw file, in turn within
// each iteration; the files are made and removed outside the timing.
void BM_AdmitAgainstPrimitivesInTurn(benchmark::State &state)
{
    const Moments &all = moments();
    std::vector<QByteArray> ids;
    std::vector<QByteArray> data;
    // Keys and row texts are made ahead of the timing, so the primitives pay for writing the text
    // but not for producing it.
    for (const Received &moment : all.received) {
        ids.push_back(moment.row.key.toUtf8());
        data.push_back(moment.row.data().toUtf8());
    }
    const auto storeAdmit = [&] {
        auto site = std::make_unique<StoreSite>();
        const auto start = std::chrono::steady_clock::now();
        QCoro::waitFor(site->admit(0, kAdmitted));
        // The elapsed time is taken before the site is destroyed, so closing the store and
        // removing its files are not counted.
        return since(start);
    };
    const auto primitives = [&] {
        auto site = std::make_unique<RawSite>();
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < kAdmitted; ++n) {
            if (!verified(all.received[n])) {
                std::abort();
            }
            // The ids are new to this file, so each INSERT OR REPLACE adds a row and replaces
            // none.
            site->admit(ids[n], data[n], all.received[n].row.firstSeen);
        }
        return since(start);
    };
    wendl::bench::inTurnTimed(state, storeAdmit, primitives);
    state.SetItemsProcessed(state.iterations() * kAdmitted);
}
BENCHMARK(BM_AdmitAgainstPrimitivesInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    // Signs everything before the first benchmark, and after the application object exists, since
    // waitFor runs a Qt event loop.
    moments();
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    const struct {
        const char *what;
        std::string name;
    } pairs[] = {
        {"a page of 50 moments vs its SELECT and verifications", "BM_PageAgainstPrimitivesInTurn/iterations:15/real_time"},
        {"1,000 admissions vs their verifications, SELECTs and INSERTs",
         "BM_AdmitAgainstPrimitivesInTurn/iterations:7/real_time"},
    };
    for (const auto &pair : pairs) {
        // A run left out by a filter adds no figure, so it can't fail the bound. For one that ran,
        // a ratio of 1.5 means, say, 12 ms in the store against 8 ms in the primitives.
        if (reporter.ran(pair.name)) {
            figures.atMost(pair.what, reporter.counter(pair.name, "ratio"), kBound);
        }
    }
    return figures.exitCode();
}
