/*
 * Checks the port through which group media reads and writes files kept in the database, in a
 * small world where profile 0 is the group's owner and profile 1 the local member under test.
 * Sending goes from a send scope through the message row to a ranged file read, and receiving goes
 * from a block scope through the inbox to an announcement of the finished file. The tests change
 * rows, cut reads short, hold operations at a gate and run erasures to see which requests are
 * refused and with which error. The port is built on the attachment source and must be closed
 * before it.
 */
#include "group_attachment_world.h"

#include "media/attachment_file.h"
#include "service/attachments/media_optimization_service.h"
#include "service/core/app_services.h"
#include "service/groups/group_attachment_source.h"
#include "service/groups/group_media_database_files.h"

#include "support/expect_error.h"

#include "groups/group_errors.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::FormatError;
using wendl::GroupAdmissionCancelled;
using wendl::StateError;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// A gesture token of 24 equal characters, so tokens made from different letters differ.
QString token(char c)
{
    return QString(24, QChar::fromLatin1(c));
}

struct FilesTest : ::testing::Test {
    GroupAttachmentWorld w;
    AppServices services;
    MediaOptimizationService media{services};
    std::unique_ptr<GroupAttachmentSource> source =
        std::make_unique<GroupAttachmentSource>(*w.guards, *w.inbox, media, *w.p1.groups);
    // One entry "binding id@path" for each file reported as completed.
    QStringList announced;
    // While set, the reader below drops the last byte of what it read, which simulates a file that
    // shrank on disk while its row stayed the same.
    bool shortRead = false;
    std::unique_ptr<GroupMediaDatabaseFiles> files = std::make_unique<GroupMediaDatabaseFiles>(
        *source, w.engine(1), *w.inbox,
        [this](const GroupAttachmentBinding &binding, const QString &path) {
            announced.append(binding.id() + u'@' + path);
        },
        [this](QString path, std::int64_t start, std::int64_t end) -> QCoro::Task<QByteArray> {
            QByteArray bytes = co_await w.storage->readRange(path, start, end);
            co_return shortRead ? bytes.chopped(1) : bytes;
        });

    // The port works on the source, so it closes first. Errors from closing the source are
    // swallowed because an exception that leaves a destructor ends the process.
    ~FilesTest() override
    {
        run(files->close());
        try {
            run(source->close());
        } catch (const std::exception &) {
        }
    }

    // p1's own post of `content`; its reference.
    QString ownPost(const QByteArray &content, char gesture = 'a')
    {
        return run(source->post(token(gesture), [] { return true; }, w.engine(1),
                                std::make_shared<NamedMemoryFile>(content, QStringLiteral("notes.bin")), w.group,
                                false, false, QStringLiteral("look")));
    }
    // p1's send scope of `kind` towards the owner for its own post.
    std::shared_ptr<const wendl::GroupMediaSendScope> sendScope(const QString &reference,
                                                                const QString &kind = QStringLiteral("block"))
    {
        // Sent by p1 to the owner at the group's current epoch. The epoch is read at the time of
        // the call, so a scope built later follows the group.
        const wendl::GroupMediaHeader header(1, w.group, w.engine(1).groups().at(w.group)->epoch(), w.profile(1).id,
                                             w.profile(0).id, reference, kind, std::nullopt,
                                             GroupAttachmentWorld::kRoute, 1);
        auto scope = w.engine(1).mediaSendScope(header, w.profile(0), true);
        // A non-fatal check, since GoogleTest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(scope) << "no send scope";
        return scope;
    }
    QByteArray read(const QString &reference, std::int64_t start, std::int64_t end)
    {
        return run(files->source(sendScope(reference), start, end));
    }
    void sql(const QString &statement) { w.raw()->execute(statement); }
};

} // namespace

TEST_F(FilesTest, TheSourceServesWholeBlocksOfTheOwnCopyOnly)
{
    // One byte more than 6144, so the file has a full block 0 to 6144 and a last block of a single
    // byte, 6144 to 6145.
    const QByteArray content = fileContent(6'145, 7);
    const QString reference = ownPost(content);
    EXPECT_EQ(read(reference, 0, 6'144), content.first(6'144));
    EXPECT_EQ(read(reference, 6'144, 6'145), content.mid(6'144));

    // Each range breaks the block rule in its own way: ending past the file by one byte or by a
    // whole block, spanning two blocks, starting off a boundary, starting below zero, starting
    // past the end, and stopping short of a full block that is not the last. {1, 6145} has the
    // right length of 6144 and fails on its start alone.
    const std::vector<std::pair<std::int64_t, std::int64_t>> refused = {
        {6'144, 6'146}, {6'144, 12'288}, {0, 6'145}, {1, 6'145}, {-6'144, 0}, {12'288, 12'289}, {0, 6'143}};
    for (const auto &range : refused) {
        SCOPED_TRACE(range.first);
        expectError<FormatError>([&] { read(reference, range.first, range.second); },
                                 QStringLiteral("Invalid group source range"));
    }
    // A stop is no block to serve.
    expectError<FormatError>([&] { run(files->source(sendScope(reference, QStringLiteral("stop")), 0, 6'144)); },
                             QStringLiteral("Invalid group source range"));
}

TEST_F(FilesTest, TheSourceRefusesACopyThatNoLongerMatchesTheAttachment)
{
    const QString reference = ownPost(fileContent(6'145, 8));
    // Starts with a space so that it can be appended to any statement. The row is found by
    // "group:", the group, a colon and the reference.
    const QString row = QStringLiteral(" WHERE uniqueId = 'group:") + w.group + u':' + reference + u'\'';
    struct Case {
        const char *what;
        QString change;
        QString undo;
        const char *error;
    };
    // Size, hash and path are checked against the binding, while a changed file name inside
    // groupData counts as a changed descriptor and gives another error. Each change has an exact
    // undo, such as putting 'x' before the hash and cutting it off again.
    const std::vector<Case> cases = {
        {"another size", QStringLiteral("UPDATE messages SET fileSize = fileSize + 1") + row,
         QStringLiteral("UPDATE messages SET fileSize = fileSize - 1") + row, "Group source binding changed"},
        {"another hash", QStringLiteral("UPDATE messages SET fileHash = 'x' || fileHash") + row,
         QStringLiteral("UPDATE messages SET fileHash = substr(fileHash, 2)") + row, "Group source binding changed"},
        {"no path", QStringLiteral("UPDATE messages SET filePath = '', groupData = groupData") + row, QString(),
         "Group source binding changed"},
        {"another descriptor",
         QStringLiteral("UPDATE messages SET groupData = replace(groupData, '\"notes.bin\"', '\"other.bin\"')") + row,
         QStringLiteral("UPDATE messages SET groupData = replace(groupData, '\"other.bin\"', '\"notes.bin\"')") + row,
         "Group source descriptor changed"},
    };
    // Saved before any change, because the "no path" case erases it and its empty undo is replaced
    // by a statement that writes this path back.
    const QString path = w.query(QStringLiteral("SELECT filePath FROM messages") + row).value(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sql(c.change);
        expectError<StateError>([&] { read(reference, 0, 6'144); }, QString::fromLatin1(c.error));
        sql(c.undo.isEmpty() ? QStringLiteral("UPDATE messages SET filePath = '") + path + u'\'' + row : c.undo);
        // The read works again after the undo, so a refusal is not remembered and the next case
        // starts from a good row.
        EXPECT_EQ(read(reference, 0, 6'144).size(), 6'144);
    }
    // The row is intact and the range valid here; only the 6143 bytes returned for a 6144 byte
    // block give the change away.
    shortRead = true;
    expectError<StateError>([&] { read(reference, 0, 6'144); }, QStringLiteral("Group source bytes changed"));
    shortRead = false;
    sql(QStringLiteral("DELETE FROM messages") + row);
    expectError<StateError>([&] { read(reference, 0, 6'144); }, QStringLiteral("Group source unavailable"));
}

TEST_F(FilesTest, ReceptionsStoreBlocksAnnounceCompletedFilesAndLeaveStoppedOnesAlone)
{
    // 5000 bytes fit into one block, so receiving block 0 completes the file.
    const QString small = w.post(5'000, 1);
    const wendl::GroupMediaLocalState done = run(files->receive(w.blockScope(small, 0)));
    EXPECT_TRUE(done.complete);
    ASSERT_EQ(announced.size(), 1);
    EXPECT_TRUE(announced[0].startsWith(w.binding(small).id() + u'@'));
    // Takes everything after the first '@', so a path that contains one itself stays whole.
    EXPECT_EQ(readAll(announced[0].section(u'@', 1)), w.contents.value(small));
    // The same block again completes nothing new.
    EXPECT_TRUE(run(files->receive(w.blockScope(small, 0))).complete);
    EXPECT_EQ(announced.size(), 1);
    run(files->markRead(w.blockScope(small, 0)));
    EXPECT_TRUE(run(files->inventory(w.blockScope(small, 0))).read);

    // 20000 bytes need more than one block, so the file is unfinished when it is stopped.
    const QString stopped = w.post(20'000, 2);
    run(w.store->setLocalState(w.binding(stopped), {}, false, true));
    // Counted after the stop and before the reception, so an equal count afterwards means the
    // block was not stored.
    const QStringList chunks = w.query(QStringLiteral("SELECT COUNT(*) FROM incoming_chunks"));
    const wendl::GroupMediaLocalState state = run(files->receive(w.blockScope(stopped, 0)));
    EXPECT_TRUE(state.stopped);
    EXPECT_EQ(w.query(QStringLiteral("SELECT COUNT(*) FROM incoming_chunks")), chunks);

    // A local stop must be a stop the local member issued as a recipient.
    const QString own = ownPost(fileContent(7'000, 9));
    expectError<FormatError>([&] { run(files->cancelReceiving(sendScope(own, QStringLiteral("block")))); },
                             QStringLiteral("Invalid local group file stop"));
}

TEST_F(FilesTest, ErasuresDrainsAndCloseHoldOperationsBack)
{
    const QString reference = w.post(20'000, 3);
    // A running erasure of the group's history refuses the message's operations.
    wendl::Completer<void> hold;
    // Keeps the erasure open until hold is completed, which gives the test a stretch of time in
    // which the erasure is surely running.
    const auto removeGuard = w.guards->add(std::make_shared<const MessageHistoryGuard>(
        [hold](MessageHistoryScope, MessageHistoryNext next) -> QCoro::Task<> {
            const wendl::Future<void> wait = hold.future();
            co_await wait;
            co_await next();
        }));
    MessageHistoryScope scope;
    scope.groups = true;
    scope.messageId = w.binding(reference).id();
    wendl::Future<void> erasure =
        wendl::share(w.guards->run<void>(scope, []() -> QCoro::Task<> { co_return; }));
    // It has to be refused at once: hold completes only on the next line, so an operation that
    // waited for the erasure would never finish here.
    EXPECT_THROW(run(files->inventory(w.blockScope(reference, 0))), GroupAdmissionCancelled);
    hold.complete();
    run(erasure);
    removeGuard();
    // Once the erasure is over the same request is answered again, so the refusal was tied to the
    // running erasure.
    EXPECT_FALSE(run(files->inventory(w.blockScope(reference, 0))).complete);

    // With nothing running there is nothing to wait for, so the drain is ready immediately.
    EXPECT_TRUE(files->drainWhere([](const wendl::GroupMediaHeader &) { return true; }).isReady());
    // An operation that fails while drained: the drain still ends, without its error.
    const QString small = w.post(5'000, 4);
    w.gated->closeGate();
    wendl::Future<wendl::GroupMediaLocalState> receiving = wendl::share(files->receive(w.blockScope(small, 0)));
    // The reception must have reached the gate before the drains are started, otherwise they might
    // find nothing running.
    waitFor([&] { return w.gated->waiting == 1; });
    EXPECT_EQ(files->running(), 1);
    // The operation at the gate is for a block, so a drain for stops does not wait for it.
    EXPECT_TRUE(files->drainWhere([](const wendl::GroupMediaHeader &header) { return header.kind() == u"stop"; })
                    .isReady());
    // An empty filter covers every operation, so this drain has to wait for the one at the gate.
    wendl::Future<void> drained = files->drainWhere({});
    EXPECT_FALSE(drained.isReady());
    // Blocking the owner while the reception is held makes it fail once the gate opens. The error
    // belongs to the reception's own future and must not show up in the drain.
    w.mesh[1].blocked.insert(QStringLiteral("owner"));
    w.gated->openGate();
    waitFor([&] { return drained.isReady(); });
    EXPECT_FALSE(drained.hasError());
    EXPECT_TRUE(receiving.isReady() && receiving.hasError());
    w.mesh[1].blocked.clear();

    const wendl::Future<void> closed = files->close();
    run(closed);
    // After closing, a request is refused with the same error as during an erasure, so callers
    // meet one kind of cancellation.
    EXPECT_THROW(run(files->inventory(w.blockScope(reference, 0))), GroupAdmissionCancelled);
    EXPECT_TRUE(files->isClosed());
}

TEST_F(FilesTest, ThePortNeedsTheSourcesOwnInbox)
{
    // Shares the guards and the store with the real inbox, yet is refused: the port needs the very
    // inbox object the source uses, not an equivalent one.
    GroupAttachmentInbox other(*w.gated, *w.guards, *w.store);
    expectError<wendl::ArgumentError>(
        [&] {
            GroupMediaDatabaseFiles wrong(*source, w.engine(1), other, {},
                                          [](QString, std::int64_t, std::int64_t) -> QCoro::Task<QByteArray> {
                                              co_return QByteArray();
                                          });
        },
        QStringLiteral("Group media must share source/inbox ownership"));
    run(other.close());

    // The scopes of an erasure that reach a group message for the local member.
    MessageHistoryScope conversation;
    conversation.groups = true;
    conversation.firstId = QStringLiteral("group:g");
    conversation.secondId = QStringLiteral("me");
    MessageHistoryScope single;
    single.groups = true;
    // The reference is the last part of the message id, so this scope reaches "r" in group g and
    // leaves "s" alone.
    single.messageId = QStringLiteral("group:g:r");
    struct Case {
        const char *what;
        MessageHistoryScope scope;
        QString reference;
        bool affected;
    };
    const std::vector<Case> cases = {
        {"everything", MessageHistoryScope::allHistory(), QStringLiteral("r"), true},
        {"no groups", MessageHistoryScope::conversation(QStringLiteral("group:g"), QStringLiteral("me")),
         QStringLiteral("r"), false},
        {"the conversation", conversation, QStringLiteral("r"), true},
        {"the message", single, QStringLiteral("r"), true},
        {"another message", single, QStringLiteral("s"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GroupMediaDatabaseFiles::affectedReference(c.scope, QStringLiteral("g"), c.reference,
                                                             QStringLiteral("me")),
                  c.affected);
    }
    // The same conversation scope does not apply when the local member is not the one it names.
    EXPECT_FALSE(GroupMediaDatabaseFiles::affectedReference(conversation, QStringLiteral("g"), QStringLiteral("r"),
                                                            QStringLiteral("other")));
}
