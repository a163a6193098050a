#pragma once

// Private file transfer control: the one transfer control of the service, the peers' resume
// answers it caches, the file members the messaging service calls and the revocation of a peer's
// file rights.

#include "transport/ports/transport_context.h"

#include "core/json.h"
#include "core/timestamp.h"
#include "files/file_chunk_inventory.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class PrivateTransferControl;
class ProtocolClock;
} // namespace wendl

namespace wendloper {

class ContactStanding;
class EnvelopeRoutes;
class FastLanes;
class FeaturePorts;

// What the file control reads of the rest of the service.
class FileControlPort {
public:
    virtual ~FileControlPort() = default;

    // The protocol clock; none before initialize built it.
    virtual const wendl::ProtocolClock *clock() const = 0;
};

class FileControl : public std::enable_shared_from_this<FileControl> {
public:
    // How long a peer's "capabilities" answer waits for the fast lanes' part: well inside the
    // peer's own wait, so that the file part always reaches it.
    static constexpr wendl::Micros kFastLaneAnswerWait = std::chrono::seconds(3);

    FileControl(TransportContext context, FileControlPort &port, ContactStanding &contacts, FastLanes &lanes,
                EnvelopeRoutes &routes, std::shared_ptr<FeaturePorts> features);
    ~FileControl();
    FileControl(const FileControl &) = delete;
    FileControl &operator=(const FileControl &) = delete;

    // Not closed, conversation consent, a permitted contact, not blocked.
    bool filePeerPermitted(const QString &peerId) const;
    // The one transfer control, created on first use; StateError before initialize.
    std::shared_ptr<wendl::PrivateTransferControl> transferControl();
    // The answer to a control request of `peerId`; none while the service is closed.
    QCoro::Task<std::optional<wendl::Json>> handle(QString peerId, QString method, wendl::Json body);

    // None when the peer may not be asked or takes no resumable files (of that size). The control's
    // failures; FileReceiverBusy; StateError "Attachment inventory unavailable".
    QCoro::Task<std::optional<wendl::FileChunkInventory>>
    requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash);
    // Asks the peer's capabilities once; the control's failures.
    QCoro::Task<bool> supportsLargeFileTransfers(QString peerId);
    // Sends "fileReady"; the control's failures ("Private transfer control unavailable" while the
    // peer may not be asked).
    QCoro::Task<> notifyLargeFileReady(QString peerId, QString uniqueId);
    // Sends "fileCancel" in the background; never fails.
    QCoro::Task<> cancelFileTransfer(QString peerId, QString uniqueId);

    // The peer's cached "fileResume" (or "fileDiskResume" with `disk`) answer; none before one.
    std::optional<bool> resumeAnswer(const QString &peerId, bool disk) const;
    // A rebound peer is asked again.
    void forgetResume(const QString &peerId);

    // Run for a peer that loses its file rights: the message service's revocation of its
    // incoming disk-size files.
    void setIncomingFileRevoker(std::function<QCoro::Task<>(QString peerId)> revoke);
    const std::function<QCoro::Task<>(QString peerId)> &incomingFileRevoker() const { return incomingFileRevoker_; }
    // Withdraws what the peer may still fetch of this node's files and its group media.
    QCoro::Task<> revokeFileAccess(QString peerId);
    // A revocation of the peer runs.
    bool revoking(const QString &peerId) const { return _fileRevocations.contains(peerId); }

    // Shutdown: the control stops taking requests, then closes.
    void beginClose();
    QCoro::Task<> close();

private:
    // The peer's "capabilities" answer into both caches; a missing answer caches no support.
    QCoro::Task<> askCapabilities(std::shared_ptr<wendl::PrivateTransferControl> control, QString peerId);
    // The coordinator's "fastLaneVersion" and "fastLaneCapabilities" into a capabilities answer.
    QCoro::Task<> addFastLaneCapabilities(wendl::Json &answer);

    TransportContext context_;
    FileControlPort &port_;
    ContactStanding &contacts_;
    FastLanes &lanes_;
    EnvelopeRoutes &routes_;
    const std::shared_ptr<FeaturePorts> features_;

    std::function<QCoro::Task<>(QString peerId)> incomingFileRevoker_;
    QHash<QString, bool> _fileResumePeers;
    QHash<QString, bool> _fileDiskResumePeers;
    std::shared_ptr<wendl::PrivateTransferControl> _transferControl;
    QHash<QString, int> _fileRevocations;
};

} // namespace wendloper
