#pragma once

#include "core/time_source.h"
#include "core/timestamp.h"

#include "files/file_chunk_inventory.h"
#include "model/application_envelope.h"
#include "session/transmission_scheduler.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// A temporary fast lane opened for one file; released when the file's attempt ends.
class FastLaneLease {
public:
    virtual ~FastLaneLease() = default;
    virtual bool connected() const = 0;
    virtual void release() = 0;
};

// What opening a file's fast lane needs.
struct FileLaneRequest {
    QString peerId;
    QString uniqueId;
    qint64 fileSize = 0;
    QString fileHash;
    // The user may be asked to allow a network change.
    bool userInitiated = false;
    std::optional<QString> networkPromptId;
    // False once the attempt no longer wants the lane.
    std::function<bool()> stillWanted;
    // Called when the lane's preparation begins.
    std::function<void()> onPreparationStarted;
};

// What private messaging asks of the transport service: routes, envelope sends and the protocol
// clock. The transport service implements it; tests use a loop double.
class MessagingTransport {
public:
    struct EnvelopeOptions {
        // How long a sealed mesh copy is kept; none for the transport's default.
        std::optional<wendl::Micros> meshLifetime;
        bool waitForReceipt = false;
        // File content: may yield to other traffic.
        bool bulk = false;
        // Above 262,144 bytes: wants a fast route.
        bool large = false;
        // None: the envelope's own priority.
        std::optional<wendl::TransmissionPriority> priority = std::nullopt;
    };

    virtual ~MessagingTransport() = default;

    // The transport's protocol clock (also the mesh router's time).
    virtual wendl::Timestamp protocolNow() const = 0;
    // A sealed message may be queued for the peer (consent, not blocked, a sealed route).
    virtual bool canQueueSealed(const QString &peerId) const = 0;
    // False while the peer's endpoint has a connected secure session; otherwise canQueueSealed.
    virtual bool usesMeshDelivery(const QString &peerId) const = 0;
    // The peer's endpoint is a secure one or its identity is known.
    virtual bool usesSecureTransport(const QString &peerId) const = 0;
    // The peer can take secure traffic now.
    virtual bool isSecureReady(const QString &peerId) const = 0;
    virtual bool hasKnownIdentity(const QString &peerId) const = 0;
    // The nearby-connections endpoint mapped to the device, or none.
    virtual std::optional<QString> nearbyEndpoint(const QString &peerId) const = 0;
    // Extends the peer's recognition window after outbound activity at `activityAt` (now by default).
    virtual void recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt) = 0;

    // Completes when the envelope is handed to a route; raises when no route takes it.
    virtual QCoro::Task<> sendEnvelope(QString peerId, ApplicationEnvelope envelope, EnvelopeOptions options) = 0;
    // The envelope text as it goes to the device (unchanged over the secure transport).
    virtual QCoro::Task<QString> encodeEnvelope(QString deviceId, QString envelope) = 0;
    virtual QCoro::Task<> sendBytes(QString endpointId, QByteArray bytes) = 0;

    // ---- files ----

    virtual bool isClosed() const = 0;
    virtual bool hasConversationConsent(const QString &peerId) const = 0;
    virtual bool hasVerifiedIdentity(const QString &peerId) const = 0;
    virtual bool isAuthorizedContact(const QString &peerId) const = 0;
    // A connected fast lane or open secure session; or, for hasFastRoute, a high-bandwidth mesh route.
    virtual bool hasFastRoute(const QString &peerId) const = 0;
    virtual bool hasDirectFastRoute(const QString &peerId) const = 0;
    // Whether the peer announced "fileDiskResume" 1 (asked once per peer).
    virtual QCoro::Task<bool> supportsLargeFileTransfers(QString peerId) = 0;
    // Whether a temporary fast lane could be prepared for a file.
    virtual QCoro::Task<bool> canPrepareFileFastLane() = 0;
    // The recipient's "fileInventory" answer; none when the peer may not be asked. Raises
    // FileReceiverBusy for "fileBusy" and StateError "Attachment inventory unavailable".
    virtual QCoro::Task<std::optional<wendl::FileChunkInventory>>
    requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash) = 0;
    // Sends "fileCancel" and drops the file's fast-lane approval.
    virtual QCoro::Task<> cancelFileTransfer(QString peerId, QString uniqueId) = 0;
    virtual void abortFileFastLane(const QString &peerId, const QString &uniqueId) = 0;
    virtual QCoro::Task<> sendFileSegment(QString peerId, QString uniqueId, qint64 offset, QByteArray bytes,
                                          bool committed) = 0;
    // Sends "fileReady" for an accepted disk-size offer to its sender.
    virtual QCoro::Task<> notifyLargeFileReady(QString peerId, QString uniqueId) = 0;
    // A file fast lane or a temporary network is in use.
    virtual bool fastLaneBusy() const = 0;
    // The lane for one file, or none when none could be opened. FastLaneDeferred when the lane
    // should be asked for again later.
    virtual QCoro::Task<std::shared_ptr<FastLaneLease>> openFileFastLane(FileLaneRequest request) = 0;
};

} // namespace wendloper
