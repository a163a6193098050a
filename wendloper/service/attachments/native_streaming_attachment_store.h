#pragma once

#include "service/attachments/attachment_directories.h"
#include "service/attachments/streaming_attachment_store.h"

#include "files/file_status.h"

#include <functional>
#include <map>

namespace wendloper {

// The disk implementation of StreamingAttachmentStore over the directory that `directory`
// yields (the attachment store's ownedDirectory).
//
// Names inside the directory, for an attachment id of 1 to 128 characters and its key (the hex
// SHA-256 of the id): the finished file attachmentFileName(id, name), the receiving partial file
// key + ".incoming.part" (it survives restarts) and the import staging file key + ".outgoing.part".
//
// Errors: StateError "Unowned attachment" (a path not directly in the directory, a link, or an
// entry that is not a regular file), FormatError "Invalid attachment identity", "Invalid
// attachment read", "Invalid attachment size"; StateError "Attachment changed", "Attachment
// identity collision", "Attachment unavailable" (a file that cannot be opened).
//
// inspect takes no digest again of a file whose digest this store took or wrote before, when the
// file's status shows it unchanged since (fileDigestStillHolds). An import leaves its file's
// modification time a few timestamp steps before the import began, so that any later write shows.
class NativeStreamingAttachmentStore final : public StreamingAttachmentStore {
public:
    using SpaceQuery = std::function<QCoro::Task<qint64>(QString directory)>;
    using SpaceReservation = std::function<QCoro::Task<>(QString directory, qint64 bytes)>;

    // The store with the system's space functions (availableStorageBytes, reserveStorageBytes).
    static std::unique_ptr<NativeStreamingAttachmentStore> createStore(DirectoryProvider directory);

    NativeStreamingAttachmentStore(DirectoryProvider directory, SpaceQuery available, SpaceReservation reserve);

    QCoro::Task<std::unique_ptr<wendl::AttachmentReader>> openReader(QString path) override;
    QCoro::Task<QByteArray> readRange(QString path, qint64 start, qint64 end) override;
    QCoro::Task<qint64> length(QString path) override;
    QCoro::Task<StoredAttachment> inspect(QString path) override;
    QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> openPartial(QString id, QString fileName) override;
    QCoro::Task<> discardPartial(QString id, std::optional<QString> name = std::nullopt) override;
    QCoro::Task<StoredAttachment> importFile(QString id, QString fileName, AttachmentFilePtr source,
                                             bool strictVideo) override;
    QCoro::Task<> prepareSpace(qint64 bytes) override;
    QCoro::Task<qint64> availableBytes() override;

    // The key of an attachment id: the lowercase hex SHA-256 of its UTF-8 bytes.
    // FormatError("Invalid attachment identity") for an empty id or one above 128 characters.
    static QString attachmentKey(const QString &id);

private:
    QCoro::Task<QString> ownedPath(QString path);
    QCoro::Task<QString> ownedName(QString name);
    // Writes `source` to `staging` and makes it durable; answers the lowercase hex SHA-256 of the bytes
    // written.
    QCoro::Task<QString> stage(QString staging, qint64 length, AttachmentFilePtr source);

    // A digest of an owned file, with the file's status read (after `startedNs`) before its bytes.
    struct KnownDigest {
        wendl::FileStatus status;
        std::int64_t startedNs = 0;
        QString digest;
    };
    static constexpr std::size_t kMaxKnownDigests = 256;
    // Kept only while it can hold later.
    void remember(const QString &path, KnownDigest known);

    DirectoryProvider directory_;
    SpaceQuery available_;
    SpaceReservation reserve_;
    std::map<QString, KnownDigest> known_;
};

} // namespace wendloper
