/*
 * Checks the bookkeeping of partly received files on a real database: the file rows, their chunks,
 * and the two slots that limit how many files are received at once. A small file's slot is a
 * feature record with its own time, while a disk-size file holds one through its row alone. Tests
 * call create and persistChunks inside transactions, move the clock, and read the tables back with
 * plain SQL, which they also use to forge states such as lapsed or orphaned slots. Since a refusal
 * throws inside the transaction, many checks look for what it must have left unchanged.
 */
#include "service/storage/incoming_file_records.h"
#include "service/storage/incoming_file_slots.h"

#include "wendloper/service/transfers/incoming_files_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace wendloper;
using namespace wendloper::test;
using namespace std::chrono_literals;
using wendl::test::expectError;

namespace {

// Spans four chunks of the 6144-byte grid, at 0, 6144, 12,288 and 18,432; the last one has 20,000
// - 18,432 = 1568 bytes.
constexpr std::int64_t kSmall = 20'000;
// Large enough to count as disk-size, so its slot does not lapse with time.
constexpr std::int64_t kDiskSize = 40'000'000;
const auto kPublic = IncomingFileDomain::publicDomain;
const auto kGroup = IncomingFileDomain::group;

struct IncomingFileRecordsTest : ::testing::Test {
    IncomingFilesFixture db;

    // Stores one batch in a transaction of its own, so an exception undoes the whole batch.
    void persist(const QString &id, const QString &sender, std::vector<IncomingFileChunk> chunks,
                 IncomingFileDomain domain = IncomingFileDomain::privateDomain)
    {
        db.inTransaction([&](DatabaseTransaction &tx) {
            IncomingFileRecords::persistChunks(tx, id, sender, chunks, db.now(), domain);
        });
    }
    // Rows that hold no slot, stamped now, for the row limits.
    void fillRows(int count, const QString &prefix = QStringLiteral("filler"))
    {
        // The table must exist before the raw connection can prepare its insert, and opening the
        // service creates it.
        wendl::test::run(db.database.database());
        auto connection = db.raw();
        // Written past create, so no limit is checked and no slot claimed. Domain 0 is the private
        // one.
        SqliteStatement insert = connection->prepare(QStringLiteral(
            "INSERT INTO incoming_files (id, sender, size, hash, updated, domain) VALUES (?, 'x', 10, '', ?, 0)"));
        for (int i = 0; i < count; ++i) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
            insert.bind(1, prefix + QString::number(i)).bind(2, IncomingFileRecords::timeText(db.now()));
            insert.run();
        }
    }
};

std::set<QString> ids(std::initializer_list<const char *> names)
{
    std::set<QString> out;
    for (const char *name : names) {
        out.insert(QString::fromLatin1(name));
    }
    return out;
}

} // namespace

TEST(IncomingFileDomain, TextFormsAndStoredIndexes)
{
    EXPECT_EQ(incomingFileDomainName(IncomingFileDomain::privateDomain), QStringLiteral("IncomingFileDomain.private"));
    EXPECT_EQ(incomingFileDomainName(kGroup), QStringLiteral("IncomingFileDomain.group"));
    EXPECT_EQ(incomingFileDomainName(kPublic), QStringLiteral("IncomingFileDomain.public"));
    // The number is what the domain column stores, so reordering the enum would change the meaning
    // of rows already written.
    EXPECT_EQ(int(kPublic), 2);
    IncomingFileCapacityReached capacity;
    EXPECT_EQ(capacity.message(), QStringLiteral("Incoming file capacity reached"));
    // Code that catches StateError also catches a reached capacity.
    EXPECT_NE(dynamic_cast<const wendl::StateError *>(&capacity), nullptr);
}

TEST_F(IncomingFileRecordsTest, CreateStoresTheRowAndClaimsASlot)
{
    db.create(QStringLiteral("f1"), QStringLiteral("alice"), kSmall, kGroup, kHashA);
    // The last column is the stored index of the group domain, 1.
    EXPECT_EQ(db.query(QStringLiteral("SELECT id, sender, size, hash, domain FROM incoming_files")),
              QStringList{QStringLiteral("f1|alice|20000|") + kHashA + QStringLiteral("|1")});
    EXPECT_EQ(db.rowStamp(QStringLiteral("f1")), IncomingFileRecords::timeText(db.now()));
    // Row and slot record the same moment in two forms: text in the row, milliseconds in the slot.
    EXPECT_EQ(db.slotStamp(QStringLiteral("f1")), QString::number(db.now().millis()));
    EXPECT_EQ(db.value(QStringLiteral("SELECT data FROM feature_records")), QStringLiteral("{}"));
    EXPECT_EQ(db.active(), ids({"f1"}));
}

TEST_F(IncomingFileRecordsTest, TwoSlotsThenTheSameSendersNewerFileDisplacesItsOlderOne)
{
    db.create(QStringLiteral("a1"), QStringLiteral("alice"), kSmall);
    db.advance(1s);
    db.create(QStringLiteral("b1"), QStringLiteral("bob"), kSmall);
    expectCapacityReached([&] { db.create(QStringLiteral("c1"), QStringLiteral("carol"), kSmall); },
                                             QStringLiteral("Incoming file capacity reached"));
    // The refused create leaves no row behind, although the row limit was far from reached.
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM incoming_files WHERE id = 'c1'")), QStringLiteral("0"));

    db.advance(1s);
    // Both slots are taken, by a1 and b1. The newer private file of alice takes over the slot of
    // a1, and the slot of bob is not touched.
    db.create(QStringLiteral("a2"), QStringLiteral("alice"), kSmall);
    EXPECT_EQ(db.active(), ids({"a2", "b1"}));
    // The displaced file keeps its row; only its slot is gone.
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM incoming_files")), QStringLiteral("3"));

    // A group file of alice does not displace her private file.
    expectCapacityReached(
        [&] { db.create(QStringLiteral("a3"), QStringLiteral("alice"), kSmall, kGroup); },
        QStringLiteral("Incoming file capacity reached"));
}

TEST_F(IncomingFileRecordsTest, PrivateAndGroupDisplaceAreaVoiceNeverTheReverse)
{
    db.create(QStringLiteral("voice"), QStringLiteral("author"), kSmall, kPublic);
    db.create(QStringLiteral("p1"), QStringLiteral("alice"), kSmall);
    // The third file finds both slots taken and pushes out the voice file, though it comes from
    // another sender.
    db.create(QStringLiteral("g1"), QStringLiteral("bob"), kSmall, kGroup);
    EXPECT_EQ(db.active(), ids({"g1", "p1"}));

    // With a private and a group file in the slots there is nothing a public file may displace.
    expectCapacityReached(
        [&] { db.create(QStringLiteral("voice2"), QStringLiteral("author2"), kSmall, kPublic); },
        QStringLiteral("Incoming file capacity reached"));
    EXPECT_EQ(db.active(), ids({"g1", "p1"}));
}

TEST_F(IncomingFileRecordsTest, SlotLapsesNinetySecondsAfterItsLastProgress)
{
    db.create(QStringLiteral("f1"), QStringLiteral("alice"), kSmall);
    db.advance(89'999ms);
    EXPECT_EQ(db.active(), ids({"f1"}));
    // A chunk refreshes the slot.
    persist(QStringLiteral("f1"), QStringLiteral("alice"), {{patternBytes(6144), 0}});
    // The clock now stands 179,998 ms after the create but 89,999 ms after the chunk, so the slot
    // lives on the time of the chunk.
    db.advance(89'999ms);
    EXPECT_EQ(db.active(), ids({"f1"}));
    // Brings the age to exactly 90,000 ms, at which the slot is already lapsed.
    db.advance(1ms);
    EXPECT_TRUE(db.active().empty());
    // Asking for the active files also deletes lapsed records; it does not merely leave them out.
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM feature_records")), QStringLiteral("0"));
}

TEST_F(IncomingFileRecordsTest, AChunkOfAFileWhoseOwnSlotLapsedClaimsASlotAgain)
{
    // The file's own record is lapsed, stamped in the future or gone: its next chunk must win a
    // slot again, and two other files hold both.
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"lapsed", [&] { db.advance(90'000ms); }},
        {"future", [&] { db.execute(QStringLiteral("UPDATE feature_records SET updated = updated + 1 WHERE id = 'f1'")); }},
        {"gone", [&] { db.execute(QStringLiteral("DELETE FROM feature_records WHERE id = 'f1'")); }},
    };
    for (const auto &[name, lose] : cases) {
        SCOPED_TRACE(name);
        db.create(QStringLiteral("f1"), QStringLiteral("alice"), kSmall);
        persist(QStringLiteral("f1"), QStringLiteral("alice"), {{patternBytes(6144), 0}});
        lose();
        // f2 and f3 can both be created only because the slot of f1 no longer counts.
        db.create(QStringLiteral("f2"), QStringLiteral("bob"), kSmall);
        db.create(QStringLiteral("f3"), QStringLiteral("carol"), kSmall);
        expectCapacityReached(
            [&] { persist(QStringLiteral("f1"), QStringLiteral("alice"), {{patternBytes(6144), 6144}}); },
            QStringLiteral("Incoming file capacity reached"));
        EXPECT_EQ(db.active(), ids({"f2", "f3"}));
        // Just the chunk from before the loss is there; the refused one was not stored.
        EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM incoming_chunks WHERE id = 'f1'")),
                  QStringLiteral("1"));
        // The cases share one database and reuse the same ids, so the tables are emptied between
        // them.
        db.execute(QStringLiteral("DELETE FROM incoming_chunks; DELETE FROM incoming_files; DELETE FROM feature_records"));
    }
}

TEST_F(IncomingFileRecordsTest, SlotsStampedInTheFutureOrWithoutARowAreDropped)
{
    db.create(QStringLiteral("f1"), QStringLiteral("alice"), kSmall);
    db.execute(QStringLiteral("UPDATE feature_records SET updated = updated + 1"));
    // A slot record whose id has no row in incoming_files. Its stamp is current, so the missing
    // row is the one reason to drop it.
    db.execute(QStringLiteral("INSERT INTO feature_records VALUES ('private_file_slots', 'ghost', '{}', %1)")
                   .arg(db.now().millis()));
    // Reading the active files removes both bad records, as the count below confirms.
    EXPECT_TRUE(db.active().empty());
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM feature_records")), QStringLiteral("0"));
}

TEST_F(IncomingFileRecordsTest, DiskSizeRowHoldsASlotForAsLongAsItExists)
{
    db.create(QStringLiteral("disk"), QStringLiteral("alice"), kDiskSize);
    // An hour is far beyond the 90 seconds after which the slot of a small file lapses.
    db.advance(3600s);
    EXPECT_EQ(db.active(), ids({"disk"}));
    db.create(QStringLiteral("small"), QStringLiteral("bob"), kSmall);
    // A disk-size file names no sender to displace, and its own sender's small file cannot
    // displace it.
    expectCapacityReached(
        [&] { db.create(QStringLiteral("disk2"), QStringLiteral("bob"), kDiskSize); },
        QStringLiteral("Incoming file capacity reached"));
    // Makes the next file newer than "disk", so its refusal is not a matter of age.
    db.advance(1s);
    expectCapacityReached(
        [&] { db.create(QStringLiteral("small2"), QStringLiteral("alice"), kSmall); },
        QStringLiteral("Incoming file capacity reached"));
    // With the row goes the slot, and the create refused just before now succeeds.
    db.inTransaction([](DatabaseTransaction &tx) { IncomingFileRecords::remove(tx, QStringLiteral("disk")); });
    db.create(QStringLiteral("small2"), QStringLiteral("alice"), kSmall);
    EXPECT_EQ(db.active(), ids({"small", "small2"}));
}

TEST_F(IncomingFileRecordsTest, RowLimitsLeaveTheLastTwoRowsToPrivateAndGroupFiles)
{
    // These rows hold no slots, so the refusal below comes from the row count: a public file is
    // refused once there are 126 rows.
    fillRows(126);
    expectCapacityReached(
        [&] { db.create(QStringLiteral("voice"), QStringLiteral("author"), kSmall, kPublic); },
        QStringLiteral("Incoming file capacity reached"));
    db.create(QStringLiteral("p127"), QStringLiteral("alice"), kSmall);
    // The 128th row, the last that any domain may add.
    db.create(QStringLiteral("g128"), QStringLiteral("bob"), kSmall, kGroup);
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM incoming_files")), QStringLiteral("128"));
    db.advance(91s); // the slots lapse; only the row limit refuses now
    expectCapacityReached(
        [&] { db.create(QStringLiteral("p129"), QStringLiteral("carol"), kSmall); },
        QStringLiteral("Incoming file capacity reached"));
}

TEST_F(IncomingFileRecordsTest, IdleRowsGoWithTheirChunksOnCreateUnlessTheCreateFails)
{
    // With "old" the table holds 128 rows, which is the limit.
    fillRows(127);
    db.create(QStringLiteral("old"), QStringLiteral("alice"), kSmall);
    persist(QStringLiteral("old"), QStringLiteral("alice"), {{patternBytes(6144), 0}});
    db.advance(86'400s);
    // Exactly a day old: not idle yet, so the table is full.
    expectCapacityReached([&] { db.create(QStringLiteral("new"), QStringLiteral("bob"), kSmall); },
                                             QStringLiteral("Incoming file capacity reached"));
    // One millisecond past a day makes all 128 rows idle. The next create sweeps them, so one row
    // and no chunk remain.
    db.advance(1ms);
    db.create(QStringLiteral("new"), QStringLiteral("bob"), kSmall);
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM incoming_files")), QStringLiteral("1"));
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM incoming_chunks")), QStringLiteral("0"));

    // A create refused for its slot keeps the idle rows it would have dropped.
    db.create(QStringLiteral("fresh"), QStringLiteral("carol"), kSmall);
    // "new" and "fresh" hold both slots by now, and these rows are added without claiming any.
    fillRows(3, QStringLiteral("stale"));
    // An old stamp in the same text form as the others makes the rows idle without moving the
    // clock, which would also let the two slots lapse.
    db.execute(QStringLiteral("UPDATE incoming_files SET updated = '2000-01-01T00:00:00.000' WHERE id LIKE 'stale%'"));
    expectCapacityReached([&] { db.create(QStringLiteral("third"), QStringLiteral("dave"), kSmall); },
                                             QStringLiteral("Incoming file capacity reached"));
    // The sweep belongs to the transaction of the refused create and is undone with it.
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM incoming_files WHERE id LIKE 'stale%'")),
              QStringLiteral("3"));
}

TEST_F(IncomingFileRecordsTest, BufferedBytesCountShortLastChunksExactly)
{
    // One byte more than a full chunk, so the second and last chunk holds a single byte.
    db.create(QStringLiteral("f"), QStringLiteral("alice"), 6145);
    persist(QStringLiteral("f"), QStringLiteral("alice"), {{patternBytes(1), 6144}});
    // The short chunk counts as 1 byte, not as 6144, even while the full chunk before it is
    // missing.
    EXPECT_EQ(db.inTransaction([](DatabaseTransaction &tx) { return IncomingFileSlots::bufferedBytes(tx); }), 1);
    persist(QStringLiteral("f"), QStringLiteral("alice"), {{patternBytes(6144), 0}});
    EXPECT_EQ(db.inTransaction([](DatabaseTransaction &tx) { return IncomingFileSlots::bufferedBytes(tx); }), 6145);
}

TEST_F(IncomingFileRecordsTest, BufferedChunkBudgetIsSixtyFourMebibytesOverAllFiles)
{
    // 10,922 full chunks of an area voice file leave room for exactly 4096 more bytes.
    db.create(QStringLiteral("filler"), QStringLiteral("author"), 5000 * 6144, kPublic);
    // The recursion yields i from 0 to 10,921, that is 10,922 rows or 67,104,768 counted bytes.
    // One-byte blobs are enough, because the total is derived from chunk offsets and file sizes
    // and not from the length of the stored data.
    db.execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10921) "
                              "INSERT INTO incoming_chunks SELECT 'filler', i * 6144, x'00' FROM n"));
    db.create(QStringLiteral("big"), QStringLiteral("alice"), 12'288);
    // 6144 bytes do not fit into the remaining 4096, though a slot is free for this file.
    expectCapacityReached(
        [&] { persist(QStringLiteral("big"), QStringLiteral("alice"), {{patternBytes(6144), 0}}); },
        QStringLiteral("Incoming file capacity reached"));
    // This create takes the slot of the voice file, but the chunks of that file stay and still
    // count against the budget.
    db.create(QStringLiteral("fits"), QStringLiteral("bob"), 4096);
    persist(QStringLiteral("fits"), QStringLiteral("bob"), {{patternBytes(4096), 0}});
    // 67,104,768 + 4096 = 67,108,864, so the budget may be filled to its last byte.
    EXPECT_EQ(db.inTransaction([](DatabaseTransaction &tx) { return IncomingFileSlots::bufferedBytes(tx); }),
              67'108'864);
}

// The buffered total counted from every row, as the budget check once did per block.
const QString kRecount = QStringLiteral(
    "SELECT (SELECT COUNT(*) FROM incoming_chunks) * 6144 - COALESCE((SELECT SUM(6144 - f.size % 6144) "
    "FROM incoming_files f WHERE f.size % 6144 != 0 AND EXISTS (SELECT 1 FROM incoming_chunks c "
    "WHERE c.id = f.id AND c.offset = (f.size / 6144) * 6144)), 0)");

TEST_F(IncomingFileRecordsTest, KeptBufferedTotalFollowsEveryChangeOfChunksAndFileRows)
{
    // Reads the total as the slots code reports it, to be compared with a fresh count over the
    // tables.
    const auto kept = [&] {
        return db.inTransaction([](DatabaseTransaction &tx) { return IncomingFileSlots::bufferedBytes(tx); });
    };
    struct Step {
        const char *name;
        std::function<void()> change;
        // The whole total expected after the step, not the change it makes.
        std::int64_t bytes;
    };
    // The steps run in order on one database and build on each other, so a step that is moved or
    // removed changes the expected bytes of those after it.
    const std::vector<Step> steps = {
        {"short last chunk first", [&] {
             // 12,289 is two full chunks and one byte, so the chunk at 12,288 adds 1.
             db.create(QStringLiteral("f"), QStringLiteral("alice"), 12'289);
             persist(QStringLiteral("f"), QStringLiteral("alice"), {{patternBytes(1), 12'288}});
         }, 1},
        {"a full chunk", [&] { persist(QStringLiteral("f"), QStringLiteral("alice"), {{patternBytes(6144), 0}}); },
         6145},
        {"a batch undone by its conflict",
         [&] {
             // The chunk at 6144 is new and valid, but the one at 0 differs from the stored bytes.
             // The batch fails as a whole and the total must not keep the 6144 of its first chunk.
             expectError<wendl::StateError>(
                 [&] {
                     persist(QStringLiteral("f"), QStringLiteral("alice"),
                             {{patternBytes(6144), 6144}, {patternBytes(6144, 9), 0}});
                 },
                 QStringLiteral("Conflicting file chunk"));
         },
         6145},
        {"a transaction rolled back", [&] {
             // Here persistChunks succeeds and the transaction fails afterwards, so the total has
             // to be rolled back together with the chunks. The exception is expected and dropped.
             try {
                 db.inTransaction([&](DatabaseTransaction &tx) {
                     IncomingFileRecords::persistChunks(tx, QStringLiteral("f"), QStringLiteral("alice"),
                                                        {{patternBytes(6144), 6144}}, db.now(),
                                                        IncomingFileDomain::privateDomain);
                     throw std::runtime_error("undone");
                 });
             } catch (...) {
             }
             EXPECT_EQ(db.chunkOffsets(QStringLiteral("f")), (QStringList{QStringLiteral("0"), QStringLiteral("12288")}));
         }, 6145},
        {"chunks stored before their row",
         [&] {
             // Without a row there is no size, so both chunks count as full. When the row arrives
             // with size 6244, the second one shrinks to 100 bytes; when the size becomes 12,288,
             // it counts as full again.
             db.execute(QStringLiteral("INSERT INTO incoming_chunks VALUES ('late', 0, x'00'), ('late', 6144, x'00')"));
         },
         6145 + 2 * 6144},
        {"the row arrives", [&] { db.create(QStringLiteral("late"), QStringLiteral("bob"), 6244); }, 6145 + 6144 + 100},
        {"a row's size rewritten",
         [&] { db.execute(QStringLiteral("UPDATE incoming_files SET size = 12288 WHERE id = 'late'")); },
         6145 + 2 * 6144},
        {"a file removed", [&] {
             // Takes away the 6145 bytes of "f" and leaves the two chunks of "late".
             db.inTransaction([](DatabaseTransaction &tx) { IncomingFileRecords::remove(tx, QStringLiteral("f")); });
         }, 2 * 6144},
        {"an idle row swept", [&] {
             // 25 hours make "late" idle, and the create sweeps its row and chunks, which brings
             // the total to zero.
             db.advance(std::chrono::hours(25));
             db.create(QStringLiteral("next"), QStringLiteral("carol"), kSmall);
         }, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(kept(), step.bytes);
        // The recount takes 6144 for each stored chunk and subtracts the shortfall of a short last
        // chunk that is present. With size 6145 and both chunks stored that is 12,288 - 6143 =
        // 6145.
        EXPECT_EQ(db.value(kRecount), QString::number(step.bytes));
    }
}

TEST_F(IncomingFileRecordsTest, BudgetHoldsAtItsBoundAfterARestartAndADeletion)
{
    db.create(QStringLiteral("filler"), QStringLiteral("author"), 5000 * 6144, kPublic);
    db.execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10921) "
                              "INSERT INTO incoming_chunks SELECT 'filler', i * 6144, x'00' FROM n"));
    db.create(QStringLiteral("big"), QStringLiteral("alice"), 12'288);
    // A restart: the file opened again by a service of its own.
    wendl::test::run(db.service->close());
    const std::unique_ptr<DatabaseService> reopened = db.makeService();
    // Goes through the reopened service, because the one inside the fixture is closed.
    const auto persistTo = [&](const QString &id, const QString &sender, std::vector<IncomingFileChunk> chunks) {
        const std::shared_ptr<Database> opened = wendl::test::run(reopened->database());
        wendl::test::run(opened->transaction([&](DatabaseTransaction &tx) -> QCoro::Task<> {
            IncomingFileRecords::persistChunks(tx, id, sender, chunks, reopened->incomingFileNow(),
                                               IncomingFileDomain::privateDomain);
            co_return;
        }));
    };
    expectCapacityReached([&] { persistTo(QStringLiteral("big"), QStringLiteral("alice"), {{patternBytes(6144), 0}}); },
                          QStringLiteral("Incoming file capacity reached"));
    // 4096 bytes are left, and a chunk of the filler's gone makes room for one more whole chunk.
    db.execute(QStringLiteral("DELETE FROM incoming_chunks WHERE id = 'filler' AND offset = 0"));
    // The deletion left room for 4096 + 6144 = 10,240 bytes. This chunk uses 6144 of them, so the
    // next full chunk meets the same 4096 as before. It also shows that a deletion made by plain
    // SQL is taken into account.
    persistTo(QStringLiteral("big"), QStringLiteral("alice"), {{patternBytes(6144), 0}});
    expectCapacityReached(
        [&] { persistTo(QStringLiteral("big"), QStringLiteral("alice"), {{patternBytes(6144), 6144}}); },
        QStringLiteral("Incoming file capacity reached"));
    // One chunk deleted and one added gives the starting total again, 10,922 × 6144.
    EXPECT_EQ(db.value(kRecount), QStringLiteral("67104768"));
}

TEST_F(IncomingFileRecordsTest, MalformedBatchesAndChunksAreRefused)
{
    db.create(QStringLiteral("f"), QStringLiteral("alice"), kSmall);
    const QByteArray full = patternBytes(6144);
    struct Case {
        const char *name;
        std::vector<IncomingFileChunk> chunks;
        QString message;
    };
    // All offsets refer to a file of 20,000 bytes. 24,576 is the first grid position past its end,
    // and a full chunk at 18,432 is too long because 1568 bytes remain there. The five-chunk case
    // also repeats offsets, so its message shows that the batch size is checked first.
    const std::vector<Case> formatCases = {
        {"empty batch", {}, QStringLiteral("Invalid file chunk batch")},
        {"five chunks", {{full, 0}, {full, 6144}, {full, 12'288}, {full, 0}, {full, 6144}},
         QStringLiteral("Invalid file chunk batch")},
        {"repeated offset", {{full, 0}, {full, 0}}, QStringLiteral("Duplicate file chunk offset")},
        {"offset off the grid", {{full, 100}}, QStringLiteral("Invalid file chunk")},
        {"negative offset", {{full, -6144}}, QStringLiteral("Invalid file chunk")},
        {"offset past the end", {{full, 24'576}}, QStringLiteral("Invalid file chunk")},
        {"short chunk", {{patternBytes(6143), 0}}, QStringLiteral("Invalid file chunk")},
        {"long last chunk", {{full, 18'432}}, QStringLiteral("Invalid file chunk")},
    };
    for (const Case &c : formatCases) {
        SCOPED_TRACE(c.name);
        expectError<wendl::FormatError>([&] { persist(QStringLiteral("f"), QStringLiteral("alice"), c.chunks); },
                                        c.message);
    }
    // The sender is part of the lookup: a wrong one gets the same answer as a file that does not
    // exist.
    expectError<wendl::StateError>([&] { persist(QStringLiteral("f"), QStringLiteral("mallory"), {{full, 0}}); },
                                   QStringLiteral("Missing file metadata"));
    // Id and sender match here, and the domain alone leads to the refusal.
    expectError<wendl::StateError>(
        [&] { persist(QStringLiteral("f"), QStringLiteral("alice"), {{full, 0}}, kGroup); },
        QStringLiteral("Incoming file belongs to another local scope"));
    EXPECT_TRUE(db.chunkOffsets(QStringLiteral("f")).isEmpty());
}

TEST_F(IncomingFileRecordsTest, ResentChunkChangesNothingAndAConflictStoresNothingOfItsBatch)
{
    db.create(QStringLiteral("f"), QStringLiteral("alice"), kSmall);
    const QByteArray first = patternBytes(6144, 1);
    persist(QStringLiteral("f"), QStringLiteral("alice"), {{first, 0}});
    const QString rowStamp = db.rowStamp(QStringLiteral("f"));
    const QString slotStamp = db.slotStamp(QStringLiteral("f"));

    // Lets time pass, so that a refresh of either stamp by the resent chunk would show.
    db.advance(30s);
    persist(QStringLiteral("f"), QStringLiteral("alice"), {{first, 0}});
    EXPECT_EQ(db.rowStamp(QStringLiteral("f")), rowStamp);
    // Resending stored data does not prolong a slot; progress needs a new chunk.
    EXPECT_EQ(db.slotStamp(QStringLiteral("f")), slotStamp);

    QByteArray changed = first;
    // One changed bit near the end of the chunk, so a comparison of length or of the first bytes
    // would miss it.
    changed[6000] = char(changed[6000] ^ 1);
    // The valid new chunk stands before the conflicting one, so a batch stored piece by piece
    // would leave it behind.
    expectError<wendl::StateError>(
        [&] { persist(QStringLiteral("f"), QStringLiteral("alice"), {{patternBytes(6144, 2), 6144}, {changed, 0}}); },
        QStringLiteral("Conflicting file chunk"));
    EXPECT_EQ(db.chunkOffsets(QStringLiteral("f")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(db.rowStamp(QStringLiteral("f")), rowStamp);

    // A new chunk with a resent one stores the new one and refreshes both stamps.
    persist(QStringLiteral("f"), QStringLiteral("alice"), {{first, 0}, {patternBytes(6144, 2), 6144}});
    EXPECT_EQ(db.chunkOffsets(QStringLiteral("f")), (QStringList{QStringLiteral("0"), QStringLiteral("6144")}));
    EXPECT_EQ(db.rowStamp(QStringLiteral("f")), IncomingFileRecords::timeText(db.now()));
    EXPECT_EQ(db.slotStamp(QStringLiteral("f")), QString::number(db.now().millis()));
}

TEST_F(IncomingFileRecordsTest, TheRowsChunkMapFollowsItsStoredChunks)
{
    // Reads the map as hex text, two digits for eight chunks. An empty result means that no chunk
    // is marked.
    const auto map = [&](const char *id) {
        return db.value(QStringLiteral("SELECT hex(chunkMap) FROM incoming_files WHERE id = '%1'").arg(QLatin1String(id)));
    };
    db.create(QStringLiteral("f"), QStringLiteral("alice"), kSmall);
    EXPECT_EQ(map("f"), QString());
    // The short last chunk first, then the first one: bits 0 and 3, most significant first.
    persist(QStringLiteral("f"), QStringLiteral("alice"), {{patternBytes(kSmall - 18432, 4), 18432}, {patternBytes(6144, 1), 0}});
    // Bits 0 and 3 set from the top give 1001 0000, which is 90 in hex.
    EXPECT_EQ(map("f"), QStringLiteral("90"));
    persist(QStringLiteral("f"), QStringLiteral("alice"), {{patternBytes(6144, 1), 0}});
    EXPECT_EQ(map("f"), QStringLiteral("90")) << "a resent chunk sets nothing new";
    expectError<wendl::StateError>(
        [&] { persist(QStringLiteral("f"), QStringLiteral("alice"), {{patternBytes(6144, 2), 6144}, {patternBytes(6144, 9), 0}}); },
        QStringLiteral("Conflicting file chunk"));
    EXPECT_EQ(map("f"), QStringLiteral("90")) << "a refused batch leaves the map as it was";

    // A ninth chunk starts a second byte.
    db.create(QStringLiteral("g"), QStringLiteral("bob"), 10 * 6144);
    persist(QStringLiteral("g"), QStringLiteral("bob"), {{patternBytes(6144, 3), 9 * 6144}});
    // Chunk 9 is the second bit from the top of the second byte, so the bytes are 00 and 40.
    EXPECT_EQ(map("g"), QStringLiteral("0040"));

    // Dropping the chunks of "f" clears its map and must not touch that of "g".
    db.inTransaction([&](DatabaseTransaction &tx) { IncomingFileStore::removeChunks(tx, QStringLiteral("f")); });
    EXPECT_EQ(map("f"), QString());
    EXPECT_EQ(map("g"), QStringLiteral("0040"));
}

TEST_F(IncomingFileRecordsTest, ADeliveredFileGoesWithItsChunksAndLeavesSecureDeletionAsItWas)
{
    // Off, on and SQLite's mode between them; removal must leave whichever was in force.
    for (const char *setting : {"0", "1", "FAST"}) {
        SCOPED_TRACE(setting);
        db.create(QStringLiteral("f"), QStringLiteral("alice"), kSmall);
        db.create(QStringLiteral("g"), QStringLiteral("bob"), kSmall);
        persist(QStringLiteral("f"), QStringLiteral("alice"), {{patternBytes(6144, 1), 0}, {patternBytes(6144, 2), 6144}});
        persist(QStringLiteral("g"), QStringLiteral("bob"), {{patternBytes(6144, 3), 0}});
        db.inTransaction([&](DatabaseTransaction &tx) {
            // The setting belongs to a connection, so it is changed and read on the one the
            // transaction uses.
            tx.connection().execute(QStringLiteral("PRAGMA secure_delete = ") + QLatin1String(setting));
            // Read back as a number, because FAST is set by name but reported as an integer.
            const std::int64_t before = tx.connection().integer(QStringLiteral("PRAGMA secure_delete"));
            IncomingFileStore::removeDelivered(tx, QStringLiteral("f"));
            EXPECT_EQ(tx.connection().integer(QStringLiteral("PRAGMA secure_delete")), before);
        });
        EXPECT_EQ(db.query(QStringLiteral("SELECT id FROM incoming_files")), QStringList{QStringLiteral("g")});
        // Both chunks of "f" are gone, while the chunk of the undelivered file is still there.
        EXPECT_EQ(db.query(QStringLiteral("SELECT id || ':' || offset FROM incoming_chunks")),
                  QStringList{QStringLiteral("g:0")});
        // Leaves the tables empty for the next setting, which creates the same ids again.
        db.inTransaction([&](DatabaseTransaction &tx) { IncomingFileStore::remove(tx, QStringLiteral("g")); });
    }
}

TEST_F(IncomingFileRecordsTest, EachReceiverWorksOnlyOnItsOwnDomain)
{
    db.create(QStringLiteral("g"), QStringLiteral("alice"), kSmall, kGroup);
    for (IncomingFileDomain domain : {IncomingFileDomain::privateDomain, kPublic}) {
        expectError<wendl::StateError>(
            [&] {
                db.inTransaction([&](DatabaseTransaction &tx) {
                    IncomingFileRecords::requireDomain(tx, QStringLiteral("g"), domain);
                });
            },
            QStringLiteral("Incoming file belongs to another local scope"));
    }
    db.inTransaction([&](DatabaseTransaction &tx) {
        IncomingFileRecords::requireDomain(tx, QStringLiteral("g"), kGroup);
        // An id without a row passes for any domain, so this check alone does not prove that a
        // file exists.
        IncomingFileRecords::requireDomain(tx, QStringLiteral("none"), kPublic);
    });
}

TEST(IncomingFileTimeText, MillisecondsAndMicrosecondsWhenPresent)
{
    const wendl::Timestamp whole = wendl::Timestamp::fromMillis(1'700'000'000'123);
    EXPECT_TRUE(IncomingFileRecords::timeText(whole).endsWith(QStringLiteral(".123")));
    // Ten characters of date, the T, eight of time and four for the dot and milliseconds make 23.
    EXPECT_EQ(IncomingFileRecords::timeText(whole).size(), 23);
    // 45 microseconds after .123 gives six digits, with the microseconds padded to 045.
    EXPECT_TRUE(IncomingFileRecords::timeText(whole.plusMicros(45)).endsWith(QStringLiteral(".123045")));
}
