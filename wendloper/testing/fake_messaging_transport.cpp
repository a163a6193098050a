/*
 * Turns an envelope send into stored text, then raises, parks the sender on a completer, or passes
 * the entry to deliver(), which runs the receiving side's link detached so the sender does not
 * wait for it. File control calls go over controlLink instead, while disk segments pass through
 * the serial segmentLink_ onto link. Exceptions from the detached runs end up in deliveryErrors,
 * and inFlight_ counts envelope and segment deliveries that have not finished. Parked sends and
 * lane openings stay suspended until release() or releaseLanes() completes them.
 */
#include "testing/fake_messaging_transport.h"

#include "service/messaging/file_control_calls.h"

#include "core/bytes.h"
#include "core/errors.h"

#include <cstdint>
#include <vector>

namespace wendloper {

wendl::Json FakeMessagingTransport::Sent::json() const
{
    // Parsed afresh on each call, so a receiver that changes its envelope leaves the recorded text
    // as it was.
    return wendl::json::parse(envelope);
}

QString FakeMessagingTransport::Sent::type() const
{
    return wendl::json::toQString(json()["type"]);
}

std::vector<FakeMessagingTransport::Sent> FakeMessagingTransport::sentOfType(const QString &type) const
{
    std::vector<Sent> out;
    for (const Sent &entry : sent) {
        if (entry.type() == type) {
            out.push_back(entry);
        }
    }
    return out;
}

QCoro::Task<> FakeMessagingTransport::sendEnvelope(QString peerId, ApplicationEnvelope envelope,
                                                   EnvelopeOptions options)
{
    Sent entry{peerId, envelope.toJson(), options};
    attempts.push_back(entry);
    if (mode == SendMode::hold) {
        wendl::Completer<void> done;
        // The stored completer belongs to the same future this send awaits. By the time it
        // completes, release() has already recorded and delivered the entry, so the code below
        // must not run again.
        held_.emplace_back(entry, done);
        const wendl::Future<void> released = done.future();
        co_await released;
        co_return;
    }
    // dropIf is asked last, so it does not see sends that fail mode or an unreachable peer already
    // stops. Held sends returned above and skip these checks.
    if (mode == SendMode::fail || unreachable.contains(peerId) || (dropIf && dropIf(entry))) {
        wendl::raise<wendl::StateError>("Peer disconnected");
    }
    sent.push_back(entry);
    deliver(entry);
}

QCoro::Task<> FakeMessagingTransport::sendBytes(QString endpointId, QByteArray data)
{
    bytes.emplace_back(endpointId, data);
    co_return;
}

QCoro::Task<std::optional<wendl::FileChunkInventory>>
FakeMessagingTransport::requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash)
{
    // Runs ahead of the route checks, so a fault surfaces even when there is no control link.
    if (inventoryFault) {
        inventoryFault();
    }
    if (!controlLink || !fileResume || unreachable.contains(peerId)) {
        co_return std::nullopt;
    }
    const wendl::Json request = FileControlCalls::inventoryRequest(uniqueId, fileSize, fileHash);
    const QString method = QStringLiteral("fileInventory");
    auto asking = controlLink(ownId_, method, request);
    std::optional<wendl::Json> answer = co_await std::move(asking);
    // No route gives an empty result above, but a peer that gives no answer to the method is an
    // error.
    if (!answer) {
        wendl::raise<wendl::StateError>("Attachment inventory unavailable");
    }
    // Stored before it is read, so an answer that readInventory rejects can still be inspected.
    inventoryAnswers.emplace_back(peerId, *answer);
    wendl::FileChunkInventory inventory = FileControlCalls::readInventory(request, *answer);
    co_return inventory;
}

QCoro::Task<> FakeMessagingTransport::cancelFileTransfer(QString peerId, QString uniqueId)
{
    // Recorded even when the peer cannot be reached; the call then ends quietly, where
    // notifyLargeFileReady raises.
    fileCancels.emplace_back(peerId, uniqueId);
    if (!controlLink || unreachable.contains(peerId)) {
        co_return;
    }
    // The peer's failure to take the stop is not the caller's.
    try {
        const QString method = QStringLiteral("fileCancel");
        const wendl::Json body{{"uniqueId", wendl::json::fromString(uniqueId)}};
        auto asking = controlLink(ownId_, method, body);
        co_await std::move(asking);
    } catch (const std::exception &error) {
        deliveryErrors.push_back(QString::fromUtf8(error.what()));
    }
}

QCoro::Task<> FakeMessagingTransport::sendFileSegment(QString peerId, QString uniqueId, qint64 offset,
                                                      QByteArray bytes, bool committed)
{
    if (!hasDirectFastRoute(peerId) || unreachable.contains(peerId) || !link) {
        wendl::raise<wendl::StateError>("Direct fast link required for disk segments");
    }
    // Must come before the bytes are copied into the envelope, since the fault may change them. If
    // it raises, the segment is neither recorded nor queued.
    if (segmentFault) {
        segmentFault(offset, bytes, committed);
    }
    segments.emplace_back(offset, committed);
    // The segment as raw bytes, as the direct route's binary packet carries it to the other side.
    const auto *raw = reinterpret_cast<const std::uint8_t *>(bytes.constData());
    wendl::Json envelope{{"type", "file"},
                         {"payload",
                          {{"uniqueId", wendl::json::fromString(uniqueId)},
                           {"offset", offset},
                           {"fileSegment", wendl::Json::binary(std::vector<std::uint8_t>(raw, raw + bytes.size()))}}}};
    // The link carries segments in order. As on the direct route, a segment that asks for no
    // receipt is sent once it is on its way; the block's last one waits for the other side's
    // handling of it, which is what its receipt reports.
    ++inFlight_;
    const wendl::Future<void> delivered = segmentLink_.run<void>(
        [this, link = link, from = ownId_, envelope = std::move(envelope)]() mutable -> QCoro::Task<> {
            try {
                // The step runs once: the segment's bytes move on instead of being copied.
                co_await link(from, std::move(envelope));
            } catch (...) {
                --inFlight_;
                // Rethrown so the failure reaches `delivered`: a committed segment's caller gets
                // it, an uncommitted one's is noted in deliveryErrors.
                throw;
            }
            --inFlight_;
        });
    if (committed) {
        co_await delivered;
        co_return;
    }
    wendl::runDetached(
        [](FakeMessagingTransport *self, wendl::Future<void> delivery) -> QCoro::Task<> {
            try {
                co_await delivery;
            } catch (const std::exception &error) {
                self->deliveryErrors.push_back(QString::fromUtf8(error.what()));
            }
        }(this, delivered),
        QStringLiteral("loop segment delivery"));
}

namespace {

// Counts itself in the transport's leasesHeld through a reference, so the transport must outlive
// its leases. The count drops once per lease, at the first release or else at destruction.
class FakeLease final : public FastLaneLease {
public:
    FakeLease(bool connected, int &releases, int &held) : connected_(connected), releases_(releases), held_(held)
    {
        ++held_;
    }
    ~FakeLease() override
    {
        if (!released_) {
            --held_;
        }
    }
    bool connected() const override { return connected_; }
    void release() override
    {
        // Counts calls, not leases: releasing one lease twice adds 2 to laneReleases but takes
        // only 1 off leasesHeld.
        ++releases_;
        if (!released_) {
            released_ = true;
            --held_;
        }
    }

private:
    bool connected_;
    int &releases_;
    int &held_;
    bool released_ = false;
};

} // namespace

QCoro::Task<std::shared_ptr<FastLaneLease>> FakeMessagingTransport::openFileFastLane(FileLaneRequest request)
{
    laneRequests.push_back(request);
    if (request.onPreparationStarted) {
        request.onPreparationStarted();
    }
    if (holdLanes) {
        wendl::Completer<void> opened;
        heldLanes_.push_back(opened);
        const wendl::Future<void> released = opened.future();
        co_await released;
    }
    // laneFault and lane are read after the wait, so a test can still decide the outcome while the
    // opening is held.
    if (laneFault) {
        laneFault();
    }
    // An empty `lane` gives a null lease, while false gives a real lease that reports itself
    // unconnected.
    if (!lane) {
        co_return std::shared_ptr<FastLaneLease>();
    }
    std::shared_ptr<FastLaneLease> lease = std::make_shared<FakeLease>(*lane, laneReleases, leasesHeld);
    co_return lease;
}

void FakeMessagingTransport::releaseLanes()
{
    // Cleared first, so an opening requested while the waiting ones resume does not wait itself.
    holdLanes = false;
    auto waiting = std::move(heldLanes_);
    heldLanes_.clear();
    for (wendl::Completer<void> &opened : waiting) {
        opened.complete();
    }
}

QCoro::Task<> FakeMessagingTransport::notifyLargeFileReady(QString peerId, QString uniqueId)
{
    readyNotices.emplace_back(peerId, uniqueId);
    if (!controlLink || unreachable.contains(peerId)) {
        wendl::raise<wendl::StateError>("Peer disconnected");
    }
    const QString method = QStringLiteral("fileReady");
    const wendl::Json body{{"uniqueId", wendl::json::fromString(uniqueId)}};
    // The values go in as parameters because a coroutine keeps those in its own frame; captures
    // would die with this temporary lambda.
    wendl::runDetached(
        [](FakeMessagingTransport *self, ControlLink link, QString from, QString method,
           wendl::Json body) -> QCoro::Task<> {
            try {
                co_await link(from, method, body);
            } catch (const std::exception &error) {
                self->deliveryErrors.push_back(QString::fromUtf8(error.what()));
            }
        }(this, controlLink, ownId_, method, body),
        QStringLiteral("loop file ready"));
    co_return;
}

void FakeMessagingTransport::release()
{
    // Taken out before the loop, so a send held while earlier ones resume joins the emptied list
    // and waits for the next release. The mode itself is left alone, unlike holdLanes in
    // releaseLanes().
    auto waiting = std::move(held_);
    held_.clear();
    for (auto &[entry, done] : waiting) {
        // Only fail mode rejects here; with the mode still at hold, the entries are delivered.
        if (mode == SendMode::fail) {
            done.fail(wendl::StateError(QStringLiteral("Peer disconnected")));
            continue;
        }
        // Recorded and delivered before completing, so the resumed sender already finds its entry
        // in `sent`.
        sent.push_back(entry);
        deliver(entry);
        done.complete();
    }
}

void FakeMessagingTransport::deliver(const Sent &entry)
{
    if (!link) {
        return;
    }
    ++inFlight_;
    wendl::runDetached(
        [](FakeMessagingTransport *self, Link link, QString from, wendl::Json envelope) -> QCoro::Task<> {
            try {
                co_await link(from, envelope);
            } catch (const std::exception &error) {
                self->deliveryErrors.push_back(QString::fromUtf8(error.what()));
            }
            // Reached after a caught exception as well, so a failed delivery does not leave
            // inFlight() raised.
            --self->inFlight_;
        }(this, link, ownId_, entry.json()),
        QStringLiteral("loop delivery"));
}

} // namespace wendloper
