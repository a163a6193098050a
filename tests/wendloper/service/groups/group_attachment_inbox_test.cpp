/*
 * Runs the group attachment inbox against a real store, with gates that stop a reception at a
 * chosen moment. A parcel is posted, wrapped in a scope and received; once all blocks are there,
 * the file is verified, an intent is recorded, the file is written, and completing the message
 * removes the intent. The tests interrupt that path by corruption, capacity limits, retirement,
 * erasure, a changed intent or a lost lock, then check what is left in the blocks, the intents and
 * the attachment directory. A block holds 6144 bytes, so a 3'000-byte post is one block and a
 * 10'000-byte post is two.
 */
#include "group_attachment_world.h"

#include "support/expect_error.h"
#include "support/real_work.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::FormatError;
using wendl::StateError;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// Each test gets its own world. A file may be brought to "all blocks present, nothing written"
// with storeAll(), after which one more parcel through the inbox starts the write.
struct InboxTest : ::testing::Test {
    GroupAttachmentWorld w;

    // Every block stored through the store, none through the inbox.
    void storeAll(const QString &reference)
    {
        for (qint64 i = 0; i < w.blocks(reference); ++i) {
            run(w.store->persistBlock(w.binding(reference), w.block(reference, i), {}));
        }
    }
    // Counts the blocks still absent: 0 after storeAll(), and the full number of blocks once a
    // corrupt file has been dropped.
    std::size_t missing(const QString &reference)
    {
        return missingCount(run(w.store->inventory(w.binding(reference), {})));
    }
    // Write intents still recorded, keyed by binding id. One that outlives its reception means a
    // write was neither completed nor cleaned up.
    std::map<QString, QString> intents() { return run(w.store->writeRecords()); }
};

} // namespace

TEST_F(InboxTest, TheLastBlockWritesTheFileOnceAndLaterParcelsFindIt)
{
    // 300'000 bytes make 49 blocks: 48 full ones and a last one of 5'088 bytes.
    const QString ref = w.post(300'000); // assembled and hashed on a worker
    const GroupAttachmentReception done = w.receiveAll(ref);
    ASSERT_TRUE(done.path);
    EXPECT_TRUE(done.completed);
    EXPECT_EQ(readAll(*done.path), w.contents.value(ref));
    EXPECT_EQ(w.files(), QStringList{QFileInfo(*done.path).fileName()}) << "no .part file or other file is left";
    EXPECT_TRUE(intents().empty());
    EXPECT_EQ(w.query(QStringLiteral("SELECT filePath, status FROM messages WHERE messageType = 'file'")),
              QStringList{*done.path + QStringLiteral("|delivered")});
    EXPECT_TRUE(w.storage && w.inbox->storageCurrent());

    // Once the file is there, a repeated block and a repeated completion both return its path, but
    // `completed` is true only for the reception that finished the file. A caller can therefore
    // act on completion once, however often parcels are repeated.
    for (const auto &again : {w.blockScope(ref, 3), w.completeScope(ref)}) {
        const GroupAttachmentReception later = w.receive(again);
        EXPECT_EQ(later.path, done.path);
        EXPECT_FALSE(later.completed);
    }
}

TEST_F(InboxTest, ACompletionVerifiesWhenEveryBlockIsThereAndMalformedParcelsAreRefused)
{
    const QString ref = w.post(10'000);
    EXPECT_FALSE(w.receive(w.blockScope(ref, 0)).path);
    EXPECT_FALSE(w.receive(w.completeScope(ref)).path) << "a block is missing";
    // The last block goes in behind the inbox's back, so no reception has seen the file become
    // whole. Only the completion parcel further down can start the write.
    run(w.store->persistBlock(w.binding(ref), w.block(ref, 1), {}));

    const QString other = w.post(3'000, 2);
    // These are readable CBOR of the wrong shape or value: another number, an extra item, a bare
    // integer and an empty array.
    for (const QCborValue &payload : {QCborValue(QCborArray{2}), QCborValue(QCborArray{1, 1}), QCborValue(1),
                                      QCborValue(QCborArray{})}) {
        expectError<FormatError>(
            [&] { w.receive(w.scope(QStringLiteral("complete"), ref, wendl::CanonicalCbor::encode(payload))); },
            QStringLiteral("Invalid group attachment completion"));
    }
    // 0xff is the CBOR break code, which cannot begin an item, so this payload fails in decoding.
    // It gets the same error as the wrong shapes above.
    expectError<FormatError>([&] { w.receive(w.scope(QStringLiteral("complete"), ref, QByteArray("\xff", 1))); },
                             QStringLiteral("Invalid group attachment completion"));
    // The block is a valid one, but it belongs to another post than the scope it arrives in.
    expectError<FormatError>(
        [&] { w.receive(w.scope(QStringLiteral("block"), ref, w.block(other, 0).encode())); },
        QStringLiteral("Group attachment reference changed"));
    // Scopes are shared as const, so the direction is changed on a copy.
    auto authorSide = std::make_shared<wendl::GroupMediaScope>(*w.blockScope(ref, 0));
    authorSide->fromRecipient = true;
    expectError<FormatError>([&] { w.receive(authorSide); },
                             QStringLiteral("Expected an incoming group attachment block"));

    // The refused parcels left the stored blocks alone, so the file can still be completed.
    const GroupAttachmentReception done = w.receive(w.completeScope(ref));
    ASSERT_TRUE(done.path);
    EXPECT_TRUE(done.completed);
    EXPECT_EQ(readAll(*done.path), w.contents.value(ref));
}

TEST_F(InboxTest, ACorruptFileLosesItsBlocksAndCanBeReceivedAgain)
{
    const QString ref = w.post(10'000);
    // The store accepts a block of the right length with wrong content; the damage shows only when
    // the whole file is verified.
    run(w.store->persistBlock(w.binding(ref), w.block(ref, 0, QByteArray(6144, 'x')), {}));
    expectError<FormatError>([&] { w.receive(w.blockScope(ref, 1)); }, QStringLiteral("Incomplete or corrupted file"));
    // Both blocks are dropped, the good one that has just arrived as well as the bad one, so the
    // sender has to send the whole file again.
    EXPECT_EQ(missing(ref), 2u);
    EXPECT_TRUE(w.files().isEmpty());
    EXPECT_FALSE(w.receive(w.blockScope(ref, 0)).path);
    EXPECT_TRUE(w.receive(w.blockScope(ref, 1)).completed) << "the owned-write place was given back";
}

TEST_F(InboxTest, SixteenReceptionsRunAndASeventeenthIsRefused)
{
    // Exactly 17 blocks, one for each reception: sixteen to fill the inbox and one to be refused.
    const QString ref = w.post(17 * 6144);
    // Sealing a parcel runs the event loop, so every scope is made before the first reception.
    std::vector<std::shared_ptr<const wendl::GroupMediaScope>> scopes;
    for (qint64 i = 0; i < 17; ++i) {
        scopes.push_back(w.blockScope(ref, i));
    }
    // A reception runs to its end at once unless something holds it: here the storage lock.
    w.gated->closeOwnership();
    std::vector<QCoro::Task<GroupAttachmentReception>> running;
    for (qint64 i = 0; i < 16; ++i) {
        running.push_back(w.inbox->receive(scopes[std::size_t(i)]));
    }
    // The refusal comes while all sixteen are still waiting for the lock, so unfinished receptions
    // are what counts toward the limit.
    expectCapacity([&] { w.receive(scopes[16]); });
    w.gated->openOwnership();
    for (auto &reception : running) {
        // No path yet, because block 16 was refused and the file is not whole.
        EXPECT_FALSE(run(std::move(reception)).path);
    }
    // The refused block was not stored, while the sixteen held ones were. Sending it again is
    // enough to finish the file.
    EXPECT_EQ(missing(ref), 1u);
    EXPECT_TRUE(w.receive(w.blockScope(ref, 16)).completed);
}

TEST_F(InboxTest, AThirdFileWaitsForAnOwnedWritePlaceAndKeepsItsBlocks)
{
    const QString a = w.post(3'000, 1, QStringLiteral("a.jpg"));
    const QString b = w.post(3'000, 2, QStringLiteral("b.jpg"));
    const QString c = w.post(3'000, 3, QStringLiteral("c.jpg"));
    // Two files receive at a time: each one's receive slot lapses before the next one starts.
    const auto lapse = [&] { w.p1.time.advance(wendl::Micros(kIncomingFileSlotIdleMillis * 1000 + 1000)); };
    // lapse() moves the clock one millisecond past the idle time of a receive slot; the constant
    // is in milliseconds and the clock in microseconds.
    storeAll(a);
    lapse();
    storeAll(b);
    lapse();
    storeAll(c);
    lapse();
    // The completions are made before the gate closes and the receptions start, since making a
    // scope runs the event loop.
    const auto completeA = w.completeScope(a);
    const auto completeB = w.completeScope(b);
    const auto completeC = w.completeScope(c);
    w.gated->closeGate();
    QCoro::Task<GroupAttachmentReception> first = w.inbox->receive(completeA);
    QCoro::Task<GroupAttachmentReception> second = w.inbox->receive(completeB);
    // Both writes have reached the gate, so both owned-write places are taken and both intents are
    // already recorded.
    waitFor([&] { return w.gated->waiting == 2; });
    EXPECT_EQ(intents().size(), 2u);
    // With the receive slots lapsed again, the refusal below can only come from the owned-write
    // places.
    lapse();
    expectCapacity([&] { w.receive(completeC); });
    // Being refused for capacity costs no data, so a later completion of the same file needs no
    // block to be sent again.
    EXPECT_EQ(missing(c), 0u) << "its blocks stay";
    w.gated->openGate();
    EXPECT_TRUE(run(std::move(first)).completed);
    EXPECT_TRUE(run(std::move(second)).completed);
    const GroupAttachmentReception third = w.receive(w.completeScope(c));
    EXPECT_TRUE(third.completed);
    EXPECT_EQ(readAll(*third.path), w.contents.value(c));
    EXPECT_EQ(w.files().size(), 3u);
    EXPECT_TRUE(intents().empty());
}

TEST_F(InboxTest, ReceptionsWhoseScopeLapsedAreRetiredAndTheirWritesCleaned)
{
    const QString ref = w.post(3'000);
    storeAll(ref);
    w.gated->closeGate();
    QCoro::Task<GroupAttachmentReception> held = w.inbox->receive(w.completeScope(ref));
    waitFor([&] { return w.gated->waiting == 1; });
    EXPECT_EQ(intents().size(), 1u);
    // The scope is retired while its write is held, so the reception has already recorded an
    // intent and owns a destination that must be cleaned up.
    w.engine(1).retireMediaBytes(w.group, ref);
    // The drain starts while the write is still held and is awaited only after the gate opens;
    // awaiting it here could block the test on a write that nothing releases.
    QCoro::Task<> drained = w.inbox->drainInvalid();
    w.gated->openGate();
    expectError<StateError>([&] { run(std::move(held)); }, QStringLiteral("Group attachment reception retired"));
    run(std::move(drained));
    EXPECT_TRUE(intents().empty());
    EXPECT_TRUE(w.files().isEmpty()) << "the written file is discarded with its intent";
    // Retirement undoes the write but keeps the received blocks, which is why a new completion
    // alone is enough below.
    EXPECT_EQ(missing(ref), 0u);
    // Retirement ends the scopes admitted before it; a scope admitted afterwards receives again.
    EXPECT_TRUE(w.receive(w.completeScope(ref)).completed);
}

TEST_F(InboxTest, AHistoryErasureOfGroupsCancelsAWriteAndRefusesTheAttachmentWhileItRuns)
{
    const QString ref = w.post(3'000);
    const QString other = w.post(3'000, 2);
    storeAll(ref);
    w.gated->closeGate();
    QCoro::Task<GroupAttachmentReception> held = w.inbox->receive(w.completeScope(ref));
    waitFor([&] { return w.gated->waiting == 1; });

    // This scope covers a single attachment, named by its binding id, and leaves the other post in
    // the same group alone.
    MessageHistoryScope scope;
    scope.groups = true;
    scope.messageId = w.binding(ref).id();
    wendl::Completer<void> erasing;
    bool erasureRuns = false;
    // The erasure body deletes nothing: it notes that it has begun and then waits, which gives the
    // test a stretch of time in which the erasure is running.
    QCoro::Task<> erasure = w.guards->run<void>(scope, [&]() -> QCoro::Task<> {
        erasureRuns = true;
        const wendl::Future<void> release = erasing.future();
        co_await release;
    });
    w.gated->openGate();
    expectError<StateError>([&] { run(std::move(held)); }, QStringLiteral("Group attachment reception retired"));
    // The erasure is asked for while the write is held. Once its body is running, the intent and
    // the written file must already be gone, or the erasure would overlap with a live write.
    waitFor([&] { return erasureRuns; });
    EXPECT_TRUE(intents().empty());
    EXPECT_TRUE(w.files().isEmpty());
    // New parcels for the attachment are refused for as long as the erasure body runs, and
    // accepted again once it has returned.
    expectError<StateError>([&] { w.receive(w.blockScope(ref, 0)); }, QStringLiteral("Group attachment reception retired"));
    EXPECT_TRUE(w.receive(w.blockScope(other, 0)).completed) << "another attachment goes on";
    erasing.complete();
    run(std::move(erasure));
    EXPECT_TRUE(w.receive(w.blockScope(ref, 0)).completed);

    // The scopes an erasure covers.
    const GroupAttachmentBinding binding = w.binding(ref);
    // A conversation scope has to name both the group and the recipient: with "p1" it covers this
    // binding, with "p2" it does not. A direct conversation between the same two people does not
    // reach group attachments.
    MessageHistoryScope conversation;
    conversation.groups = true;
    conversation.firstId = QStringLiteral("group:") + w.group;
    conversation.secondId = QStringLiteral("p1");
    EXPECT_TRUE(GroupAttachmentInbox::affected(conversation, binding));
    conversation.secondId = QStringLiteral("p2");
    EXPECT_FALSE(GroupAttachmentInbox::affected(conversation, binding));
    EXPECT_TRUE(GroupAttachmentInbox::affected(MessageHistoryScope::allHistory(), binding));
    EXPECT_FALSE(GroupAttachmentInbox::affected(MessageHistoryScope::conversation("p1", "owner"), binding));
    scope.messageId = QStringLiteral("group:") + w.group + QStringLiteral(":other");
    EXPECT_FALSE(GroupAttachmentInbox::affected(scope, binding));
}

TEST_F(InboxTest, StartUpRemovesTheIntentsAndFilesOfAnEarlierRun)
{
    const QString ref = w.post(3'000);
    const QString moved = w.post(3'000, 2);
    storeAll(ref);
    storeAll(moved);
    // An earlier run stored the intent and wrote the file, then stopped before completing.
    const VerifiedGroupAttachment verified = run(w.store->verify(w.binding(ref), {}));
    // Prepared directly on the storage, under the id that the inbox's clean-up also expects.
    // Clean-up compares the recorded path with the place storage gives that attachment, so another
    // id here would make this intent look like a stray one.
    OwnedAttachmentTarget target = run(w.storage->prepare(QStringLiteral("group-media:") + w.binding(ref).id(),
                                                          QStringLiteral("photo.jpg"), AttachmentStorageDomain::group));
    // The intent is recorded before the file is written, so a stop between the two leaves an
    // intent without a file, never a file that no intent names.
    run(w.store->prepareWrite(w.binding(ref), verified, target.path(), {}));
    run(target.write(QByteArray(verified.bytes().data(), verified.bytes().size())));
    // And one whose destination is not where storage puts that attachment.
    const VerifiedGroupAttachment stray = run(w.store->verify(w.binding(moved), {}));
    // Only an intent is left here, with no file behind it, so the directory holds just the one
    // file from the first post.
    run(w.store->prepareWrite(w.binding(moved), stray, w.directory + QStringLiteral("/elsewhere.jpg"), {}));
    ASSERT_EQ(w.files().size(), 1u);

    // ready() succeeds although one of the two clean-ups failed. The failure is reported to
    // receptions of that attachment only.
    run(w.inbox->ready());
    EXPECT_TRUE(w.files().isEmpty());
    EXPECT_EQ(intents().size(), 1u) << "the stray intent stays, and its cleanup failure is remembered";
    expectError<StateError>([&] { w.receive(w.completeScope(moved)); },
                            QStringLiteral("Group write destination changed"));
    // The stray intent does not hold up the other attachment, whose blocks were kept and can be
    // completed again.
    EXPECT_TRUE(w.receive(w.completeScope(ref)).completed);
}

TEST_F(InboxTest, AStartedWriteWhoseCleanupFailedKeepsItsAttachmentRefusedUntilItCanBeCleaned)
{
    const QString ref = w.post(3'000);
    const QString id = w.binding(ref).id();
    storeAll(ref);
    w.gated->closeGate();
    QCoro::Task<GroupAttachmentReception> held = w.inbox->receive(w.completeScope(ref));
    waitFor([&] { return w.gated->waiting == 1; });
    // While the file is written, its intent comes to name another destination.
    const QString intent = intents().at(id);
    // The JSON is parsed only to find the path. The swap is done on the text itself, so everything
    // else in the intent stays byte for byte the same and can be put back later.
    const QJsonObject stored = QJsonDocument::fromJson(intent.toUtf8()).object();
    QString moved = intent;
    moved.replace(stored.value(QStringLiteral("path")).toString(), w.directory + QStringLiteral("/elsewhere.jpg"));
    // If the path were escaped in the JSON, the replacement would find nothing and the rest of the
    // test would prove nothing.
    ASSERT_NE(moved, intent);
    const auto setIntent = [&](const QString &text) {
        w.raw()->run(QStringLiteral("UPDATE feature_records SET data = ? WHERE namespace = ? AND id = ?"),
                     {text, GroupAttachmentWrite::kReceivedNamespace, id});
    };
    // Written straight into the table, past the store, while the reception still holds the intent
    // it recorded itself.
    setIntent(moved);
    w.gated->openGate();
    // The reception compares the stored intent with its own before completing and finds that they
    // differ, so it fails instead of completing a message with a doubtful file.
    expectError<StateError>([&] { run(std::move(held)); }, QStringLiteral("Unbound durable group write intent"));

    // The cleanup failed: the attachment is refused with its error and keeps its blocks.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Tried twice to show that the refusal lasts. The error is now the one from clean-up, not
        // the one that ended the first reception.
        expectError<StateError>([&] { w.receive(w.completeScope(ref)); },
                                QStringLiteral("Group write destination changed"));
    }
    EXPECT_EQ(missing(ref), 0u);
    EXPECT_TRUE(w.query(QStringLiteral("SELECT 1 FROM messages WHERE messageType = 'file'")).isEmpty());

    // Once it can be cleaned, the old write's file goes and the attachment completes once.
    setIntent(intent);
    const GroupAttachmentReception done = w.receive(w.completeScope(ref));
    EXPECT_TRUE(done.completed);
    ASSERT_TRUE(done.path);
    EXPECT_EQ(readAll(*done.path), w.contents.value(ref));
    EXPECT_EQ(w.files(), QStringList{QFileInfo(*done.path).fileName()});
    EXPECT_TRUE(intents().empty());
}

// An owned write of the id belongs only to the reception that took it: later receptions of the id
// wait for it to settle, so none meets another's write.
TEST_F(InboxTest, LaterReceptionsOfAnIdWaitForItsOwnedWriteAndChangeNothingMeanwhile)
{
    const QString ref = w.post(3'000);
    storeAll(ref);
    // A snapshot of everything a reception could change. Rows of private_file_slots are left out,
    // so changes to the receive slots do not count as a difference.
    const auto stored = [&] {
        return w.query(QStringLiteral("SELECT * FROM messages")) + w.query(QStringLiteral("SELECT * FROM incoming_files")) +
               w.query(QStringLiteral("SELECT count(*) FROM incoming_chunks")) +
               w.query(QStringLiteral("SELECT namespace, id, data FROM feature_records WHERE namespace <> "
                                      "'private_file_slots'"));
    };
    w.gated->closeGate();
    // A shared future can be asked whether it is ready without being awaited, which the checks
    // below depend on.
    const wendl::Future<GroupAttachmentReception> first = wendl::share(w.inbox->receive(w.completeScope(ref)));
    waitFor([&] { return w.gated->waiting == 1; });
    const QStringList during = stored();
    std::vector<std::pair<const char *, wendl::Future<GroupAttachmentReception>>> later;
    later.emplace_back("completion", wendl::share(w.inbox->receive(w.completeScope(ref))));
    later.emplace_back("block", wendl::share(w.inbox->receive(w.blockScope(ref, 0))));
    // Pending work has to settle first. Otherwise the later receptions might be unfinished just
    // because they had not got far yet, and not because they wait.
    ASSERT_TRUE(wendl::test::settleRealWork());
    for (const auto &[kind, reception] : later) {
        SCOPED_TRACE(kind);
        EXPECT_FALSE(reception.isReady());
    }
    EXPECT_EQ(stored(), during);
    EXPECT_EQ(intents().size(), 1u);
    // Still one held write: neither later reception has started a write of its own.
    EXPECT_EQ(w.gated->waiting, 1);

    w.gated->openGate();
    const GroupAttachmentReception done = run(first);
    EXPECT_TRUE(done.completed);
    ASSERT_TRUE(done.path);
    for (const auto &[kind, reception] : later) {
        SCOPED_TRACE(kind);
        const GroupAttachmentReception found = run(reception);
        // The waiting receptions find the finished file and return its path, but only the first
        // one reports the completion.
        EXPECT_FALSE(found.completed);
        EXPECT_EQ(found.path, done.path);
    }
    EXPECT_EQ(w.gated->writes, 1);
    EXPECT_EQ(readAll(*done.path), w.contents.value(ref));
    EXPECT_EQ(w.files(), QStringList{QFileInfo(*done.path).fileName()});
    EXPECT_TRUE(intents().empty());
}

TEST_F(InboxTest, StorageLockSourceAndClose)
{
    const QString ref = w.post(3'000);
    // The lock is taken from outside before the inbox has received anything, so the inbox's first
    // attempt to own the storage fails.
    std::unique_ptr<StorageOwnership> other = run(w.storage->acquireOwnership());
    expectError<StateError>([&] { w.receive(w.blockScope(ref, 0)); },
                            QStringLiteral("Group attachment storage is not owned"));
    EXPECT_FALSE(w.inbox->storageOwned());
    run(other->release());
    EXPECT_TRUE(w.receive(w.blockScope(ref, 0)).completed) << "the next reception takes the lock";
    EXPECT_TRUE(w.inbox->storageOwned());

    int closes = 0;
    // Only one source may be attached at a time. The returned function detaches it, and the inbox
    // calls the source when it closes.
    const std::function<void()> detach = w.inbox->attachSource([&]() -> QCoro::Task<> {
        ++closes;
        co_return;
    });
    const QString taken = QStringLiteral("Group storage source already attached or closing");
    expectError<StateError>([&] { w.inbox->attachSource([]() -> QCoro::Task<> { co_return; }); }, taken);
    detach();
    // The second source is attached after the first was detached, and its own detach function is
    // dropped. If the stale `detach` below removed whatever is attached, `closes` would end at 0
    // instead of 1.
    w.inbox->attachSource([&]() -> QCoro::Task<> {
        ++closes;
        co_return;
    });
    detach(); // no longer the registered one
    // Closing takes effect at the call, not when the future is awaited: the two refusals below
    // come before the close is run to its end.
    wendl::Future<void> closing = w.inbox->close();
    expectError<StateError>([&] { w.inbox->attachSource([]() -> QCoro::Task<> { co_return; }); }, taken);
    expectError<StateError>([&] { w.receive(w.blockScope(ref, 0)); }, QStringLiteral("Group attachment inbox closed"));
    run(closing);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(w.inbox->storageOwned());
    EXPECT_FALSE(w.inbox->storageCurrent());
    expectError<StateError>([&] { run(w.inbox->ready()); }, QStringLiteral("Group attachment inbox closed"));
    // Closing a second time is allowed and does not fail, while ready() and receive() are refused
    // after the first close.
    run(w.inbox->close());
    // The lock is free again.
    run(run(w.storage->acquireOwnership())->release());
}
