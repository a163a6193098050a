/*
 * Exercises the private-chat side of incoming file storage against a real database service run on
 * the fixture's own clock. A test usually inserts a message that waits for a file, binds it with
 * `beginIncomingFile` or `incomingFileInventory`, feeds chunks, then completes, discards or
 * cancels. Results are read back through the service and through direct SQL on `messages`,
 * `incoming_files`, `incoming_chunks` and `feature_records`, so leftovers of a refused call show
 * up too. Message, binding row and stop records are separate state: inserting a message binds
 * nothing, and a stop record can exist without a message. Error texts are compared as well as
 * types, because several refusals share one type and only the text tells which check answered.
 */
#include "model/message.h"
#include "service/storage/database_service.h"

#include "wendloper/service/transfers/incoming_files_test_support.h"
#include "support/expect_error.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "files/file_assembler.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using namespace std::chrono_literals;
using wendl::test::expectError;
using wendl::test::run;

namespace {

const QString kMe = QStringLiteral("me");
const QString kPeer = QStringLiteral("peer");

// Each test gets a fresh instance, so rows, slots and clock position do not carry over from one
// test to the next.
struct PrivateIncomingFilesTest : ::testing::Test {
    IncomingFilesFixture db;
    // Refers into `db`, so it must stay declared after it: members are initialized in declaration
    // order.
    DatabaseService &service = db.database;

    // A file message received from `from`, with the hash it announced (if any).
    void receivedFile(const QString &uniqueId, std::int64_t size, std::optional<QString> hash = kHashA,
                      const QString &from = kPeer, bool sent = false)
    {
        // `sent` swaps the two ends. With `from` = peer and `sent` = true the message goes from me
        // to peer, which gives the tests a file message whose sender is this device.
        Message m(db.now(), sent ? kMe : from, QStringLiteral("Peer"), sent, sent ? from : kMe,
                  QStringLiteral("Me"));
        m.uniqueId = uniqueId;
        m.messageType = MessageType::file;
        m.fileName = QStringLiteral("photo.jpg");
        m.fileSize = size;
        // With `std::nullopt` the message carries no hash, which leaves room for the binding or a
        // later chunk to supply one. The default `kHashA` makes the message itself a source of
        // hash conflicts.
        m.fileHash = hash;
        m.status = MessageStatus::waitingForFile;
        // Writes only the message row. The `incoming_files` row appears later, when the file is
        // begun or its inventory is asked for.
        run(service.messageRows().insertMessage(m, nullptr, std::nullopt));
    }
    QString messageColumn(const QString &uniqueId, const QString &column)
    {
        // COALESCE turns an SQL null into the text NULL, so an unset column can be told apart from
        // an empty string in the comparison.
        return db.value(QStringLiteral("SELECT COALESCE(%1, 'NULL') FROM messages WHERE uniqueId = '%2'")
                            .arg(column, uniqueId));
    }
    // Sends bytes and offset but no hash. Tests that need a hash, or a chunk lacking its offset,
    // call the service directly.
    void chunk(const QString &id, std::int64_t offset, QByteArray bytes, const QString &sender = kPeer)
    {
        run(service.persistIncomingChunk(id, sender, {.bytes = std::move(bytes), .offset = offset}));
    }
    // Lists the ids of one sender's stop records, oldest first, with ties broken by id. The sender
    // is part of the namespace, so the same file id stopped for two senders gives two records.
    // Tests rely on the order: `last()` is the most recent stop.
    QStringList stops(const QString &sender = kPeer)
    {
        return db.query(QStringLiteral("SELECT id FROM feature_records WHERE namespace = 'private_file_stops:%1' "
                                       "ORDER BY updated, id")
                            .arg(sender));
    }
    QString count(const QString &table)
    {
        return db.value(QStringLiteral("SELECT COUNT(*) FROM ") + table);
    }
};

} // namespace

// Follows a file that was announced without a hash. 20,000 bytes make three chunks of 6144 and a
// last one of 20,000 - 18,432 = 1568 bytes.
TEST_F(PrivateIncomingFilesTest, SmallFileFromBindingToDelivery)
{
    const QByteArray file = patternBytes(20'000, 3);
    const QString hash = wendl::hexEncode(wendl::crypto::sha256(file));
    receivedFile(QStringLiteral("f"), file.size(), std::nullopt);
    // Read after the message is inserted, so that only the binding itself can account for the
    // increase checked below.
    const std::int64_t before = service.messageMutationSequence();
    run(service.beginIncomingFile(QStringLiteral("f"), kPeer, file.size(), std::nullopt));
    EXPECT_GT(service.messageMutationSequence(), before);
    EXPECT_EQ(run(service.reserveIncomingFileSlot(QStringLiteral("f"), kPeer)), std::set<QString>{QStringLiteral("f")});

    // Stores offsets 0 and 6144 one at a time; the batch after the loop brings 12,288 and 18,432,
    // so both entry points feed the same row.
    for (std::int64_t offset = 0; offset < 12'288; offset += 6144) {
        chunk(QStringLiteral("f"), offset, file.mid(offset, 6144));
    }
    run(service.persistIncomingChunks(QStringLiteral("f"), kPeer, {{file.mid(12'288, 6144), 12'288}, {file.mid(18'432), 18'432}}));
    // A chunk may carry just the final hash, without bytes or offset. It fills the hash that the
    // binding lacked, and it adds no chunk row: four are counted below.
    run(service.persistIncomingChunk(QStringLiteral("f"), kPeer, {.hash = hash}));
    std::optional<IncomingFileRow> row = run(service.incomingFile(QStringLiteral("f")));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->hash, hash);
    EXPECT_EQ(row->domain, IncomingFileDomain::privateDomain);

    // Takes the expected size and hash, so the stored chunks have to rebuild exactly the bytes
    // that were sent.
    wendl::FileAssembler assembler(file.size(), hash);
    std::vector<IncomingChunkRow> chunks = run(service.incomingChunks(QStringLiteral("f")));
    ASSERT_EQ(chunks.size(), 4u);
    for (const IncomingChunkRow &stored : chunks) {
        assembler.add(stored.offset, stored.bytes);
    }
    EXPECT_EQ(assembler.finish(), file);

    // Completion moves the result onto the message: path, delivered state, and the hash, which the
    // message did not have until now and can only come from the binding. The row and its chunks
    // are then gone.
    run(service.completeIncomingFile(QStringLiteral("f"), QStringLiteral("/files/f.jpg")));
    EXPECT_EQ(messageColumn(QStringLiteral("f"), QStringLiteral("filePath")), QStringLiteral("/files/f.jpg"));
    EXPECT_EQ(messageColumn(QStringLiteral("f"), QStringLiteral("fileHash")), hash);
    EXPECT_EQ(messageColumn(QStringLiteral("f"), QStringLiteral("status")), QStringLiteral("delivered"));
    EXPECT_EQ(messageColumn(QStringLiteral("f"), QStringLiteral("isDelivered")), QStringLiteral("1"));
    EXPECT_EQ(count(QStringLiteral("incoming_files")), QStringLiteral("0"));
    EXPECT_EQ(count(QStringLiteral("incoming_chunks")), QStringLiteral("0"));
}

TEST_F(PrivateIncomingFilesTest, BeginChecksSizeDigestMessageAndBinding)
{
    // No message exists yet at this point. The size and digest errors therefore have to come
    // before the message lookup, which would otherwise answer with a `StateError`.
    expectError<wendl::ArgumentError>([&] { run(service.beginIncomingFile(QStringLiteral("f"), kPeer, -1, std::nullopt)); },
                                      QStringLiteral("Invalid attachment size"));
    expectError<wendl::ArgumentError>(
        [&] { run(service.beginIncomingFile(QStringLiteral("f"), kPeer, 2'000'000'001, std::nullopt)); },
        QStringLiteral("Invalid attachment size"));
    // The digest is passed in upper case and is refused as malformed rather than being normalized.
    expectError<wendl::FormatError>(
        [&] { run(service.beginIncomingFile(QStringLiteral("f"), kPeer, 10, kHashA.toUpper())); },
        QStringLiteral("Invalid attachment digest"));

    receivedFile(QStringLiteral("own"), 100, std::nullopt, kPeer, true);
    receivedFile(QStringLiteral("f"), 100, std::nullopt);
    receivedFile(QStringLiteral("known"), 100, kHashA);
    struct Case {
        const char *name;
        QString id;
        QString sender;
        std::int64_t size;
        QString hash;
    };
    // None of these ids is bound, so each case is judged against the message alone, and a missing
    // message reads the same as a mismatch. The "known" case needs a message with its own hash;
    // "f" has none and would accept `kHashB`, as it does further down.
    const Case conflicts[] = {
        {"sent by this device", QStringLiteral("own"), kPeer, 100, kHashA},
        {"no message", QStringLiteral("missing"), kPeer, 100, kHashA},
        {"another sender", QStringLiteral("f"), QStringLiteral("other"), 100, kHashA},
        {"another size", QStringLiteral("f"), kPeer, 101, kHashA},
        {"another hash than the message's", QStringLiteral("known"), kPeer, 100, kHashB},
    };
    for (const Case &c : conflicts) {
        SCOPED_TRACE(c.name);
        expectError<wendl::StateError>([&] { run(service.beginIncomingFile(c.id, c.sender, c.size, c.hash)); },
                                       QStringLiteral("Conflicting attachment digest"));
    }
    // A refused binding must leave no row behind, or it would stand in the way of the correct one
    // that follows.
    EXPECT_EQ(count(QStringLiteral("incoming_files")), QStringLiteral("0"));

    // Bound without a hash, the hash arrives later and fills both the message and the row.
    run(service.beginIncomingFile(QStringLiteral("f"), kPeer, 100, std::nullopt));
    run(service.beginIncomingFile(QStringLiteral("f"), kPeer, 100, kHashB));
    EXPECT_EQ(messageColumn(QStringLiteral("f"), QStringLiteral("fileHash")), kHashB);
    EXPECT_EQ(run(service.incomingFile(QStringLiteral("f")))->hash, kHashB);
    // Now that "f" is bound, a wrong sender or size is reported as a metadata conflict. The same
    // kind of mismatch before the binding gave the digest message, so the existing row is compared
    // first.
    for (const auto &[sender, size] : {std::pair{QStringLiteral("other"), std::int64_t(100)}, std::pair{kPeer, std::int64_t(99)}}) {
        // The named captures give the lambda plain references to the structured bindings, which
        // not every compiler accepts through a default capture.
        expectError<wendl::StateError>([&, &sender = sender, &size = size] { run(service.beginIncomingFile(QStringLiteral("f"), sender, size, std::nullopt)); },
                                       QStringLiteral("Conflicting file metadata"));
    }
}

TEST_F(PrivateIncomingFilesTest, BindingADiskSizeFileHoldsASlotWithoutAReceiveSlotRecord)
{
    receivedFile(QStringLiteral("disk"), 40'000'000);
    run(service.beginIncomingFile(QStringLiteral("disk"), kPeer, 40'000'000, kHashA));
    // An hour passes without a single chunk and the file still counts as active, so a slot held by
    // a file of this size does not lapse in that time.
    db.advance(3600s);
    EXPECT_EQ(db.active(), std::set<QString>{QStringLiteral("disk")});
    // Reserving is for small files that are already bound. A bound file of 40,000,000 bytes and an
    // id with no binding are refused with the same error.
    expectError<wendl::StateError>([&] { run(service.reserveIncomingFileSlot(QStringLiteral("disk"), kPeer)); },
                                   QStringLiteral("Small attachment binding unavailable"));
    expectError<wendl::StateError>([&] { run(service.reserveIncomingFileSlot(QStringLiteral("none"), kPeer)); },
                                   QStringLiteral("Small attachment binding unavailable"));
    // Binding it again is fine and claims nothing.
    run(service.beginIncomingFile(QStringLiteral("disk"), kPeer, 40'000'000, kHashA));
}

// Each file is only 100 bytes and has its own sender, so the refusal comes from the number of
// files being received, not from their size or from one sender's share.
TEST_F(PrivateIncomingFilesTest, ThirdSenderIsRefusedWhileTwoPrivateFilesReceive)
{
    for (const char *sender : {"alice", "bob", "carol"}) {
        receivedFile(QString::fromLatin1(sender) + QStringLiteral("-1"), 100, kHashA, QString::fromLatin1(sender));
    }
    run(service.beginIncomingFile(QStringLiteral("alice-1"), QStringLiteral("alice"), 100, kHashA));
    run(service.beginIncomingFile(QStringLiteral("bob-1"), QStringLiteral("bob"), 100, kHashA));
    expectCapacityReached(
        [&] { run(service.beginIncomingFile(QStringLiteral("carol-1"), QStringLiteral("carol"), 100, kHashA)); },
        QStringLiteral("Incoming file capacity reached"));
    // The refused file left no row; the two earlier bindings are untouched.
    EXPECT_EQ(count(QStringLiteral("incoming_files")), QStringLiteral("2"));
}

TEST_F(PrivateIncomingFilesTest, ChunksAreCheckedAndAResentChunkDoesNotRefreshTheSlot)
{
    receivedFile(QStringLiteral("f"), 20'000);
    run(service.beginIncomingFile(QStringLiteral("f"), kPeer, 20'000, kHashA));
    // The sender is part of the lookup: for anyone but the bound sender the file looks as if it
    // had never been announced.
    expectError<wendl::StateError>([&] { chunk(QStringLiteral("f"), 0, patternBytes(6144), QStringLiteral("other")); },
                                   QStringLiteral("Missing file metadata"));
    // Only 1568 bytes remain at offset 18,432, so a full chunk would end at 24,576, past the
    // file's 20,000.
    expectError<wendl::FormatError>([&] { chunk(QStringLiteral("f"), 18'432, patternBytes(6144)); },
                                    QStringLiteral("Invalid file chunk"));
    // Bytes without an offset cannot be placed, so they are refused rather than taken as the start
    // of the file.
    expectError<wendl::FormatError>(
        [&] { run(service.persistIncomingChunk(QStringLiteral("f"), kPeer, {.bytes = patternBytes(6144)})); },
        QStringLiteral("Invalid file chunk"));

    chunk(QStringLiteral("f"), 0, patternBytes(6144));
    const QString rowStamp = db.rowStamp(QStringLiteral("f"));
    const QString slotStamp = db.slotStamp(QStringLiteral("f"));
    db.advance(10s);
    // The same bytes at the same offset are accepted silently. Both stamps must stay as they were
    // although ten seconds have passed; otherwise a peer repeating one chunk could keep its slot
    // alive without making progress.
    chunk(QStringLiteral("f"), 0, patternBytes(6144));
    EXPECT_EQ(db.rowStamp(QStringLiteral("f")), rowStamp);
    EXPECT_EQ(db.slotStamp(QStringLiteral("f")), slotStamp);
    // Another pattern at an offset already stored is a conflict; the first bytes are not
    // overwritten.
    expectError<wendl::StateError>([&] { chunk(QStringLiteral("f"), 0, patternBytes(6144, 9)); },
                                   QStringLiteral("Conflicting file chunk"));

    // The final hash must be well formed and match the binding's.
    for (const QString &bad : {kHashB, QStringLiteral("abc")}) {
        expectError<wendl::StateError>(
            [&] { run(service.persistIncomingChunk(QStringLiteral("f"), kPeer, {.hash = bad})); },
            QStringLiteral("Conflicting file hash"));
    }
    // The matching hash is accepted while only the first of four chunks is stored: the hash chunk
    // does not wait for the rest.
    run(service.persistIncomingChunk(QStringLiteral("f"), kPeer, {.hash = kHashA}));
}

TEST_F(PrivateIncomingFilesTest, BatchOfFiveFailsBeforeTheDatabaseIsOpened)
{
    // With the database closed, a `FormatError` can only come from a check made before any access
    // to it. The offsets are contiguous and the chunks full, which leaves the count of five as the
    // reason for refusal.
    run(service.close());
    const QByteArray full = patternBytes(6144);
    expectError<wendl::FormatError>(
        [&] {
            run(service.persistIncomingChunks(QStringLiteral("f"), kPeer,
                                              {{full, 0}, {full, 6144}, {full, 12'288}, {full, 18'432}, {full, 24'576}}));
        },
        QStringLiteral("Invalid file chunk batch"));
}

TEST_F(PrivateIncomingFilesTest, GroupFilesAreOutOfReachOfThePrivateOperations)
{
    // Created through the fixture, because the private begin only binds files that have a private
    // message.
    db.create(QStringLiteral("g"), kPeer, 100, IncomingFileDomain::group, kHashA);
    const QString message = QStringLiteral("Incoming file belongs to another local scope");
    expectError<wendl::StateError>([&] { run(service.incomingChunks(QStringLiteral("g"))); }, message);
    expectError<wendl::StateError>([&] { run(service.incomingFile(QStringLiteral("g"))); }, message);
    expectError<wendl::StateError>([&] { run(service.discardIncomingChunks(QStringLiteral("g"), kPeer, kHashA)); }, message);
    expectError<wendl::StateError>([&] { run(service.completeIncomingFile(QStringLiteral("g"), QStringLiteral("/p"))); },
                                   message);
    expectError<wendl::StateError>([&] { run(service.cancelIncomingFile(QStringLiteral("g"), kPeer, db.now())); }, message);
    // The refused discard, completion and cancel must not have removed the group's row.
    EXPECT_EQ(count(QStringLiteral("incoming_files")), QStringLiteral("1"));
}

TEST_F(PrivateIncomingFilesTest, InventoryAnswersFromTheMessageAndTheStoredChunks)
{
    receivedFile(QStringLiteral("f"), 20'000);
    // Not yet bound: the inventory binds it.
    wendl::FileChunkInventory empty = run(service.incomingFileInventory(QStringLiteral("f"), kPeer, kMe, 20'000, kHashA));
    EXPECT_FALSE(empty.complete());
    // One bit per chunk, so four chunks fit in one byte, and a file with nothing stored encodes as
    // a single zero byte.
    EXPECT_EQ(empty.encode(), QByteArray(1, '\0'));
    EXPECT_EQ(run(service.incomingFile(QStringLiteral("f")))->sender, kPeer);

    // Chunks 1 and 3 are stored, 0 and 2 are missing. Bits run from the high end: chunk 1 is 0x40
    // and chunk 3 is 0x10, together 0x50.
    chunk(QStringLiteral("f"), 6144, patternBytes(6144));
    chunk(QStringLiteral("f"), 18'432, patternBytes(1568));
    wendl::FileChunkInventory partial =
        run(service.incomingFileInventory(QStringLiteral("f"), kPeer, kMe, 20'000, kHashA));
    EXPECT_EQ(partial.encode(), QByteArray(1, char(0x50)));

    // Malformed requests give a `FormatError`, even for a file that is known. 40,000,000 bytes is
    // a size that can be bound but not resumed.
    expectError<wendl::FormatError>([&] { run(service.incomingFileInventory(QStringLiteral("f"), kPeer, kMe, 40'000'000, kHashA)); },
                                    QStringLiteral("Invalid resumable file size"));
    expectError<wendl::FormatError>([&] { run(service.incomingFileInventory(QStringLiteral("f"), kPeer, kMe, 20'000, QStringLiteral("x"))); },
                                    QStringLiteral("Invalid resumable file hash"));
    expectError<wendl::StateError>(
        [&] { run(service.incomingFileInventory(QStringLiteral("missing"), kPeer, kMe, 20'000, kHashA)); },
        QStringLiteral("Missing attachment metadata"));
    struct Case {
        const char *name;
        QString sender;
        QString recipient;
        std::int64_t size;
        QString hash;
    };
    // 20,001 bytes would need the same four chunks as 20,000, so the size has to be compared
    // exactly and not by chunk count.
    const Case conflicts[] = {
        {"another sender", QStringLiteral("other"), kMe, 20'000, kHashA},
        {"another recipient", kPeer, QStringLiteral("someone"), 20'000, kHashA},
        {"another size", kPeer, kMe, 20'001, kHashA},
        {"another hash than the stored one", kPeer, kMe, 20'000, kHashB},
    };
    for (const Case &c : conflicts) {
        SCOPED_TRACE(c.name);
        expectError<wendl::StateError>(
            [&] { run(service.incomingFileInventory(QStringLiteral("f"), c.sender, c.recipient, c.size, c.hash)); },
            QStringLiteral("Conflicting attachment inventory"));
    }

    // A binding without the hash does not fit a resume.
    receivedFile(QStringLiteral("unhashed"), 100);
    // The message has `kHashA` and the request names it too, but the binding was made without a
    // hash and is not filled in here as `beginIncomingFile` would do.
    run(service.beginIncomingFile(QStringLiteral("unhashed"), kPeer, 100, std::nullopt));
    expectError<wendl::StateError>(
        [&] { run(service.incomingFileInventory(QStringLiteral("unhashed"), kPeer, kMe, 100, kHashA)); },
        QStringLiteral("Attachment resume binding unavailable"));
}

// Neither file is ever begun. The answer comes from the message's state alone, and asking must not
// bind a file that no longer needs receiving.
TEST_F(PrivateIncomingFilesTest, InventoryOfCancelledOrDeliveredMessagesCreatesNoRow)
{
    receivedFile(QStringLiteral("stopped"), 20'000);
    receivedFile(QStringLiteral("stored"), 20'000);
    run(service.cancelIncomingFile(QStringLiteral("stopped"), kPeer, db.now()));
    run(service.updateMessageWithFile(QStringLiteral("stored"), QStringLiteral("/files/stored")));

    wendl::FileChunkInventory stopped =
        run(service.incomingFileInventory(QStringLiteral("stopped"), kPeer, kMe, 20'000, kHashA));
    EXPECT_TRUE(stopped.stopped());
    // Stopped and complete are separate answers: a sender must not read a cancelled file as one
    // that arrived.
    EXPECT_FALSE(stopped.complete());
    wendl::FileChunkInventory stored =
        run(service.incomingFileInventory(QStringLiteral("stored"), kPeer, kMe, 20'000, kHashA));
    EXPECT_TRUE(stored.complete());
    EXPECT_FALSE(stored.stopped());
    EXPECT_EQ(count(QStringLiteral("incoming_files")), QStringLiteral("0"));
}

TEST_F(PrivateIncomingFilesTest, InventoryOfAnIncompleteFileNeedsRoomForOneMoreByte)
{
    // The ids double as sender names, so each file has its own sender.
    for (const char *id : {"a", "b", "c"}) {
        receivedFile(QString::fromLatin1(id), 100, kHashA, QString::fromLatin1(id));
    }
    // Asking for an inventory binds the file and takes a slot even though no chunk has arrived, so
    // two inventories are enough to use up the capacity.
    run(service.incomingFileInventory(QStringLiteral("a"), QStringLiteral("a"), kMe, 100, kHashA));
    run(service.incomingFileInventory(QStringLiteral("b"), QStringLiteral("b"), kMe, 100, kHashA));
    expectCapacityReached(
        [&] { run(service.incomingFileInventory(QStringLiteral("c"), QStringLiteral("c"), kMe, 100, kHashA)); },
        QStringLiteral("Incoming file capacity reached"));
    // The binding for "c" must be undone along with the refusal, leaving no row.
    EXPECT_EQ(run(service.incomingFile(QStringLiteral("c"))), std::nullopt);
}

TEST_F(PrivateIncomingFilesTest, DiscardDropsTheChunksAndKeepsTheBinding)
{
    receivedFile(QStringLiteral("f"), 20'000);
    run(service.beginIncomingFile(QStringLiteral("f"), kPeer, 20'000, kHashA));
    chunk(QStringLiteral("f"), 0, patternBytes(6144));
    // A reset has to name both the bound hash and the bound sender. The chunk counted after the
    // two refusals shows that nothing was dropped by them.
    expectError<wendl::StateError>([&] { run(service.discardIncomingChunks(QStringLiteral("f"), kPeer, kHashB)); },
                                   QStringLiteral("Attachment reset binding unavailable"));
    expectError<wendl::StateError>(
        [&] { run(service.discardIncomingChunks(QStringLiteral("f"), QStringLiteral("other"), kHashA)); },
        QStringLiteral("Attachment reset binding unavailable"));
    EXPECT_EQ(db.chunkOffsets(QStringLiteral("f")).size(), 1);
    run(service.discardIncomingChunks(QStringLiteral("f"), kPeer, kHashA));
    EXPECT_TRUE(db.chunkOffsets(QStringLiteral("f")).isEmpty());
    // The row survives, so the sender can start again at offset 0 without a new binding.
    EXPECT_TRUE(run(service.incomingFile(QStringLiteral("f"))));
}

TEST_F(PrivateIncomingFilesTest, CompleteKeepsTheMessagesHashWhenTheBindingHasNone)
{
    receivedFile(QStringLiteral("f"), 100, kHashA);
    // A binding may omit a hash that the message already has. Completion must then not overwrite
    // the message's hash with the missing one.
    run(service.beginIncomingFile(QStringLiteral("f"), kPeer, 100, std::nullopt));
    run(service.completeIncomingFile(QStringLiteral("f"), QStringLiteral("/files/f")));
    EXPECT_EQ(messageColumn(QStringLiteral("f"), QStringLiteral("fileHash")), kHashA);

    // Without any binding the message is still delivered.
    receivedFile(QStringLiteral("g"), 100, kHashB);
    run(service.completeIncomingFile(QStringLiteral("g"), QStringLiteral("/files/g")));
    EXPECT_EQ(messageColumn(QStringLiteral("g"), QStringLiteral("fileHash")), kHashB);
    EXPECT_EQ(messageColumn(QStringLiteral("g"), QStringLiteral("status")), QStringLiteral("delivered"));
}

TEST_F(PrivateIncomingFilesTest, CompletingACancelledMessageFailsAndKeepsTheRow)
{
    receivedFile(QStringLiteral("f"), 100);
    run(service.beginIncomingFile(QStringLiteral("f"), kPeer, 100, kHashA));
    // Changes the status by SQL because `cancelIncomingFile` would also delete the row, and the
    // point is that a failed completion leaves that row and the unset path alone.
    db.execute(QStringLiteral("UPDATE messages SET status = 'cancelled' WHERE uniqueId = 'f'"));
    expectError<wendl::StateError>([&] { run(service.completeIncomingFile(QStringLiteral("f"), QStringLiteral("/p"))); },
                                   QStringLiteral("Missing file message"));
    EXPECT_TRUE(run(service.incomingFile(QStringLiteral("f"))));
    EXPECT_EQ(messageColumn(QStringLiteral("f"), QStringLiteral("filePath")), QStringLiteral("NULL"));
    expectError<wendl::StateError>([&] { run(service.completeIncomingFile(QStringLiteral("none"), QStringLiteral("/p"))); },
                                   QStringLiteral("Missing file message"));
}

TEST_F(PrivateIncomingFilesTest, CancelStopsTheFileAndRemembersItForADay)
{
    receivedFile(QStringLiteral("f"), 20'000);
    run(service.beginIncomingFile(QStringLiteral("f"), kPeer, 20'000, kHashA));
    chunk(QStringLiteral("f"), 0, patternBytes(6144));
    const wendl::Timestamp stoppedAt = db.now();
    run(service.cancelIncomingFile(QStringLiteral("f"), kPeer, stoppedAt));
    EXPECT_EQ(messageColumn(QStringLiteral("f"), QStringLiteral("status")), QStringLiteral("cancelled"));
    EXPECT_EQ(count(QStringLiteral("incoming_files")), QStringLiteral("0"));
    EXPECT_EQ(count(QStringLiteral("incoming_chunks")), QStringLiteral("0"));
    EXPECT_EQ(stops(), QStringList{QStringLiteral("f")});

    // The day is inclusive: exactly 24 hours (86,400,000,000 microseconds) after the stop still
    // counts, and one millisecond more does not.
    EXPECT_TRUE(run(service.wasIncomingFileStopped(QStringLiteral("f"), kPeer, stoppedAt.plusMicros(86'400'000'000))));
    EXPECT_FALSE(run(service.wasIncomingFileStopped(QStringLiteral("f"), kPeer, stoppedAt.plusMicros(86'400'001'000))));
    // A stop holds for the sender it was recorded under; another sender's file with the same id is
    // unaffected.
    EXPECT_FALSE(run(service.wasIncomingFileStopped(QStringLiteral("f"), QStringLiteral("other"), stoppedAt)));

    // A file stopped before its message arrived is remembered too.
    run(service.cancelIncomingFile(QStringLiteral("early"), kPeer, stoppedAt));
    EXPECT_TRUE(run(service.wasIncomingFileStopped(QStringLiteral("early"), kPeer, stoppedAt)));
}

TEST_F(PrivateIncomingFilesTest, CancelOfADeliveredOrForeignMessage)
{
    receivedFile(QStringLiteral("done"), 100);
    run(service.completeIncomingFile(QStringLiteral("done"), QStringLiteral("/files/done")));
    // Cancelling a delivered file is accepted but changes nothing, and it leaves no stop record. A
    // cancel that arrives late therefore cannot undo a delivery.
    run(service.cancelIncomingFile(QStringLiteral("done"), kPeer, db.now()));
    EXPECT_EQ(messageColumn(QStringLiteral("done"), QStringLiteral("status")), QStringLiteral("delivered"));
    EXPECT_TRUE(stops().isEmpty());

    receivedFile(QStringLiteral("own"), 100, kHashA, kPeer, true);
    // A message sent by this device has no incoming file to stop, and a stop from someone other
    // than the message's sender is refused even though the message is already delivered.
    for (const auto &[id, sender] : {std::pair{QStringLiteral("own"), kPeer}, std::pair{QStringLiteral("done"), QStringLiteral("other")}}) {
        expectError<wendl::StateError>([&, &id = id, &sender = sender] { run(service.cancelIncomingFile(id, sender, db.now())); },
                                       QStringLiteral("Invalid incoming file stop"));
    }
}

TEST_F(PrivateIncomingFilesTest, StopRecordsAreBoundedPerSenderAndInAll)
{
    for (int i = 0; i < 100; ++i) {
        run(service.cancelIncomingFile(QStringLiteral("s%1").arg(i, 3, 10, QLatin1Char('0')), kPeer, db.now()));
        // Each stop gets its own millisecond, so the oldest record is well defined and not decided
        // by the id.
        db.advance(1ms);
    }
    EXPECT_EQ(stops().size(), 100);
    // Stopping a file again replaces its record and removes no other.
    run(service.cancelIncomingFile(QStringLiteral("s050"), kPeer, db.now()));
    db.advance(1ms);
    EXPECT_EQ(stops().size(), 100);
    // The repeated stop carries a new time, so "s050" moves from the middle of the list to its end
    // and is now among the last to be evicted.
    EXPECT_EQ(stops().last(), QStringLiteral("s050"));

    // The 101st record for this sender pushes out the oldest, "s000". "s050" was renewed, so the
    // list is now "s001" onwards with "s050" and "s100" at the end.
    run(service.cancelIncomingFile(QStringLiteral("s100"), kPeer, db.now()));
    QStringList kept = stops();
    EXPECT_EQ(kept.size(), 100);
    EXPECT_FALSE(kept.contains(QStringLiteral("s000")));
    EXPECT_TRUE(kept.contains(QStringLiteral("s001")));
    EXPECT_EQ(kept.last(), QStringLiteral("s100"));

    // 512 in all: other senders' stops push out the oldest of every sender.
    for (int sender = 0; sender < 5; ++sender) {
        // 83 per sender stays below the limit of 100, so only the overall limit can evict here.
        // The ids repeat between senders but count separately.
        for (int i = 0; i < 83; ++i) {
            db.advance(1ms);
            run(service.cancelIncomingFile(QStringLiteral("x%1").arg(i), QStringLiteral("sender%1").arg(sender), db.now()));
        }
    }
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM feature_records WHERE namespace LIKE 'private_file_stops:%'")),
              QStringLiteral("512"));
    // 100 + 5 × 83 = 515 records, three over 512. The three oldest are "s001", "s002" and "s003",
    // which belong to the first sender although other senders caused the overflow.
    EXPECT_EQ(stops().size(), 100 - 3);
    EXPECT_FALSE(stops().contains(QStringLiteral("s001")));
}

TEST_F(PrivateIncomingFilesTest, StopRecordsOlderThanADayExpireOnTheNextStop)
{
    run(service.cancelIncomingFile(QStringLiteral("old"), kPeer, db.now()));
    // Exactly a day later "old" is still kept, matching the inclusive limit of
    // `wasIncomingFileStopped`; one millisecond more makes it expire.
    db.advance(86'400s);
    run(service.cancelIncomingFile(QStringLiteral("edge"), QStringLiteral("other"), db.now()));
    EXPECT_EQ(stops(), QStringList{QStringLiteral("old")});
    db.advance(1ms);
    // A stop for one sender also clears expired records of another, so a peer that sends nothing
    // more does not keep old records around.
    run(service.cancelIncomingFile(QStringLiteral("new"), QStringLiteral("other"), db.now()));
    EXPECT_TRUE(stops().isEmpty());
}
