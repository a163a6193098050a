// A 262144-byte voice clip pulled between two area voice transfers over a fast in-process link,
// each over its own store on its own database file, beside the primitives the pull performs,
// timed in the same run: per block the holder's guarded read of the block and the downloader's
// guarded write of it with the inventory read back, then the assembly (every chunk read, the clip
// written, the partial rows removed), each as raw prepared statements in transactions of their
// own, and the 43 block SHA-256 with the clip's. The pull must reach at least half the primitives'
// speed. Also the holder serving each block of a whole clip alone, against a raw transaction that
// reads the cache row and the block through an incremental blob handle: per block, within twice
// the raw read.

#include "bench_app.h"
#include "support/aac_clips.h"
#include "support/sqlite_history.h"

#include "platform/database_platform.h"
#include "service/area/area_voice_binding.h"
#include "service/area/area_voice_database_files.h"
#include "service/area/area_voice_store.h"
#include "service/storage/database_service.h"

#include "core/json.h"
#include "core/time_source.h"
#include "crypto/crypto.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/area/area_voice_transfer.h"
#include "mesh/mesh_wire.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

using namespace wendloper;

namespace {

// Moves one voice clip between two in-process sides through their transfers and stores, and times
// that beside bare SQLite and SHA-256 work on the same clip. PullSite joins the sides: a send is
// queued in `air`, and pull() hands the queued controls over one by one until the downloader's
// files report the clip made. RawSide keeps equivalent rows in a plain database for the raw runs.
// The clip and its signed post come from one shared Clip, built before timing starts. main pairs
// the runs by their registered names and turns the bounds into the exit code.
constexpr qsizetype kClip = 262144;
constexpr qint64 kBlock = wendl::AreaVoiceDescriptor::blockSize;
constexpr double kBound = 2.0;

using wendl::bench::checkSqlite;

// Aborts in release builds too, where an assert would vanish, so a wrong result cannot be reported
// as a speed.
void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The author, the clip and the signed post, made once.
struct Clip {
    // The two initialisers run before the constructor body, which needs the author's keys for the
    // post and the clip for its descriptor.
    std::unique_ptr<wendl::MeshIdentity> author = QCoro::waitFor(wendl::MeshIdentity::create());
    wendl::TalkieClip clip = wendl::test::aacVectorClip(QStringLiteral("mono_16000.m4a"), kClip);
    wendl::Json body;
    QString frame;

    Clip()
    {
        wendl::AreaPostContent content;
        content.id = wendl::SocialProfileControl::newToken();
        content.authorId = author->id();
        content.authorName = QStringLiteral("Ada");
        content.identity = author->publicKeys();
        content.text = QStringLiteral("listen");
        content.voice = wendl::AreaVoiceDescriptor::fromClip(*clip);
        body = wendl::AreaPost::originalBody(content);
        // The signature covers the written text of `body`, the same JSON each side later parses,
        // so body must be complete before this step.
        frame = wendl::json::writeString(QCoro::waitFor(wendl::MeshWire::sign(wendl::json::writeString(body), *author)));
    }
    // Returns an array of its own; callers keep it in a local for as long as a statement is bound
    // to its memory.
    QByteArray bytes() const { return clip->content().toByteArray(); }
};

// Built on the first call and then shared, so both sides, the raw rows and the final comparisons
// work from identical bytes and hashes.
Clip &clip()
{
    static Clip made;
    return made;
}

// Member order matters: the store refers to the database and the files refer to the store, so
// destruction in reverse order takes the users down before what they use. The callbacks hold the
// Side's address, so a Side must not move once it is wired up.
struct Side {
    wendl::bench::DatabaseSite database;
    QString account;
    // Each side parses the post itself, as two devices do.
    std::optional<wendl::AreaPost> post;
    AreaVoiceBindingKeys keys;
    std::unique_ptr<AreaVoiceStore> store;
    std::shared_ptr<AreaVoiceDatabaseFiles> files;
    std::shared_ptr<wendl::AreaVoiceTransfer> transfer;
    // Set by the files' completion callback; pull() loops on it. A completion reported with false
    // leaves it false.
    bool done = false;
};

// Two sides joined by one fast link; what either sends is delivered to the other in order.
struct PullSite {
    wendl::RealTimeSource time;
    Side holder;
    Side downloader;
    std::deque<std::pair<Side *, wendl::AreaVoiceControl>> air;

    // Wires each side with the other as its peer, then puts the clip into the holder's store
    // alone, so the downloader has to fetch all of it. The callbacks capture `this` and the sides,
    // so the site has to stay at one address.
    PullSite()
    {
        holder.account = QStringLiteral("holder");
        downloader.account = QStringLiteral("downloader");
        for (Side *side : {&holder, &downloader}) {
            Side *peer = side == &holder ? &downloader : &holder;
            // The last argument lies one hour after the site's current time: 3,600,000,000
            // microseconds.
            side->post = wendl::AreaPost::parse(clip().body, time.now(), time.now().plusMicros(3'600'000'000));
            side->store = std::make_unique<AreaVoiceStore>(
                *side->database.service, [side] { return side->account; }, [this] { return time.now(); },
                [](const AreaVoiceBinding &) { return true; });
            side->files = std::make_shared<AreaVoiceDatabaseFiles>(
                *side->store, [side](const wendl::AreaPost &bound) { return AreaVoiceBinding(side->account, bound, {}, &side->keys); },
                [side](const wendl::AreaPost &, bool made) { side->done = made; });
            // The link list is made anew on each request and names just the peer. An exception
            // handed to the error callback aborts the run, so a failed transfer cannot pass for a
            // fast one.
            side->transfer = wendl::AreaVoiceTransfer::create(
                side->files, [this, peer] { return std::vector<wendl::AreaVoiceLink>{linkTo(peer)}; },
                [](const wendl::AreaPost &) { return true; }, [this] { return time.now(); },
                [](std::exception_ptr) { std::abort(); },
                [side](const QString &id) { return id == side->post->id() ? side->post : std::nullopt; });
        }
        QCoro::waitFor(
            holder.store->admitSource(AreaVoiceBinding(holder.account, *holder.post), clip().clip, clip().frame, {}));
    }
    // Waits for both transfers to close while both sides are still whole; the stores and databases
    // they work on go afterwards, with the members.
    ~PullSite()
    {
        for (Side *side : {&holder, &downloader}) {
            QCoro::waitFor(side->transfer->close());
        }
    }

    // The link as seen by the side that sends to `peer`. It reports itself current at all times,
    // so no time goes into link changes.
    wendl::AreaVoiceLink linkTo(Side *peer)
    {
        wendl::AreaVoiceLink link;
        link.peerId = peer->account;
        link.linkId = QStringLiteral("lan:1");
        link.generation = 1;
        link.fast = true;
        link.current = [] { return true; };
        // Queues the control instead of calling the peer, so a receiver does not run inside its
        // sender's call. The coroutine has no suspension point and is done with its captures when
        // the call returns.
        link.send = [this, peer](wendl::AreaVoiceControl control) -> QCoro::Task<> {
            air.push_back({peer, std::move(control)});
            co_return;
        };
        return link;
    }

    // Starts the download, then plays the network: let pending events run, take the oldest
    // control, deliver it, repeat. Awaiting each receive before taking the next control keeps
    // delivery in order.
    QCoro::Task<> pull()
    {
        co_await downloader.transfer->download(*downloader.post, {});
        while (!downloader.done) {
            wendl::bench::drainEvents();
            // Nothing is left to deliver at this point, so the run aborts instead of spinning
            // forever.
            if (air.empty()) {
                std::abort();
            }
            // Moves the entry into a local pair first, because pop_front destroys the queue's
            // element and receive may queue more.
            auto [to, control] = std::move(air.front());
            air.pop_front();
            // The receiver gets a link that leads back to the sender, so its answers are queued
            // for the right side.
            Side *from = to == &holder ? &downloader : &holder;
            // The control goes through encode and decode as it would on a real link, so the cost
            // of the wire form counts and the sides share no message object.
            co_await to->transfer->receive(linkTo(from), wendl::AreaVoiceControl::decode(control.encode()).value());
        }
    }
};

// Each iteration needs a new site, since a downloader that already holds the clip would have
// nothing to pull. Building the site, comparing the result and closing the databases happen with
// the timer paused.
void BM_TransferPull(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto site = std::make_unique<PullSite>();
        state.ResumeTiming();
        QCoro::waitFor(site->pull());
        state.PauseTiming();
        require(QCoro::waitFor(site->downloader.store->read(AreaVoiceBinding(site->downloader.account, *site->downloader.post)))
                    ->content()
                == clip().clip->content());
        site.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kClip);
}
// The fixed count becomes part of the run's name, "BM_TransferPull/iterations:10/real_time", which
// main looks up; change both together. Real time also counts waits and work on other threads.
BENCHMARK(BM_TransferPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The two stores' tables as raw files, with the statements the pull runs.
struct RawSide {
    // Removed after the destructor body has closed the database inside it.
    QTemporaryDir dir;
    sqlite3 *db = nullptr;

    RawSide()
    {
        checkSqlite(sqlite3_open(QDir(dir.path()).filePath(QStringLiteral("raw.db")).toUtf8().constData(), &db), db);
        // In WAL mode NORMAL does not sync the log at each commit. The default, FULL, would, and
        // the slower primitives would then make the bound easier to meet.
        checkSqlite(sqlite3_exec(db,
                                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                                 "CREATE TABLE area_voice_cache (account TEXT NOT NULL, id TEXT NOT NULL, descriptor "
                                 "TEXT NOT NULL, deadline INTEGER NOT NULL, received_at INTEGER NOT NULL, bytes BLOB, "
                                 "source INTEGER NOT NULL DEFAULT 0, played INTEGER NOT NULL DEFAULT 0, "
                                 "PRIMARY KEY(account,id));"
                                 "CREATE TABLE incoming_files (id TEXT PRIMARY KEY, sender TEXT NOT NULL, size INTEGER "
                                 "NOT NULL, hash TEXT, updated TEXT NOT NULL, domain INTEGER NOT NULL DEFAULT 0);"
                                 "CREATE TABLE incoming_chunks (id TEXT NOT NULL, offset INTEGER NOT NULL, bytes BLOB "
                                 "NOT NULL, PRIMARY KEY(id, offset));",
                                 nullptr, nullptr, nullptr),
                    db);
    }
    // sqlite3_close refuses while statements are unfinalized, so callers finalize what prepare()
    // gave them before the side goes.
    ~RawSide() { sqlite3_close(db); }

    // The caller owns the returned statement.
    sqlite3_stmt *prepare(const char *sql)
    {
        sqlite3_stmt *statement = nullptr;
        checkSqlite(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
        return statement;
    }
    void exec(const char *sql) { checkSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }
    // The store's read of an account's cache row, as each guarded operation begins with.
    sqlite3_stmt *cacheRow(const char *account)
    {
        // readBlock takes the rowid from column 5, so the column order here is fixed by that use.
        sqlite3_stmt *statement = prepare("SELECT descriptor, deadline, source, played, length(bytes), rowid FROM "
                                          "area_voice_cache WHERE account = ? AND id = 'p' LIMIT 1");
        // SQLITE_STATIC stores just the pointer, so the account text must outlive the statement;
        // the callers pass literals.
        sqlite3_bind_text(statement, 1, account, -1, SQLITE_STATIC);
        return statement;
    }
    // One block of the holder's whole clip as the holder serves it: a transaction that reads the
    // cache row, then the block alone through a blob handle on the row.
    QByteArray readBlock(sqlite3_stmt *cacheRow, qint64 offset, int length)
    {
        // IMMEDIATE takes the write lock at once, although this transaction only reads.
        exec("BEGIN IMMEDIATE");
        int rc;
        std::int64_t rowid = 0;
        // Stepping goes on past the single row until SQLITE_DONE, which ends the read. With no
        // match rowid stays 0 and opening the blob fails.
        while ((rc = sqlite3_step(cacheRow)) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(cacheRow, 0));
            rowid = sqlite3_column_int64(cacheRow, 5);
        }
        checkSqlite(rc, db);
        sqlite3_reset(cacheRow);
        sqlite3_blob *blob = nullptr;
        checkSqlite(sqlite3_blob_open(db, "main", "area_voice_cache", "bytes", rowid, 0, &blob), db);
        // Needs no clearing: the blob read either fills the whole length or returns an error that
        // is checked.
        QByteArray data(length, Qt::Uninitialized);
        checkSqlite(sqlite3_blob_read(blob, data.data(), length, int(offset)), db);
        // An open blob handle counts as a running read and would hold the read transaction open
        // past the COMMIT.
        sqlite3_blob_close(blob);
        exec("COMMIT");
        return data;
    }
};

// Runs a statement to its end and resets it, so it can be bound and run again; a bind on a
// statement still in progress is refused. The reset keeps the bindings, which is why the account
// in cacheRow is bound once.
void step(sqlite3_stmt *statement, sqlite3 *db)
{
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_blob(statement, 0));
    }
    checkSqlite(rc, db);
    sqlite3_reset(statement);
}

// Replays the pull's storage and hashing by hand, with one database per side as in PullSite.
// Preparing and finalizing the statements is left out of the timing.
void BM_PullPrimitives(benchmark::State &state)
{
    const QByteArray bytes = clip().bytes();
    const wendl::AreaVoiceDescriptor voice = wendl::AreaVoiceDescriptor::fromClip(*clip().clip);
    for (auto _ : state) {
        state.PauseTiming();
        auto holder = std::make_unique<RawSide>();
        auto downloader = std::make_unique<RawSide>();
        sqlite3_stmt *put = holder->prepare("INSERT INTO area_voice_cache VALUES ('h', 'p', 'd', 0, 0, ?, 1, 0)");
        sqlite3_bind_blob(put, 1, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
        step(put, holder->db);
        sqlite3_finalize(put);
        // The downloader starts with a cache row without bytes and a file row in domain 2; without
        // the latter the EXISTS in `offsets` would match nothing and the inventory would come back
        // empty.
        downloader->exec("INSERT INTO area_voice_cache VALUES ('d', 'p', 'd', 0, 0, NULL, 0, 0);"
                         "INSERT INTO incoming_files VALUES ('k', 's', 262144, 'h', 't', 2)");
        sqlite3_stmt *holderRow = holder->cacheRow("h");
        sqlite3_stmt *row = downloader->cacheRow("d");
        sqlite3_stmt *insert = downloader->prepare("INSERT INTO incoming_chunks (id, offset, bytes) VALUES ('k', ?, ?)");
        // The list grows by one with each block, so 43 blocks read back 1 + 2 + ... + 43 = 946
        // offsets in all. The limit of 44 is one above the block count and cuts nothing off.
        sqlite3_stmt *offsets = downloader->prepare(
            "SELECT offset FROM incoming_chunks WHERE id = 'k' AND EXISTS (SELECT 1 FROM incoming_files AS f WHERE "
            "f.id = incoming_chunks.id AND f.domain = 2) LIMIT 44");
        sqlite3_stmt *chunks = downloader->prepare(
            "SELECT bytes, offset FROM incoming_chunks WHERE id = 'k' ORDER BY offset LIMIT 44");
        sqlite3_stmt *whole = downloader->prepare(
            "UPDATE area_voice_cache SET bytes = ? WHERE account = 'd' AND id = 'p'");
        state.ResumeTiming();

        for (qint64 offset = 0; offset < kClip; offset += kBlock) {
            // The last block is whatever remains, so it may be shorter than kBlock.
            const int length = int(std::min<qint64>(kBlock, kClip - offset));
            const QByteArray data = holder->readBlock(holderRow, offset, length);
            // Checks the data and is also part of the measured work: one SHA-256 per block.
            require(wendl::crypto::sha256(data).toHex() == voice.blockHashes()[offset / kBlock].toLatin1());

            downloader->exec("BEGIN IMMEDIATE");
            step(row, downloader->db);
            sqlite3_bind_int64(insert, 1, offset);
            // SQLite takes a copy, because `data` ends with this turn of the loop while the
            // binding stays on the statement.
            sqlite3_bind_blob(insert, 2, data.constData(), length, SQLITE_TRANSIENT);
            step(insert, downloader->db);
            step(offsets, downloader->db);
            downloader->exec("COMMIT");
        }
        downloader->exec("BEGIN IMMEDIATE");
        // A chunk that was missing would leave zeros in its place, and the hash check below would
        // then fail.
        QByteArray assembled(kClip, '\0');
        int rc;
        while ((rc = sqlite3_step(chunks)) == SQLITE_ROW) {
            const qint64 offset = sqlite3_column_int64(chunks, 1);
            // The column's pointer is good only until the next step, so the bytes are copied out
            // now. Placing them by their stored offset makes the result independent of row order.
            std::memcpy(assembled.data() + offset, sqlite3_column_blob(chunks, 0), size_t(sqlite3_column_bytes(chunks, 0)));
        }
        checkSqlite(rc, downloader->db);
        sqlite3_reset(chunks);
        require(wendl::crypto::sha256(assembled).toHex() == voice.fileHash().toLatin1());
        sqlite3_bind_blob(whole, 1, assembled.constData(), int(assembled.size()), SQLITE_STATIC);
        step(whole, downloader->db);
        // The deletes share the transaction that wrote the clip, so the clip appears and the
        // partial rows vanish in one commit.
        downloader->exec("DELETE FROM incoming_chunks WHERE id = 'k'; DELETE FROM incoming_files WHERE id = 'k'; COMMIT");

        state.PauseTiming();
        // All statements must go before the sides, or closing the databases would be refused.
        for (sqlite3_stmt *statement : {holderRow, row, insert, offsets, chunks, whole}) {
            sqlite3_finalize(statement);
        }
        holder.reset();
        downloader.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kClip);
}
BENCHMARK(BM_PullPrimitives)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Rounds up so that a short last block counts: two full blocks and one byte give three.
constexpr int kBlocks = int((kClip + kBlock - 1) / kBlock);

// Every block of the holder's whole clip, served by its store.
void BM_HolderServesBlocks(benchmark::State &state)
{
    // One site serves all iterations, since reading a block leaves the holder's clip as it was.
    PullSite site;
    const AreaVoiceBinding binding(site.holder.account, *site.holder.post);
    const QByteArray bytes = clip().bytes();
    for (auto _ : state) {
        for (qint64 offset = 0; offset < kClip; offset += kBlock) {
            const std::optional<QByteArray> block = QCoro::waitFor(site.holder.store->readBlock(binding, offset));
            // Only the size is checked inside the loop, which keeps a byte comparison out of the
            // timing.
            require(block && block->size() == std::min<qint64>(kBlock, kClip - offset));
            benchmark::DoNotOptimize(block->constData());
        }
    }
    // Compares the second block, because a store that ignored the offset would still answer the
    // right size.
    require(*QCoro::waitFor(site.holder.store->readBlock(binding, kBlock)) == bytes.mid(kBlock, kBlock));
    state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_HolderServesBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same blocks as raw transactions on a file holding the same row.
void BM_RawBlockReads(benchmark::State &state)
{
    const QByteArray bytes = clip().bytes();
    RawSide holder;
    sqlite3_stmt *put = holder.prepare("INSERT INTO area_voice_cache VALUES ('h', 'p', 'd', 0, 0, ?, 1, 0)");
    sqlite3_bind_blob(put, 1, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
    step(put, holder.db);
    sqlite3_finalize(put);
    sqlite3_stmt *row = holder.cacheRow("h");
    for (auto _ : state) {
        for (qint64 offset = 0; offset < kClip; offset += kBlock) {
            const QByteArray block = holder.readBlock(row, offset, int(std::min<qint64>(kBlock, kClip - offset)));
            benchmark::DoNotOptimize(block.constData());
        }
    }
    // Must come before `holder` is destroyed at the end of the function, for the close to succeed.
    sqlite3_finalize(row);
    state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_RawBlockReads)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    // Makes the keys, clip and signature now, so the first benchmark to run does not pay for them.
    clip();
    if (app.run(&reporter) != 0) {
        return 1;
    }
    // Both runs must be present before their times are looked up; a filter may have left one out.
    // The times are in milliseconds per whole clip, so 4.3 ms over 43 blocks prints as 100.0 us.
    if (reporter.ran("BM_HolderServesBlocks/real_time") && reporter.ran("BM_RawBlockReads/real_time")) {
        std::printf("One block served by the holder: %.1f us, read raw: %.1f us\n",
                    reporter.times.at("BM_HolderServesBlocks/real_time") * 1000 / kBlocks,
                    reporter.times.at("BM_RawBlockReads/real_time") * 1000 / kBlocks);
    }
    // The names must match the registrations letter for letter, including the iteration count
    // where one is set.
    const bool within = wendl::bench::printCostOverPrimitives(
        reporter, {{"BM_TransferPull/iterations:10/real_time", "BM_PullPrimitives/iterations:10/real_time", kBound},
                   {"BM_HolderServesBlocks/real_time", "BM_RawBlockReads/real_time", kBound}});
    return within ? 0 : 1;
}
