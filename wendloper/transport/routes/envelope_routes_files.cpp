// The file members that ride the routes: disk segments, which travel only on a direct link, and
// the transfer control's envelopes, sent as messages and on a standing fast lane as well.

#include "transport/routes/envelope_routes.h"

#include "transport/features/authenticated_fast_lane.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "session/committed_channel.h"

#include <vector>

namespace wendloper {

namespace {

constexpr qint64 kDiskSegmentBytes = 16'384;
constexpr qint64 kDiskSegmentLimit = 2'000'000'000;

// Settles once one copy was sent, or fails once every copy failed, with the last failure.
wendl::Future<void> firstSent(const std::vector<wendl::Future<void>> &copies)
{
    wendl::Completer<void> sent;
    const auto left = std::make_shared<std::size_t>(copies.size());
    for (const wendl::Future<void> &copy : copies) {
        copy.whenSettled([sent, left](const wendl::Future<void> &copy) mutable {
            --*left;
            if (sent.isCompleted()) {
                return;
            }
            if (!copy.hasError()) {
                sent.complete();
            } else if (*left == 0) {
                sent.fail(copy.error());
            }
        });
    }
    return sent.future();
}

} // namespace

QCoro::Task<> EnvelopeRoutes::_sendTransferControl(QString peerId, wendl::Json body)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    const ApplicationEnvelope control = ApplicationEnvelope::fromMap(std::move(body));
    std::vector<wendl::Future<void>> copies;
    copies.push_back(wendl::share(_sendEnvelope(peerId, OutgoingEnvelope(control), EnvelopeOptions{}, false)));
    // While a fast lane stands, the same control also travels on it: either copy may arrive first,
    // and the peer answers only one of them.
    if (const std::shared_ptr<AuthenticatedFastLane> lane = port_.connectedLane(peerId)) {
        copies.push_back(wendl::share(lane->send(control.encode(), false, wendl::TransmissionPriority::message)));
    }
    const wendl::Future<void> sent = firstSent(copies);
    co_await sent;
}

QCoro::Task<> EnvelopeRoutes::sendFileSegment(QString peerId, QString uniqueId, qint64 offset, QByteArray bytes,
                                              bool waitForReceipt)
{
    const std::shared_ptr<EnvelopeRoutes> self = shared_from_this();
    const qint64 length = bytes.size();
    if (uniqueId.isEmpty() || uniqueId.size() > 128 || offset < 0 || offset % kDiskSegmentBytes != 0 || length < 1 ||
        length > kDiskSegmentBytes || offset + length > kDiskSegmentLimit) {
        wendl::raise<wendl::ArgumentError>("Invalid disk segment");
    }
    if (context_.closed() || !context_.dependencies.login->communicationAllowed() ||
        !port_.filePeerPermitted(peerId)) {
        wendl::raise<wendl::StateError>("Unapproved disk recipient");
    }
    // The segment travels as a tagged byte string: the codec packs a "fileSegment" text of
    // standard base64 that way, and the receiver decodes it back to bytes.
    wendl::Json payload = wendl::Json{{"uniqueId", wendl::json::fromString(uniqueId)}};
    payload["offset"] = offset;
    payload["fileSegment"] = wendl::base64EncodeUtf8(bytes);
    const QByteArray packet = ApplicationEnvelope(ApplicationType::file, std::move(payload)).encode();

    if (const std::shared_ptr<AuthenticatedFastLane> lane = port_.connectedLane(peerId)) {
        QCoro::Task<> sending = lane->send(packet, waitForReceipt, wendl::TransmissionPriority::media);
        co_await std::move(sending);
        co_return;
    }
    const std::optional<QString> endpoint = endpointOf(peerId);
    const SessionPtr session = endpoint ? local_.sessions().value(*endpoint) : SessionPtr();
    const std::shared_ptr<wendl::CommittedChannel> channel = endpoint ? local_.committedChannel(*endpoint) : nullptr;
    if (sessionOpen(session) && session->peerProfile().id == peerId && channel) {
        QCoro::Task<> sending = channel->send(packet, waitForReceipt, wendl::TransmissionPriority::media);
        co_await std::move(sending);
        co_return;
    }
    wendl::raise<wendl::StateError>("Direct fast link required for disk segments");
}

// The file part's calls and the fast lanes' file lanes, as messaging asks them.

QCoro::Task<std::optional<wendl::FileChunkInventory>>
EnvelopeRoutes::requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash)
{
    return port_.requestFileInventory(std::move(peerId), std::move(uniqueId), fileSize, std::move(fileHash));
}

QCoro::Task<bool> EnvelopeRoutes::supportsLargeFileTransfers(QString peerId)
{
    return port_.supportsLargeFileTransfers(std::move(peerId));
}

QCoro::Task<> EnvelopeRoutes::notifyLargeFileReady(QString peerId, QString uniqueId)
{
    return port_.notifyLargeFileReady(std::move(peerId), std::move(uniqueId));
}

QCoro::Task<> EnvelopeRoutes::cancelFileTransfer(QString peerId, QString uniqueId)
{
    return port_.cancelFileTransfer(std::move(peerId), std::move(uniqueId));
}

QCoro::Task<bool> EnvelopeRoutes::canPrepareFileFastLane()
{
    return lanes_.canPrepareFileFastLane();
}

void EnvelopeRoutes::abortFileFastLane(const QString &peerId, const QString &uniqueId)
{
    lanes_.abortFileFastLane(peerId, uniqueId);
}

bool EnvelopeRoutes::fastLaneBusy() const
{
    return lanes_.fastLaneBusy();
}

QCoro::Task<std::shared_ptr<FastLaneLease>> EnvelopeRoutes::openFileFastLane(FileLaneRequest request)
{
    return lanes_.openFileFastLane(std::move(request));
}

} // namespace wendloper
