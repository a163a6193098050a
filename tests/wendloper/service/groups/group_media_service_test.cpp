/*
 * Drives one member's group media service through start, failed start, restart, revocation and
 * close, against a small world of engines, a store and a raw database. The fixture hands the
 * service callbacks that read or write its own fields, so a test steers it by flipping enabled and
 * watches it through attached, revoke and detached. Content arrives either straight through the
 * store or through the service's files, and the results are read back as presentations, header
 * checks, table rows and a revision number.
 */
#include "group_attachment_world.h"

#include "media/attachment_file.h"
#include "media/media_exceptions.h"
#include "service/attachments/media_optimization_service.h"
#include "service/core/app_services.h"
#include "service/groups/group_media_database_files.h"
#include "service/groups/group_media_service.h"
#include "service/storage/feature_store.h"

#include "support/expect_error.h"

#include "groups/group_errors.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::GroupAdmissionCancelled;
using wendl::StateError;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// p1's group media service over the world's attachment directory, history guards and engine,
// attached to nothing but a note of the attach, without links (so every post is mesh-only).
struct ServiceTest : ::testing::Test {
    GroupAttachmentWorld w;
    AppServices services;
    MediaOptimizationService media{services};
    // Read through a callback at each question, so flipping it changes the answers of a running
    // service without a rebuild.
    bool enabled = true;
    std::shared_ptr<wendl::GroupMediaTransfer> attached;
    GroupMediaService::Revoke revoke;
    int detached = 0;
    QStringList warnings;
    std::unique_ptr<GroupMediaService> service;

    ServiceTest()
    {
        // The service builds an inbox of its own over the directory.
        run(w.inbox->close());
        w.inbox.reset();
    }
    // Closing comes before any member is destroyed: the service's callbacks point into this
    // fixture, and the coroutine that closes it still needs the world.
    ~ServiceTest() override { stop(); }

    // Returns without waiting for ready(), which lets a test look at a service whose start has yet
    // to succeed or fail. Tests that need a working one call started().
    GroupMediaService &build()
    {
        service = std::make_unique<GroupMediaService>(GroupMediaService::Inputs{
            [this] { return enabled; }, *w.gated, w.engine(1), *w.guards,
            [this](std::shared_ptr<wendl::GroupMediaTransfer> transfer, GroupMediaService::Revoke callback) {
                // Sharing ownership keeps the transfer alive here after the service closes, so a
                // test can still ask whether it was closed.
                attached = std::move(transfer);
                revoke = std::move(callback);
                return GroupMediaService::Detach([this] { ++detached; });
            },
            [] { return std::vector<wendl::GroupMediaLink>(); },
            [this](std::exception_ptr error) { warnings.append(wendl::exceptionMessage(error)); }, media,
            [this](QString path, std::int64_t start, std::int64_t end) {
                return w.storage->readRange(std::move(path), start, end);
            }});
        return *service;
    }
    GroupMediaService &started()
    {
        build();
        run(service->ready());
        return *service;
    }
    // Does nothing without a service. A test may already have closed it, so onClose() can run a
    // second time here. Followed by started(), this acts as a restart over the same world and
    // database.
    void stop()
    {
        if (service) {
            run(service->onClose());
            service.reset();
        }
    }
    // The owner's parcel header of `kind` for p1 about `reference`.
    wendl::GroupMediaHeader header(const QString &reference, const QString &kind = QStringLiteral("block"))
    {
        // The epoch is taken from p1's present copy of the group, so the header matches the
        // group's state at the time of the call.
        return wendl::GroupMediaHeader(1, w.group, w.engine(1).groups().at(w.group)->epoch(), w.profile(0).id,
                                       w.profile(1).id, reference, kind, std::nullopt, GroupAttachmentWorld::kRoute,
                                       1);
    }
    std::int64_t expiresOf(const QString &reference)
    {
        for (const auto &message : w.engine(1).groups().at(w.group)->messages) {
            if (wendl::json::textField(*message, "id") == reference) {
                return wendl::json::intField(*message, "expires").value_or(0);
            }
        }
        // 0 stands for a message that is not found, as it does for one without an expiry.
        return 0;
    }
    QStringList retiredRows()
    {
        return w.query(QStringLiteral("SELECT id || '=' || data FROM feature_records WHERE namespace = "
                                      "'group_media_retired' ORDER BY id"));
    }
    std::optional<GroupMediaPresentation> shown(const QString &reference)
    {
        return run(service->presentation(w.group, reference));
    }
};

} // namespace

TEST_F(ServiceTest, AMalformedRetirementRecordKeepsGroupMediaOffUntilItIsMendedAndCloseEndsIt)
{
    // The row has to be in place before build(), since the start is what reads it. Its version is
    // 2, while the mended record below carries 1.
    w.raw()->execute(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES "
                                    "('group_media_retired', 'g|m', '{\"v\":2,\"expires\":5}', 0)"));
    build();
    // The attach callback has already run when build() returns, before the start is known to fail.
    ASSERT_TRUE(attached);
    expectError<StateError>([&] { run(service->ready()); },
                            QStringLiteral("Group media retirement record needs recovery"));
    EXPECT_FALSE(service->available());
    // A failed start makes a presentation throw, unlike a service that is switched off, which
    // answers with nothing.
    EXPECT_THROW(run(service->presentation(w.group, QStringLiteral("x"))), StateError);

    // Mended, the next call starts again; the window that already expired leaves the table.
    w.raw()->execute(QStringLiteral("UPDATE feature_records SET data = '{\"v\":1,\"expires\":5}' WHERE namespace = "
                                    "'group_media_retired'"));
    run(service->ready());
    EXPECT_TRUE(service->available());
    EXPECT_TRUE(retiredRows().isEmpty());
    EXPECT_TRUE(service->retiredWindows().isEmpty());

    // Closing detaches once and closes the transfer. From then on ready() does not start the
    // service again, as it did after the failed start, but reports it closed.
    run(service->onClose());
    EXPECT_FALSE(service->available());
    EXPECT_EQ(detached, 1);
    EXPECT_TRUE(attached->isClosed());
    expectError<StateError>([&] { run(service->ready()); }, QStringLiteral("Group media closed"));
    expectError<StateError>(
        [&] {
            run(service->post(w.group, std::make_shared<NamedMemoryFile>(QByteArray("x"), QStringLiteral("a.txt")),
                              [] { return true; }));
        },
        QStringLiteral("Group media closed"));
}

TEST_F(ServiceTest, AnErasedMessagesPartsAreRefusedUntilItsFormerExpiryAlsoAfterARestart)
{
    const QString erased = w.post(20'000, 1);
    const QString kept = w.post(20'000, 2);
    started();
    EXPECT_TRUE(service->_current(header(erased)));

    MessageHistoryScope single;
    single.groups = true;
    single.messageId = w.binding(erased).id();
    // The guarded operation has an empty body, so the retirement comes from running the guard for
    // this scope alone. The message itself stays in the engine, which is why its expiry can still
    // be read afterwards.
    run(w.guards->run<void>(single, []() -> QCoro::Task<> { co_return; }));
    const std::int64_t expires = expiresOf(erased);
    const QString key = w.group + u'|' + erased;
    // The window is held in memory and as a row under the same "group|message" key; the row is
    // what a restart has to go on.
    EXPECT_EQ(service->retiredWindows().value(key), expires);
    EXPECT_EQ(retiredRows(), QStringList{key + QStringLiteral("={\"v\":1,\"expires\":") + QString::number(expires) +
                                         u'}'});
    EXPECT_FALSE(service->_current(header(erased)));
    EXPECT_TRUE(service->_current(header(kept)));

    // The new service knows of the erasure only from the table, and refuses a "complete" header
    // just as it does a "block" one.
    stop();
    started();
    EXPECT_FALSE(service->_current(header(erased)));
    EXPECT_FALSE(service->_current(header(erased, QStringLiteral("complete"))));

    // At its former expiry the window holds nothing back, and the next start drops it.
    w.mesh.setNow(expires);
    // The expiry is the first moment at which the parts pass again: the window covers times below
    // expires, not expires itself.
    EXPECT_TRUE(service->_current(header(erased)));
    stop();
    started();
    EXPECT_TRUE(retiredRows().isEmpty());
    EXPECT_TRUE(service->retiredWindows().isEmpty());
}

TEST_F(ServiceTest, PresentationsStopsAndReadMarksFollowWhoHoldsWhat)
{
    const QString incoming = w.post(20'000, 1);
    // Block 0 alone brings 6,144 of the 20,000 bytes, so the file stays incomplete: no path to
    // open, and marking it read fails.
    run(w.store->persistBlock(w.binding(incoming), w.block(incoming, 0), {}));
    started();
    std::optional<GroupMediaPresentation> partial = shown(incoming);
    ASSERT_TRUE(partial);
    EXPECT_EQ(*partial, (GroupMediaPresentation{std::nullopt, 6'144, false, false}));
    expectError<StateError>([&] { run(service->markRead(w.group, incoming)); },
                            QStringLiteral("Group file unavailable"));

    // A recipient stops an incomplete file for itself.
    const std::int64_t before = service->revision();
    run(service->stopFile(w.group, incoming));
    EXPECT_GT(service->revision(), before);
    EXPECT_TRUE(shown(incoming)->stopped);

    // A complete file: the recipient can no longer stop it, and reading marks it read.
    const QString complete = w.post(5'000, 2);
    // 5,000 bytes fit into one block, so receiving block 0 completes the file.
    run(service->files().receive(w.blockScope(complete, 0)));
    const std::int64_t held = service->revision();
    run(service->stopFile(w.group, complete));
    // An unchanged revision shows that the stop was ignored, where the stop of the incomplete file
    // raised it.
    EXPECT_EQ(service->revision(), held);
    EXPECT_FALSE(shown(complete)->stopped);
    run(service->markRead(w.group, complete));
    const std::optional<GroupMediaPresentation> opened = shown(complete);
    ASSERT_TRUE(opened && opened->filePath);
    EXPECT_EQ(readAll(*opened->filePath), w.contents.value(complete));
    EXPECT_TRUE(opened->read);

    // One's own file: shown whole, never marked read; without a fast link a post is mesh-only.
    const QString own = run(service->post(
        w.group, std::make_shared<NamedMemoryFile>(fileContent(9'000, 3), QStringLiteral("notes.bin")),
        [] { return true; }));
    EXPECT_EQ(shown(own)->receivedBytes, 9'000);
    run(service->markRead(w.group, own));
    EXPECT_FALSE(shown(own)->read);
    // The author stops its own file for every recipient, until it is stopped.
    EXPECT_FALSE(shown(own)->stopped);
    run(service->stopFile(w.group, own));
    EXPECT_TRUE(shown(own)->stopped);
    const std::int64_t stoppedAt = service->revision();
    run(service->stopFile(w.group, own));
    EXPECT_EQ(service->revision(), stoppedAt);
    // With no links to offer, 300,000 bytes are too many for a post, though the 9,000 above went
    // through.
    EXPECT_THROW(run(service->post(
                     w.group, std::make_shared<NamedMemoryFile>(fileContent(300'000, 4), QStringLiteral("big.bin")),
                     [] { return true; })),
                 FastRouteRequiredException);
    // The last argument is asked whether the post may still go ahead; a false answer cancels it
    // even for a file of 10 bytes.
    EXPECT_THROW(run(service->post(w.group,
                                   std::make_shared<NamedMemoryFile>(fileContent(10, 5), QStringLiteral("a.bin")),
                                   [] { return false; })),
                 GroupAdmissionCancelled);
    enabled = false;
    EXPECT_FALSE(shown(own));
    enabled = true;

    // A group left: the received file that cannot arrive any more shows stopped with nothing held.
    const QString another = w.post(20'000, 6);
    // Holding a block first makes the loss visible: the count falls from 6,144 to 0 once the group
    // is left.
    run(w.store->persistBlock(w.binding(another), w.block(another, 0), {}));
    EXPECT_EQ(shown(another)->receivedBytes, 6'144);
    run(w.engine(1).leave(w.group));
    w.mesh.settle();
    const std::optional<GroupMediaPresentation> gone = shown(another);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, (GroupMediaPresentation{std::nullopt, 0, true, false}));
}

TEST_F(ServiceTest, ARevocationHoldsThePeersHeadersBackUntilItEnds)
{
    const QString reference = w.post(20'000, 1);
    const QString small = w.post(5'000, 2);
    started();
    ASSERT_TRUE(revoke);
    // A reception of the peer's file held in its owned write: the revocation drains it.
    w.gated->closeGate();
    wendl::Future<wendl::GroupMediaLocalState> receiving =
        wendl::share(service->files().receive(w.blockScope(small, 0)));
    waitFor([&] { return w.gated->waiting == 1; });
    wendl::Future<void> revoking = wendl::share(revoke(w.profile(0).id));
    wendl::test::settle();
    // The revocation cannot finish while the write is held, and for that time the peer's headers
    // are refused, even about another message.
    ASSERT_FALSE(revoking.isReady());
    EXPECT_FALSE(service->_current(header(reference)));
    w.gated->openGate();
    run(revoking);
    // The drained reception ends in an error rather than a stored file, and by then the revocation
    // is over, so headers pass again.
    EXPECT_TRUE(receiving.isReady() && receiving.hasError());
    EXPECT_TRUE(service->_current(header(reference)));
    const std::int64_t revision = service->revision();
    EXPECT_GT(revision, 0);
    enabled = false;
    EXPECT_FALSE(service->_current(header(reference)));
}
