/*
 * Checks how a large-file inbox takes a file from offer to finished attachment, and how it
 * recovers when something goes wrong on the way. The fixture wires the inbox to a test database, a
 * disk store in a temporary directory and two maps that record its callbacks. A typical test
 * offers and accepts a message, then sends segments that are committed block by block into a
 * partial file. Results show in receipts and errors, in the JSON record in the database, and in
 * files on disk. Separate tests cover the message cache and the inbox on top of the platform
 * attachment store.
 */
#include "service/transfers/incoming_file_message_cache.h"
#include "service/transfers/large_file_inbox.h"
#include "service/attachments/native_streaming_attachment_store.h"
#include "service/attachments/platform_attachment_store.h"
#include "service/storage/storage_space.h"
#include "service/attachments/attachment_names.h"

#include "wendloper/service/transfers/incoming_files_test_support.h"
#include "support/expect_error.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "files/file_chunk_inventory.h"
#include "files/file_transfer_layout.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using namespace std::chrono_literals;
using wendl::test::expectError;
using wendl::test::run;

namespace {

const QString kMe = QStringLiteral("me");
const QString kPeer = QStringLiteral("peer");
// The smallest disk-size file: 256 blocks of 128 KiB and a last block of one byte.
constexpr std::int64_t kSize = 33'554'433;
constexpr std::int64_t kBlock = 131'072;

// The attachment store's disk store in a directory of its own, with a volume whose usable space
// the test sets.
struct DiskStorage {
    // Declared before `store`, whose first callback copies the path while it is being initialized.
    // The other two callbacks capture `this`, so the object must stay where it was built.
    wendl::test::TempDir dir;
    // Reported as the usable space of the volume. The default leaves room for the files used here,
    // and a test lowers it to make an acceptance fail.
    qint64 available = 10'000'000'000;
    // Byte counts passed to the store's space preparation, in call order, so a test can see how
    // much an acceptance reserves.
    std::vector<qint64> spaceAsked;
    NativeStreamingAttachmentStore store{
        [path = dir.path()]() -> QCoro::Task<QString> { co_return path; },
        [this](QString) -> QCoro::Task<qint64> { co_return available; },
        [this](QString, qint64 bytes) -> QCoro::Task<> {
            spaceAsked.push_back(bytes);
            co_return;
        }};
    LargeFileInboxStorageOver<NativeStreamingAttachmentStore> inboxStorage{store};

    // Built from the id alone, unlike finishedPath(), which also needs the file name.
    QString partialPath(const QString &id) const
    {
        return dir.file(NativeStreamingAttachmentStore::attachmentKey(id) + QStringLiteral(".incoming.part"));
    }
    QString finishedPath(const QString &id, const QString &name) const
    {
        return dir.file(attachmentFileName(id, name));
    }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves just this function,
    // not the calling test.
    static void touch(const QString &path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
};

// A partial file whose flush waits while `gate` is set, so a test can act in the middle of a
// block commit.
class GatedPartial final : public wendl::PartialAttachment {
public:
    // Both references point into the GatedStorage that opened the partial, which therefore has to
    // outlive it.
    GatedPartial(std::unique_ptr<wendl::PartialAttachment> inner, std::optional<wendl::Completer<void>> &gate,
                 bool &flushing)
        : inner_(std::move(inner)), gate_(gate), flushing_(flushing)
    {
    }
    bool finalized() const override { return inner_->finalized(); }
    QCoro::Task<qint64> length() override { return inner_->length(); }
    QCoro::Task<> write(qint64 offset, QByteArray bytes) override { return inner_->write(offset, std::move(bytes)); }
    QCoro::Task<> flush() override
    {
        // With no gate set the call goes straight through. `flushing` is raised before the wait so
        // that the test knows the commit is suspended here, and the inner flush runs after the
        // gate completes.
        if (gate_) {
            flushing_ = true;
            wendl::Future<void> opened = gate_->future();
            co_await opened;
        }
        co_await inner_->flush();
    }
    QCoro::Task<QString> finish(qint64 size, QString sha256) override { return inner_->finish(size, std::move(sha256)); }
    QCoro::AsyncGenerator<QByteArray> read() override { return inner_->read(); }
    QCoro::Task<> close() override { return inner_->close(); }

private:
    std::unique_ptr<wendl::PartialAttachment> inner_;
    std::optional<wendl::Completer<void>> &gate_;
    bool &flushing_;
};

// Passes storage calls on and wraps each opened partial in a GatedPartial. Setting `gate` also
// affects partials that are already open, since they hold a reference to it and not a copy.
struct GatedStorage final : LargeFileInboxStorage {
    explicit GatedStorage(LargeFileInboxStorage &inner) : inner(inner) {}
    QCoro::Task<> prepareSpace(qint64 bytes) override { return inner.prepareSpace(bytes); }
    QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> openPartial(QString id, QString fileName) override
    {
        std::unique_ptr<wendl::PartialAttachment> opened = co_await inner.openPartial(id, fileName);
        co_return std::make_unique<GatedPartial>(std::move(opened), gate, flushing);
    }
    QCoro::Task<> discardPartial(QString id, std::optional<QString> name) override
    {
        return inner.discardPartial(std::move(id), std::move(name));
    }

    LargeFileInboxStorage &inner;
    std::optional<wendl::Completer<void>> gate;
    // Raised by a waiting flush and not lowered again, so one instance serves one wait.
    bool flushing = false;
};

// Members are initialized in order and destroyed in reverse. The inbox comes last because
// makeInbox() uses the database, storage and clock, and its callbacks write into the two maps. The
// clock is built on the database's time, so db.advance() moves the expiry of offers as well.
struct LargeFileInboxTest : ::testing::Test {
    IncomingFilesFixture db;
    DiskStorage storage;
    wendl::ProtocolClock clock{db.time};
    // Last value reported for each id. Reading with [] gives false for an id that was not
    // reported, so tests that must tell the two apart compare the whole map.
    std::map<QString, bool> accepted;
    std::map<QString, bool> failed;
    std::unique_ptr<LargeFileInbox> inbox = makeInbox();

    // Builds another inbox over the same database and directory, which is how tests imitate a
    // restart. Assigning it to `inbox` destroys the old one, so tests close that first to end its
    // open receivers.
    std::unique_ptr<LargeFileInbox> makeInbox()
    {
        return std::make_unique<LargeFileInbox>(
            db.database, storage.inboxStorage, clock.nowFunction(), [this](const QString &id, bool value) { accepted[id] = value; },
            [this](const QString &id, bool value) { failed[id] = value; });
    }

    // Makes the message without storing anything; offer() writes the record. The default size is
    // the lowest one that offer() takes, since 33,554,432 bytes are refused as too small for a
    // disk transfer.
    Message message(const QString &id, std::int64_t size = kSize, const QString &hash = kHashA,
                    const QString &from = kPeer)
    {
        Message m(clock.now(), from, QStringLiteral("Peer"), false, kMe, QStringLiteral("Me"));
        m.uniqueId = id;
        m.messageType = MessageType::file;
        m.fileName = QStringLiteral("film.mp4");
        m.fileSize = size;
        m.fileHash = hash;
        m.status = MessageStatus::waitingForFile;
        return m;
    }
    Message offered(const QString &id, std::int64_t size = kSize, const QString &hash = kHashA)
    {
        Message m = message(id, size, hash);
        run(inbox->offer(m));
        return m;
    }
    Message acceptedOffer(const QString &id, std::int64_t size = kSize, const QString &hash = kHashA)
    {
        Message m = offered(id, size, hash);
        run(inbox->accept(m));
        return m;
    }
    // Copies of `m` (made by `message`) that differ in one thing its offer records, or were sent.
    std::vector<std::pair<const char *, Message>> mismatchesOf(const Message &m)
    {
        Message otherName = m;
        otherName.fileName = std::nullopt;
        Message otherSender = m;
        otherSender.fromDeviceId = QStringLiteral("mallory");
        Message sentByMe = m;
        sentByMe.sent = true;
        // The size and hash variants are built afresh by message(), so `m` must have kSize, the
        // name film.mp4 and the sender kPeer, or they would differ in more than one thing. The
        // hash variant takes whichever of kHashA and kHashB `m` does not have.
        return {
            {"size", message(m.uniqueId, kSize + 1, m.fileHash.value_or(QString()))},
            {"hash", message(m.uniqueId, kSize, m.fileHash == kHashB ? kHashA : kHashB)},
            {"name", otherName},
            {"sender", otherSender},
            {"sent", sentByMe},
        };
    }
    wendl::Json stored(const QString &id)
    {
        return wendl::json::parse(db.value(
            QStringLiteral("SELECT data FROM feature_records WHERE namespace = 'private_disk_files' AND id = '%1'").arg(id)));
    }
    // Carries the bytes as a binary JSON value. The inbox also takes base64 text, which
    // MalformedSegmentsAreRefused covers.
    static wendl::Json segment(std::int64_t offset, const QByteArray &bytes)
    {
        return wendl::Json{{"offset", offset},
                           {"fileSegment", wendl::Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))}};
    }
    // mid() stops at the end of the file, so offset 33,554,432 of a kSize file yields a segment of
    // one byte.
    LargeFileReceipt send(const Message &m, const QByteArray &file, std::int64_t offset)
    {
        return run(inbox->receive(m, segment(offset, file.mid(offset, wendl::kDiskSegmentSize))));
    }
    void sendAll(const Message &m, const QByteArray &file)
    {
        // Ascending order ends each block with its last segment, so a block is committed as soon
        // as its end is reached.
        for (std::int64_t offset = 0; offset < file.size(); offset += wendl::kDiskSegmentSize) {
            send(m, file, offset);
        }
    }
    LargeFileReceipt finish(const Message &m, const QString &hash)
    {
        return run(inbox->receive(m, wendl::Json{{"done", true}, {"hash", hash.toStdString()}}));
    }
    static QString emptyBitmap(std::int64_t size = kSize)
    {
        // One bit per block, rounded up to whole bytes: kSize has 257 blocks, (257 + 7) / 8 gives
        // 33 zero bytes, and these make 44 base64 characters.
        return wendl::base64Encode(QByteArray((wendl::FileTransferLayout(size).blockCount() + 7) / 8, '\0'));
    }
};

const QByteArray &diskFile()
{
    // Built on first use and then shared between tests, because the file is over 32 MiB; a test
    // that wants different bytes changes a copy.
    static const QByteArray bytes = patternBytes(kSize, 7);
    return bytes;
}

const QString &diskHash()
{
    static const QString hash = wendl::hexEncode(wendl::crypto::sha256(diskFile()));
    return hash;
}

} // namespace

TEST_F(LargeFileInboxTest, OfferIsRecordedOnceAndLaterOffersMustFit)
{
    const Message m = offered(QStringLiteral("f"));
    // 24 hours in milliseconds, counted from the first offer; a repeated offer does not renew it.
    const std::int64_t expires = clock.now().millis() + 86'400'000;
    EXPECT_EQ(wendl::json::writeString(stored(QStringLiteral("f"))),
              QStringLiteral("{\"sender\":\"peer\",\"size\":33554433,\"hash\":\"%1\",\"name\":\"film.mp4\","
                             "\"accepted\":false,\"received\":\"%2\",\"expires\":%3}")
                  .arg(kHashA, emptyBitmap())
                  .arg(expires));
    EXPECT_EQ(accepted, (std::map<QString, bool>{{QStringLiteral("f"), false}}));
    // Cleared so that a callback from the repeated offer would show up. The 10 seconds that follow
    // would make a renewed expiry visible in the record.
    accepted.clear();
    db.advance(10s);
    run(inbox->offer(m));
    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(stored(QStringLiteral("f"))["expires"], expires);

    for (const auto &[name, mismatch] : mismatchesOf(m)) {
        SCOPED_TRACE(name);
        expectError<wendl::StateError>([&, &mismatch = mismatch] { run(inbox->offer(mismatch)); }, QStringLiteral("Disk offer unavailable"));
    }
    // 10 s + 86,390 s is exactly 24 hours, so this pins the boundary: at the expiry time itself
    // the offer is already refused, both when it is repeated and when it is accepted.
    db.advance(86'390s);
    expectError<wendl::StateError>([&] { run(inbox->offer(m)); }, QStringLiteral("Disk offer unavailable"));
    expectError<wendl::StateError>([&] { run(inbox->accept(m)); }, QStringLiteral("Disk offer unavailable"));

    // One byte below kSize: a file of exactly 256 full blocks is not a disk transfer.
    expectError<wendl::FormatError>([&] { offered(QStringLiteral("small"), 33'554'432); },
                                    QStringLiteral("Invalid disk transfer size"));
    expectError<wendl::FormatError>([&] { offered(QStringLiteral("nohash"), kSize, QStringLiteral("x")); },
                                    QStringLiteral("Invalid resumable file hash"));
}

// The request for `new` is its own 100,000,000 bytes plus the 50,331,648 that `other` has yet to
// receive, which makes 150,331,648. The expired offer (60,000,000) and the unaccepted one
// (70,000,000) add nothing.
TEST_F(LargeFileInboxTest, AcceptReservesThisFileAndWhatOtherAcceptedOffersStillMiss)
{
    acceptedOffer(QStringLiteral("expired"), 60'000'000);
    // One second past the 24 hours, so the first offer no longer counts when `other` is accepted.
    db.advance(86'401s);
    acceptedOffer(QStringLiteral("other"), 50'331'648);
    offered(QStringLiteral("unaccepted"), 70'000'000);
    acceptedOffer(QStringLiteral("new"), 100'000'000);
    EXPECT_EQ(storage.spaceAsked, (std::vector<qint64>{60'000'000, 50'331'648, 150'331'648}));
    EXPECT_TRUE(accepted[QStringLiteral("new")]);
    EXPECT_TRUE(stored(QStringLiteral("new"))["accepted"].get<bool>());
}

// Stored names were read back through a conversion that drops a leading U+FEFF, so the offer
// no longer matched its own message.
TEST_F(LargeFileInboxTest, NameWithALeadingByteOrderMarkKeepsItsOffer)
{
    Message m = message(QStringLiteral("bom"));
    m.fileName = QChar(0xFEFF) + QStringLiteral("film.mp4");
    // The second offer and the acceptance compare the message with the name read back from the
    // database, so the stored name has to keep U+FEFF as its first character.
    run(inbox->offer(m));
    run(inbox->offer(m));
    run(inbox->accept(m));
    EXPECT_TRUE(accepted[QStringLiteral("bom")]);
}

// The volume is one byte short, so the store's exception comes out of accept() with the record and
// the reported state unchanged. The offer stays unaccepted, and segments for it are still refused.
TEST_F(LargeFileInboxTest, AcceptWithoutSpaceChangesNothing)
{
    const Message m = offered(QStringLiteral("f"));
    storage.available = kSize - 1;
    EXPECT_THROW(run(inbox->accept(m)), AttachmentSpaceException);
    EXPECT_FALSE(stored(QStringLiteral("f"))["accepted"].get<bool>());
    EXPECT_FALSE(accepted[QStringLiteral("f")]);
    expectError<wendl::StateError>([&] { send(m, diskFile(), 0); }, QStringLiteral("File not accepted"));
}

// Asking for the inventory of an unaccepted offer gives an answer but leaves no receiver open.
// After acceptance the inventory shows blocks as they are committed, in agreement with the stored
// bitmap.
TEST_F(LargeFileInboxTest, InventoryWaitsForAcceptanceThenFollowsTheCommittedBlocks)
{
    const Message m = offered(QStringLiteral("f"), kSize, diskHash());
    wendl::FileChunkInventory waiting = run(inbox->inventory(m));
    EXPECT_TRUE(waiting.awaitingAcceptance());
    EXPECT_FALSE(waiting.failed());
    EXPECT_EQ(waiting.blockBytes(), kBlock);
    EXPECT_EQ(inbox->openReceivers(), 0);

    run(inbox->accept(m));
    // Fills the second block, bytes 131,072 to 262,143, and leaves the first one missing, so a
    // bitmap that merely counted leading blocks would not pass.
    for (std::int64_t offset = kBlock; offset < 2 * kBlock; offset += wendl::kDiskSegmentSize) {
        send(m, diskFile(), offset);
    }
    wendl::FileChunkInventory receiving = run(inbox->inventory(m));
    EXPECT_FALSE(receiving.awaitingAcceptance());
    EXPECT_FALSE(receiving.contains(0));
    EXPECT_TRUE(receiving.contains(kBlock));
    EXPECT_EQ(wendl::json::toQString(stored(QStringLiteral("f"))["received"]), wendl::base64Encode(receiving.encode()));
}

TEST_F(LargeFileInboxTest, ReceivesAFileAndCompletes)
{
    const Message m = acceptedOffer(QStringLiteral("f"), kSize, diskHash());
    // Blocks in reverse order; each block's segments in order.
    for (std::int64_t block = 256; block >= 0; --block) {
        const std::int64_t start = block * kBlock;
        // std::min limits the last block, which starts at 33,554,432, to its single byte.
        for (std::int64_t offset = start; offset < std::min(start + kBlock, kSize); offset += wendl::kDiskSegmentSize) {
            send(m, diskFile(), offset);
        }
    }
    // A digest that differs from the offered hash is refused without disturbing the received
    // blocks: the next call finishes the same file.
    expectError<wendl::FormatError>([&] { finish(m, kHashB); }, QStringLiteral("Conflicting disk digest"));
    const LargeFileReceipt receipt = finish(m, diskHash());
    ASSERT_TRUE(receipt.path);
    EXPECT_EQ(receipt.received, kSize);
    QFile file(*receipt.path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == diskFile());
    EXPECT_FALSE(QFileInfo::exists(storage.partialPath(QStringLiteral("f"))));
    EXPECT_EQ(inbox->openReceivers(), 0);

    // Completion is a separate step after the file is finished. Afterwards the record is gone and
    // the id, accepted until now, reads as false.
    run(inbox->complete(QStringLiteral("f")));
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM feature_records WHERE namespace = 'private_disk_files'")),
              QStringLiteral("0"));
    EXPECT_FALSE(accepted[QStringLiteral("f")]);
    EXPECT_FALSE(failed[QStringLiteral("f")]);
}

// A committed block changes only "received" of the stored record, in place, stamped with the
// commit's time; a new inbox resumes from it; a record removed under an open receiver is stored anew.
TEST_F(LargeFileInboxTest, CommittedBlocksRewriteOnlyTheBitmapAndResume)
{
    const QString id = QStringLiteral("f");
    const Message m = acceptedOffer(id, kSize, diskHash());
    const wendl::Json before = stored(id);
    // Joins row identity and update time as `rowid:updated`, so one comparison shows that the row
    // is the same one and that its stamp has moved.
    const auto row = [&] {
        return db.value(QStringLiteral("SELECT rowid || ':' || updated FROM feature_records WHERE namespace = "
                                       "'private_disk_files' AND id = '%1'").arg(id));
    };
    const QString rowBefore = row();
    // Moves the time away from the stamp that the acceptance left, so the commit's own stamp can
    // be told apart from it.
    db.advance(std::chrono::milliseconds(5));
    for (std::int64_t offset = kBlock; offset < 2 * kBlock; offset += wendl::kDiskSegmentSize) {
        send(m, diskFile(), offset);
    }
    const wendl::FileChunkInventory one = run(inbox->inventory(m));
    wendl::Json expected = before;
    expected["received"] = wendl::json::fromString(wendl::base64Encode(one.encode()));
    EXPECT_EQ(wendl::json::writeString(stored(id)), wendl::json::writeString(expected));
    EXPECT_EQ(row(), rowBefore.section(u':', 0, 0) + u':' + QString::number(db.database.timeSource().now().millis()));

    run(inbox->close());
    inbox = makeInbox();
    // For an accepted offer, asking for the inventory also opens a receiver, here from the stored
    // bitmap. That receiver is what lets the segments below continue after the record is deleted.
    const wendl::FileChunkInventory resumed = run(inbox->inventory(m));
    EXPECT_EQ(resumed.encode(), one.encode());
    EXPECT_TRUE(resumed.contains(kBlock));
    EXPECT_FALSE(resumed.contains(0));

    // With the row gone, the open receiver's own copy of the offer supplies the sender, size,
    // name, expiry and acceptance. The next commit writes them back with both blocks marked.
    db.execute(QStringLiteral("DELETE FROM feature_records WHERE namespace = 'private_disk_files'"));
    for (std::int64_t offset = 0; offset < kBlock; offset += wendl::kDiskSegmentSize) {
        send(m, diskFile(), offset);
    }
    const wendl::FileChunkInventory two = run(inbox->inventory(m));
    EXPECT_TRUE(two.contains(0));
    EXPECT_TRUE(two.contains(kBlock));
    expected["received"] = wendl::json::fromString(wendl::base64Encode(two.encode()));
    EXPECT_EQ(wendl::json::writeString(stored(id)), wendl::json::writeString(expected));
}

// The block commit once went on into the inbox's record store after the inbox was destroyed
// while the block's flush was still running.
TEST_F(LargeFileInboxTest, InboxDestroyedMidCommitIsNotTouchedAgain)
{
    // Local to this test, so the inbox that refers to it has to be destroyed before the body ends;
    // inbox.reset() below does that.
    GatedStorage gated(storage.inboxStorage);
    inbox = std::make_unique<LargeFileInbox>(db.database, gated, clock.nowFunction(), [](const QString &, bool) {},
                                             [](const QString &, bool) {});
    const Message m = acceptedOffer(QStringLiteral("f"), kSize, diskHash());
    // Stops one segment short of the block, so no commit has started when the gate is set.
    for (std::int64_t offset = 0; offset < kBlock - wendl::kDiskSegmentSize; offset += wendl::kDiskSegmentSize) {
        send(m, diskFile(), offset);
    }
    gated.gate.emplace();
    const std::int64_t last = kBlock - wendl::kDiskSegmentSize;
    // Holding the result as a future lets the test go on while the call is suspended and collect
    // its outcome after the inbox is gone.
    wendl::Future<LargeFileReceipt> receiving =
        wendl::share(inbox->receive(m, segment(last, diskFile().mid(last, wendl::kDiskSegmentSize))));
    // Drives the event loop until the commit is waiting in flush(); destroying the inbox before
    // that would not hit the middle of a commit.
    while (!gated.flushing) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // The order matters: the inbox goes first and the gate opens after it, so the rest of the
    // commit runs with no inbox. The call has to end in an error and leave the bitmap empty.
    inbox.reset();
    gated.gate->complete();
    expectError<wendl::StateError>([&] { run(receiving); }, QStringLiteral("Disk receiver closed"));
    EXPECT_EQ(wendl::json::toQString(stored(QStringLiteral("f"))["received"]), emptyBitmap())
        << "nothing is recorded once the inbox is gone";
}

TEST_F(LargeFileInboxTest, MalformedSegmentsAreRefused)
{
    const Message m = acceptedOffer(QStringLiteral("f"));
    const QByteArray full = patternBytes(wendl::kDiskSegmentSize);
    // Valid apart from the extra key, so the key alone causes the refusal; textOffset does the
    // same for the type of the offset.
    wendl::Json withChunks = segment(0, full);
    withChunks["chunks"] = wendl::Json::array();
    wendl::Json textOffset = segment(0, full);
    textOffset["offset"] = "0";
    // The two oversized cases are one over 16,384 bytes in each form: that many bytes encode to 4
    // * 5,462 = 21,848 base64 characters, so 21,849 characters and 16,385 bytes are both too long.
    const std::pair<const char *, wendl::Json> cases[] = {
        {"21,849 base64 characters", wendl::Json{{"offset", 0}, {"fileSegment", std::string(21'849, 'A')}}},
        {"16,385 bytes", segment(0, patternBytes(16'385))},
        {"text that is not base64", wendl::Json{{"offset", 0}, {"fileSegment", "!!!!"}}},
        {"a chunks key", withChunks},
        {"an offset as text", textOffset},
        {"no segment", wendl::Json{{"offset", 0}}},
        {"an offset off the segment grid", segment(100, full)},
    };
    for (const auto &[name, payload] : cases) {
        SCOPED_TRACE(name);
        expectError<wendl::FormatError>([&, &payload = payload] { run(inbox->receive(m, payload)); }, QStringLiteral("Invalid disk segment"));
    }
    // Base64 text of a full segment is accepted.
    const LargeFileReceipt receipt = run(inbox->receive(
        m, wendl::Json{{"offset", 0}, {"fileSegment", wendl::base64Encode(full).toStdString()}}));
    // `received` grows by whole committed blocks, so one segment of the first block still counts
    // as 0. That it is taken at all shows that the refused payloads left the offer usable.
    EXPECT_EQ(receipt, (LargeFileReceipt{std::nullopt, 0}));
    // kHashA is the hash the message was offered with, so this refusal is about the missing blocks
    // and not about the digest.
    expectError<wendl::StateError>([&] { finish(m, kHashA); }, QStringLiteral("Disk file still incomplete"));
}

TEST_F(LargeFileInboxTest, LastSegmentOfABlockBeforeTheOthersKeepsThemPending)
{
    const Message m = acceptedOffer(QStringLiteral("f"), kSize, diskHash());
    const std::int64_t last = kBlock - wendl::kDiskSegmentSize;
    // A block's last segment triggers the commit, which fails while earlier segments are missing.
    // Its bytes are kept all the same: the loop below sends the others but not this one, and the
    // block commits once the gap is filled.
    expectError<wendl::StateError>([&] { send(m, diskFile(), last); },
                                   QStringLiteral("Incomplete disk block at commit boundary"));
    LargeFileReceipt receipt;
    for (std::int64_t offset = 0; offset < last; offset += wendl::kDiskSegmentSize) {
        receipt = send(m, diskFile(), offset);
    }
    EXPECT_EQ(receipt.received, kBlock);
    // The one-byte last block is its own last segment.
    EXPECT_EQ(send(m, diskFile(), 256 * kBlock).received, kBlock + 1);
}

// A digest mismatch at the end discards what was received and leaves room for another attempt; a
// second mismatch marks the file as failed permanently.
TEST_F(LargeFileInboxTest, TwoCorruptFilesFailForGood)
{
    const Message m = acceptedOffer(QStringLiteral("f"), kSize, diskHash());
    QByteArray corrupt = diskFile();
    // Flips one bit in block 94, which starts at 94 * 131,072 = 12,320,768. The segments are still
    // taken, since the error shows when the digest of the whole file is checked.
    corrupt[12'345'678] = char(corrupt[12'345'678] ^ 0x01);

    sendAll(m, corrupt);
    try {
        finish(m, diskHash());
        ADD_FAILURE() << "the corrupt file was accepted";
    } catch (const LargeFileIntegrityException &error) {
        EXPECT_FALSE(error.permanent());
    }
    // The record outlives the first mismatch with a count of one and an empty bitmap, and the
    // partial file is gone, so the sender has to start over from the first block.
    wendl::Json record = stored(QStringLiteral("f"));
    EXPECT_EQ(record["corruptions"], 1);
    EXPECT_EQ(wendl::json::toQString(record["received"]), emptyBitmap());
    EXPECT_FALSE(failed[QStringLiteral("f")]);
    EXPECT_FALSE(QFileInfo::exists(storage.partialPath(QStringLiteral("f"))));
    EXPECT_FALSE(run(inbox->inventory(m)).failed());

    sendAll(m, corrupt);
    try {
        finish(m, diskHash());
        ADD_FAILURE() << "the corrupt file was accepted";
    } catch (const LargeFileIntegrityException &error) {
        EXPECT_TRUE(error.permanent());
    }
    EXPECT_TRUE(failed[QStringLiteral("f")]);
    EXPECT_TRUE(run(inbox->inventory(m)).failed());
    // The refusal repeats on each attempt and leaves no receiver open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            send(m, diskFile(), 0);
            ADD_FAILURE() << "a failed file took a segment";
        } catch (const LargeFileIntegrityException &error) {
            EXPECT_TRUE(error.permanent());
        }
    }
    EXPECT_EQ(inbox->openReceivers(), 0);
}

TEST_F(LargeFileInboxTest, PartialShorterThanItsBitmapRestartsFromNothing)
{
    const Message m = acceptedOffer(QStringLiteral("f"), kSize, diskHash());
    for (std::int64_t offset = 0; offset < 2 * kBlock; offset += wendl::kDiskSegmentSize) {
        send(m, diskFile(), offset);
    }
    const QString twoBlocks = wendl::json::toQString(stored(QStringLiteral("f"))["received"]);
    EXPECT_NE(twoBlocks, emptyBitmap());
    run(inbox->close());
    EXPECT_EQ(inbox->openReceivers(), 0);

    // A restart in which the partial file kept both blocks resumes from them.
    inbox = makeInbox();
    run(inbox->restore());
    EXPECT_TRUE(accepted[QStringLiteral("f")]);
    EXPECT_TRUE(run(inbox->inventory(m)).contains(kBlock));
    // Closed before the resize, so no receiver has the partial file open while its length is
    // changed from outside.
    run(inbox->close());

    // One byte short of the 262,144 that two marked blocks need. The whole bitmap is then reset,
    // block 0 included, although the bytes of that block are still within the file.
    ASSERT_TRUE(QFile::resize(storage.partialPath(QStringLiteral("f")), 2 * kBlock - 1));
    inbox = makeInbox();
    wendl::FileChunkInventory restarted = run(inbox->inventory(m));
    EXPECT_FALSE(restarted.contains(0));
    EXPECT_EQ(wendl::json::toQString(stored(QStringLiteral("f"))["received"]), emptyBitmap());
}

// Accepting a file takes up no receiver, so three can be accepted. The first segment opens one,
// and two may be open at a time. Cancelling `a` frees a place, and `c` can use it without being
// accepted again.
TEST_F(LargeFileInboxTest, ThirdReceiverIsRefused)
{
    const Message a = acceptedOffer(QStringLiteral("a"));
    const Message b = acceptedOffer(QStringLiteral("b"));
    const Message c = acceptedOffer(QStringLiteral("c"));
    send(a, diskFile(), 0);
    send(b, diskFile(), 0);
    expectError<wendl::StateError>([&] { send(c, diskFile(), 0); }, QStringLiteral("Incoming file capacity reached"));
    run(inbox->cancel(QStringLiteral("a"), QStringLiteral("film.mp4")));
    send(c, diskFile(), 0);
    EXPECT_EQ(inbox->openReceivers(), 2);
}

TEST_F(LargeFileInboxTest, AdmissionFlagLivesWithTheReceiver)
{
    const Message m = acceptedOffer(QStringLiteral("f"));
    // Marking a message before its receiver exists has no lasting effect: the flag is still false
    // once the first segment has opened one.
    inbox->markAdmissionValidated(m);
    EXPECT_FALSE(inbox->hasValidatedAdmission(m));
    send(m, diskFile(), 0);
    EXPECT_FALSE(inbox->hasValidatedAdmission(m));
    inbox->markAdmissionValidated(m);
    EXPECT_TRUE(inbox->hasValidatedAdmission(m));
    // The expiry counts even with an open receiver and a flag that was set, and it gives an error
    // instead of a false result.
    db.advance(86'401s);
    expectError<wendl::StateError>([&] { inbox->hasValidatedAdmission(m); }, QStringLiteral("Disk offer unavailable"));
}

// An open receiver checks every segment against the offer it holds: a message that no longer fits
// it is refused there as it is before the receiver opens.
TEST_F(LargeFileInboxTest, AnOpenReceiverRefusesSegmentsOfAMessageThatDoesNotFit)
{
    const Message m = acceptedOffer(QStringLiteral("f"), kSize, diskHash());
    send(m, diskFile(), 0);
    inbox->markAdmissionValidated(m);
    ASSERT_EQ(inbox->openReceivers(), 1);
    Message otherName = m;
    otherName.fileName = QStringLiteral("other.mp4");
    std::vector<std::pair<const char *, Message>> mismatches = mismatchesOf(m);
    // mismatchesOf() covers a missing name; this adds a name that is present but different.
    mismatches.emplace_back("other name", otherName);
    for (const auto &[name, mismatch] : mismatches) {
        SCOPED_TRACE(name);
        // Uses the next segment the receiver could take, so the refusal comes from the message and
        // not from the offset.
        expectError<wendl::StateError>([&, &mismatch = mismatch] { send(mismatch, diskFile(), wendl::kDiskSegmentSize); },
                                       QStringLiteral("Disk offer unavailable"));
        expectError<wendl::StateError>([&, &mismatch = mismatch] { inbox->hasValidatedAdmission(mismatch); },
                                       QStringLiteral("Disk offer unavailable"));
    }
    // The refusals leave the receiver and its flag as they were. The right message continues with
    // the same segment, and `received` stays 0 because the first block is not full yet.
    EXPECT_TRUE(inbox->hasValidatedAdmission(m));
    EXPECT_EQ(send(m, diskFile(), wendl::kDiskSegmentSize).received, 0);
}

TEST_F(LargeFileInboxTest, RestoreReportsEveryStoredOffer)
{
    offered(QStringLiteral("waiting"));
    acceptedOffer(QStringLiteral("accepted"));
    // A row whose data cannot be parsed as JSON. restore() still reports the other offers, and
    // gives this id as not accepted without marking it as failed.
    db.execute(QStringLiteral("INSERT INTO feature_records VALUES ('private_disk_files', 'broken', 'not json', 1)"));
    accepted.clear();
    run(inbox->restore());
    EXPECT_EQ(accepted, (std::map<QString, bool>{{QStringLiteral("waiting"), false},
                                                 {QStringLiteral("accepted"), true},
                                                 {QStringLiteral("broken"), false}}));
    EXPECT_FALSE(failed[QStringLiteral("broken")]);
}

// Each id stands for one case: `expired` is too old, `blocked` has a blocked sender, `orphan` has
// no message row, `stored` has a finished file, `small` has a row whose size is below a disk
// transfer, and `kept` is an ordinary open offer that must survive.
TEST_F(LargeFileInboxTest, PruneCancelsExpiredBlockedAndOrphanedOffersAndCompletesStoredOnes)
{
    auto insert = [&](Message m) { run(db.database.messageRows().insertMessage(m, nullptr, std::nullopt)); };
    const Message expired = acceptedOffer(QStringLiteral("expired"));
    insert(expired);
    // Done before the other offers are made, so that `expired` alone is past its 24 hours.
    db.advance(86'401s);
    Message blocked = message(QStringLiteral("blocked"), kSize, kHashA, QStringLiteral("blocked-peer"));
    run(inbox->offer(blocked));
    insert(blocked);
    const Message kept = offered(QStringLiteral("kept"));
    insert(kept);
    offered(QStringLiteral("orphan"));
    Message stored = offered(QStringLiteral("stored"));
    // Set after the offer was recorded, so the message row has a path while the offer is still
    // stored. `small` works the same way: its offer records kSize and its row says 1,000 bytes.
    stored.filePath = storage.finishedPath(QStringLiteral("stored"), QStringLiteral("film.mp4"));
    insert(stored);
    Message small = offered(QStringLiteral("small"));
    small.fileSize = 1000;
    insert(small);
    for (const char *id : {"orphan", "stored", "small", "kept"}) {
        DiskStorage::touch(storage.partialPath(QString::fromLatin1(id)));
    }
    DiskStorage::touch(*stored.filePath);
    DiskStorage::touch(storage.finishedPath(QStringLiteral("orphan"), QStringLiteral("film.mp4")));

    QStringList cancelled;
    // The first callback decides whether a sender is blocked, the second cancels a message. This
    // one just notes the id, and the query below still finds the records of both cancelled offers:
    // prune() leaves removing them to the callback.
    run(inbox->prune([](const QString &sender) { return sender == QLatin1String("blocked-peer"); },
                     [&](Message m) -> QCoro::Task<> {
                         cancelled.append(m.uniqueId);
                         co_return;
                     }));
    EXPECT_EQ(cancelled, (QStringList{QStringLiteral("expired"), QStringLiteral("blocked")}));
    EXPECT_EQ(db.query(QStringLiteral("SELECT id FROM feature_records WHERE namespace = 'private_disk_files' ORDER BY id")),
              (QStringList{QStringLiteral("blocked"), QStringLiteral("expired"), QStringLiteral("kept")}));
    // The stored file's finished copy is left alone; an orphan's name is the recorded one.
    // Partial files go; the stored file's finished copy stays, an orphan's goes with its name.
    for (const char *id : {"orphan", "stored", "small"}) {
        EXPECT_FALSE(QFileInfo::exists(storage.partialPath(QString::fromLatin1(id)))) << id;
    }
    EXPECT_TRUE(QFileInfo::exists(storage.partialPath(QStringLiteral("kept"))));
    EXPECT_TRUE(QFileInfo::exists(*stored.filePath));
    EXPECT_FALSE(QFileInfo::exists(storage.finishedPath(QStringLiteral("orphan"), QStringLiteral("film.mp4"))));
}

TEST_F(LargeFileInboxTest, PruneGoesOnAfterAFailureAndRaisesTheFirst)
{
    auto insert = [&](Message m) { run(db.database.messageRows().insertMessage(m, nullptr, std::nullopt)); };
    const Message first = acceptedOffer(QStringLiteral("first"));
    insert(first);
    // Gives the two offers different times, and both are still past their expiry after the longer
    // advance below.
    db.advance(1ms);
    const Message second = acceptedOffer(QStringLiteral("second"));
    insert(second);
    db.advance(86'401s);
    QStringList cancelled;
    // The callback fails for `first`, yet `second` is still handed to it. The error is held back
    // and raised once the remaining offers have been dealt with.
    expectError<wendl::StateError>(
        [&] {
            run(inbox->prune([](const QString &) { return false; }, [&](Message m) -> QCoro::Task<> {
                cancelled.append(m.uniqueId);
                if (m.uniqueId == QLatin1String("first")) {
                    throw wendl::StateError(QStringLiteral("stop failed"));
                }
                co_return;
            }));
        },
        QStringLiteral("stop failed"));
    EXPECT_EQ(cancelled, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST(IncomingFileMessageCache, CachesAdmittedDiskFilesWhileNoMessageChanges)
{
    IncomingFilesFixture db;
    // Counts calls of the reader passed to the cache; a message served from the cache leaves it
    // unchanged.
    int reads = 0;
    auto make = [](const QString &id, std::int64_t size) {
        Message m(wendl::Timestamp::fromMillis(1'700'000'000'000), kPeer, QStringLiteral("Peer"), false, kMe,
                  QStringLiteral("Me"));
        m.uniqueId = id;
        m.messageType = MessageType::file;
        m.fileSize = size;
        return m;
    };
    std::map<QString, Message> messages;
    for (const char *id : {"a", "b", "c"}) {
        messages.emplace(QString::fromLatin1(id), make(QString::fromLatin1(id), kSize));
    }
    messages.emplace(QStringLiteral("small"), make(QStringLiteral("small"), 1000));
    bool admitted = true;
    IncomingFileMessageCache cache(
        db.database,
        [&](QString id) -> QCoro::Task<std::optional<Message>> {
            ++reads;
            auto found = messages.find(id);
            co_return found == messages.end() ? std::nullopt : std::optional<Message>(found->second);
        },
        [&](const Message &) { return admitted; });

    run(cache.readMessage(QStringLiteral("a")));
    run(cache.readMessage(QStringLiteral("a")));
    EXPECT_EQ(reads, 1);
    // A small file is not cached even though it is admitted, so both calls reach the reader: 1 + 2
    // = 3.
    run(cache.readMessage(QStringLiteral("small")));
    run(cache.readMessage(QStringLiteral("small")));
    EXPECT_EQ(reads, 3);

    // A third admitted file pushes the oldest out.
    run(cache.readMessage(QStringLiteral("b")));
    run(cache.readMessage(QStringLiteral("c")));
    EXPECT_EQ(cache.size(), 2u);
    // `c` and `b` are still cached and cost nothing. `a` was pushed out, so it costs one read,
    // which puts it back in the cache for the next step.
    reads = 0;
    run(cache.readMessage(QStringLiteral("c")));
    run(cache.readMessage(QStringLiteral("b")));
    EXPECT_EQ(reads, 0);
    run(cache.readMessage(QStringLiteral("a")));
    EXPECT_EQ(reads, 1);

    // While a message change runs every read goes to the reader and nothing is cached.
    reads = 0;
    // `a` was cached just before this, so two reads here show that the cached copy is passed over
    // while the change runs.
    run(db.database.withMessageMutation([&]() -> QCoro::Task<> {
        const QString id = QStringLiteral("a");
        co_await cache.readMessage(id);
        co_await cache.readMessage(id);
    }));
    EXPECT_EQ(reads, 2);
    // The copy from before the change is not used afterwards either: `a` costs one read and is
    // then cached again, so the second call adds nothing.
    reads = 0;
    run(cache.readMessage(QStringLiteral("a")));
    run(cache.readMessage(QStringLiteral("a")));
    EXPECT_EQ(reads, 1);

    // A message no longer admitted is read again.
    admitted = false;
    // The cache holds `admitted` through a lambda that captures it by reference, so it sees the
    // new value on this call. `a` was cached a moment ago, but admission is asked again, and the
    // reader's count goes from 1 to 2.
    run(cache.readMessage(QStringLiteral("a")));
    EXPECT_EQ(reads, 2);
}

// Runs the start of a transfer on PlatformAttachmentStore, whose directory comes from a resolver,
// to check where the partial file is placed and that cancel() removes it and closes the receiver.
TEST(LargeFileInboxOnTheAttachmentStore, ReceivesIntoTheAttachmentDirectoryAndCancelDiscards)
{
    IncomingFilesFixture db;
    const QString directory = db.dir.file(QStringLiteral("support/WendloperFiles"));
    PlatformAttachmentStore store(db.database, [&](std::function<bool()> isCurrent) {
        auto resolver = [directory, legacy = db.dir.file(QStringLiteral("documents/WendloperFiles"))]()
            -> QCoro::Task<AttachmentDirectories> { co_return AttachmentDirectories{directory, legacy}; };
        return std::make_unique<AttachmentStoragePreparation>(db.database, std::move(isCurrent), resolver);
    });
    LargeFileInboxStorageOver<AttachmentStore> storage(store);
    wendl::ProtocolClock clock(db.time);
    LargeFileInbox inbox(db.database, storage, clock.nowFunction(), [](const QString &, bool) {},
                         [](const QString &, bool) {});
    Message m(clock.now(), kPeer, QStringLiteral("Peer"), false, kMe, QStringLiteral("Me"));
    m.uniqueId = QStringLiteral("f");
    m.messageType = MessageType::file;
    m.fileName = QStringLiteral("film.mp4");
    m.fileSize = kSize;
    m.fileHash = diskHash();
    run(inbox.offer(m));
    run(inbox.accept(m));
    for (std::int64_t offset = 0; offset < kBlock; offset += wendl::kDiskSegmentSize) {
        const QByteArray bytes = diskFile().mid(offset, wendl::kDiskSegmentSize);
        run(inbox.receive(m, wendl::Json{{"offset", offset},
                                         {"fileSegment", wendl::Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))}}));
    }
    EXPECT_TRUE(run(inbox.inventory(m)).contains(0));
    const QString partial =
        directory + QLatin1Char('/') + NativeStreamingAttachmentStore::attachmentKey(QStringLiteral("f")) +
        QStringLiteral(".incoming.part");
    // The file holds one committed block, 131,072 bytes: it grows with the data instead of being
    // created at its full 33,554,433 bytes.
    EXPECT_EQ(QFileInfo(partial).size(), kBlock);

    run(inbox.cancel(QStringLiteral("f"), QStringLiteral("film.mp4")));
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_EQ(inbox.openReceivers(), 0);
    run(store.onClose());
}
