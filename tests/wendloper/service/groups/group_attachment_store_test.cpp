/*
 * Exercises p1's attachment store on a real database, from the first stored block to the finished
 * message row. The world posts a file, and the tests then call persistBlock, verify, prepareWrite
 * and complete in that order, since each step depends on what the earlier ones left behind.
 * Results are read back through the store and through separate raw SQLite connections, which also
 * plant the altered rows that the refusal tests need. The tests give complete a path without
 * writing a file there themselves.
 */
#include "group_attachment_world.h"

#include "service/storage/incoming_file_slots.h"
#include "support/expect_error.h"

#include <QSemaphore>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::FormatError;
using wendl::StateError;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// w has to be declared before ref, because ref's initialiser posts through it. A test therefore
// starts with one posted file and no stored block.
struct AttachmentStoreTest : ::testing::Test {
    GroupAttachmentWorld w;
    // Split at 6144 bytes, the file has a full block 0 and a block 1 of 3856 bytes at offset 6144.
    QString ref = w.post(10000); // two blocks

    GroupAttachmentBinding binding() { return w.binding(ref); }
    // An empty reference stands for the fixture's own post, since a default argument cannot name
    // the member ref. The returned inventory already counts the block just stored.
    wendl::FileChunkInventory persist(qint64 index, const QString &reference = QString())
    {
        const QString r = reference.isEmpty() ? ref : reference;
        return run(w.store->persistBlock(w.binding(r), w.block(r, index), {}));
    }
    // Every block stored, verified, its intent recorded at `path`: returns the verified file.
    VerifiedGroupAttachment prepared(const QString &path, const QString &reference = QString())
    {
        const QString r = reference.isEmpty() ? ref : reference;
        for (qint64 i = 0; i < w.blocks(r); ++i) {
            persist(i, r);
        }
        VerifiedGroupAttachment verified = run(w.store->verify(w.binding(r), {}));
        // complete refuses a file without a recorded intent, or with an intent for another path,
        // so callers must pass it this same path.
        run(w.store->prepareWrite(w.binding(r), verified, path, {}));
        return verified;
    }
    QString path(const QString &name = QStringLiteral("f.jpg")) { return w.directory + u'/' + name; }
    void completeFile()
    {
        VerifiedGroupAttachment verified = prepared(path());
        // A fatal assertion needs a function that returns void, and it leaves only this helper:
        // the calling test runs on after a failure.
        ASSERT_TRUE(run(w.store->complete(binding(), verified, path(), {})));
    }
    // The temporary connection lives until the end of the statement, so no raw connection stays
    // open between edits.
    void sql(const QString &statement) { w.raw()->execute(statement); }
    // The post's groupData with `edit` applied through SQLite's JSON functions.
    void editPost(const QString &edit)
    {
        // `edit` is spliced in as an SQL expression, not as a value, so it can refer to the
        // groupData already stored, as json_set(groupData, '$.express', 3) does.
        sql(QStringLiteral("UPDATE messages SET groupData = ") + edit + QStringLiteral(" WHERE uniqueId = '") +
            binding().id() + u'\'');
    }
    template<typename Error>
    void refusesEveryOperation(const QString &message)
    {
        // One write and three reads have to fail with the same error. inventory also fails when no
        // block was ever stored, so on an empty store the expected message shows that the message
        // row is judged before the partial file.
        expectError<Error>([&] { persist(0); }, message);
        expectError<Error>([&] { run(w.store->inventory(binding(), {})); }, message);
        expectError<Error>([&] { run(w.store->localState(binding(), {})); }, message);
        expectError<Error>([&] { run(w.store->completedPath(binding(), {})); }, message);
    }
};

} // namespace

TEST_F(AttachmentStoreTest, BlocksCompleteThePostRowAndClearEveryPartialRecord)
{
    // localState answers with two missing blocks before anything is stored, where inventory would
    // refuse for want of a partial file.
    EXPECT_EQ(missingCount(run(w.store->localState(binding(), {})).inventory), 2u);
    const wendl::FileChunkInventory first = persist(1);
    // contains takes a byte offset, not an index: block 1 starts at 6144.
    EXPECT_TRUE(first.contains(6144));
    EXPECT_FALSE(first.complete());
    persist(1); // the same block again is harmless
    EXPECT_TRUE(persist(0).complete());
    EXPECT_EQ(run(w.store->readChunks(binding(), {})).size(), 2u);

    VerifiedGroupAttachment verified = run(w.store->verify(binding(), {}));
    EXPECT_EQ(QByteArray(verified.bytes().data(), verified.bytes().size()), w.contents.value(ref));
    const GroupAttachmentWrite write = run(w.store->prepareWrite(binding(), verified, path(), {}));
    // The record is keyed by message id and its text equals data() exactly, which matters because
    // removeWrite compares that text.
    EXPECT_EQ(run(w.store->writeRecords()), (std::map<QString, QString>{{binding().id(), write.data()}}));
    EXPECT_EQ(run(w.store->prepareWrite(binding(), verified, path(), {})).data(), write.data()) << "repeatable";
    // An intent alone does not retain the path; the completed row does, as the same call shows
    // after complete.
    EXPECT_FALSE(run(w.store->retainsPath(path())));

    // A fixed instant lets updatedAt be compared exactly. It lies 123.456 milliseconds after the
    // clock setting of GroupNode.
    w.p1.time.setWallClock(wendl::Timestamp::fromMicros(1'800'000'000'123'456));
    EXPECT_TRUE(run(w.store->complete(binding(), verified, path(), {})));
    const QStringList row = w.query(
        QStringLiteral("SELECT messageType, filePath, fileName, fileSize, fileHash, ptt, pttPlayed, isDelivered, "
                       "status, json_extract(groupData, '$.attachmentComplete') FROM messages WHERE uniqueId = '") +
        binding().id() + u'\'');
    // The columns of a row are joined by bars in SELECT order, so the tail reads ptt 0, pttPlayed
    // 0, isDelivered 1, the status, and the completion flag from groupData.
    EXPECT_EQ(row, QStringList{QStringLiteral("file|") + path() + QStringLiteral("|photo.jpg|10000|") +
                               w.descriptors.at(ref).fileHash() + QStringLiteral("|0|0|1|delivered|1")});
    EXPECT_EQ(w.query(QStringLiteral("SELECT updatedAt FROM messages WHERE uniqueId = '") + binding().id() + u'\''),
              QStringList{wendl::Timestamp::fromMicros(1'800'000'000'123'456).toIsoLocalShort()});
    // The three SELECTs cover the partial file, its blocks, its receive slot and the write intent,
    // so a single leftover row of these makes the result non-empty.
    EXPECT_TRUE(w.query(QStringLiteral("SELECT id FROM incoming_files UNION ALL SELECT id FROM incoming_chunks "
                                       "UNION ALL SELECT id FROM feature_records WHERE namespace IN "
                                       "('private_file_slots', 'group_attachment_writes')"))
                    .isEmpty());
    EXPECT_TRUE(run(w.store->retainsPath(path())));
    EXPECT_EQ(run(w.store->completedPath(binding(), {})), std::optional<QString>(path()));

    // Completed: a block is refused, the inventory is whole, and completing again does nothing.
    expectError<StateError>([&] { persist(0); }, QStringLiteral("Group attachment already finalized"));
    // The partial rows are gone by now, so a whole inventory can only be derived from the
    // completed message row.
    EXPECT_TRUE(run(w.store->inventory(binding(), {})).complete());
    EXPECT_TRUE(run(w.store->inventory(binding(), {}, true)).complete());
    // A repeated complete reports false instead of throwing, unlike the block, discard and intent
    // calls around it.
    EXPECT_FALSE(run(w.store->complete(binding(), verified, path(), {})));
    expectError<StateError>([&] { run(w.store->discardCorruptChunks(binding(), {})); },
                            QStringLiteral("Group attachment already finalized"));
    expectError<StateError>([&] { run(w.store->prepareWrite(binding(), verified, path(), {})); },
                            QStringLiteral("Group attachment already finalized"));
    const wendl::GroupMediaLocalState state = run(w.store->localState(binding(), {}));
    EXPECT_TRUE(state.complete);
    EXPECT_TRUE(state.inventory.complete());
    EXPECT_FALSE(state.read);
}

TEST_F(AttachmentStoreTest, ARestartMidFileResumesFromTheBlocksItStored)
{
    // The size is 36854 bytes: five full blocks and a last one of 6134 bytes. Storing the odd
    // indexes first leaves gaps on both sides of stored blocks and includes the short one.
    const QString big = w.post(6 * 6144 - 10, 4); // six blocks, the last one short
    const GroupAttachmentBinding bound = w.binding(big);
    for (const qint64 index : {1, 3, 5}) {
        run(w.store->persistBlock(bound, w.block(big, index), {}));
    }
    // The program stops between blocks and starts again on the same file, after its receive slot
    // lapsed.
    w.shutDown();
    // shutDown leaves the store standing, so it is dropped here, before the database it works on
    // is closed. The world's destructor calls shutDown again later and then finds only null
    // pointers.
    w.store.reset();
    run(w.p1.database->close());
    // The limit is in milliseconds and the clock takes microseconds, so the added 1000 puts the
    // time one millisecond past the limit.
    w.p1.time.advance(wendl::Micros(kIncomingFileSlotIdleMillis * 1000 + 1000));
    // The new service shares only p1's directory and clock with the old one, so whatever the new
    // store knows about the file has to come from the database.
    DatabaseService reopened(connectionIn(w.p1DatabaseDirectory()), w.p1.time);
    GroupAttachmentStore store(reopened, [] { return QStringLiteral("p1"); },
                               [](const GroupAttachmentBinding &) { return true; });

    // The third argument selects the form that a stopped file refuses. Here it has to succeed
    // although the slot has lapsed, and no stored block may be lost.
    const wendl::FileChunkInventory resumed = run(store.inventory(bound, {}, true));
    const wendl::MissingOffsets missing = resumed.missingOffsets();
    // With blocks 1, 3 and 5 present, the gaps are at 0, 12288 and 24576, in ascending order.
    EXPECT_EQ(std::vector<qint64>(missing.begin(), missing.end()), (std::vector<qint64>{0, 2 * 6144, 4 * 6144}));
    EXPECT_FALSE(run(store.persistBlock(bound, w.block(big, 3), {})).contains(0)) << "a stored block again";
    // The offset and length fit but the bytes differ. The refusal keeps the stored block as it
    // was, otherwise the verify further down would fail.
    expectError<StateError>([&] { run(store.persistBlock(bound, w.block(big, 1, QByteArray(6144, 'x')), {})); },
                            QStringLiteral("Conflicting file chunk"));
    for (const qint64 index : {4, 0}) {
        EXPECT_FALSE(run(store.persistBlock(bound, w.block(big, index), {})).complete());
    }
    EXPECT_TRUE(run(store.persistBlock(bound, w.block(big, 2), {})).complete());
    VerifiedGroupAttachment verified = run(store.verify(bound, {}));
    EXPECT_EQ(QByteArray(verified.bytes().data(), verified.bytes().size()), w.contents.value(big));
    run(store.prepareWrite(bound, verified, path(), {}));
    EXPECT_TRUE(run(store.complete(bound, verified, path(), {})));
    EXPECT_EQ(w.query(QStringLiteral("SELECT COUNT(*) FROM incoming_chunks")), QStringList{QStringLiteral("0")});
    run(reopened.close());
}

// The last two arguments of setLocalState are read and stopped. Passing false leaves a stored flag
// alone, so neither can be taken back through this call.
TEST_F(AttachmentStoreTest, StoppedAndReadFlagsAreOnlyEverRaised)
{
    expectError<StateError>([&] { run(w.store->releaseStoppedSlot(binding(), {})); },
                            QStringLiteral("Group attachment is not stopped"));
    expectError<StateError>([&] { run(w.store->setLocalState(binding(), {}, true)); },
                            QStringLiteral("Group attachment is not available to open"));
    persist(0);
    run(w.store->setLocalState(binding(), {}, false, true));
    run(w.store->setLocalState(binding(), {})); // clears nothing
    const QString stopped = QStringLiteral("Group attachment reception stopped");
    expectError<StateError>([&] { persist(1); }, stopped);
    expectError<StateError>([&] { run(w.store->inventory(binding(), {}, true)); }, stopped);
    // Built directly from the right bytes, because verify cannot supply it while block 1 is
    // missing. The bytes are correct, so the refusal is due to the stopped flag.
    VerifiedGroupAttachment verified(binding(), w.contents.value(ref));
    expectError<StateError>([&] { run(w.store->complete(binding(), verified, path(), {})); }, stopped);
    // Without the third argument a stopped file can still be inspected, and its first block is
    // still counted.
    EXPECT_TRUE(run(w.store->inventory(binding(), {})).contains(0));
    const wendl::GroupMediaLocalState state = run(w.store->localState(binding(), {}));
    EXPECT_TRUE(state.stopped);
    EXPECT_FALSE(state.complete);
    // The stored text is compared as a whole, so field order and spacing count too. The record
    // repeats author, recipient, digest and size beside the two flags.
    EXPECT_EQ(w.query(QStringLiteral("SELECT data FROM feature_records WHERE namespace = "
                                     "'group_attachment_local_state'")),
              QStringList{QStringLiteral("{\"version\":1,\"author\":\"owner\",\"recipient\":\"p1\",\"digest\":\"") +
                          w.descriptors.at(ref).fileHash() +
                          QStringLiteral("\",\"size\":10000,\"read\":false,\"stopped\":true}")});

    // Stopping a file does not free its receive slot; the slot stays taken until
    // releaseStoppedSlot is called.
    EXPECT_EQ(w.query(QStringLiteral("SELECT count(*) FROM feature_records WHERE namespace = 'private_file_slots'")),
              QStringList{"1"});
    run(w.store->releaseStoppedSlot(binding(), {}));
    EXPECT_EQ(w.query(QStringLiteral("SELECT count(*) FROM feature_records WHERE namespace = 'private_file_slots'")),
              QStringList{"0"});
    EXPECT_EQ(w.query(QStringLiteral("SELECT size, hash FROM incoming_files")),
              QStringList{QStringLiteral("10000|") + w.descriptors.at(ref).fileHash()})
        << "the partial file stays";

    // The read flag of a completed file, and a stopped flag kept beside it.
    const QString other = w.post(3000, 2);
    // 3000 bytes fit in one block, so a single persist inside prepared completes this file.
    VerifiedGroupAttachment done = prepared(path(QStringLiteral("o.jpg")), other);
    ASSERT_TRUE(run(w.store->complete(w.binding(other), done, path(QStringLiteral("o.jpg")), {})));
    // Without the third argument completedHistory only looks. With true, below, it raises the read
    // flag and returns the state after the change.
    const auto none = run(w.store->completedHistory(w.binding(other), {}));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->read);
    const auto read = run(w.store->completedHistory(w.binding(other), {}, true));
    EXPECT_TRUE(read->read);
    EXPECT_EQ(read->filePath, path(QStringLiteral("o.jpg")));
    // read is passed as false here and must still be true afterwards.
    run(w.store->setLocalState(w.binding(other), {}, false, true));
    const wendl::GroupMediaLocalState both = run(w.store->localState(w.binding(other), {}));
    EXPECT_TRUE(both.read);
    EXPECT_TRUE(both.stopped);

    // Malformed flags are refused, never overwritten.
    sql(QStringLiteral("UPDATE feature_records SET data = '{\"version\":1}' WHERE namespace = "
                       "'group_attachment_local_state' AND id = '") +
        binding().id() + u'\'');
    // A record cut down to its version is not taken for one with both flags unset. Reading refuses
    // it, and so does the write below, which would otherwise replace it.
    expectError<StateError>([&] { run(w.store->localState(binding(), {})); },
                            QStringLiteral("Group attachment local state unavailable"));
    expectError<StateError>([&] { run(w.store->setLocalState(binding(), {}, false, true)); },
                            QStringLiteral("Group attachment local state unavailable"));
}

// The limit counts recorded intents, not stored files: three attachments hold all their blocks
// here, but only two have an intent.
TEST_F(AttachmentStoreTest, AtMostTwoIntentsAndOneDestinationPerAttachment)
{
    const QString second = w.post(3000, 2);
    const QString third = w.post(3000, 3);
    VerifiedGroupAttachment verified = prepared(path());
    prepared(path(QStringLiteral("2.jpg")), second);
    for (qint64 i = 0; i < w.blocks(third); ++i) {
        persist(i, third);
    }
    VerifiedGroupAttachment verifiedThird = run(w.store->verify(w.binding(third), {}));
    // The file is complete and verified, so the two existing intents are the one thing in its way.
    expectCapacity(
        [&] { run(w.store->prepareWrite(w.binding(third), verifiedThird, path(QStringLiteral("3.jpg")), {})); });
    // Repeating a recorded intent takes no new place, so it succeeds even while the limit is
    // reached.
    EXPECT_EQ(run(w.store->prepareWrite(binding(), verified, path(), {})).path(), path());
    expectError<StateError>([&] { run(w.store->prepareWrite(binding(), verified, path(QStringLiteral("x.jpg")), {})); },
                            QStringLiteral("Conflicting group write intent"));
    expectError<StateError>([&] { run(w.store->complete(binding(), verified, path(QStringLiteral("x.jpg")), {})); },
                            QStringLiteral("Unbound durable group write intent"));
    // Proofs: the verified file must be this binding's.
    expectError<StateError>([&] { run(w.store->prepareWrite(w.binding(third), verified, path(), {})); },
                            QStringLiteral("Unbound group attachment completion"));
    expectError<StateError>([&] { run(w.store->complete(w.binding(third), verified, path(), {})); },
                            QStringLiteral("Unbound group attachment completion"));
    // This is the right file for the binding, but its intent was refused above, so complete finds
    // none.
    expectError<StateError>([&] { run(w.store->complete(w.binding(third), verifiedThird, path(), {})); },
                            QStringLiteral("Missing durable group write intent"));
    // The paths are a null string and one with a NUL character inside. Both intents are still
    // recorded, so getting this message instead of the capacity error shows that the destination
    // is judged first.
    for (const QString &bad : {QString(), QStringLiteral("a") + QChar(u'\0')}) {
        expectError<StateError>([&] { run(w.store->prepareWrite(w.binding(third), verifiedThird, bad, {})); },
                                QStringLiteral("Unavailable owned destination"));
    }

    // Removal compares the exact stored text.
    const std::map<QString, QString> records = run(w.store->writeRecords());
    const GroupAttachmentWrite write = GroupAttachmentWrite::restore(binding().id(), records.at(binding().id()));
    // One added space leaves the JSON value the same but changes the text, so the write restored
    // just before no longer matches the record.
    sql(QStringLiteral("UPDATE feature_records SET data = replace(data, '{\"version\":1,', '{\"version\":1 ,') "
                       "WHERE namespace = 'group_attachment_writes' AND id = '") +
        binding().id() + u'\'');
    expectError<StateError>([&] { run(w.store->removeWrite(write)); }, QStringLiteral("Group write ownership changed"));
    // Restoring from the text now in the table gives a write that matches again. After its removal
    // the same object is refused, since there is nothing left to match.
    const GroupAttachmentWrite stored =
        GroupAttachmentWrite::restore(binding().id(), run(w.store->writeRecords()).at(binding().id()));
    run(w.store->removeWrite(stored));
    expectError<StateError>([&] { run(w.store->removeWrite(stored)); }, QStringLiteral("Group write ownership changed"));
    // Removing the intent freed a place, so the third attachment now gets the intent it was
    // refused earlier.
    run(w.store->prepareWrite(w.binding(third), verifiedThird, path(QStringLiteral("3.jpg")), {}));
}

TEST_F(AttachmentStoreTest, CorruptChunksAreFoundAndDiscarded)
{
    // A block of the right length whose bytes are not the file's.
    run(w.store->persistBlock(binding(), w.block(ref, 0, QByteArray(6144, 'x')), {}));
    persist(1);
    // persistBlock took the false block, as the descriptor's hash covers the whole file. The
    // mismatch only shows when verify puts all 10000 bytes together.
    expectError<FormatError>([&] { run(w.store->verify(binding(), {})); },
                             QStringLiteral("Incomplete or corrupted file"));
    run(w.store->discardCorruptChunks(binding(), {}));
    const wendl::FileChunkInventory inventory = run(w.store->inventory(binding(), {}));
    // The good block 1 is discarded too, because a hash of the whole file cannot tell which block
    // is wrong.
    EXPECT_EQ(missingCount(inventory), 2u);
    // The file row outlives its blocks, which is why the inventory above could answer instead of
    // reporting an unavailable partial.
    EXPECT_EQ(w.query(QStringLiteral("SELECT size, hash, domain FROM incoming_files")),
              QStringList{QStringLiteral("10000|") + w.descriptors.at(ref).fileHash() + QStringLiteral("|1")});
    // An incomplete file neither verifies nor gets an intent.
    persist(0);
    expectError<FormatError>([&] { run(w.store->verify(binding(), {})); },
                             QStringLiteral("Incomplete or corrupted file"));
    // The bytes are right, but block 1 is not stored. prepareWrite therefore has to look at the
    // stored blocks again and may not take the object as proof of completeness.
    VerifiedGroupAttachment forged(binding(), w.contents.value(ref));
    expectError<StateError>([&] { run(w.store->prepareWrite(binding(), forged, path(), {})); },
                            QStringLiteral("Group attachment no longer complete"));
}

TEST_F(AttachmentStoreTest, BlocksOfAnotherShapeAreRefusedBeforeAnythingIsWritten)
{
    const QString other = w.post(3000, 2);
    // The block is consistent in itself but names the other post's reference.
    expectError<FormatError>([&] { run(w.store->persistBlock(binding(), w.block(other, 0), {})); },
                             QStringLiteral("Group attachment reference changed"));
    // Reference, hash and offset fit the post; only the declared total of 20000 bytes contradicts
    // its 10000.
    const wendl::GroupAttachmentBlock resized =
        wendl::GroupAttachmentBlock::make(QByteArray(6144, 'a'), w.descriptors.at(ref).fileHash(), 0, ref, 20000);
    expectError<FormatError>([&] { run(w.store->persistBlock(binding(), resized, {})); },
                             QStringLiteral("Group attachment descriptor changed"));
    EXPECT_TRUE(w.query(QStringLiteral("SELECT id FROM incoming_files")).isEmpty());
}

TEST_F(AttachmentStoreTest, AuthorizationIsCheckedAtBothEndsOfEveryTransaction)
{
    const QString changed = QStringLiteral("Group attachment authorization changed");
    // The author as the local member, another local member, a refusing service, a cancelled caller.
    expectError<StateError>(
        [&] {
            // After the descriptor come author, group, recipient and reference, so p1 is both
            // author and recipient in this binding.
            run(w.store->persistBlock(GroupAttachmentBinding(w.descriptors.at(ref), "p1", w.group, "p1", ref),
                                      w.block(ref, 0), {}));
        },
        changed);
    expectError<StateError>(
        [&] {
            // The store was built for p1, so a binding with p2 as recipient is not for its local
            // member.
            run(w.store->persistBlock(GroupAttachmentBinding(w.descriptors.at(ref), "owner", w.group, "p2", ref),
                                      w.block(ref, 0), {}));
        },
        changed);
    expectError<StateError>([&] { run(w.store->persistBlock(binding(), w.block(ref, 0), [] { return false; })); },
                            changed);

    // The author is blocked while the block is being stored: the closing check rolls it back.
    int asked = 0;
    // The first question gets a yes (1 < 2) and the second a no (2 < 2), so the refusal falls
    // after the opening check has passed.
    w.mayReceive = [&](const GroupAttachmentBinding &) { return ++asked < 2; };
    expectError<StateError>([&] { persist(0); }, changed);
    // Two questions mean one at each end. With the opening check alone the block would have been
    // committed.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(w.query(QStringLiteral("SELECT id FROM incoming_chunks UNION ALL SELECT id FROM incoming_files"))
                    .isEmpty());
    w.mayReceive = [](const GroupAttachmentBinding &) { return true; };
    // The same block is accepted once the service agrees again, so the rollback left nothing that
    // blocks a retry.
    EXPECT_EQ(missingCount(persist(0)), 1u);

    // History reads check only the local member and the caller.
    completeFile();
    expectError<StateError>([&] { run(w.store->completedHistory(binding(), [] { return false; })); },
                            QStringLiteral("Group attachment history unavailable"));
    // The service now refuses this attachment, so the successful read shows that history does not
    // depend on mayReceive.
    w.mayReceive = [](const GroupAttachmentBinding &) { return false; };
    EXPECT_TRUE(run(w.store->completedHistory(binding(), {})));
}

TEST_F(AttachmentStoreTest, CompletedHistoryOfAnIncompleteFileIsNoneAndWritesNothing)
{
    persist(0);
    // The third argument asks for the read flag to be raised, but with block 1 missing there is no
    // completed file to mark, so the result is empty and no record appears.
    EXPECT_FALSE(run(w.store->completedHistory(binding(), {}, true)));
    EXPECT_TRUE(
        w.query(QStringLiteral("SELECT id FROM feature_records WHERE namespace = 'group_attachment_local_state'"))
            .isEmpty());
}

TEST_F(AttachmentStoreTest, PostRowsThatAreNotThisOrdinaryReceivedPostAreRefused)
{
    const QString content = QStringLiteral("Conflicting group attachment content");
    // Each edit gives the post one trait that an ordinary attachment post lacks, and each of them
    // has to lead to the same refusal.
    for (const QString &edit :
         {QStringLiteral("json_set(groupData, '$.sos', json('true'))"),
          QStringLiteral("json_set(groupData, '$.safety', json('true'))"),
          QStringLiteral("json_set(groupData, '$.arrival', json('{\"a\":1}'))"),
          QStringLiteral("json_set(groupData, '$.location', json('{\"lat\":1}'))"),
          QStringLiteral("json_set(groupData, '$.express', 3)"),
          QStringLiteral("json_set(groupData, '$.sosUpdate', json('{\"ref\":\"x\"}'))"),
          QStringLiteral("json_set(groupData, '$.contentType', 'meeting')")}) {
        SCOPED_TRACE(edit.toStdString());
        // The original text is saved and put back whole, so the edits do not pile up and each
        // refusal has a single cause.
        const QString saved = w.query(QStringLiteral("SELECT groupData FROM messages WHERE uniqueId = '") +
                                      binding().id() + u'\'')
                                  .first();
        editPost(edit);
        refusesEveryOperation<FormatError>(content);
        auto connection = w.raw();
        // The JSON text goes in as a bound parameter, so quotes inside it cannot end the SQL
        // string and it returns unchanged.
        connection->run(QStringLiteral("UPDATE messages SET groupData = ? WHERE uniqueId = ?"), {saved, binding().id()});
    }
    // Null values of the optional kinds are ordinary.
    editPost(QStringLiteral("json_set(groupData, '$.location', json('null'), '$.express', json('null'))"));
    EXPECT_NO_THROW(persist(0));

    // This flag sits in the post's own groupData, apart from the local state record that
    // setLocalState writes, and it is reported with a different message.
    editPost(QStringLiteral("json_set(groupData, '$.attachmentStopped', json('true'))"));
    refusesEveryOperation<StateError>(QStringLiteral("Group attachment stopped"));
    editPost(QStringLiteral("json_remove(groupData, '$.attachmentStopped')"));

    editPost(QStringLiteral("json_set(groupData, '$.attachment.fileName', 'other.jpg')"));
    refusesEveryOperation<StateError>(QStringLiteral("Group attachment descriptor changed"));
    editPost(QStringLiteral("json_set(groupData, '$.attachment.fileName', 'photo.jpg')"));

    editPost(QStringLiteral("json_set(groupData, '$.id', 'other')"));
    refusesEveryOperation<FormatError>(QStringLiteral("Invalid group attachment post"));
    // editPost finds the row by the uniqueId column, so the row can still be repaired after the id
    // inside its JSON was changed.
    editPost(QStringLiteral("json_set(groupData, '$.id', '") + ref + QStringLiteral("')"));
    // This edit comes last because SQLite's JSON functions reject malformed text, so no later
    // json_set could restore the row.
    editPost(QStringLiteral("'not json'"));
    refusesEveryOperation<FormatError>(QStringLiteral("Invalid group attachment post"));
}

TEST_F(AttachmentStoreTest, RowsAndPartialsThatDoNotMatchTheBindingAreRefused)
{
    const QString id = binding().id();
    // Setting all three columns back in one statement undoes whichever of them the loop has
    // changed.
    const QString restore = QStringLiteral("UPDATE messages SET sent = 0, status = 'delivered', fromDeviceId = "
                                           "'owner' WHERE uniqueId = '") +
                            id + u'\'';
    for (const QString &set : {QStringLiteral("sent = 1"), QStringLiteral("status = 'cancelled'"),
                               QStringLiteral("fromDeviceId = 'p9'")}) {
        sql(QStringLiteral("UPDATE messages SET ") + set + QStringLiteral(" WHERE uniqueId = '") + id + u'\'');
        refusesEveryOperation<StateError>(QStringLiteral("Conflicting group attachment post"));
        sql(restore);
    }
    const QString unposted = QStringLiteral("never-posted");
    // The binding is built by hand because w.binding knows only references that were posted.
    expectError<StateError>(
        [&] {
            run(w.store->inventory(GroupAttachmentBinding(w.descriptors.at(ref), "owner", w.group, "p1", unposted),
                                   {}));
        },
        QStringLiteral("Missing group attachment post"));

    // A partial file of another sender or size, and one of another domain.
    expectError<StateError>([&] { run(w.store->inventory(binding(), {})); },
                            QStringLiteral("Group attachment partial unavailable"));
    // Creates the partial row that the next updates alter. Just before this the inventory was
    // refused because no such row existed.
    persist(0);
    sql(QStringLiteral("UPDATE incoming_files SET size = 9999"));
    expectError<StateError>([&] { persist(1); }, QStringLiteral("Group attachment partial unavailable"));
    // The size is put right in the same statement, so the domain alone causes the next refusal.
    sql(QStringLiteral("UPDATE incoming_files SET size = 10000, domain = 0"));
    expectError<StateError>([&] { persist(1); }, QStringLiteral("Incoming file belongs to another local scope"));
    sql(QStringLiteral("UPDATE incoming_files SET domain = 1"));

    // A file path that is not this descriptor's completion.
    sql(QStringLiteral("UPDATE messages SET filePath = '/x', messageType = 'file', fileHash = 'other' WHERE "
                       "uniqueId = '") +
        id + u'\'');
    // The file path makes the row claim completion while its hash is not the descriptor's. Such a
    // row is refused, not treated as a file still to be received.
    refusesEveryOperation<StateError>(QStringLiteral("Group attachment completion unavailable"));
}

TEST_F(AttachmentStoreTest, OnlyFilesAbove262144BytesAreAssembledOnAWorker)
{
    // The limit is inclusive: exactly this size stays on the loop, and one byte more goes to a
    // worker. Both files have 43 blocks, since 262144 / 6144 is about 42.7.
    const QString small = w.post(GroupAttachmentStore::kLoopAssemblyLimit, 2);
    const QString large = w.post(GroupAttachmentStore::kLoopAssemblyLimit + 1, 3);
    for (const QString &reference : {small, large}) {
        for (qint64 i = 0; i < w.blocks(reference); ++i) {
            persist(i, reference);
        }
    }
    // Every worker of the pool is held: work that needs one waits, work on the loop does not.
    QThreadPool *pool = QThreadPool::globalInstance();
    // The semaphore starts with no permits, so every task below blocks its thread until the
    // release.
    QSemaphore held;
    const int workers = pool->maxThreadCount();
    for (int i = 0; i < workers; ++i) {
        pool->start([&held] { held.acquire(); });
    }
    // The shared futures can be polled now and awaited later. The blocking tasks were started
    // first, so an assembly that needs a worker has to queue behind them.
    const wendl::Future<VerifiedGroupAttachment> onLoop = wendl::share(w.store->verify(w.binding(small), {}));
    const wendl::Future<VerifiedGroupAttachment> onWorker = wendl::share(w.store->verify(w.binding(large), {}));
    // The repeated rounds give the loop many turns, so a verify that needs no worker has time to
    // finish.
    for (int round = 0; round < 20; ++round) {
        wendl::test::settle();
        QCoreApplication::processEvents();
    }
    // These checks must not be fatal: returning here would skip the release and destroy the
    // semaphore while the workers still wait on it.
    EXPECT_TRUE(onLoop.isReady());
    EXPECT_FALSE(onWorker.isReady());
    // One permit for each blocked task frees the whole pool, and the large file can then be
    // assembled.
    held.release(workers);
    EXPECT_EQ(run(onWorker).bytes().size(), GroupAttachmentStore::kLoopAssemblyLimit + 1);
    EXPECT_EQ(run(onLoop).bytes().size(), GroupAttachmentStore::kLoopAssemblyLimit);
    // The tasks hold a reference to the local semaphore, so they have to end before it goes out of
    // scope.
    pool->waitForDone();
}
