// The receiving side of group attachments on arbitrary bytes. The first byte picks the mode (its
// value modulo 3):
// 0: the rest is the payload of a "block" parcel and 1: of a "complete" parcel, which the author
//    seals for the recipient and the recipient's engine admits as a receive scope; the scope
//    goes to the attachment inbox over the recipient's database file and attachment directory;
// 2: the rest is a stored write intent text for GroupAttachmentWrite::restore.
// Both engines hold the one group "crew" at epoch 3 with the author's message of a 1,024-byte
// file; the members' keys are fixed. Every input starts from that post with nothing received.
// Only the system's own errors may come out; a completed reception holds exactly the file, and
// a restored intent encodes back to one that restores the same.

#include "fuzz_application.h"
#include "support/group_fixture.h"

#include "platform/database_platform.h"
#include "repository/database.h"
#include "service/attachments/platform_attachment_store.h"
#include "service/groups/group_attachment_inbox.h"
#include "service/groups/group_attachment_store.h"
#include "service/groups/group_database_store.h"
#include "service/messaging/message_history_guards.h"
#include "service/storage/database_service.h"

#include "groups/group_attachment.h"
#include "groups/group_media_parcel.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using wendloper::GroupAttachmentWrite;

const QString kGroup = QStringLiteral("crew");

struct Site {
    QTemporaryDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<wendloper::DatabaseService> database = std::make_unique<wendloper::DatabaseService>(
        wendloper::databaseConnection(wendl::test::run(wendloper::initializeDatabasePlatform()),
                                      [path = dir.path()]() -> QCoro::Task<QString> { co_return path; }),
        time);
    wendloper::GroupDatabaseStore groups{*database, [] { return QStringLiteral("recipient"); }};
    wendl::test::GroupPerson author = wendl::test::fixedGroupPerson(QStringLiteral("author"));
    wendl::test::GroupPerson recipient = wendl::test::fixedGroupPerson(QStringLiteral("recipient"));
    wendl::test::GroupEngineHarness authorSide{author};
    wendl::test::GroupEngineHarness recipientSide{recipient, &groups};
    QByteArray content;
    // The author's public id and a colon begin the reference of each of its posts.
    QString reference = wendl::MeshIdentity::publicId(author.identity->publicKeys()) + QStringLiteral(":photo");
    std::unique_ptr<wendloper::PlatformAttachmentStore> storage;
    wendloper::MessageHistoryGuards guards;
    std::unique_ptr<wendloper::GroupAttachmentStore> store;
    std::unique_ptr<wendloper::GroupAttachmentInbox> inbox;

    Site()
    {
        time.setWallClock(wendl::Timestamp::fromMillis(1'800'000'000'000));
        content = wendl::test::fixedFileContent();
        const wendl::GroupAttachment file = wendl::test::fixedFile();
        for (wendl::test::GroupEngineHarness *side : {&authorSide, &recipientSide}) {
            const wendl::PrivateGroup group = wendl::test::crewWithFile(author, recipient, reference, file, side->nowMs);
            if (side == &authorSide) {
                wendl::test::putGroup(side->memory.held, group);
            } else {
                wendl::GroupStore::Records records;
                wendl::test::putGroup(records, group);
                wendl::test::run(groups.commit(std::move(records), {}));
            }
            side->reachable.append((side == &authorSide ? recipient : author).profile);
            side->contacts.append((side == &authorSide ? recipient : author).profile);
            side->start();
            if (!side->engine->groups().contains(kGroup)) {
                std::abort(); // the fixed group must restore
            }
        }
        const QString base = dir.path();
        storage = std::make_unique<wendloper::PlatformAttachmentStore>(
            *database, [this, base](std::function<bool()> isCurrent) {
                auto resolver = [base]() -> QCoro::Task<wendloper::AttachmentDirectories> {
                    const QString files = base + QStringLiteral("/support/WendloperFiles");
                    co_return wendloper::AttachmentDirectories{files, files};
                };
                return std::make_unique<wendloper::AttachmentStoragePreparation>(*database, std::move(isCurrent),
                                                                                 resolver);
            });
        store = std::make_unique<wendloper::GroupAttachmentStore>(
            *database, [] { return QStringLiteral("recipient"); },
            [](const wendloper::GroupAttachmentBinding &) { return true; });
        inbox = std::make_unique<wendloper::GroupAttachmentInbox>(*storage, guards, *store);
        wendl::test::run(inbox->ready());
    }
    ~Site()
    {
        wendl::test::run(inbox->close());
        wendl::test::run(storage->onClose());
    }

    // Back to the post with nothing received.
    void reset()
    {
        std::shared_ptr<wendloper::Database> opened = wendl::test::run(database->database());
        wendl::test::run(opened->run([](wendloper::SqliteConnection &connection) {
            connection.execute(QStringLiteral(
                "DELETE FROM incoming_chunks; DELETE FROM incoming_files; DELETE FROM feature_records WHERE namespace "
                "IN ('private_file_slots', 'group_attachment_writes', 'group_attachment_local_state'); "
                "UPDATE messages SET messageType = 'text', filePath = NULL, fileName = NULL, fileSize = NULL, "
                "fileHash = NULL, groupData = json_remove(groupData, '$.attachmentComplete')"));
            return 0;
        }));
    }

    void receive(const QString &kind, const QByteArray &payload)
    {
        reset();
        const wendl::GroupMediaHeader header(1, kGroup, 3, author.profile.id, recipient.profile.id, reference, kind,
                                             std::nullopt, QString(64, u'e'), 1);
        const auto send = authorSide.engine->mediaSendScope(header, recipient.profile, true);
        if (!send) {
            std::abort(); // the author may always send this file's parcels
        }
        std::optional<wendl::GroupMediaParcel> parcel;
        try {
            parcel = wendl::test::run(send->seal(payload));
        } catch (const wendl::WendlError &) {
            return; // too large to seal
        }
        const auto scope = recipientSide.engine->mediaScope(*parcel, author.profile, true);
        if (!scope) {
            std::abort();
        }
        try {
            const wendloper::GroupAttachmentReception reception = wendl::test::run(inbox->receive(scope));
            if (reception.completed) {
                QFile file(*reception.path);
                if (!file.open(QIODevice::ReadOnly) || file.readAll() != content) {
                    std::abort(); // completed with other bytes
                }
            }
        } catch (const wendl::WendlError &) {
        }
    }
};

void restore(const Site &site, const QByteArray &input)
{
    const QString id = QStringLiteral("group:crew:") + site.reference;
    const QString text = QString::fromUtf8(input);
    try {
        const GroupAttachmentWrite write = GroupAttachmentWrite::restore(id, text);
        if (write.data() != text || write.binding().id() != id) {
            std::abort();
        }
        const QString again = GroupAttachmentWrite::encode(write.binding(), write.path());
        const GroupAttachmentWrite second = GroupAttachmentWrite::restore(id, again);
        if (!second.binding().sameAs(write.binding()) || second.path() != write.path()) {
            std::abort();
        }
    } catch (const wendl::WendlError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("group_attachment_inbox_fuzz");
    if (size == 0) {
        return 0;
    }
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        site.receive(QStringLiteral("block"), input);
        break;
    case 1:
        site.receive(QStringLiteral("complete"), input);
        break;
    default:
        restore(site, input);
        break;
    }
    return 0;
}
