#include "service/attachments/attachment_storage_preparation.h"
#include "service/storage/storage_ownership.h"
#include "service/attachments/attachment_names.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "wendloper/service/storage/database_test_support.h"
#include "files/file_chunk_inventory.h"
#include "files/file_transfer_layout.h"
#include "wendloper/service/attachments/attachment_test_files.h"
#include "support/expect_error.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::FormatError;
using wendl::StateError;
using wendl::test::expectError;
using wendl::test::run;

namespace {

QString hex(const QByteArray &bytes)
{
    return wendl::hexEncode(wendl::crypto::sha256(bytes));
}

struct MigrationFixture : DatabaseFixture {
    QString support = dir.file(QStringLiteral("support"));
    QString documents = dir.file(QStringLiteral("documents"));
    QString target = support + QStringLiteral("/WendloperFiles");
    QString legacy = documents + QStringLiteral("/WendloperFiles");
    bool current = true;
    AttachmentStoragePreparation::CopyFile copy;
    std::optional<bool> desktop;

    std::unique_ptr<AttachmentStoragePreparation> preparation()
    {
        AttachmentDirectoryOptions options;
        options.desktop = desktop;
        options.documents = directoryOf(documents);
        options.support = directoryOf(support);
        return std::make_unique<AttachmentStoragePreparation>(
            *service, [this] { return current; }, [options] { return resolveAttachmentDirectories(options); }, copy);
    }

    std::unique_ptr<SqliteConnection> db()
    {
        run(service->database());
        return raw();
    }

    void insertMessage(const QString &uniqueId, const std::optional<QString> &filePath, int sent = 1,
                       const QString &type = QStringLiteral("file"), const QString &from = QStringLiteral("peer"),
                       const QString &fileName = QStringLiteral("f"), std::optional<qint64> fileSize = {},
                       const QString &fileHash = QString())
    {
        auto connection = db();
        SqliteStatement insert = connection->prepare(QStringLiteral(
            "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, uniqueId, "
            "createdAt, updatedAt, messageType, fileName, filePath, fileSize, fileHash) "
            "VALUES (?, 'me', 'Me', ?, 'Peer', 't', ?, 't', 't', ?, ?, ?, ?, ?)"));
        insert.bind(1, sent).bind(2, from).bind(3, uniqueId).bind(4, type).bind(5, fileName);
        if (filePath) {
            insert.bind(6, *filePath);
        } else {
            insert.bind(6, nullptr);
        }
        if (fileSize) {
            insert.bind(7, std::int64_t(*fileSize));
        } else {
            insert.bind(7, nullptr);
        }
        insert.bind(8, fileHash).run();
    }

    void insertRecord(const QString &nameSpace, const QString &id, const QString &data)
    {
        auto connection = db();
        connection->prepare(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, 0)"))
            .bind(1, nameSpace)
            .bind(2, id)
            .bind(3, data)
            .run();
    }

    QString filePathOf(const QString &uniqueId)
    {
        auto connection = db();
        return scalar(*connection, QStringLiteral("SELECT coalesce(filePath, 'NULL') FROM messages WHERE uniqueId = '%1'").arg(uniqueId));
    }

    QString recordData(const QString &nameSpace, const QString &id)
    {
        auto connection = db();
        SqliteStatement read = connection->prepare(QStringLiteral("SELECT data FROM feature_records WHERE namespace = ? AND id = ?"));
        read.bind(1, nameSpace).bind(2, id);
        return read.step() ? read.text(0) : QStringLiteral("<none>");
    }

    QString marker() { return recordData(AttachmentStoragePreparation::kMarkerNamespace, AttachmentStoragePreparation::kMarkerId); }

    // Every message path and record, to show that a failed preparation changed nothing.
    QStringList databaseState()
    {
        auto connection = db();
        return rows(*connection, QStringLiteral("SELECT uniqueId, filePath FROM messages ORDER BY id")) +
               rows(*connection, QStringLiteral("SELECT namespace, id, data FROM feature_records ORDER BY namespace, id"));
    }

    QString legacyFile(const QString &name) const { return legacy + QLatin1Char('/') + name; }
    QString targetFile(const QString &name) const { return target + QLatin1Char('/') + name; }
};

} // namespace

TEST(AttachmentStoragePreparation, EmptyLegacyLocationWritesOnlyTheMarker)
{
    MigrationFixture f;
    const QStringList before = f.databaseState();
    EXPECT_EQ(run(f.preparation()->directory()), f.target);
    EXPECT_TRUE(QFileInfo(f.target).isDir());
    EXPECT_EQ(f.marker(), QStringLiteral("{\"version\":1,\"directory\":\"%1\"}").arg(f.target));
    EXPECT_EQ(f.databaseState().size(), before.size() + 1);
    EXPECT_TRUE(QFile::exists(f.support + QStringLiteral("/.WendloperFiles.lock"))) << "the directory's lock was taken";
    EXPECT_FALSE(QFile::exists(f.documents + QStringLiteral("/.WendloperFiles.lock"))) << "no legacy lock for an empty plan";
    EXPECT_FALSE(QFile::exists(f.legacy));

    // Once marked, a start takes no lock at all: another holder of it does not matter.
    auto held = run(acquireStorageOwnership(f.support + QStringLiteral("/.WendloperFiles.lock")));
    EXPECT_EQ(run(f.preparation()->directory()), f.target);
    run(held->release());
}

TEST(AttachmentStoragePreparation, CopiesReferencedLegacyFilesAndRewritesTheirRows)
{
    MigrationFixture f;
    writeFile(f.legacyFile(QStringLiteral("a.jpg")), "photo bytes");
    writeFile(f.legacyFile(QStringLiteral("b.bin")), QByteArray(3 << 20, 'b'));
    writeFile(f.legacyFile(QStringLiteral("unreferenced")), "stays");
    writeFile(f.legacyFile(QStringLiteral("sub/d")), "in a subdirectory");
    f.insertMessage(QStringLiteral("a"), f.legacyFile(QStringLiteral("a.jpg")));
    f.insertMessage(QStringLiteral("b"), f.legacyFile(QStringLiteral("b.bin")));
    f.insertMessage(QStringLiteral("gone"), f.legacyFile(QStringLiteral("missing.txt")));
    f.insertMessage(QStringLiteral("relative"), QStringLiteral("WendloperFiles/a.jpg"));
    f.insertMessage(QStringLiteral("unnormalised"), f.legacy + QStringLiteral("/./a.jpg"));
    f.insertMessage(QStringLiteral("nested"), f.legacyFile(QStringLiteral("sub/d")));
    f.insertMessage(QStringLiteral("none"), std::nullopt);

    auto preparation = f.preparation();
    EXPECT_EQ(run(preparation->directory()), f.target);

    EXPECT_EQ(readFile(f.targetFile(QStringLiteral("a.jpg"))), QByteArray("photo bytes"));
    EXPECT_EQ(readFile(f.targetFile(QStringLiteral("b.bin"))), QByteArray(3 << 20, 'b'));
    EXPECT_EQ(f.filePathOf(QStringLiteral("a")), f.targetFile(QStringLiteral("a.jpg")));
    EXPECT_EQ(f.filePathOf(QStringLiteral("b")), f.targetFile(QStringLiteral("b.bin")));
    EXPECT_EQ(f.filePathOf(QStringLiteral("gone")), f.legacyFile(QStringLiteral("missing.txt")));
    EXPECT_EQ(f.filePathOf(QStringLiteral("relative")), QStringLiteral("WendloperFiles/a.jpg"));
    EXPECT_EQ(f.filePathOf(QStringLiteral("unnormalised")), f.legacy + QStringLiteral("/./a.jpg"));
    EXPECT_EQ(f.filePathOf(QStringLiteral("nested")), f.legacyFile(QStringLiteral("sub/d")));

    EXPECT_EQ(preparation->resolvedPath(f.legacyFile(QStringLiteral("a.jpg"))), f.targetFile(QStringLiteral("a.jpg")));
    EXPECT_EQ(preparation->resolvedPath(f.legacyFile(QStringLiteral("missing.txt"))), f.legacyFile(QStringLiteral("missing.txt")));

    // The old files are never touched; nothing else moves; no staging directory is left.
    EXPECT_EQ(readFile(f.legacyFile(QStringLiteral("a.jpg"))), QByteArray("photo bytes"));
    EXPECT_EQ(QDir(f.target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{QStringLiteral("a.jpg"), QStringLiteral("b.bin")}));
    EXPECT_TRUE(QFile::exists(f.documents + QStringLiteral("/.WendloperFiles.lock"))) << "the legacy lock was taken";
}

TEST(AttachmentStoragePreparation, TargetsThatAlreadyExist)
{
    MigrationFixture f;
    writeFile(f.legacyFile(QStringLiteral("a.jpg")), "photo bytes");
    f.insertMessage(QStringLiteral("a"), f.legacyFile(QStringLiteral("a.jpg")));

    writeFile(f.targetFile(QStringLiteral("a.jpg")), "other bytes");
    const QStringList before = f.databaseState();
    expectError<StateError>([&] { run(f.preparation()->directory()); }, QStringLiteral("Attachment migration collision"));
    EXPECT_EQ(f.databaseState(), before) << "the database is unchanged";
    EXPECT_EQ(readFile(f.targetFile(QStringLiteral("a.jpg"))), QByteArray("other bytes"));

    // The same bytes are reused without a copy.
    writeFile(f.targetFile(QStringLiteral("a.jpg")), "photo bytes");
    int copies = 0;
    f.copy = [&copies](QString source, QString target) {
        ++copies;
        return AttachmentStoragePreparation::copyDurably(source, target);
    };
    EXPECT_EQ(run(f.preparation()->directory()), f.target);
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(f.filePathOf(QStringLiteral("a")), f.targetFile(QStringLiteral("a.jpg")));
}

TEST(AttachmentStoragePreparation, MarkerIsComparedByItsVersion)
{
    MigrationFixture f;
    const QString moved = QStringLiteral("{\"version\":1,\"directory\":\"/old/profile/WendloperFiles\"}");
    f.insertRecord(AttachmentStoragePreparation::kMarkerNamespace, AttachmentStoragePreparation::kMarkerId, moved);
    writeFile(f.legacyFile(QStringLiteral("a.jpg")), "photo bytes");
    f.insertMessage(QStringLiteral("a"), f.legacyFile(QStringLiteral("a.jpg")));

    // A moved profile: usable, and the marker now names the current directory. No migration runs.
    EXPECT_EQ(run(f.preparation()->directory()), f.target);
    EXPECT_EQ(f.marker(), AttachmentStoragePreparation::markerJson(f.target));
    EXPECT_EQ(f.filePathOf(QStringLiteral("a")), f.legacyFile(QStringLiteral("a.jpg")));

    for (const QString &other : {QStringLiteral("{\"version\":2,\"directory\":\"x\"}"), QStringLiteral("garbage")}) {
        SCOPED_TRACE(other.toStdString());
        auto connection = f.db();
        connection->prepare(QStringLiteral("UPDATE feature_records SET data = ? WHERE namespace = ?"))
            .bind(1, other)
            .bind(2, AttachmentStoragePreparation::kMarkerNamespace)
            .run();
        auto preparation = f.preparation();
        for (int attempt = 0; attempt < 2; ++attempt) {
            expectError<StateError>([&] { run(preparation->directory()); },
                                    QStringLiteral("Attachment storage version unavailable"));
        }
    }
}

TEST(AttachmentStoragePreparation, LargeIncomingFileRecordsMoveTheirPartialAndFinishedNames)
{
    MigrationFixture f;
    const QString hash = hex("the whole file");
    struct Case {
        const char *id;
        qint64 size;
        bool moves;
    };
    for (const Case &c : {Case{"big", 40'000'000, true}, Case{"small", 33'554'432, false}}) {
        const QString id = QString::fromLatin1(c.id);
        f.insertMessage(id, std::nullopt, 0, QStringLiteral("file"), QStringLiteral("sender"), QStringLiteral("movie.mp4"),
                        c.size, hash);
        wendl::InventoryFromOffsetsOptions options;
        options.blockBytes = wendl::FileTransferLayout::blockBytesFor(std::max<qint64>(c.size, wendl::kDiskTransferMinSize));
        const QByteArray bitmap =
            wendl::FileChunkInventory::fromOffsets(hash, {0}, std::max<qint64>(c.size, wendl::kDiskTransferMinSize), options).encode();
        f.insertRecord(QStringLiteral("private_disk_files"), id,
                       QStringLiteral("{\"sender\":\"sender\",\"size\":%1,\"hash\":\"%2\",\"name\":\"movie.mp4\","
                                      "\"expires\":99,\"received\":\"%3\"}")
                           .arg(c.size)
                           .arg(hash, wendl::base64Encode(bitmap)));
        writeFile(f.legacyFile(hex(id.toUtf8()) + QStringLiteral(".incoming.part")), "partial " + id.toUtf8());
    }
    run(f.preparation()->directory());
    EXPECT_EQ(readFile(f.targetFile(hex("big") + QStringLiteral(".incoming.part"))), QByteArray("partial big"));
    EXPECT_FALSE(QFile::exists(f.targetFile(hex("small") + QStringLiteral(".incoming.part"))))
        << "a file of the small-file size is no disk transfer";
}

TEST(AttachmentStoragePreparation, GroupWriteIntentsMoveWithTheirPartAndTheirPathIsRewritten)
{
    MigrationFixture f;
    const QString storageId = QStringLiteral("group-media:group:g1:r1");
    const QString name = attachmentFileName(storageId, QStringLiteral("p.jpg"), AttachmentStorageDomain::group);
    const QString data = QStringLiteral("{\"version\":1,\"group\":\"g1\",\"reference\":\"r1\",\"author\":\"a\","
                                        "\"recipient\":\"b\",\"attachment\":{\"version\":1,\"fileName\":\"p.jpg\","
                                        "\"fileSize\":3,\"fileHash\":\"x\"},\"path\":\"%1\"}")
                             .arg(f.legacyFile(name));
    f.insertRecord(QStringLiteral("group_attachment_writes"), QStringLiteral("group:g1:r1"), data);
    // The same intent filed as an own post's write: its author and recipient differ, so skipped.
    f.insertRecord(QStringLiteral("group_attachment_source_writes"), QStringLiteral("group:g1:r1"), data);
    writeFile(f.legacyFile(name), "abc");
    writeFile(f.legacyFile(name + QStringLiteral(".part")), "ab");

    run(f.preparation()->directory());
    EXPECT_EQ(readFile(f.targetFile(name)), QByteArray("abc"));
    EXPECT_EQ(readFile(f.targetFile(name + QStringLiteral(".part"))), QByteArray("ab"));
    QString expected = data;
    expected.replace(f.legacyFile(name), f.targetFile(name));
    EXPECT_EQ(f.recordData(QStringLiteral("group_attachment_writes"), QStringLiteral("group:g1:r1")), expected);
    EXPECT_EQ(f.recordData(QStringLiteral("group_attachment_source_writes"), QStringLiteral("group:g1:r1")), data);
}

TEST(AttachmentStoragePreparation, ReplaceLocalPathEditsOnlyTheTopLevelPath)
{
    struct Case {
        const char *name;
        const char *json;
        const char *result; // nullptr: fails with `error`
        const char *error;
    };
    const Case cases[] = {
        {"plain", R"({"a":{"path":"in"}, "path" : "old","b":"path"})", R"({"a":{"path":"in"}, "path" : "/n\"ew","b":"path"})", nullptr},
        {"escaped key", R"({"pa\u0074h":"o\"ld"})", R"({"pa\u0074h":"/n\"ew"})", nullptr},
        {"nested only", R"({"a":{"path":"x"}})", nullptr, "Ambiguous local path"},
        {"twice", R"({"path":"x","path":"y"})", nullptr, "Ambiguous local path"},
        {"not a string", R"({"path":5})", nullptr, "Invalid local path"},
        {"unterminated", R"({"path":"x)", nullptr, "Invalid local path"},
        {"unterminated key", R"({"pat)", nullptr, "Invalid local journal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString json = QString::fromUtf8(c.json);
        if (c.result) {
            EXPECT_EQ(AttachmentStoragePreparation::replaceLocalPath(json, QStringLiteral("/n\"ew")), QString::fromUtf8(c.result));
        } else {
            expectError<FormatError>([&] { AttachmentStoragePreparation::replaceLocalPath(json, QStringLiteral("/n")); },
                                     QString::fromLatin1(c.error));
        }
    }
}

TEST(AttachmentStoragePreparation, ChangesDuringTheCopyAreDetected)
{
    struct Case {
        const char *name;
        const char *error;
        std::function<void(MigrationFixture &, const QString &copyTarget)> meddle;
    };
    const Case cases[] = {
        {"journal", "Attachment journal changed during preparation",
         [](MigrationFixture &f, const QString &) { f.insertRecord(QStringLiteral("private_disk_files"), QStringLiteral("new"), QStringLiteral("{}")); }},
        {"reference", "Attachment reference changed during preparation",
         [](MigrationFixture &f, const QString &) { f.insertMessage(QStringLiteral("late"), f.legacyFile(QStringLiteral("late.txt"))); }},
        {"copy", "Attachment changed during migration",
         [](MigrationFixture &, const QString &copyTarget) { writeFile(copyTarget, "photo bytez"); }},
        {"destination", "Attachment destination changed",
         [](MigrationFixture &f, const QString &) { writeFile(f.targetFile(QStringLiteral("a.jpg")), "raced"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MigrationFixture f;
        writeFile(f.legacyFile(QStringLiteral("a.jpg")), "photo bytes");
        f.insertMessage(QStringLiteral("a"), f.legacyFile(QStringLiteral("a.jpg")));
        const QStringList before = f.databaseState();
        f.copy = [&f, &c](QString source, QString target) -> QCoro::Task<> {
            co_await AttachmentStoragePreparation::copyDurably(source, target);
            c.meddle(f, target);
        };
        auto preparation = f.preparation();
        expectError<StateError>([&] { run(preparation->directory()); }, QString::fromLatin1(c.error));
        EXPECT_EQ(f.marker(), QStringLiteral("<none>"));
        EXPECT_EQ(f.filePathOf(QStringLiteral("a")), f.legacyFile(QStringLiteral("a.jpg")));
        const QStringList staging = QDir(f.target).entryList({QStringLiteral(".migration-*")}, QDir::AllEntries | QDir::Hidden);
        EXPECT_TRUE(staging.isEmpty()) << "the staging directory is removed";
        for (const QString &lock : {f.support + QStringLiteral("/.WendloperFiles.lock"),
                                    f.documents + QStringLiteral("/.WendloperFiles.lock")}) {
            std::unique_ptr<StorageOwnership> again = run(acquireStorageOwnership(lock));
            EXPECT_TRUE(again->isHeld()) << "the migration released " << lock.toStdString();
            run(again->release());
        }
    }
}

TEST(AttachmentStoragePreparation, FailuresAreNotCachedAndClosingRetires)
{
    MigrationFixture f;
    writeFile(f.legacyFile(QStringLiteral("a.jpg")), "photo bytes");
    f.insertMessage(QStringLiteral("a"), f.legacyFile(QStringLiteral("a.jpg")));
    QDir().mkpath(f.support);
    auto held = run(acquireStorageOwnership(f.support + QStringLiteral("/.WendloperFiles.lock")));
    auto preparation = f.preparation();
    EXPECT_THROW(run(preparation->directory()), StorageAlreadyOwned) << "a second instance is migrating";
    run(held->release());
    EXPECT_EQ(run(preparation->directory()), f.target) << "the failure was not cached";

    f.current = false;
    auto retired = f.preparation();
    expectError<StateError>([&] { run(retired->directory()); }, QStringLiteral("Attachment preparation retired"));
    f.current = true;
    run(f.service->close());
    expectError<StateError>([&] { run(f.preparation()->directory()); }, QStringLiteral("Database service is closed"));
}

TEST(AttachmentStoragePreparation, DocumentsBasedDirectoryNeedsNoDatabase)
{
    MigrationFixture f;
    f.desktop = false;
    run(f.service->close());
    EXPECT_EQ(run(f.preparation()->directory()), f.legacy);
    EXPECT_TRUE(QFileInfo(f.legacy).isDir());
}
