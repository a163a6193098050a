/*
 * Builds the setting that attachment tests run in and gives them short ways to produce and deliver
 * a file. post keeps the content and descriptor under the reference it returns, and the block,
 * binding and scope helpers look them up by it, so a post has to come first. A block can go
 * straight to the store, or be sealed by the owner, admitted by p1 and handed to the inbox.
 * shutDown takes the inbox and storage down before their database, while raw connections read or
 * alter the same database file.
 */
#pragma once

// Two group engines, the owner and p1, each on a database file of its own: the owner posts
// files to the group, p1 holds the posts as message rows, and the owner's send scopes seal the
// parcels that p1's engine admits as receive scopes. p1 also has the real attachment directory,
// a history guard registry, the attachment store and the inbox.

#include "service/attachments/platform_attachment_store.h"
#include "service/groups/group_attachment_inbox.h"
#include "service/groups/group_attachment_store.h"
#include "service/groups/group_database_store.h"
#include "service/messaging/message_history_guards.h"
#include "service/storage/database_service.h"
#include "service/storage/incoming_file_slots.h"

#include "wendloper/service/storage/database_test_support.h"
#include "gated_attachment_store.h"
#include "support/async_test_support.h"
#include "support/group_fixture.h"

#include "codec/canonical_cbor.h"
#include "crypto/crypto.h"
#include "groups/group_attachment.h"
#include "groups/group_media_parcel.h"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QDir>
#include <QFile>

#include <functional>
#include <iterator>
#include <map>
#include <memory>

namespace wendloper::test {

// A file's bytes, or none where it cannot be read.
inline QByteArray readAll(const QString &path)
{
    // An unreadable file gives the same empty result as an empty one, so compare with expected
    // content that is not empty.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the event loop until `done`, failing the test after a minute of real work.
inline void waitFor(const std::function<bool()> &done)
{
    // The fatal assertion leaves only this function; after a timeout the caller's next lines still
    // run.
    ASSERT_TRUE(wendl::test::waitInEventLoop(done, 60'000)) << "the work did not get there";
}

// One member's database, group store and engine.
struct GroupNode {
    wendl::test::TempDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<GroupDatabaseStore> groups;
    std::unique_ptr<wendl::test::GroupEngineHarness> harness;

    explicit GroupNode(const QString &id, const QString &directory = QString())
    {
        // The clock is set before the database opens, so nothing is stamped with an earlier time.
        time.setWallClock(wendl::Timestamp::fromMillis(1'800'000'000'000));
        database = std::make_unique<DatabaseService>(connectionIn(directory.isEmpty() ? dir.path() : directory), time);
        groups = std::make_unique<GroupDatabaseStore>(*database, [id] { return id; });
        harness = std::make_unique<wendl::test::GroupEngineHarness>(wendl::test::groupPerson(id), groups.get());
    }
    // Valid only while the node owns its harness. GroupAttachmentWorld moves it into the mesh,
    // after which the world's own engine and profile have to be used.
    wendl::PrivateGroupEngine &engine() { return *harness->engine; }
    const wendl::PeerProfile &profile() const { return harness->local.profile; }
};

// Checks that a call fails because a receive capacity is reached.
template<typename Call>
void expectCapacity(Call &&call)
{
    // Both the type and the message are checked. An error of another type passes through and fails
    // the test by itself.
    try {
        call();
        ADD_FAILURE() << "no error; expected IncomingFileCapacityReached";
    } catch (const IncomingFileCapacityReached &error) {
        EXPECT_EQ(error.message(), u"Incoming file capacity reached");
    }
}

// The number of blocks an inventory still misses.
inline std::size_t missingCount(const wendl::FileChunkInventory &inventory)
{
    // The named local keeps both iterators on one object. A 10000-byte file with no block stored
    // gives 2.
    const wendl::MissingOffsets missing = inventory.missingOffsets();
    return std::size_t(std::distance(missing.begin(), missing.end()));
}

// The content of a test file: bytes that differ at every block.
inline QByteArray fileContent(qint64 size, int seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The sequence depends only on the seed, and unsigned arithmetic wraps by definition, so a
    // size and seed give the same bytes in every run.
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // The top byte is used because the low byte of such a generator repeats every 256 steps.
        // As 6144 is 24 times 256, low bytes would make all full blocks identical, and swapped
        // blocks would go unnoticed.
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// The nodes come before the mesh and the services, so the databases outlive everything that was
// built on them.
struct GroupAttachmentWorld {
    static inline const QString kRoute = QString(64, u'e');

    GroupNode owner{QStringLiteral("owner")};
    GroupNode p1;
    wendl::test::GroupMesh mesh;
    QString group;
    QString support = p1.dir.file(QStringLiteral("support"));
    // A starting value only: openServices sets it again, below the directory it is given.
    QString directory = support + QStringLiteral("/WendloperFiles");
    // Whether p1's media service still accepts an attachment.
    std::function<bool(const GroupAttachmentBinding &)> mayReceive = [](const GroupAttachmentBinding &) {
        return true;
    };
    std::unique_ptr<PlatformAttachmentStore> storage;
    // The inbox's view of the storage, whose owned writes a test can hold.
    std::unique_ptr<GatedAttachmentStore> gated;
    std::unique_ptr<MessageHistoryGuards> guards = std::make_unique<MessageHistoryGuards>();
    std::unique_ptr<GroupAttachmentStore> store;
    std::unique_ptr<GroupAttachmentInbox> inbox;
    // The content of each posted file, by reference.
    QHash<QString, QByteArray> contents;
    std::map<QString, wendl::GroupAttachment> descriptors;

    explicit GroupAttachmentWorld(const QString &p1Directory = QString()) : p1(QStringLiteral("p1"), p1Directory)
    {
        for (GroupNode *node : {&owner, &p1}) {
            node->harness->start();
            // The mesh takes ownership and leaves the node's harness null. The order fixes the
            // indexes used below: 0 is the owner, 1 is p1.
            mesh.nodes.push_back(std::unique_ptr<wendl::test::GroupEngineHarness>(node->harness.release()));
        }
        mesh.link(0, 1);
        group = wendl::test::run(mesh[0].engine->create(QStringLiteral("Crew"), {mesh[1].local.profile}))->id();
        // p1 has to receive the new group before it can decide on it, and the second settle
        // carries its decision back to the owner.
        mesh.settle();
        wendl::test::run(mesh[1].engine->decide(group, true));
        mesh.settle();
        // Has to be set before the next line, because p1DatabaseDirectory reads it.
        p1Directory_ = p1Directory;
        openServices(p1DatabaseDirectory());
    }
    ~GroupAttachmentWorld() { shutDown(); }

    // Each service is built from the earlier ones, which fixes the order here. To open them again,
    // call shutDown first, so that none is replaced while a later one still uses it.
    void openServices(const QString &base)
    {
        directory = base + QStringLiteral("/support/WendloperFiles");
        storage = std::make_unique<PlatformAttachmentStore>(*p1.database, [this, base](std::function<bool()> isCurrent) {
            // base is captured by value, and the coroutine reads it from the closure, so the
            // closure has to live until the coroutine ends.
            auto resolver = [base]() -> QCoro::Task<AttachmentDirectories> {
                co_return AttachmentDirectories{base + QStringLiteral("/support/WendloperFiles"),
                                                base + QStringLiteral("/support/WendloperFiles")};
            };
            return std::make_unique<AttachmentStoragePreparation>(*p1.database, std::move(isCurrent), resolver,
                                                                  AttachmentStoragePreparation::CopyFile{},
                                                                  groupWriteIntentOf);
        });
        // The lambda looks mayReceive up at each call, so a test can replace it after the store
        // was built.
        store = std::make_unique<GroupAttachmentStore>(
            *p1.database, [] { return QStringLiteral("p1"); },
            [this](const GroupAttachmentBinding &binding) { return mayReceive(binding); });
        gated = std::make_unique<GatedAttachmentStore>(*storage);
        inbox = std::make_unique<GroupAttachmentInbox>(*gated, *guards, *store);
    }
    // Can be called more than once, as each service is reset after closing and skipped when null.
    // The store and the database stay open, so a test that closes the database must drop the store
    // itself.
    void shutDown()
    {
        if (inbox) {
            // This also runs from the destructor, where an escaping exception would end the
            // program, so errors from closing the inbox are dropped.
            try {
                wendl::test::run(inbox->close());
            } catch (const std::exception &) {
            }
            inbox.reset();
        }
        gated.reset();
        if (storage) {
            wendl::test::run(storage->onClose());
            storage.reset();
        }
    }

    wendl::PrivateGroupEngine &engine(int i) { return *mesh[i].engine; }
    const wendl::PeerProfile &profile(int i) { return mesh[i].local.profile; }

    // The owner posts a file of `size` bytes; returns its reference once p1 holds the post.
    QString post(qint64 size, int seed = 1, const QString &name = QStringLiteral("photo.jpg"))
    {
        // The descriptor carries the hash of the whole content. Give posts of equal size different
        // seeds, or their contents and hashes will be the same.
        const QByteArray content = fileContent(size, seed);
        wendl::GroupPostRequest request;
        request.attachment = wendl::GroupAttachment::make(name, size, QString::fromLatin1(wendl::crypto::sha256(content).toHex()),
                                                          QStringLiteral("image/jpeg"), false);
        const QString reference = wendl::test::run(engine(0).post(group, QStringLiteral("look"), request));
        mesh.settle();
        contents.insert(reference, content);
        descriptors.emplace(reference, *request.attachment);
        return reference;
    }
    GroupAttachmentBinding binding(const QString &reference)
    {
        // at throws for a reference that was never posted, so tests of unknown posts have to build
        // their binding by hand.
        return GroupAttachmentBinding(descriptors.at(reference), QStringLiteral("owner"), group,
                                      QStringLiteral("p1"), reference);
    }
    qint64 blocks(const QString &reference) const
    {
        // Rounds up: 10000 bytes give 16143 / 6144 = 2 and 3000 give 1. An unknown reference has
        // empty content and gives 0.
        return (contents.value(reference).size() + 6143) / 6144;
    }
    wendl::GroupAttachmentBlock block(const QString &reference, qint64 index, QByteArray data = QByteArray())
    {
        const QByteArray content = contents.value(reference);
        // Only a null array asks for the real bytes. Replacement data keeps the true offset, hash
        // and size, which is how a test makes a block that is wrong in its bytes alone.
        if (data.isNull()) {
            // mid stops at the end of the content, so the last block is short: index 1 of 10000
            // bytes yields 3856.
            data = content.mid(index * 6144, 6144);
        }
        return wendl::GroupAttachmentBlock::make(data, descriptors.at(reference).fileHash(), index * 6144,
                                                 reference, content.size());
    }

    // p1's receive scope of a parcel the owner seals for it.
    std::shared_ptr<const wendl::GroupMediaScope> scope(const QString &kind, const QString &reference,
                                                        QByteArray payload)
    {
        // The epoch is read from the owner's current group state at the time of the call, so the
        // parcel matches the group as it stands.
        const wendl::GroupMediaHeader header(1, group, engine(0).groups().at(group)->epoch(), profile(0).id,
                                             profile(1).id, reference, kind, std::nullopt, kRoute, 1);
        const auto send = engine(0).mediaSendScope(header, profile(1), true);
        if (!send) {
            // The failure is not fatal because this function has to return a value, so callers get
            // a null scope and should expect it.
            ADD_FAILURE() << "no send scope for " << kind.toStdString();
            return nullptr;
        }
        const wendl::GroupMediaParcel parcel = wendl::test::run(send->seal(std::move(payload)));
        auto received = engine(1).mediaScope(parcel, profile(0), true);
        EXPECT_TRUE(received) << "p1 admits no scope for " << kind.toStdString();
        return received;
    }
    std::shared_ptr<const wendl::GroupMediaScope> blockScope(const QString &reference, qint64 index)
    {
        return scope(QStringLiteral("block"), reference, block(reference, index).encode());
    }
    std::shared_ptr<const wendl::GroupMediaScope> completeScope(const QString &reference)
    {
        return scope(QStringLiteral("complete"), reference, wendl::CanonicalCbor::encode(QCborArray{1}));
    }
    GroupAttachmentReception receive(std::shared_ptr<const wendl::GroupMediaScope> scope)
    {
        return wendl::test::run(inbox->receive(std::move(scope)));
    }
    // Every block but the last through the store, then the last through the inbox.
    GroupAttachmentReception receiveAll(const QString &reference)
    {
        const qint64 count = blocks(reference);
        // For a file of two blocks, block 0 goes straight to the store and block 1 through the
        // inbox. A file of one block skips the loop.
        for (qint64 i = 0; i + 1 < count; ++i) {
            wendl::test::run(store->persistBlock(binding(reference), block(reference, i), {}));
        }
        return receive(blockScope(reference, count - 1));
    }

    std::unique_ptr<SqliteConnection> raw() const
    {
        // A connection apart from the services' own, so it sees what they have committed and not
        // what an open transaction still holds.
        return SqliteConnection::open(QDir(p1DatabaseDirectory()).filePath(DatabaseService::fileName()));
    }
    QString p1DatabaseDirectory() const { return p1Directory_.isEmpty() ? p1.dir.path() : p1Directory_; }
    QStringList query(const QString &sql) const
    {
        // The connection is kept in a local so that it stays open while rows reads from it.
        auto connection = raw();
        return rows(*connection, sql);
    }
    QStringList files() const
    {
        // Hidden and system entries are listed too, so a leftover temporary file with a leading
        // dot would show up. Sorting by name makes the list comparable.
        return QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    // Empty means that p1's database lies in the node's own temporary directory.
    QString p1Directory_;
};

} // namespace wendloper::test
