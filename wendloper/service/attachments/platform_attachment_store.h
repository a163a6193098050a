#pragma once

#include "service/core/app_lifecycle.h"
#include "service/attachments/attachment_storage_preparation.h"
#include "service/attachments/attachment_store.h"

#include <memory>

namespace wendloper {

class DatabaseService;
class NativeStreamingAttachmentStore;

// The attachment store of this platform: every operation is refused once the store is closed
// ("Attachment storage is closed"), every running operation is tracked so that onClose waits
// for it, and every reader and partial file handed out is closed by onClose. The directory is
// prepared (legacy files moved once) by the first operation that needs it.
//
// read() serves only files of attachment storage: directly in its directory or in the legacy
// directory it migrated from, never a link; any other path fails with "Unowned attachment", so
// a path that came from a peer cannot make the device read a local file.
class PlatformAttachmentStore final : public AppLifecycle, public AttachmentStore {
    Q_OBJECT

public:
    // `preparation` defaults to one over `database` with the platform's directories.
    explicit PlatformAttachmentStore(DatabaseService &database,
                                     std::function<std::unique_ptr<AttachmentStoragePreparation>(std::function<bool()> isCurrent)>
                                         preparation = {});
    ~PlatformAttachmentStore() override;

    QCoro::Task<QString> ownedDirectory() override;
    QCoro::Task<QString> store(QString id, QString fileName, QByteArray bytes) override;
    QCoro::Task<OwnedAttachmentTarget> prepare(QString id, QString fileName, AttachmentStorageDomain domain) override;
    QCoro::Task<> discardPrepared(QString path, bool retain) override;
    QCoro::Task<> deletePath(QString path) override;
    QCoro::Task<QByteArray> read(QString path) override;
    QCoro::Task<QByteArray> readRange(QString path, qint64 start, qint64 end) override;
    QCoro::Task<qint64> length(QString path) override;
    QCoro::Task<StoredAttachment> inspect(QString path) override;
    QCoro::Task<StoredAttachment> importFile(QString id, QString fileName, AttachmentFilePtr source,
                                             bool strictVideo) override;
    QCoro::Task<std::unique_ptr<wendl::AttachmentReader>> openReader(QString path) override;
    QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> openPartial(QString id, QString fileName) override;
    QCoro::Task<> discardPartial(QString id, std::optional<QString> name = std::nullopt) override;
    QCoro::Task<> prepareSpace(qint64 bytes) override;
    QCoro::Task<std::unique_ptr<StorageOwnership>> acquireOwnership() override;

    QCoro::Task<> onClose() override;

    // Shared with the readers, partial files and targets handed out, which may outlive the store.
    struct State;

private:
    QCoro::Task<QString> resolved(QString path);

    DatabaseService &database_;
    std::shared_ptr<State> state_;
    std::unique_ptr<AttachmentStoragePreparation> preparation_;
    std::unique_ptr<NativeStreamingAttachmentStore> streaming_;
};

} // namespace wendloper
