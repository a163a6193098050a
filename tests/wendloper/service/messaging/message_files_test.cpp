// File transfers end to end: two devices with their own database files and attachment
// directories, joined by loop transports and transfer-control links on one manual clock.
#include "service/messaging/message_files.h"

#include "media/media_exceptions.h"
#include "service/storage/feature_store.h"
#include "service/storage/file_history_gate.h"
#include "service/transfers/file_transfer_errors.h"
#include "service/transfers/large_file_inbox.h"
#include "service/messaging/message_outbox.h"
#include "service/transfers/received_file_check.h"
#include "testing/messaging_pair.h"
#include "wendloper/service/messaging/file_transfer_fixture.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "files/file_transfer_layout.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/pattern_bytes.h"
#include "support/printers.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <set>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::test::expectError;
using wendl::test::patternBytes;
using wendl::test::run;

namespace {

const QString kEmptyDigest = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// A file that only claims its length, for the size limits.
class ClaimedLengthFile final : public AttachmentFile {
public:
    // Takes the length to report. The size rule can then be tested without creating two gigabytes
    // of data.
    explicit ClaimedLengthFile(qint64 length) : length_(length) {}
    QString name() const override { return QStringLiteral("huge.bin"); }
    qint64 length() const override { return length_; }
    QByteArray readHeader(qint64 count) const override { return QByteArray(std::min<qint64>(count, 64), 'x'); }
    // Yields no bytes although length() claims many, so a refusal for size has to rest on the
    // claimed length.
    QCoro::Task<QByteArray> readAll() const override { co_return QByteArray(); }

private:
    qint64 length_;
};

} // namespace

// ---- sending and receiving -----------------------------------------------------------------

TEST_F(FileTransferTest, SmallFilesArriveWithTheSendersDigestAndBothRowsEndDelivered)
{
    struct Case {
        qint64 size;
        bool fastRoute;
    };
    // The sizes are the edges: nothing, one byte, one byte more than a 6,144-byte chunk, the
    // largest file that needs no fast route, and the largest that does not need the recipient's
    // consent. Only the last one is given a fast route.
    const Case cases[] = {{0, false}, {1, false}, {6'145, false}, {262'144, false}, {33'554'432, true}};
    for (const Case &c : cases) {
        a.transport.fastRoute = c.fastRoute;
        const QByteArray bytes = patternBytes(c.size, quint32(c.size));
        const Message sent = send(bytes);
        EXPECT_EQ(sent.fileHash, digest(bytes));
        const Message received = arrived(sent);
        EXPECT_TRUE(received.isDelivered);
        EXPECT_EQ(received.fileHash, digest(bytes)) << c.size;
        EXPECT_EQ(digest(contentOf(received)), digest(bytes)) << c.size;
        EXPECT_EQ(QFileInfo(*received.filePath).absolutePath(), QDir(b.attachmentDirectory()).absolutePath());
        // Only the finished row and the stored file remain; leftover state would keep the
        // identifier looking like a running transfer.
        EXPECT_EQ(transfer(b, sent.uniqueId), nullptr) << "the finished transfer leaves no state";
    }
    // GoogleTest evaluates the streamed message only when the expectation fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(a.transport.deliveryErrors.empty()) << a.transport.deliveryErrors.front().toStdString();
}

// Fixes the form of what is sent, since both devices must agree on it: metadata first, then
// content in order of offset, then the done marker.
TEST_F(FileTransferTest, ChunksBatchesAndDoneMarkersOnTheWire)
{
    // Without batches: chunks of 6,144 and 1, then the done marker.
    const QByteArray bytes = patternBytes(6'145);
    const Message six = send(bytes);
    arrived(six);
    std::vector<wendl::Json> payloads = filePayloads();
    // One metadata payload, two chunks and one done marker make four.
    ASSERT_EQ(payloads.size(), 4u);
    EXPECT_EQ(payloads[0]["fileHash"], wendl::json::fromString(digest(bytes)));
    // The sender's local path is left out of the metadata and does not reach the peer.
    EXPECT_TRUE(payloads[0]["filePath"].is_null());
    EXPECT_EQ(payloads[1]["offset"], 0);
    EXPECT_EQ(wendl::base64Decode(wendl::json::toQString(payloads[1]["chunk"]))->size(), 6'144);
    EXPECT_EQ(payloads[2]["offset"], 6'144);
    EXPECT_EQ(wendl::base64Decode(wendl::json::toQString(payloads[2]["chunk"]))->size(), 1);
    EXPECT_EQ(payloads[3]["hash"], wendl::json::fromString(digest(bytes)));

    // An empty file: no chunk, and a done marker with the digest of no bytes.
    std::size_t mark = a.transport.sent.size();
    const Message empty = send(QByteArray());
    arrived(empty);
    payloads = filePayloads(mark);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[1]["hash"], wendl::json::fromString(kEmptyDigest));
    EXPECT_EQ(payloads[1]["done"], true);

    // With a fast route, waves of 8 and 5 offsets go as batches of 4 and 4, then 4 and 1.
    a.transport.fastRoute = true;
    mark = a.transport.sent.size();
    // 73,729 bytes, which gives 13 offsets, the last with a single byte. That is one full wave and
    // a shorter one ending in an incomplete batch.
    const QByteArray thirteen = patternBytes(12 * 6'144 + 1, 13);
    const Message batched = send(thirteen);
    EXPECT_EQ(digest(contentOf(arrived(batched))), digest(thirteen));
    std::vector<std::size_t> batches;
    for (const wendl::Json &payload : filePayloads(mark)) {
        if (payload.contains("chunks")) {
            batches.push_back(payload["chunks"].size());
        }
    }
    EXPECT_EQ(batches, (std::vector<std::size_t>{4, 4, 4, 1}));
}

// Covers the limits checked before any content moves: the sender's need for a fast route, the
// greatest size, and the phase in which a recipient starts.
TEST_F(FileTransferTest, AdmissionSizeAndRouteRules)
{
    // 262,144 bytes need no fast route (delivered in the first test); one byte more does.
    try {
        // Must throw; reaching the next line is a failure. The try block is used because the size
        // and limit carried by the exception are checked too.
        send(patternBytes(262'145));
        ADD_FAILURE() << "no error";
    } catch (const FastRouteRequiredException &error) {
        EXPECT_EQ(error.size(), 262'145);
        EXPECT_EQ(error.limit(), 262'144);
    }
    EXPECT_EQ(a.transport.lanePreparationQuestions, 1) << "asked once per admission";
    // A preparable lane admits it.
    a.transport.lanePreparable = true;
    // The same size that was refused above now passes admission. Whether it arrives is not the
    // question here.
    EXPECT_EQ(send(patternBytes(262'145)).fileSize, 262'145);

    expectError<wendl::ArgumentError>(
        [&] {
            run(a.files().sendPortableFile(std::make_shared<ClaimedLengthFile>(2'000'000'001), b.id, b.profile.name));
        },
        QStringLiteral("File too large"));

    // The recipient's phase: 262,144 bytes start sending, one byte more without a fast route connecting.
    receive(b, metadata(QStringLiteral("edge"), 262'144, digest("x")));
    receive(b, metadata(QStringLiteral("over"), 262'145, digest("y")));
    // The phase is chosen when the metadata arrives. Both files have the same route conditions, so
    // the single extra byte alone decides between sending and connecting.
    EXPECT_EQ(transfer(b, QStringLiteral("edge"))->phase().value(), FileTransferPhase::sending);
    EXPECT_EQ(transfer(b, QStringLiteral("over"))->phase().value(), FileTransferPhase::connecting);
    EXPECT_EQ(transfer(b, QStringLiteral("over"))->status().value(), MessageStatus::waitingForFile);
}

// The refusals run from the form of a payload, over the state of the transfer and the identity of
// the sender, to the final digest. Each step sets up just enough state to reach the check it is
// after.
TEST_F(FileTransferTest, ReceivingRefusesMalformedMisdirectedAndEarlyContent)
{
    const QString id = QStringLiteral("f1");
    const QByteArray bytes = patternBytes(6'144 * 2);
    const auto entry = [](qint64 offset, const QString &data) {
        return wendl::Json{{"offset", offset}, {"data", wendl::json::fromString(data)}};
    };
    const QString small = wendl::base64Encode(bytes.first(6'144));
    const auto batch = [&](wendl::Json chunks) {
        return wendl::Json{{"uniqueId", wendl::json::fromString(id)}, {"chunks", std::move(chunks)}};
    };
    wendl::Json five = wendl::Json::array();
    // The five offsets differ and the data is valid, so the number of entries, one more than the
    // four allowed, is what breaks the rule.
    for (int i = 0; i < 5; ++i) {
        five.push_back(entry(i * 6'144, small));
    }
    wendl::Json besideChunk = batch(wendl::Json::array({entry(0, small)}));
    // A payload carries either a single chunk or a batch. Both together are refused, although each
    // would be well formed alone.
    besideChunk["chunk"] = wendl::json::fromString(small);
    struct Case {
        const char *what;
        wendl::Json payload;
    };
    const Case batches[] = {
        {"empty", batch(wendl::Json::array())},
        {"five", batch(five)},
        {"beside chunk", besideChunk},
        {"repeated offset", batch(wendl::Json::array({entry(0, small), entry(0, small)}))},
        {"8,193 chars", batch(wendl::Json::array({entry(0, QString(8'193, QLatin1Char('A')))}))},
    };
    // No metadata has arrived for this identifier, and still each case reports the batch error, so
    // the form is checked before the transfer state. The length case follows from the chunk size:
    // 6,144 bytes make 8,192 Base64 characters, and 8,193 is one too many.
    for (const Case &c : batches) {
        SCOPED_TRACE(c.what);
        expectError<wendl::FormatError>([&] { receive(b, c.payload); }, QStringLiteral("Invalid file chunk batch"));
    }
    // An identifier of 129 characters is refused before the missing metadata is noticed, as the
    // different error text shows.
    expectError<wendl::FormatError>([&] { receive(b, chunk(QString(129, QLatin1Char('x')), 0, "x")); },
                                    QStringLiteral("Invalid attachment identifier"));
    expectError<wendl::StateError>([&] { receive(b, chunk(id, 0, bytes.first(6'144))); },
                                   QStringLiteral("Attachment metadata has not arrived"));

    // Another peer's chunk for A's file.
    receive(b, metadata(id, bytes.size(), digest(bytes)));
    expectError<wendl::StateError>([&] { receive(b, chunk(id, 0, bytes.first(6'144)), QStringLiteral("c")); },
                                   QStringLiteral("Invalid attachment recipient"));

    // A wrong digest discards the chunks: the next inventory is empty.
    const QString wrong = QStringLiteral("f2");
    // Announces a digest that the bytes sent below do not have, so the mismatch is found when the
    // last chunk completes the file.
    receive(b, metadata(wrong, bytes.size(), digest("other")));
    receive(b, chunk(wrong, 0, bytes.first(6'144)));
    expectError<wendl::FormatError>([&] { receive(b, chunk(wrong, 6'144, bytes.mid(6'144))); },
                                    QStringLiteral("Incomplete or corrupted file"));
    const wendl::FileChunkInventory inventory =
        run(b.files().incomingFileInventory(digest("other"), wrong, b.id, a.id, bytes.size()));
    // Had the bad chunks stayed in the inventory, the sender would skip them and the file could
    // not recover on a later attempt.
    EXPECT_FALSE(inventory.contains(0));
    EXPECT_FALSE(inventory.contains(6'144));
}

// Shows recovery when the opening message is lost: the chunks are refused in the first attempt,
// and a later attempt repeats the metadata and delivers the file.
TEST_F(FileTransferTest, ContentBeforeMetadataIsRefusedAndTheNextAttemptCompletesIt)
{
    // The peer gives no inventory, and the first metadata is lost on the way.
    a.transport.fileResume = false;
    FakeMessagingTransport::Link link = a.transport.link;
    bool lostOne = false;
    // Drops the first file envelope that has neither a chunk nor a done marker, which leaves the
    // metadata. The flag limits this to one loss, so the next attempt gets through. Returning
    // normally makes the loss invisible to the sender, which goes on with the content.
    a.transport.link = [&lostOne, link](QString from, wendl::Json envelope) -> QCoro::Task<> {
        if (!lostOne && !envelope["payload"].contains("chunk") && !envelope["payload"].contains("done")
            && envelope["type"] == "file") {
            lostOne = true;
            co_return;
        }
        co_await link(from, envelope);
    };
    const QByteArray bytes = patternBytes(7'000);
    const Message sent = send(bytes);
    pair->waitForDeliveries();
    EXPECT_FALSE(a.transport.deliveryErrors.empty());
    EXPECT_EQ(a.transport.deliveryErrors.front(), QStringLiteral("Attachment metadata has not arrived"));
    // The sender's row says sent although the recipient refused the content, so this status alone
    // does not mean that the file has arrived.
    EXPECT_EQ(stored(a, sent.uniqueId)->status, MessageStatus::sent);
    // The next attempt comes within the outbox check after 30 s.
    pair->advance(61s, 1s);
    EXPECT_EQ(digest(contentOf(arrived(sent))), digest(bytes));
}

// A sender that missed the receipt will repeat itself. The recipient has to confirm again without
// storing the file a second time, and without answering every repetition in quick succession.
TEST_F(FileTransferTest, RepeatedMetadataOrDoneMarkerOfAStoredFileOnlyRepeatsTheReceipt)
{
    const QByteArray bytes = patternBytes(100);
    const Message sent = send(bytes);
    const Message received = arrived(sent);
    pair->waitForDeliveries();
    // Receipts leave through the receipt outbox, flushed after each one is queued.
    const auto settled = [&] { pair->waitFor([] { return false; }, 200); };
    // The condition in this helper is never true, so the call simply lets queued work run for its
    // full waiting time. The receipt count taken next would otherwise miss a receipt still on its
    // way.
    settled();
    const int acks = acksFrom(b);
    receive(b, metadata(sent.uniqueId, bytes.size(), digest(bytes)));
    settled();
    EXPECT_EQ(acksFrom(b), acks + 1);
    receive(b, done(sent.uniqueId, digest(bytes)));
    settled();
    EXPECT_EQ(acksFrom(b), acks + 1) << "once per message in the duplicate span";
    // Moves past the span in which a repeated done marker is ignored, so the same payload earns
    // one more receipt.
    pair->advance(16s);
    receive(b, done(sent.uniqueId, digest(bytes)));
    settled();
    EXPECT_EQ(acksFrom(b), acks + 2);
    // The unchanged path shows that none of the repetitions produced a second copy.
    EXPECT_EQ(stored(b, sent.uniqueId)->filePath, received.filePath);
}

// File names and identifiers are chosen by the peer, so both columns try to leave the folder:
// parent steps, an absolute path, Windows separators and a reserved device name.
TEST_F(FileTransferTest, PeerNamesAndIdsNeverBecomePaths)
{
    struct Case {
        const char *uniqueId;
        const char *name;
    };
    const Case cases[] = {
        {"../y", "../../x"}, {"..\\y", "C:\\Windows\\evil.exe"}, {"../../y", "CON"}, {"/y", "a/b\\c"}};
    const QString inside = QDir(b.attachmentDirectory()).canonicalPath();
    for (const Case &c : cases) {
        // Ten bytes fit in one chunk, so that chunk completes the file at once and no done marker
        // is needed.
        const QByteArray bytes = patternBytes(10, quint32(qHash(QLatin1String(c.uniqueId))));
        receive(b, metadata(QString::fromLatin1(c.uniqueId), bytes.size(), digest(bytes), QString::fromLatin1(c.name)));
        receive(b, chunk(QString::fromLatin1(c.uniqueId), 0, bytes));
        const std::optional<Message> row = stored(b, QString::fromLatin1(c.uniqueId));
        ASSERT_TRUE(row && row->filePath) << c.uniqueId;
        // canonicalPath resolves links and parent steps, so the comparison is made on the real
        // folder and not on the spelling of the path.
        EXPECT_EQ(QFileInfo(*row->filePath).canonicalPath(), inside) << c.name;
        EXPECT_EQ(contentOf(*row), bytes);
    }
    // Four cases and four files: none overwrote another, and nothing extra was left in the folder.
    EXPECT_EQ(QDir(b.attachmentDirectory()).entryList(QDir::Files).size(), 4);
}

// The kind is taken from the name or from the first bytes, and a runnable head wins over a
// harmless extension.
TEST(ReceivedFileOpenCheck, FlagsRunnableKindsByExtensionOrHead)
{
    struct Case {
        const char *name;
        QByteArray head;
        ReceivedFileKind kind;
    };
    // The ELF literals are split because "\x7FE" would read the E as another hex digit. An
    // incomplete mark such as "\x7F" "EL" does not count, so that file stays a document. Letter
    // case and trailing dots or spaces do not hide an extension: "run.BAT" is a script and
    // "trailing.exe. " an executable.
    const Case cases[] = {
        {"setup.exe", "", ReceivedFileKind::executable},
        {"run.BAT", "", ReceivedFileKind::script},
        {"link.lnk", "", ReceivedFileKind::shortcut},
        {"x.ps1", "", ReceivedFileKind::script},
        {"pkg.msi", "", ReceivedFileKind::installer},
        {"photo.jpg", "MZ\x90\x00", ReceivedFileKind::executable},
        {"notes.txt", "#!/bin/sh", ReceivedFileKind::script},
        {"tool", QByteArray("\x7F" "ELF\x02\x01", 6), ReceivedFileKind::executable},
        {"photo.png", "\x7F" "EL", ReceivedFileKind::document},
        {"report.pdf", QByteArray("\x7F" "ELF\x02\x01", 6), ReceivedFileKind::executable},
        {"trailing.exe. ", "", ReceivedFileKind::executable},
        {"photo.jpg", "\xFF\xD8\xFF\xE0", ReceivedFileKind::document},
        {"paper.pdf", "%PDF-1.7", ReceivedFileKind::document},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(receivedFileOpenCheck(QString::fromLatin1(c.name), c.head), c.kind) << c.name;
    }
}

// ---- push-to-talk clips --------------------------------------------------------------------

TEST_F(FileTransferTest, TalkieClipsUpToTheFastRouteLimitAreAnnounced)
{
    a.transport.fastRoute = true;
    EXPECT_TRUE(run(a.messages().admitTalkieClip(patternBytes(262'144, 1), {}, b.id, b.profile.name)));
    ASSERT_TRUE(pair->waitFor([&] { return b.talkies.size() == 1; }));
    EXPECT_EQ(b.talkies[0].fileName, QStringLiteral("talkie.m4a"));
    EXPECT_TRUE(b.talkies[0].ptt);
    EXPECT_TRUE(run(a.messages().admitTalkieClip(patternBytes(262'145, 2), {}, b.id, b.profile.name)));
    // One attempt per peer at a time: the second clip may wait for the outbox check.
    pair->advance(61s, 1s);
    // Both rows must be delivered before the count below is read, otherwise a late announcement of
    // the second clip could be missed. The size is tested first, so the indexing stays in range.
    ASSERT_TRUE(pair->waitFor([&] {
        const std::vector<Message> chat = run(b.database().getMessagesForChat(b.id, a.id, 10));
        return chat.size() == 2 && chat[0].status == MessageStatus::delivered
               && chat[1].status == MessageStatus::delivered;
    }));
    EXPECT_EQ(b.talkies.size(), 1u) << "a longer clip is stored, not announced";
    // The clip is far below the limit, so the callback that answers false is what makes the
    // admission return false.
    EXPECT_FALSE(run(a.messages().admitTalkieClip(patternBytes(10), [] { return false; }, b.id, b.profile.name)));
}

// ---- stopping ------------------------------------------------------------------------------

TEST_F(FileTransferTest, TheSendersStopSendsOneFileCancelAndASecondStopJoins)
{
    a.transport.mode = FakeMessagingTransport::SendMode::hold;
    PortableFileOptions options;
    // The send cannot finish while the transport holds its payloads, so it is kept as a shared
    // future and awaited after the stop.
    wendl::Future<Message> sending = wendl::share(
        a.files().sendPortableFile(std::make_shared<NamedMemoryFile>(patternBytes(7'000), QStringLiteral("a.bin")),
                                   b.id, b.profile.name, options));
    ASSERT_TRUE(pair->waitFor([&] { return a.transport.held() == 1; }));
    // The send has not returned its message yet, so the identifier is read from the row it has
    // already stored.
    const std::vector<Message> chat = run(a.database().getMessagesForChat(a.id, b.id, 10));
    ASSERT_EQ(chat.size(), 1u);
    const QString uniqueId = chat[0].uniqueId;
    // The first stop waits on the peer's answer to its "fileCancel" while the second comes.
    wendl::Completer<void> gate;
    const FakeMessagingTransport::ControlLink control = a.transport.controlLink;
    // Holds the answer to "fileCancel" until the gate opens, which keeps the first stop unfinished
    // while the second one starts. Other methods pass without delay.
    a.transport.controlLink = [&gate, control](QString from, QString method,
                                               wendl::Json body) -> QCoro::Task<std::optional<wendl::Json>> {
        if (method == QLatin1String("fileCancel")) {
            const wendl::Future<void> open = gate.future();
            co_await open;
        }
        auto answering = control(from, method, body);
        std::optional<wendl::Json> answer = co_await std::move(answering);
        co_return answer;
    };
    wendl::Future<void> first = wendl::share(a.files().cancelFile(uniqueId));
    wendl::Future<void> second = wendl::share(a.files().cancelFile(uniqueId));
    // The gate may open only after the first stop has reached the peer. Opened earlier, the two
    // stops might not overlap.
    ASSERT_TRUE(pair->waitFor([&] { return !a.transport.fileCancels.empty(); }));
    gate.complete();
    run(first);
    run(second);
    a.transport.controlLink = control;
    EXPECT_EQ(a.transport.fileCancels.size(), 1u);
    // A stopped send returns its message with the cancelled status and does not throw.
    const Message result = run(sending);
    EXPECT_EQ(result.status, MessageStatus::cancelled);
    a.transport.mode = FakeMessagingTransport::SendMode::deliver;
    // Lets the held payload through after the stop, to prove that late delivery does not revive
    // the file on either side.
    a.transport.release();
    pair->waitForDeliveries();
    EXPECT_EQ(stored(a, uniqueId)->status, MessageStatus::cancelled);
    // The recipient recorded the stop: the late metadata is ignored.
    EXPECT_FALSE(stored(b, uniqueId));
    // A later stop of the cancelled file sends "fileCancel" again.
    run(a.files().cancelFile(uniqueId));
    EXPECT_EQ(a.transport.fileCancels.size(), 2u);
}

// The stop comes from the receiving side here and reaches the sender through the control link. It
// must end both copies without the two devices answering each other in turn.
TEST_F(FileTransferTest, TheRecipientsStopCancelsItsCopyAndTheSenderCancelsSilently)
{
    // The chunks are lost: B holds only the metadata.
    a.transport.dropIf = [](const FakeMessagingTransport::Sent &sent) {
        // Without a fast route the content goes in payloads with the key "chunk", so the metadata
        // still passes and B waits for a file whose bytes do not come.
        return sent.json()["payload"].contains("chunk");
    };
    const QByteArray bytes = patternBytes(7'000);
    const Message sent = send(bytes);
    pair->waitForDeliveries();
    ASSERT_EQ(stored(b, sent.uniqueId)->status, MessageStatus::waitingForFile);
    ASSERT_EQ(stored(a, sent.uniqueId)->status, MessageStatus::pending);

    run(b.files().cancelFile(sent.uniqueId));
    EXPECT_EQ(stored(b, sent.uniqueId)->status, MessageStatus::cancelled);
    EXPECT_EQ(b.transport.fileCancels.size(), 1u);
    EXPECT_EQ(stored(a, sent.uniqueId)->status, MessageStatus::cancelled);
    EXPECT_TRUE(a.transport.fileCancels.empty()) << "the sender does not answer a stop with a stop";
    // The running state is gone while the cancelled row stays. That row lets B recognise the late
    // chunk below and drop it without an error.
    EXPECT_EQ(transfer(b, sent.uniqueId), nullptr);

    receive(b, chunk(sent.uniqueId, 0, bytes.first(6'144)));
    EXPECT_EQ(stored(b, sent.uniqueId)->status, MessageStatus::cancelled) << "later content is ignored";
    EXPECT_FALSE(stored(b, sent.uniqueId)->filePath);
    // A stop from a peer that is not the recipient of my file.
    expectError<wendl::StateError>([&] { run(a.files().stopFileFromPeer(QStringLiteral("c"), sent.uniqueId)); },
                                   QStringLiteral("Invalid file stop peer"));
}

// ---- clean-up ------------------------------------------------------------------------------

TEST_F(FileTransferTest, ATransferIdleForADayStaysAndOneSecondMoreFailsIt)
{
    receive(b, metadata(QStringLiteral("idle"), 100, digest("z")));
    ASSERT_TRUE(transfer(b, QStringLiteral("idle")));
    // Steps of a minute let the periodic work run on the way, so a clean-up that acted too early
    // would show.
    pair->advance(86'400s, 60s);
    EXPECT_TRUE(transfer(b, QStringLiteral("idle"))) << "exactly a day idle";
    // Moves only the clock and then calls the clean-up directly, which ties the result to this one
    // extra second.
    pair->time.advance(1s);
    b.files().cleanupStaleFileTransfers();
    EXPECT_FALSE(transfer(b, QStringLiteral("idle")));
    // The transfer state is dropped at once, while the row is written afterwards by asynchronous
    // work, hence the wait.
    ASSERT_TRUE(pair->waitFor([&] { return stored(b, QStringLiteral("idle"))->status == MessageStatus::failed; }));
}

// Age and reference are tested apart: two unreferenced files lie on either side of the one-day
// limit, and one referenced file is far older than both.
TEST_F(FileTransferTest, OrphanCleanupKeepsReferencedAndRecentFiles)
{
    const Message sent = send(patternBytes(50));
    const Message received = arrived(sent);
    const QDir folder(b.attachmentDirectory());
    // Ages are measured from the pair's manual clock, which need not agree with the system time
    // that new files receive.
    const QDateTime now = pair->time.now().toDateTime();
    const auto write = [&](const QString &name, qint64 ageSeconds) {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("orphan");
        // Must come before the time is set. Data still in the buffer would be written on closing
        // and would replace the modification time.
        file.flush();
        EXPECT_TRUE(file.setFileTime(now.addSecs(-ageSeconds), QFileDevice::FileModificationTime));
        return path;
    };
    const QString edge = write(QStringLiteral("edge.bin"), 86'400);
    // One second older than the file above, which at exactly a day is still kept.
    const QString old = write(QStringLiteral("old.bin"), 86'401);
    {
        QFile referenced(*received.filePath);
        ASSERT_TRUE(referenced.open(QIODevice::ReadWrite));
        // Ten days old, so age alone would remove it and only the reference from the message row
        // keeps it. The block closes the file before the clean-up runs.
        referenced.setFileTime(now.addSecs(-10 * 86'400), QFileDevice::FileModificationTime);
    }
    run(b.files().runOrphanFileCleanup());
    EXPECT_TRUE(QFile::exists(edge));
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_TRUE(QFile::exists(*received.filePath)) << "a referenced file is never deleted";
}

// Erasing the history may not wait for a transfer that is stuck, so the running send has to be
// ended first. The transport holds its payload to make sure that it is still under way.
TEST_F(FileTransferTest, AnErasureStopsRunningTransfers)
{
    a.transport.mode = FakeMessagingTransport::SendMode::hold;
    wendl::Future<Message> sending = wendl::share(a.files().sendPortableFile(
        std::make_shared<NamedMemoryFile>(patternBytes(7'000), QStringLiteral("a.bin")), b.id, b.profile.name));
    ASSERT_TRUE(pair->waitFor([&] { return a.transport.held() == 1; }));
    bool erased = false;
    // The erasure work is a coroutine lambda whose closure must outlive it. That holds here
    // because run completes within the same expression.
    run(a.messages().duringFileHistoryErasure([&erased]() -> QCoro::Task<> {
        erased = true;
        co_return;
    }));
    EXPECT_TRUE(erased);
    // An erasure ends the send with an exception, unlike a stop by the user, which returns a
    // cancelled message.
    EXPECT_THROW(run(sending), FileHistoryErasedException);
    EXPECT_TRUE(a.files().fileTransfers().value().empty());
    a.transport.mode = FakeMessagingTransport::SendMode::deliver;
    a.transport.release();
}

// ---- fast lanes and deferrals --------------------------------------------------------------

TEST_F(FileTransferTest, ALargeFileWithoutARouteGoesOverAConnectedLaneOpenedForIt)
{
    a.transport.lanePreparable = true;
    a.transport.lane = true;
    const QByteArray bytes = patternBytes(300'000, 3);
    const Message sent = send(bytes);
    EXPECT_EQ(digest(contentOf(arrived(sent))), digest(bytes));
    ASSERT_EQ(a.transport.laneRequests.size(), 1u);
    const FileLaneRequest &request = a.transport.laneRequests[0];
    EXPECT_EQ(request.peerId, b.id);
    EXPECT_EQ(request.uniqueId, sent.uniqueId);
    EXPECT_EQ(request.fileSize, 300'000);
    EXPECT_EQ(request.fileHash, digest(bytes));
    EXPECT_TRUE(request.userInitiated) << "the sender waits for the transmission: it may be asked";
    // Checked with ASSERT because the next line dereferences the optional.
    ASSERT_TRUE(request.networkPromptId);
    EXPECT_EQ(request.networkPromptId->size(), 24);
    // One request and one release: the lane is given back when the transfer is finished.
    EXPECT_EQ(a.transport.laneReleases, 1);
    EXPECT_EQ(outboxRecord(a, sent.uniqueId).value("fastLaneAttempt", false), true);
}

// Follows the back-off through a failed lane, a due retry and a lane that is busy. The first two
// lengthen the delay, and the last changes nothing.
TEST_F(FileTransferTest, AnUnconnectedLaneLeavesTheFilePendingAndTheFastLaneBackOffRetriesIt)
{
    a.transport.lanePreparable = true;
    a.transport.lane = false;
    const Message sent = send(patternBytes(300'000, 4));
    EXPECT_EQ(sent.status, MessageStatus::pending);
    // The lane is released even though it did not connect.
    EXPECT_EQ(a.transport.laneReleases, 1);
    EXPECT_EQ(a.files().fileTransfers().value().count(sent.uniqueId), 0u);
    EXPECT_EQ(secondsToNextAttempt(outboxRecord(a, sent.uniqueId)), 3);
    // The background resume finds the next attempt not yet due.
    pair->waitFor([] { return false; }, 50);
    ASSERT_EQ(a.transport.laneRequests.size(), 1u);

    // The retry timer brings the second attempt; its prompt window was used by the first.
    pair->advance(3s);
    ASSERT_TRUE(pair->waitFor([&] { return a.transport.laneRequests.size() == 2; }));
    EXPECT_FALSE(a.transport.laneRequests[1].userInitiated);
    EXPECT_EQ(a.transport.laneRequests[1].networkPromptId, a.transport.laneRequests[0].networkPromptId)
        << "the token outlives its window";
    pair->waitForDeliveries();
    // A lane that fails to connect counts as a retry, unlike waiting for consent or for a busy
    // receiver, which leave the count at zero.
    EXPECT_EQ(stored(a, sent.uniqueId)->retryCount, 1);
    const wendl::Json record = outboxRecord(a, sent.uniqueId);
    EXPECT_EQ(secondsToNextAttempt(record), 6);

    // While a lane is busy the attempt ends at once and schedules nothing.
    a.transport.laneBusy = true;
    // The third attempt becomes due at 6 s. That no request is added and the recorded time stays
    // the same shows that it ended before asking for a lane.
    pair->advance(6s);
    pair->waitFor([] { return false; }, 50);
    EXPECT_EQ(a.transport.laneRequests.size(), 2u);
    EXPECT_EQ(outboxRecord(a, sent.uniqueId)["fileNextAttempt"], record["fileNextAttempt"]);
}

// A receiver that is busy or throttles requests is not a failure of the file, so such attempts
// must not use up its retries. They keep a step of their own in the record.
TEST_F(FileTransferTest, DeferralsSetTheRetryCountBackAndFollowTheirOwnBackOff)
{
    a.transport.inventoryFault = [] { throw FileReceiverBusy(); };
    const Message sent = send(patternBytes(7'000, 5));
    EXPECT_EQ(sent.status, MessageStatus::pending);
    struct Case {
        const char *what;
        std::function<void()> fault;
        wendl::Json retries; // "fileAvailabilityRetries" before the attempt
        qint64 delaySeconds;
        wendl::Json retriesAfter;
    };
    const auto busy = [] { throw FileReceiverBusy(); };
    // For a busy receiver the delay is 3 s doubled once per step: step 6 gives 192, and step 7
    // would give 384 but is held at 300 while the step stays at 7. A step that is missing,
    // negative or not an integer counts as 0. Throttling leaves the step alone and uses the time
    // it was given, but at least 3 s: 1 becomes 3 and 45 stays 45.
    const Case cases[] = {
        {"busy, no step yet", busy, nullptr, 3, 1},
        {"busy at step 6", busy, 6, 192, 7},
        {"busy at step 7", busy, 7, 300, 7},
        {"negative step", busy, -1, 3, 1},
        {"step not an integer", busy, "2", 3, 1},
        {"throttled for 1 s", [] { throw PrivateTransferControlThrottled(1s); }, 4, 3, 4},
        {"throttled for 45 s", [] { throw PrivateTransferControlThrottled(45s); }, 4, 45, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the stored record and replaces only the two fields under test, so the rest
        // stays as the sender wrote it.
        wendl::Json record = outboxRecord(a, sent.uniqueId);
        record["fileAvailabilityRetries"] = c.retries;
        // A due next attempt: this one counts as a retry until the deferral sets it back.
        record["fileNextAttempt"] = wendl::json::fromString(a.transport.protocolNow().plusMicros(-1).toIsoUtc());
        putOutboxRecord(a, sent.uniqueId, record);
        a.transport.inventoryFault = c.fault;
        run(a.files().resumeFileTransfers());
        record = outboxRecord(a, sent.uniqueId);
        EXPECT_EQ(secondsToNextAttempt(record), c.delaySeconds);
        EXPECT_EQ(record["fileAvailabilityRetries"], c.retriesAfter);
        const std::optional<Message> row = stored(a, sent.uniqueId);
        EXPECT_EQ(row->status, MessageStatus::pending);
        EXPECT_EQ(row->retryCount, 0);
    }
}

// ---- disk-size files -----------------------------------------------------------------------

TEST_F(FileTransferTest, ADiskSizeFileWaitsForConsentThenGoesAsSegmentsAndArrivesWhole)
{
    for (MessagingDevice *device : {&a, &b}) {
        device->transport.diskResume = true;
        device->transport.directFastRoute = true;
    }
    const QByteArray bytes = patternBytes(33'554'433, 9);
    const Message sent = send(bytes, QStringLiteral("big.bin"));
    // The offer waits for B's consent: nothing but metadata went out.
    EXPECT_EQ(sent.status, MessageStatus::pending);
    EXPECT_EQ(a.files().largeFileAwaitingAcceptance().value(), (MessageFiles::FlagMap{{sent.uniqueId, true}}));
    EXPECT_EQ(outboxRecord(a, sent.uniqueId).value("fileAwaitingAcceptance", false), true);
    EXPECT_EQ(secondsToNextAttempt(outboxRecord(a, sent.uniqueId)), 3);
    EXPECT_TRUE(a.transport.segments.empty());
    EXPECT_EQ(b.files().largeFileAccepted().value(), (MessageFiles::FlagMap{{sent.uniqueId, false}}));
    EXPECT_EQ(stored(b, sent.uniqueId)->status, MessageStatus::waitingForFile);

    // B accepts in its inbox; A's next attempt sends every segment, the last of each block committed.
    FeatureStore offers(b.database());
    // Sets the flag directly in B's store, so no notice goes to the sender. It learns of the
    // consent from its next attempt, which is why the clock has to move 3 s afterwards.
    wendl::Json offer = wendl::json::parse(*run(offers.read(LargeFileInbox::kNamespace, sent.uniqueId)));
    offer["accepted"] = true;
    run(offers.put(LargeFileInbox::kNamespace, sent.uniqueId, wendl::json::writeString(offer)));
    pair->advance(3s);
    const Message received = arrived(sent, 240'000);
    EXPECT_EQ(digest(contentOf(received)), digest(bytes));
    EXPECT_EQ(QFileInfo(*received.filePath).absolutePath(), QDir(b.attachmentDirectory()).absolutePath());
    EXPECT_TRUE(a.files().largeFileAwaitingAcceptance().value().empty());
    const std::size_t segments = a.transport.segments.size();
    // Division rounded up: 33,554,433 bytes in segments of 16,384 give 2,048 full ones and one
    // with a single byte, 2,049 in all. Equality also shows that no segment was sent twice.
    EXPECT_EQ(segments, std::size_t((bytes.size() + 16'383) / 16'384));
    const wendl::FileTransferLayout layout(bytes.size());
    std::size_t commits = 0;
    for (const auto &[offset, committed] : a.transport.segments) {
        commits += committed ? 1 : 0;
    }
    // One commit for each block of the layout, so the recipient can secure every block, including
    // a shorter last one.
    EXPECT_EQ(commits, std::size_t(layout.blockCount()));
    EXPECT_EQ(transfer(b, sent.uniqueId), nullptr);
}

// ---- resuming ------------------------------------------------------------------------------

TEST_F(FileTransferTest, ARestartRebuildsTheFlagMapsFromOutboxRecordsAndDiskOffers)
{
    // B holds A's disk-size offer, accepted and failed twice; A's outbox holds flagged records.
    const QString offered = QStringLiteral("disk");
    receive(b, metadata(offered, 33'554'433, digest("d")));
    EXPECT_EQ(b.files().largeFileAccepted().value(), (MessageFiles::FlagMap{{offered, false}}));
    FeatureStore offers(b.database());
    wendl::Json offer = wendl::json::parse(*run(offers.read(LargeFileInbox::kNamespace, offered)));
    offer["accepted"] = true;
    // Two failed verifications are the point at which a file counts as broken, so this offer must
    // also appear among the integrity failures after the restart.
    offer["corruptions"] = 2;
    run(offers.put(LargeFileInbox::kNamespace, offered, wendl::json::writeString(offer)));
    FeatureStore outbox(a.database());
    run(outbox.put(MessageOutbox::kNamespace, QStringLiteral("broken"), R"({"fileIntegrityFailed":true})"));
    run(outbox.put(MessageOutbox::kNamespace, QStringLiteral("asking"), R"({"fileAwaitingAcceptance":true})"));
    run(outbox.put(MessageOutbox::kNamespace, QStringLiteral("plain"), R"({"fileIntegrityFailed":false})"));
    // Not valid JSON. The record has to be passed over without stopping the rebuilding of the
    // others.
    run(outbox.put(MessageOutbox::kNamespace, QStringLiteral("garbled"), QStringLiteral("{")));

    run(pair->restart(a));
    run(pair->restart(b));
    // The maps are read only after ready() has finished on both devices, because before that they
    // may not be filled yet.
    run(a.messages().ready());
    run(b.messages().ready());
    // A record whose flag is false gives no entry at all, so "plain" is absent here.
    EXPECT_EQ(a.files().integrityFailures().value(), (MessageFiles::FlagMap{{QStringLiteral("broken"), true}}));
    EXPECT_EQ(a.files().largeFileAwaitingAcceptance().value(),
              (MessageFiles::FlagMap{{QStringLiteral("asking"), true}}));
    EXPECT_EQ(b.files().largeFileAccepted().value(), (MessageFiles::FlagMap{{offered, true}}));
    EXPECT_EQ(b.files().integrityFailures().value(), (MessageFiles::FlagMap{{offered, true}}));
}

// The recipient keeps the chunks it has received across a restart, and the sender asks what is
// there before it sends again. Comparing the offsets sent with those missing shows that nothing is
// repeated and nothing left out.
TEST_F(FileTransferTest, ARestartedRecipientResumesAndOnlyMissingOffsetsAreSent)
{
    a.transport.fastRoute = true;
    // As a constexpr value it can be read inside the lambda below without being captured.
    constexpr qint64 half = 5'000'000;
    // The second half is lost on the way.
    a.transport.dropIf = [](const FakeMessagingTransport::Sent &sent) {
        const wendl::Json payload = sent.json()["payload"];
        // Judges a batch by its first offset and drops it whole. A batch starting at 4,988,928
        // therefore passes, although its third offset, 5,001,216, lies beyond the half.
        return payload.contains("chunks") && payload["chunks"][0]["offset"].get<qint64>() >= half;
    };
    const QByteArray bytes = patternBytes(10'000'000, 7);
    const Message sent = send(bytes);
    pair->waitForDeliveries();
    ASSERT_EQ(stored(a, sent.uniqueId)->status, MessageStatus::pending);

    run(pair->restart(b));
    std::set<qint64> held;
    // Takes the kept offsets from the database and not from the halfway mark, since batches do not
    // end exactly there.
    for (const IncomingChunkRow &row : run(b.database().incomingChunks(sent.uniqueId))) {
        held.insert(row.offset);
    }
    // With nothing kept, the comparison at the end would also accept a complete resend.
    ASSERT_FALSE(held.empty());
    a.transport.dropIf = nullptr;
    // Taken after the loss is switched off and before the clock moves, so just the payloads of the
    // resumed attempt are counted.
    const std::size_t mark = a.transport.sent.size();
    pair->advance(61s, 1s);
    const Message received = arrived(sent);
    EXPECT_EQ(digest(contentOf(received)), digest(bytes));

    std::set<qint64> resent;
    for (const wendl::Json &payload : filePayloads(mark)) {
        // A payload without batches, such as the metadata or the done marker, gives an empty array
        // and adds nothing.
        for (const wendl::Json &entry : payload.value("chunks", wendl::Json::array())) {
            resent.insert(entry["offset"].get<qint64>());
        }
    }
    std::set<qint64> missing;
    for (qint64 offset = 0; offset < bytes.size(); offset += 6'144) {
        if (!held.contains(offset)) {
            missing.insert(offset);
        }
    }
    EXPECT_EQ(resent, missing);
}
