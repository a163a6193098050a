// A 1 MiB group attachment from its author to the 15 other members of a 16-member group: 16 group
// media transfers in one process, each over its own engine and journal on its own SQLite file,
// the author linked to every member by an in-process link that hands each parcel to the other
// side's reception. Beside it, in the same iterations, the floor of that work: per block and
// recipient the canonical CBOR of the block, its seal and signature, the recipient's signature
// check and opening, the acknowledgement's seal, signature, check and opening, and the four job
// rows the two journals write, as prepared sqlite3 statements each in its own transaction, on a
// file opened as the system database is. Both run in turn within each iteration. Fails
// when the transfers deliver fewer than a fifth of the floor's blocks per second, or when resident
// memory, sampled at every delivered block, grows by 64 MB or more.

#include "bench_app.h"
#include "support/bench_database.h"
#include "support/resident_memory.h"

#include "service/groups/group_database_store.h"
#include "service/groups/group_media_database_journal.h"
#include "service/storage/database_service.h"

#include "codec/canonical_cbor.h"
#include "core/labels.h"
#include "core/time_source.h"
#include "groups/group_media_transfer.h"
#include "sealing/sealed_payload.h"
#include "support/group_fixture.h"
#include "support/group_media_files_double.h"
#include "support/pattern_bytes.h"

#include <QCborArray>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace wendloper;

namespace {

constexpr int kRecipients = 15;
constexpr qsizetype kFileSize = 1 << 20;
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr double kRatioTarget = 0.2;
constexpr double kMemoryBoundMb = 64;
const QString kGroup = QStringLiteral("crew");
const QString kReference = QStringLiteral("file");

struct Prepared {
    std::vector<wendl::test::GroupPerson> people;
    QByteArray content = wendl::test::patternBytes(kFileSize, 9);
    wendl::GroupAttachment attachment = wendl::GroupAttachment::make(
        QStringLiteral("map.pdf"), kFileSize, QString::fromLatin1(wendl::crypto::sha256(content).toHex()),
        QStringLiteral("application/pdf"), false);
    wendl::PrivateGroup group{QString(), QString()};
    QString reference;

    Prepared()
    {
        std::vector<const wendl::test::GroupPerson *> members;
        for (int i = 0; i <= kRecipients; ++i) {
            people.push_back(wendl::test::groupPerson(QStringLiteral("m%1").arg(i)));
        }
        for (const auto &person : people) {
            members.push_back(&person);
        }
        const wendl::test::GroupPerson &author = people.front();
        group = wendl::test::signedGroup(author, wendl::test::manifestObject(kGroup, QStringLiteral("Crew"), author, members));
        group.accepted = true;
        for (const auto *member : members) {
            group.joined.append(member->profile.id);
        }
        reference = wendl::MeshIdentity::publicId(author.identity->publicKeys()) + QStringLiteral(":map");
        wendl::Json message = wendl::test::groupMessage(reference, author.profile.id, kNow, kNow + 86400000);
        message["attachment"] = attachment.toJson();
        wendl::Json status = wendl::Json::object();
        wendl::Json posted = wendl::Json::object();
        for (std::size_t i = 1; i < people.size(); ++i) {
            status[people[i].profile.id.toStdString()] = "pending";
            posted[people[i].profile.id.toStdString()] = "delivered";
        }
        message["attachmentStatus"] = std::move(status);
        message["status"] = std::move(posted);
        group.messages.push_back(std::make_shared<wendl::Json>(std::move(message)));
    }
};

Prepared &prepared()
{
    static Prepared instance;
    return instance;
}

// One member: its database file with the group, its engine, journal, files and transfer.
struct Member {
    QTemporaryDir dir;
    wendl::RealTimeSource time;
    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<GroupDatabaseStore> store;
    std::unique_ptr<wendl::test::GroupEngineHarness> harness;
    std::unique_ptr<GroupMediaDatabaseJournal> journal;
    wendl::test::MemoryGroupMediaFiles files;
    std::unique_ptr<wendl::GroupMediaTransfer> transfer;
    std::vector<wendl::GroupMediaLink> links;
    // Errors the transfer swallowed: how many, and the first few.
    int warnings = 0;
    QStringList firstWarnings;
};

// What SQLite reported through its log (errors, warnings, notices), on any connection, the
// checkpoint worker's too: how often, and the first few.
int sqliteMessages = 0;
std::vector<std::string> firstSqliteMessages;

void logSqlite(void *, int code, const char *message)
{
    if (++sqliteMessages <= 4) {
        firstSqliteMessages.push_back(std::string(sqlite3_errstr(code)) + " (" + std::to_string(code) + ") " +
                                      (message ? message : ""));
    }
}

std::string sqliteLog()
{
    std::string text = "SQLite logged " + std::to_string(sqliteMessages) + " messages\n";
    for (const std::string &message : firstSqliteMessages) {
        text += "  " + message + "\n";
    }
    return text;
}

// Ends the run with what failed on stderr, so that an abort is never silent.
[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "group_media_transfer_bench: %s\n%s", what.c_str(), sqliteLog().c_str());
    std::fflush(stderr);
    std::abort();
}

struct Site {
    std::vector<std::unique_ptr<Member>> members;
    std::int64_t delivered = 0;
    double baseMb = 0;
    double peakMb = 0;

    Site()
    {
        Prepared &p = prepared();
        for (std::size_t i = 0; i < p.people.size(); ++i) {
            auto member = std::make_unique<Member>();
            member->database = wendl::bench::databaseIn(member->dir.path(), member->time);
            const QString id = p.people[i].profile.id;
            member->store = std::make_unique<GroupDatabaseStore>(*member->database, [id] { return id; });
            wendl::GroupStore::Records records;
            wendl::test::putGroup(records, p.group);
            QCoro::waitFor(member->store->commit(std::move(records), {}));
            member->harness = std::make_unique<wendl::test::GroupEngineHarness>(p.people[i], member->store.get());
            member->harness->nowMs = kNow;
            QCoro::waitFor(member->harness->engine->start());
            member->journal = std::make_unique<GroupMediaDatabaseJournal>(*member->database);
            members.push_back(std::move(member));
        }
        members.front()->files.addSource(kGroup, p.reference, p.content);
        for (std::size_t i = 0; i < members.size(); ++i) {
            Member &member = *members[i];
            for (std::size_t j = 0; j < members.size(); ++j) {
                if (j != i && (i == 0 || j == 0)) {
                    member.harness->reachable.append(p.people[j].profile);
                    member.links.push_back(link(j, i));
                }
            }
            wendl::GroupMediaTransferInputs inputs;
            inputs.engine = member.harness->engine.get();
            inputs.files = &member.files;
            inputs.journal = member.journal.get();
            inputs.links = [&member] { return member.links; };
            inputs.now = [&member] { return wendl::Timestamp::fromMillis(member.harness->nowMs); };
            inputs.warn = [&member](std::exception_ptr error) {
                if (++member.warnings <= 4) {
                    member.firstWarnings.append(wendl::describeException(error));
                }
            };
            member.transfer = std::make_unique<wendl::GroupMediaTransfer>(std::move(inputs));
            QCoro::waitFor(member.transfer->start());
        }
        baseMb = peakMb = wendl::bench::residentNowMb();
    }
    ~Site()
    {
        for (auto &member : members) {
            QCoro::waitFor(member->transfer->close());
        }
    }

    // The link of member `from` to member `to`: a send is `to`'s reception over its link back.
    wendl::GroupMediaLink link(std::size_t to, std::size_t from)
    {
        wendl::GroupMediaLink made;
        made.peer = prepared().people[to].profile;
        made.fast = true;
        made.current = [] { return true; };
        made.send = [this, to, from](QByteArray bytes, wendl::TransmissionPriority priority) -> QCoro::Task<> {
            // Handed over on the next step, as a link would.
            co_await wendl::afterCurrentStep();
            if (priority == wendl::TransmissionPriority::media) {
                ++delivered;
                peakMb = std::max(peakMb, wendl::bench::residentNowMb());
            }
            Member &receiver = *members[to];
            const auto back = std::find_if(receiver.links.begin(), receiver.links.end(),
                                           [&](const wendl::GroupMediaLink &one) {
                                               return one.peer.id == prepared().people[from].profile.id;
                                           });
            try {
                co_await receiver.transfer->receive(*back, std::move(bytes));
            } catch (const wendl::GroupAdmissionCancelled &) {
            }
        };
        return made;
    }

    bool done() const
    {
        for (std::size_t i = 1; i < members.size(); ++i) {
            if (!members[i]->files.completed(kGroup, prepared().reference)) {
                return false;
            }
        }
        return true;
    }

    // Each member's transfer state: blocks held of those expected, the queue's jobs by mode and
    // kind, and the errors it swallowed.
    std::string state() const
    {
        const std::int64_t expected = (kFileSize + 6143) / 6144;
        std::string text;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member &member = *members[i];
            const auto *file = member.files.incoming(kGroup, prepared().reference);
            std::map<std::string, int> modes;
            for (const auto &[id, job] : member.transfer->jobs()) {
                ++modes[job.mode.toStdString() + "/" + job.packet.header().kind().toStdString()];
            }
            text += "\n  m" + std::to_string(i) + ": blocks " +
                    std::to_string(file ? std::int64_t(file->offsets.size()) : 0) + "/" +
                    std::to_string(i == 0 ? 0 : expected) + (file && file->verified ? " verified" : "") +
                    ", jobs " + std::to_string(member.transfer->jobs().size()) + " (pending " +
                    std::to_string(member.transfer->pending()) + ")";
            for (const auto &[mode, count] : modes) {
                text += " " + mode + "=" + std::to_string(count);
            }
            text += ", warnings " + std::to_string(member.warnings);
            for (const QString &warning : member.firstWarnings) {
                text += "\n    " + warning.toStdString();
            }
        }
        return text;
    }

    void run()
    {
        constexpr int maxRounds = 100000;
        for (int round = 0; !done(); ++round) {
            if (round > maxRounds) {
                fail("transfer not done after " + std::to_string(maxRounds) + " flush rounds, " +
                     std::to_string(delivered) + " blocks delivered:" + state());
            }
            for (auto &member : members) {
                QCoro::waitFor(member->transfer->flush());
            }
        }
    }
};

// One transfer to every recipient on a new site; seconds, and the largest resident growth seen.
double transferOnce(double &growth)
{
    auto site = std::make_unique<Site>();
    QElapsedTimer timer;
    timer.start();
    site->run();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    growth = std::max(growth, site->peakMb - site->baseMb);
    return seconds;
}

// The floor once; seconds.
double floorOnce()
{
    Prepared &p = prepared();
    const wendl::test::GroupPerson &author = p.people.front();
    const qint64 blocks = (kFileSize + 6143) / 6144;
    {
        QTemporaryDir dir;
        // The system database as the journals' files are opened: its schema, file layer and
        // settings.
        wendl::bench::FloorDatabase floor(dir.path());
        sqlite3 *db = floor.handle();
        sqlite3_stmt *write = nullptr;
        sqlite3_stmt *remove = nullptr;
        const int prepareWrite = sqlite3_prepare_v2(db,
                                                    "INSERT OR REPLACE INTO feature_records (namespace, id, data, "
                                                    "updated) VALUES ('group_media_network', ?, ?, ?)",
                                                    -1, &write, nullptr);
        const int prepareRemove = sqlite3_prepare_v2(
            db, "DELETE FROM feature_records WHERE namespace = 'group_media_network' AND id = ?", -1, &remove, nullptr);
        auto check = [db](int rc, int expected, const char *what) {
            if (rc != expected) {
                fail(std::string("floor ") + what + ": " + sqlite3_errstr(rc) + " (" +
                     std::to_string(sqlite3_extended_errcode(db)) + ") " + sqlite3_errmsg(db));
            }
        };
        check(prepareWrite, SQLITE_OK, "prepare");
        check(prepareRemove, SQLITE_OK, "prepare");
        auto step = [db, check](sqlite3_stmt *statement) {
            check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK, "BEGIN");
            check(sqlite3_step(statement), SQLITE_DONE, sqlite3_sql(statement));
            sqlite3_reset(statement);
            check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK, "COMMIT");
        };
        QElapsedTimer timer;
        timer.start();
        for (int r = 1; r <= kRecipients; ++r) {
            const wendl::test::GroupPerson &recipient = p.people[std::size_t(r)];
            for (qint64 b = 0; b < blocks; ++b) {
                const qint64 offset = b * 6144;
                const QByteArray data = p.content.mid(offset, 6144);
                const QByteArray block = wendl::CanonicalCbor::encode(
                    QCborArray{1, p.reference, kFileSize, QByteArray::fromHex(p.attachment.fileHash().toLatin1()),
                               offset, data});
                const wendl::Json sealed = wendl::SealedPayload::sealNow(*recipient.profile.identity, block,
                                                                         "context", wendl::labels::groupMedia, 16384);
                const QByteArray body = wendl::CanonicalCbor::encode(QCborArray{
                    QString::fromStdString(sealed.at("key").get<std::string>()),
                    QString::fromStdString(sealed.at("data").get<std::string>())});
                const QString signature = author.identity->signNow(body);
                if (!wendl::MeshIdentity::verifyNow(body, signature, *author.profile.identity)) {
                    fail("floor: the block's signature did not verify");
                }
                benchmark::DoNotOptimize(wendl::SealedPayload::openNow(*recipient.identity, sealed, "context",
                                                                       wendl::labels::groupMedia, 16384));
                const QByteArray ack = wendl::CanonicalCbor::encode(QCborArray{1, 0});
                const wendl::Json ackSealed = wendl::SealedPayload::sealNow(*author.profile.identity, ack, "context",
                                                                            wendl::labels::groupMedia, 16384);
                const QByteArray ackBody = wendl::CanonicalCbor::encode(
                    QCborArray{QString::fromStdString(ackSealed.at("data").get<std::string>())});
                const QString ackSignature = recipient.identity->signNow(ackBody);
                if (!wendl::MeshIdentity::verifyNow(ackBody, ackSignature, *recipient.profile.identity)) {
                    fail("floor: the acknowledgement's signature did not verify");
                }
                benchmark::DoNotOptimize(wendl::SealedPayload::openNow(*author.identity, ackSealed, "context",
                                                                       wendl::labels::groupMedia, 16384));
                // The block job and the acknowledgement job written, the acknowledgement kept as a
                // receipt, the block job deleted.
                const std::string blockId = "b" + std::to_string(r) + ":" + std::to_string(b);
                const std::string ackId = "a" + std::to_string(r) + ":" + std::to_string(b);
                const std::string blockText = signature.toStdString() + std::string(std::size_t(data.size()) * 4 / 3, 'x');
                const std::string ackText = ackSignature.toStdString();
                for (const auto &[id, text] : {std::pair{&blockId, &blockText}, std::pair{&ackId, &ackText},
                                               std::pair{&ackId, &ackText}}) {
                    sqlite3_bind_text(write, 1, id->c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_text(write, 2, text->c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_int64(write, 3, kNow);
                    step(write);
                }
                sqlite3_bind_text(remove, 1, blockId.c_str(), -1, SQLITE_TRANSIENT);
                step(remove);
            }
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        sqlite3_finalize(write);
        sqlite3_finalize(remove);
        return seconds;
    }
}

double growthMb = 0;

// The transfers and their floor in turn within each iteration, so that load on the machine and its
// disk falls on both alike; the "ratio" counter is the median of the transfers' time over the
// floor's.
void BM_GroupMediaTransferAgainstFloorInTurn(benchmark::State &state)
{
    prepared();
    wendl::bench::inTurnTimed(
        state, [] { return transferOnce(growthMb); }, [] { return floorOnce(); });
    state.counters["growth_mb"] = growthMb;
    state.SetItemsProcessed(state.iterations() * kRecipients * ((kFileSize + 6143) / 6144));
}
BENCHMARK(BM_GroupMediaTransferAgainstFloorInTurn)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Before SQLite is first used.
    sqlite3_config(SQLITE_CONFIG_LOG, logSqlite, nullptr);
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    const int ran = app.run(&reporter);
    if (sqliteMessages > 0) {
        std::fputs(sqliteLog().c_str(), stderr);
    }
    if (ran != 0) {
        return 1;
    }
    const std::string inTurn = "BM_GroupMediaTransferAgainstFloorInTurn/iterations:5/real_time";
    if (!reporter.ran(inTurn)) {
        return 0; // a filter left it out
    }
    // Blocks per second, the transfers' over the floor's; a failed run gives 0, a miss.
    const double over = reporter.counter(inTurn, "ratio");
    wendl::bench::Figures figures;
    figures.atLeast("group media transfer vs seal, sign, open and job rows", over > 0 ? 1.0 / over : 0.0,
                    kRatioTarget);
    figures.atMost("group media transfer resident growth (MB)", reporter.counter(inTurn, "growth_mb"),
                   kMemoryBoundMb);
    return figures.exitCode();
}
