/*
 * Drives GroupAttachmentSource through posts of picked files into a private group and judges the
 * outcome by the database rows, the attachment directory and the engines' messages. A post stores
 * an intent, writes an owned copy, reads it back and commits a message row; the tests hold it at
 * the write or read gate, change something, and then look at what remains. The fixture posts as p1
 * through engine 1, while engine 0 plays the group's owner. A gate must be reopened before a held
 * post is awaited, or the wait cannot finish. The last two tests use a child process of the same
 * test binary, killed in mid-post, to check recovery at the next start.
 */
#include "group_attachment_world.h"

#include "media/media_exceptions.h"
#include "service/attachments/media_optimization_service.h"
#include "service/core/app_services.h"
#include "service/groups/group_attachment_source.h"
#include "service/storage/storage_ownership.h"

#include "support/aac_clips.h"
#include "support/expect_error.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdio>

using namespace wendloper;
using namespace wendloper::test;
using wendl::ArgumentError;
using wendl::GroupAdmissionCancelled;
using wendl::StateError;
using wendl::test::expectError;
using wendl::test::run;

namespace {

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(wendl::crypto::sha256(bytes).toHex());
}

// A picked file whose stream hands out the pieces given, whatever length it announces, and
// counts how often it was read.
class ScriptedFile : public AttachmentFile {
public:
    // The announced length is not tied to the pieces, so a test can announce 1,000 bytes and hand
    // out 1,200.
    ScriptedFile(QString name, qint64 length, QList<QByteArray> pieces)
        : name_(std::move(name)), length_(length), pieces_(std::move(pieces))
    {
    }
    QString name() const override { return name_; }
    qint64 length() const override { return length_; }
    // Peeking at the header is not counted in reads, so a test that expects zero reads still
    // permits it.
    QByteArray readHeader(qint64 count) const override { return whole().left(count); }
    QCoro::Task<QByteArray> readAll() const override
    {
        ++reads;
        co_return whole();
    }
    QCoro::AsyncGenerator<QByteArray> stream() const override
    {
        // The generator body starts when the consumer asks for its first piece, so a stream that
        // is created but not iterated leaves the count unchanged.
        ++reads;
        // Iterating by value yields a copy; a consumer that moves from or edits the piece cannot
        // damage pieces_, which later reads of the same object need.
        for (QByteArray piece : pieces_) {
            co_yield piece;
        }
    }
    QByteArray whole() const { return pieces_.isEmpty() ? QByteArray() : pieces_.join(); }

    // Mutable because the reading methods it counts are const in the interface.
    mutable int reads = 0;

private:
    QString name_;
    qint64 length_;
    QList<QByteArray> pieces_;
};

// Announces the true size and cuts the content into chunks: 9,000 bytes at the default become
// 4,096, 4,096 and 808. Empty content gives no pieces. The chunk size must be above zero, or the
// loop does not advance.
std::shared_ptr<ScriptedFile> fileOf(const QByteArray &content, const QString &name = QStringLiteral("notes.bin"),
                                     qsizetype piece = 4096)
{
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < content.size(); at += piece) {
        pieces.append(content.mid(at, piece));
    }
    return std::make_shared<ScriptedFile>(name, content.size(), std::move(pieces));
}

// A well-formed gesture: 24 times the same character, so different letters give different
// gestures.
QString token(char c)
{
    return QString(24, QChar::fromLatin1(c));
}

// Builds one MP4 box: a big-endian 32-bit size, the four-character type, then the payload. The
// size counts its own 8 header bytes, so a 20-byte payload is announced as 28. Boxes nest by
// passing one as the payload of another.
QByteArray box(const char *type, const QByteArray &payload)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(8 + payload.size()), out.data());
    return out + QByteArray(type, 4) + payload;
}

// Member order matters: source is built from w and media, so it stands after them and is destroyed
// before them.
struct SourceTest : ::testing::Test {
    GroupAttachmentWorld w;
    AppServices services;
    MediaOptimizationService media{services};
    std::unique_ptr<GroupAttachmentSource> source =
        std::make_unique<GroupAttachmentSource>(*w.guards, *w.inbox, media, *w.p1.groups);
    // The answer to the source's question whether the gesture is still wanted; a test flips it in
    // mid-post.
    bool wanted = true;

    // Closes the source while the world it works on still exists. Tests that closed it already
    // come through here too, so a repeated close has to work. Exceptions are swallowed because one
    // leaving a destructor would end the whole test run.
    ~SourceTest() override
    {
        try {
            run(source->close());
        } catch (const std::exception &) {
        }
    }

    wendl::test::GroupEngineHarness &p1() { return w.mesh[1]; }
    wendl::Future<QString> post(const QString &gesture, AttachmentFilePtr file,
                                const QString &text = QStringLiteral("look"), bool ptt = false)
    {
        // The predicate captures this and reads wanted at the time it is asked, so a change made
        // after the post began is still seen.
        return source->post(gesture, [this] { return wanted; }, w.engine(1), std::move(file), w.group, false, ptt,
                            text);
    }
    QString postId(const QString &reference) const { return QStringLiteral("group:") + w.group + u':' + reference; }
    // The reference a post answers with: p1's public identity id, a colon and the gesture. Being
    // derivable beforehand, it lets tests look for the row of a post that failed.
    QString reference(const QString &gesture)
    {
        return wendl::MeshIdentity::publicId(p1().local.identity->publicKeys()) + u':' + gesture;
    }
    // Yields one string per matching row with the columns joined by a bar, such as 1|p1|file; no
    // match gives an empty list.
    QStringList row(const QString &reference, const QString &columns)
    {
        return w.query(QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM messages WHERE uniqueId = '") +
                       postId(reference) + u'\'');
    }
    QStringList intents()
    {
        return w.query(QStringLiteral("SELECT id FROM feature_records WHERE namespace = "
                                      "'group_attachment_source_writes'"));
    }
    // Nothing of a failed post is left: no intent, no row, no copy that no message refers to.
    void expectNothingLeft(const QString &gesture)
    {
        EXPECT_TRUE(intents().isEmpty());
        EXPECT_TRUE(row(reference(gesture), QStringLiteral("id")).isEmpty());
        QStringList kept;
        const QString referred = QStringLiteral("SELECT filePath FROM messages WHERE filePath IS NOT NULL");
        for (const QString &path : w.query(referred)) {
            // Rows hold full paths while w.files() lists bare names, so the comparison is by file
            // name. Copies of earlier successful posts are accepted, which lets this be called
            // after a test has already posted something.
            kept.append(QFileInfo(path).fileName());
        }
        for (const QString &name : w.files()) {
            EXPECT_TRUE(kept.contains(name)) << "a copy no message refers to: " << name.toStdString();
        }
    }
};

} // namespace

TEST_F(SourceTest, APostBecomesAFileMessageAtTheOwnedCopyAndTheSameGestureSharesIt)
{
    const QByteArray content = fileContent(20'000);
    auto file = fileOf(content, QStringLiteral("notes.txt"));
    wendl::Future<QString> first = post(token('a'), file);
    // Issued before the first post is awaited, so it meets a running work with the same gesture
    // and content and joins it. The single read checked below proves that no second work was
    // started.
    wendl::Future<QString> joined = post(token('a'), file);
    // A different text is enough to make the content differ, even with the same file and gesture,
    // and the running post is not disturbed by the refusal.
    expectError<StateError>([&] { run(post(token('a'), file, QStringLiteral("other"))); },
                            QStringLiteral("Source gesture already has different content"));
    const QString ref = run(first);
    EXPECT_EQ(ref, reference(token('a')));
    EXPECT_EQ(run(joined), ref);
    EXPECT_EQ(file->reads, 1);

    EXPECT_EQ(row(ref, QStringLiteral("sent, fromDeviceId, messageType, fileName, fileSize, fileHash, ptt, pttPlayed, "
                                      "status")),
              QStringList{QStringLiteral("1|p1|file|notes.txt|20000|") + sha256Hex(content) +
                          QStringLiteral("|0|0|pending")});
    const QString path = row(ref, QStringLiteral("filePath")).value(0);
    EXPECT_EQ(readAll(path), content);
    // Exactly one file in the directory means that the joined post made no copy of its own and no
    // temporary file stayed behind.
    EXPECT_EQ(w.files(), QStringList{QFileInfo(path).fileName()});
    EXPECT_TRUE(intents().isEmpty());
    const wendl::Json stored = wendl::json::parse(row(ref, QStringLiteral("groupData")).value(0));
    EXPECT_EQ(stored["attachment"]["mimeType"], "text/plain");
    // Looked at before the mesh settles, so nothing has yet been confirmed by the owner.
    EXPECT_EQ(stored["attachmentStatus"]["owner"], "pending");

    // The owner holds the post with its descriptor.
    w.mesh.settle();
    const auto &messages = w.engine(0).groups().at(w.group)->messages;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ((*messages.back())["attachment"]["fileHash"], sha256Hex(content).toStdString());

    // Repeating the posted gesture answers its reference without reading the file again; the same
    // token with other content is refused.
    EXPECT_EQ(run(post(token('a'), file)), ref);
    EXPECT_EQ(file->reads, 1);
    expectError<StateError>([&] { run(post(token('a'), file, QStringLiteral("other"))); },
                            QStringLiteral("Source gesture already has different content"));
    expectError<StateError>([&] { run(post(token('a'), file, QStringLiteral("look"), true)); },
                            QStringLiteral("Source gesture already has different content"));
}

TEST_F(SourceTest, TwoPostsRunAtOnceAndSizesAreBounded)
{
    // The closed gate parks both posts at their write, which makes two running works a steady
    // state rather than a matter of timing.
    w.gated->closeGate();
    wendl::Future<QString> a = post(token('a'), fileOf(fileContent(1'000, 1)));
    wendl::Future<QString> b = post(token('b'), fileOf(fileContent(1'000, 2)));
    waitFor([&] { return w.gated->waiting == 2; });
    auto third = fileOf(fileContent(1'000, 3));
    expectCapacity([&] { run(post(token('c'), third)); });
    // The refusal comes before the file is streamed, so a post over the limit costs no reading;
    // below, the count of running works stays at two.
    EXPECT_EQ(third->reads, 0);
    EXPECT_EQ(source->runningWorks(), 2);
    w.gated->openGate();
    run(a);
    run(b);
    EXPECT_EQ(source->runningWorks(), 0);

    // Two intents stored already (of works this source does not run) refuse a third.
    for (const char *id : {"group:x:1", "group:x:2"}) {
        w.raw()->execute(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES "
                                        "('group_attachment_source_writes', '%1', '{}', 0)")
                             .arg(QString::fromLatin1(id)));
    }
    const QStringList before = w.files();
    expectCapacity([&] { run(post(token('c'), third)); });
    EXPECT_EQ(w.files(), before);
    w.raw()->execute(QStringLiteral("DELETE FROM feature_records WHERE namespace = 'group_attachment_source_writes'"));

    // The upper bound is inclusive. 33,554,432 bytes, handed out as 32 pieces of 1 MiB, must go
    // through.
    const QByteArray largest = fileContent(GroupAttachmentSource::kMaxFileBytes, 4);
    const QString ref = run(post(token('d'), fileOf(largest, QStringLiteral("big.bin"), 1 << 20)));
    EXPECT_EQ(row(ref, QStringLiteral("fileSize, fileHash")),
              QStringList{QStringLiteral("33554432|") + sha256Hex(largest)});

    // One byte over the limit and without any pieces: the announced length alone has to cause the
    // refusal, before a read.
    auto tooLarge = std::make_shared<ScriptedFile>(QStringLiteral("big.bin"), GroupAttachmentSource::kMaxFileBytes + 1,
                                                   QList<QByteArray>{});
    expectError<ArgumentError>([&] { run(post(token('e'), tooLarge)); }, QStringLiteral("File too large"));
    EXPECT_EQ(tooLarge->reads, 0);
}

TEST_F(SourceTest, AFileThatChangesWhileReadLeavesNothing)
{
    const QByteArray piece = fileContent(600);
    struct Case {
        const char *what;
        qint64 announced;
        QList<QByteArray> pieces;
    };
    // Both cases announce 1,000 bytes. Two pieces of 600 deliver 1,200, one piece delivers 600, so
    // the mismatch is tried in both directions.
    const std::vector<Case> cases = {{"grows", 1'000, {piece, piece}}, {"shrinks", 1'000, {piece}}};
    char gesture = 'a';
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto file = std::make_shared<ScriptedFile>(QStringLiteral("notes.bin"), c.announced, c.pieces);
        expectError<StateError>([&] { run(post(token(gesture), file)); },
                                QStringLiteral("Group attachment changed during preparation"));
        expectNothingLeft(token(gesture));
        ++gesture;
    }
}

TEST_F(SourceTest, ChangesDuringAPostCancelItAndRemoveTheCopyAndTheIntent)
{
    const std::int64_t start = w.mesh.nowMs;
    // A copy by value, because one case overwrites the identity in place and its undo needs the
    // original.
    const wendl::Json keys = *p1().local.profile.identity;
    struct Case {
        const char *what;
        std::function<void()> change;
        std::function<void()> undo;
    };
    // Each change hits something the post relied on when it was admitted. Each undo restores it so
    // that the next case fails for its own reason and not for a leftover of the one before.
    const std::vector<Case> cases = {
        {"a member blocked", [&] { p1().blocked.insert(QStringLiteral("owner")); }, [&] { p1().blocked.clear(); }},
        {"a new access revision", [&] { p1().peerRevisions[QStringLiteral("owner")] = 7; },
         [&] { p1().peerRevisions.clear(); }},
        {"a contact policy change", [&] { ++p1().policyRevision; }, [&] { --p1().policyRevision; }},
        {"a new local key", [&] { p1().local.profile.identity = w.profile(0).identity; },
         [&] { p1().local.profile.identity = keys; }},
        {"the gesture no longer wanted", [&] { wanted = false; }, [&] { wanted = true; }},
        {"a new membership epoch",
         [&] {
             wendl::PrivateGroupEngine &owner = w.engine(0);
             const std::int64_t epoch = w.engine(1).groups().at(w.group)->epoch();
             // Applies the membership again with the same members, which raises the epoch by one
             // without altering who belongs to the group. Settling then carries it to engine 1,
             // where the assertion confirms it arrived before the post goes on.
             run(owner._change([&]() -> QCoro::Task<> {
                 wendl::PrivateGroup *group = owner._editGroup(w.group);
                 owner._membership(*group, group->members());
                 co_return;
             }));
             w.mesh.settle();
             ASSERT_EQ(w.engine(1).groups().at(w.group)->epoch(), epoch + 1);
         },
         [] {}},
        {"24 hours passed", [&] { w.mesh.setNow(start + 86'400'000); }, [&] { w.mesh.setNow(start); }},
    };
    char gesture = 'a';
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        w.gated->closeGate();
        wendl::Future<QString> posting = post(token(gesture), fileOf(fileContent(9'000, gesture)));
        // Waiting for the gate puts the change after admission and after the intent was stored,
        // but before the write completes. Changing earlier would test admission instead.
        waitFor([&] { return w.gated->waiting == 1; });
        EXPECT_EQ(intents().size(), 1);
        c.change();
        w.gated->openGate();
        EXPECT_THROW(run(posting), GroupAdmissionCancelled);
        c.undo();
        expectNothingLeft(token(gesture));
        ++gesture;
    }
    // With every change undone, a post goes through.
    run(post(token(gesture), fileOf(fileContent(9'000, gesture))));
}

TEST_F(SourceTest, ACommitItsGuardRollsBackLeavesNoRowAndNoCopy)
{
    // The last check a post makes is the one its commit asks before the transaction ends.
    int calls = 0;
    // The counter starts at 1 on the first call, so -1 is never reached and the first post runs
    // through while its checks are counted.
    int failAt = -1;
    auto counted = [&](const QString &gesture) {
        calls = 0;
        // Answers true except on call number failAt. With the same size and options, the second
        // post asks as often as the first, so the count from one marks the last check of the
        // other.
        return source->post(gesture, [&] { return ++calls != failAt; }, w.engine(1),
                            fileOf(fileContent(5'000, 1)), w.group, false, false, QStringLiteral("look"));
    };
    run(counted(token('a')));
    const int checks = calls;
    // With few checks the last one might not be the commit's, so the rest of the test would prove
    // little.
    ASSERT_GT(checks, 3);
    failAt = checks;
    const int writes = w.gated->writes;
    EXPECT_THROW(run(counted(token('b'))), GroupAdmissionCancelled);
    // One more write shows that the second post got past its copy, so the missing file checked
    // next was removed and not merely never made.
    EXPECT_EQ(w.gated->writes, writes + 1) << "the copy was written before the commit";
    expectNothingLeft(token('b'));
    // The remaining copy belongs to the first post; cleaning up after the second must not touch
    // it, although both files have the same content.
    EXPECT_EQ(w.files().size(), 1);
    // The rollback has to cover the engine's list in memory as well as the database row.
    for (const auto &message : w.engine(1).groups().at(w.group)->messages) {
        EXPECT_NE(wendl::json::toQString((*message)["id"]), reference(token('b')));
    }
}

TEST_F(SourceTest, AWholeHistoryErasureDuringAPostCancelsItAndWaitsForIt)
{
    w.gated->closeGate();
    wendl::Future<QString> posting = post(token('a'), fileOf(fileContent(9'000)));
    waitFor([&] { return w.gated->waiting == 1; });
    bool erased = false;
    // The erasure goes through the same guards as the post, so it must cancel the post and yet not
    // run its body until the post has ended.
    QCoro::Task<> erasure = w.guards->run<void>(MessageHistoryScope::allHistory(), [&]() -> QCoro::Task<> {
        erased = true;
        co_return;
    });
    // Gives the event loop turns to run the erasure; without this the flag would be false simply
    // because nothing had a chance to happen.
    wendl::test::settle();
    EXPECT_FALSE(erased) << "the erasure went on while the post ran";
    w.gated->openGate();
    EXPECT_THROW(run(posting), GroupAdmissionCancelled);
    run(std::move(erasure));
    EXPECT_TRUE(erased);
    expectNothingLeft(token('a'));

    // The scopes that touch a post of p1 in the group.
    const QString id = postId(QStringLiteral("r"));
    // A group scope names the group as first id and the device as second id. A message id narrows
    // it to one post, matched exactly: the same id with an x appended is not affected. A direct
    // conversation with the owner leaves group posts alone.
    MessageHistoryScope conversation;
    conversation.groups = true;
    conversation.firstId = QStringLiteral("group:") + w.group;
    conversation.secondId = QStringLiteral("p1");
    EXPECT_TRUE(GroupAttachmentSource::affected(conversation, w.group, id, QStringLiteral("p1")));
    EXPECT_FALSE(GroupAttachmentSource::affected(conversation, w.group, id, QStringLiteral("p2")));
    MessageHistoryScope single = conversation;
    single.messageId = id;
    EXPECT_TRUE(GroupAttachmentSource::affected(single, w.group, id, QStringLiteral("p1")));
    single.messageId = id + QStringLiteral("x");
    EXPECT_FALSE(GroupAttachmentSource::affected(single, w.group, id, QStringLiteral("p1")));
    EXPECT_FALSE(GroupAttachmentSource::affected(MessageHistoryScope::conversation("p1", "owner"), w.group, id,
                                                 QStringLiteral("p1")));
}

TEST_F(SourceTest, AVideosLocationIsGoneFromTheStoredCopy)
{
    const QByteArray ftyp = box("ftyp", QByteArray("isom") + QByteArray::fromHex("00000200") + "isomiso2");
    // The location text sits in moov, udta, meta, ahead of the media data, so cutting it out would
    // shift everything after it.
    const QByteArray moov = box("moov", box("mvhd", QByteArray(20, 'm')) +
                                            box("udta", box("meta", QByteArray("location+47.1+8.5"))));
    const QByteArray video = ftyp + moov + box("mdat", QByteArray(3'000, 'v'));
    const QString ref = run(post(token('a'), fileOf(video, QStringLiteral("walk.mp4"))));
    const QByteArray stored = readAll(row(ref, QStringLiteral("filePath")).value(0));
    // An equal size shows that the metadata is blanked in place, which keeps the offsets of the
    // media data valid.
    EXPECT_EQ(stored.size(), video.size());
    EXPECT_FALSE(stored.contains("location"));
    // The recorded hash is that of the cleaned copy, not of the picked file, since the copy is
    // what the message refers to.
    EXPECT_EQ(row(ref, QStringLiteral("fileHash")).value(0), sha256Hex(stored));

    // A file that calls itself a video but is none is refused.
    EXPECT_THROW(run(post(token('b'), fileOf(QByteArray(2'000, 'x'), QStringLiteral("fake.mp4")))),
                 VideoPreparationException);
    expectNothingLeft(token('b'));
}

TEST_F(SourceTest, VoiceClipsPassTheClipCheckBeforeAnythingIsStored)
{
    const QByteArray clip = wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a"));
    const QString ref = run(post(token('a'), fileOf(clip, QStringLiteral("talk.m4a")), QStringLiteral("voice"), true));
    EXPECT_EQ(row(ref, QStringLiteral("ptt, fileSize")),
              QStringList{QStringLiteral("1|") + QString::number(clip.size())});
    const wendl::Json stored = wendl::json::parse(row(ref, QStringLiteral("groupData")).value(0));
    EXPECT_EQ(stored["attachment"]["mimeType"], "audio/mp4");
    EXPECT_EQ(stored["attachment"]["ptt"], true);

    // 262,145 is 256 KiB plus one byte. The clip is padded rather than replaced, so it is its size
    // that gets it refused.
    const QByteArray oversized = wendl::test::paddedClip(clip, 262'145);
    EXPECT_THROW(run(post(token('b'), fileOf(oversized, QStringLiteral("talk.m4a")), QStringLiteral("voice"), true)),
                 wendl::FormatError);
    expectNothingLeft(token('b'));
    // The one file left is the first clip's copy.
    EXPECT_EQ(w.files().size(), 1);
}

TEST_F(SourceTest, RefusedAdmissionsWritesAndAdoptions)
{
    auto file = fileOf(fileContent(3'000));
    expectError<StateError>([&] { run(post(QStringLiteral("short"), file)); },
                            QStringLiteral("Invalid group source admission"));
    expectError<StateError>(
        [&] { run(source->post(token('a'), {}, w.engine(0), file, w.group, false, false, QStringLiteral("x"))); },
        QStringLiteral("Invalid group source admission"));
    MessageHistoryGuards otherGuards;
    // The guards here are not the ones the inbox works with, and the constructor refuses the mix
    // before an object exists.
    expectError<ArgumentError>([&] { GroupAttachmentSource(otherGuards, *w.inbox, media, *w.p1.groups); },
                               QStringLiteral("Group source and inbox must share a database"));

    // The copy read back differs from the bytes written.
    w.gated->tamperReads = true;
    expectError<StateError>([&] { run(post(token('b'), file)); }, QStringLiteral("Group source write changed"));
    w.gated->tamperReads = false;
    expectNothingLeft(token('b'));

    // The engine already holds the post whose row went: its commit writes no file row.
    const QString ref = run(post(token('c'), file));
    // Removes the row behind the engine's back. The repeated gesture then finds no stored post to
    // answer from, while the engine still holds the message, so the two disagree at the commit.
    w.raw()->execute(QStringLiteral("DELETE FROM messages WHERE uniqueId = '") + postId(ref) + u'\'');
    expectError<StateError>([&] { run(post(token('c'), file)); }, QStringLiteral("Group source not adopted"));
    expectNothingLeft(token('c'));
    // An empty directory also covers the first post's copy, which lost its row by the manual
    // delete.
    EXPECT_TRUE(w.files().isEmpty()) << "the copy no row refers to is gone";
}

TEST_F(SourceTest, TransportAndClose)
{
    QStringList order;
    const std::function<void()> detach = source->attachTransport([&]() -> QCoro::Task<> {
        order << QStringLiteral("transport");
        co_return;
    });
    expectError<StateError>([&] { source->attachTransport([]() -> QCoro::Task<> { co_return; }); },
                            QStringLiteral("Group media transport already attached or closing"));
    // Detaching frees the single place, so another transport can be attached; the order checked at
    // the end shows that the detached one never ran.
    detach();
    source->attachTransport([&]() -> QCoro::Task<> {
        order << QStringLiteral("second transport");
        co_return;
    });
    run(source->ready());

    w.gated->closeGate();
    wendl::Future<QString> posting = post(token('a'), fileOf(fileContent(3'000)));
    waitFor([&] { return w.gated->waiting == 1; });
    // Called but not awaited while a post is held. The refusals that follow show that closing
    // takes effect at the call, not when its future completes.
    wendl::Future<void> closing = source->close();
    expectError<StateError>([&] { run(source->ready()); }, QStringLiteral("Group source closed"));
    expectError<StateError>([&] { run(post(token('b'), fileOf(fileContent(10)))); },
                            QStringLiteral("Invalid group source admission"));
    expectError<StateError>([&] { source->attachTransport([]() -> QCoro::Task<> { co_return; }); },
                            QStringLiteral("Group media transport already attached or closing"));
    w.gated->openGate();
    EXPECT_THROW(run(posting), GroupAdmissionCancelled);
    run(closing);
    EXPECT_TRUE(source->isClosed());
    EXPECT_EQ(order, QStringList{QStringLiteral("second transport")});
    expectNothingLeft(token('a'));
    // Closing a closed source completes without an error.
    run(source->close());

    // The inbox's close closes a source attached to it.
    auto second = std::make_unique<GroupAttachmentSource>(*w.guards, *w.inbox, media, *w.p1.groups);
    run(w.inbox->close());
    EXPECT_TRUE(second->isClosed());
}

TEST_F(SourceTest, ARecoveryThatFailedIsTriedAgain)
{
    // Another holder owns the storage, so recovery cannot run, and a post fails with the same
    // error because it depends on that recovery.
    std::unique_ptr<StorageOwnership> other = run(w.storage->acquireOwnership());
    expectError<StateError>([&] { run(source->ready()); }, QStringLiteral("Group attachment storage is not owned"));
    expectError<StateError>([&] { run(post(token('a'), fileOf(fileContent(100)))); },
                            QStringLiteral("Group attachment storage is not owned"));
    // The failed post must give its slot back, or failures would use up the limit of two.
    EXPECT_EQ(source->runningWorks(), 0);
    run(other->release());
    // The failure is not remembered: once the other owner lets go, the same source object recovers
    // and posts.
    run(source->ready());
    run(post(token('a'), fileOf(fileContent(100))));
}

// ---- a post killed on its way -------------------------------------------------------------------

namespace {

const char *const kCrashDir = "WENDL_GROUP_SOURCE_CRASH_DIR";
const char *const kCrashStage = "WENDL_GROUP_SOURCE_CRASH_STAGE";

} // namespace

// Run only as the child of the test below: posts one file on the database and attachment
// directory it is given and reports the copy's path at the stage asked for, then waits to be killed.
TEST(GroupAttachmentSourceCrash, PostChild)
{
    const QString dir = QString::fromUtf8(qgetenv(kCrashDir));
    // In a normal run the variable is unset, so the test skips itself instead of waiting to be
    // killed.
    if (dir.isEmpty()) {
        GTEST_SKIP() << "runs only as the child of AKilledPostIsCleanedAtTheNextStart";
    }
    const bool committed = qgetenv(kCrashStage) == "committed";
    GroupAttachmentWorld w(dir);
    AppServices services;
    MediaOptimizationService media{services};
    GroupAttachmentSource source(*w.guards, *w.inbox, media, *w.p1.groups);
    run(source.ready());
    if (!committed) {
        w.gated->closeReads(); // the copy is written and the intent recorded; nothing is committed
    }
    wendl::Future<QString> posting = source.post(token('a'), {}, w.engine(1), fileOf(fileContent(50'000)), w.group,
                                                 false, false, QStringLiteral("look"));
    if (committed) {
        const QString ref = run(posting);
        // A leftover intent beside the committed message.
        const QString path =
            w.query(QStringLiteral("SELECT filePath FROM messages WHERE uniqueId LIKE '%") + ref + u'\'').value(0);
        const QString id = QStringLiteral("group:") + w.group + u':' + ref;
        const wendl::Json stored =
            wendl::json::parse(w.query(QStringLiteral("SELECT groupData FROM messages WHERE uniqueId = '") + id + u'\'')
                                   .value(0));
        // Rebuilt from the stored attachment and encoded with the source's own function, so
        // recovery reads the planted intent like a real one. It reproduces a kill between the
        // commit and the removal of the intent.
        const GroupAttachmentBinding binding(wendl::GroupAttachment::fromJson(stored["attachment"]),
                                             QStringLiteral("p1"), w.group, QStringLiteral("p1"), ref);
        auto raw = w.raw();
        raw->run(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, 0)"),
                 {GroupAttachmentWrite::kSourceNamespace, id, GroupAttachmentWrite::encode(binding, path)});
        std::printf("copy %s\n", qPrintable(path));
    } else {
        // The post is now held at reading back its copy, so the file is on disk and no message
        // refers to it.
        waitFor([&] { return w.gated->readsWaiting == 1; });
        const QString path = w.directory + u'/' + w.files().value(0);
        std::printf("copy %s\n", qPrintable(path));
    }
    // Output to a pipe is buffered, and the process does not exit by itself soon; without the
    // flush the parent would wait for a line that stays in the buffer.
    std::fflush(stdout);
    // The condition never holds, so the child stays alive with its post pending until the parent
    // kills it.
    wendl::test::waitInEventLoop([] { return false; }, 600'000, 200);
}

TEST(GroupAttachmentSourceCrash, AKilledPostIsCleanedAtTheNextStart)
{
    // The stages need opposite outcomes: a copy that was only written must go, one with a
    // committed message must stay. The intent goes in both.
    for (const char *stage : {"written", "committed"}) {
        SCOPED_TRACE(stage);
        wendl::test::TempDir dir;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kCrashDir), dir.path());
        // The child's own scratch folders go inside this one: a killed child cannot remove them.
        environment.insert(QStringLiteral("TMPDIR"), dir.path());
        environment.insert(QString::fromLatin1(kCrashStage), QString::fromLatin1(stage));
        child.setProcessEnvironment(environment);
        // Keeps error output out of the text searched for the path; it is still available for the
        // failure message.
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=GroupAttachmentSourceCrash.PostChild")});
        ASSERT_TRUE(child.waitForStarted(30'000));
        QByteArray output;
        QString path;
        while (path.isEmpty()) {
            ASSERT_TRUE(child.waitForReadyRead(120'000))
                << "the child reported nothing: " << child.readAllStandardError().right(3000).toStdString();
            output += child.readAllStandardOutput();
            for (const QByteArray &line : output.split('\n')) {
                // A read may end in the middle of the line. A candidate counts only once its
                // newline has arrived, otherwise a truncated path would be taken.
                if (line.startsWith("copy ") && output.contains(line + '\n')) {
                    path = QString::fromUtf8(line.mid(5));
                }
            }
        }
        child.kill(); // SIGKILL: no destructor, no close
        ASSERT_TRUE(child.waitForFinished(30'000));
        // The copy must have survived the kill, or its absence later would say nothing about
        // recovery.
        ASSERT_TRUE(QFileInfo::exists(path));

        GroupAttachmentWorld w(dir.path());
        AppServices services;
        MediaOptimizationService media{services};
        GroupAttachmentSource source(*w.guards, *w.inbox, media, *w.p1.groups);
        // Recovery has finished when this returns, so the checks below need no further waiting.
        run(source.ready());
        EXPECT_TRUE(w.query(QStringLiteral("SELECT id FROM feature_records WHERE namespace = "
                                           "'group_attachment_source_writes'"))
                        .isEmpty());
        EXPECT_EQ(QFileInfo::exists(path), std::string(stage) == "committed");
        EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".part")));
        run(source.close());
    }
}
