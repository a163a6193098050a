/*
 * Puts in-memory backends under two transport stacks and opens a real lane between them for a
 * made-up file. side() returns a factory that creates its backend when called, all of them on one
 * medium. laneFileOffer() builds an offer and a lane request that describe the same file.
 * openMemoryFastLane() hands the offer to the receiver first, then opens the lane with the
 * request, calling the given step until both stacks hold it.
 */
#include "testing/memory_fast_lanes.h"

#include "model/message.h"
#include "service/messaging/message_service.h"
#include "testing/transport_service_test_access.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/social/social_links.h"

#include "core/async.h"

#include <QDebug>

namespace wendloper {

std::function<MemoryFastLanes::Media()> MemoryFastLanes::side(int side)
{
    // The returned function keeps `this`, so this object must outlive it. `side` must be 0 or 1,
    // as it also indexes backends_.
    return [this, side] {
        wendl::FastLaneCapabilities::Flags flags;
        (side == 0 ? flags.canJoinHotspot : flags.canHostHotspot) = true;
        auto backend = std::make_shared<FakeFastLaneBackend>(
            medium_, side,
            wendl::FastLaneCapabilities(wendl::FastLanePlatform::windows,
                                        {wendl::FastLaneMedium::lan, wendl::FastLaneMedium::hotspot}, flags));
        // Kept for backend() and lastLink(), which have nothing to return before this call;
        // calling the factory again replaces the entry.
        backends_[std::size_t(side)] = backend;
        return Media{{wendl::FastLaneMedium::hotspot, backend}};
    };
}

LaneFileOffer laneFileOffer(wendl::Timestamp now, const QString &fromId, const QString &fromName, const QString &toId,
                            const QString &toName)
{
    // Counts across the whole process, so each call gets a new file id, whichever test or stack
    // makes it.
    static int files = 0;
    const QString uniqueId = QStringLiteral("lane-file-%1").arg(++files);
    const QString hash(64, QLatin1Char('a'));
    Message message(now, fromId, fromName, true, toId, toName);
    message.messageType = MessageType::file;
    message.uniqueId = uniqueId;
    message.fileName = QStringLiteral("data.bin");
    message.fileSize = 1000;
    message.fileHash = hash;
    message.normalize();
    wendl::Json payload = message.toJson();
    payload["filePath"] = nullptr;
    // The id, size and hash repeat those of the message, so that the request matches the offer.
    // The padded string is cut to 24 characters: "lane-file-1" becomes "lane-file-1promptpromptp".
    return {ApplicationEnvelope(ApplicationType::file, payload),
            FileLaneRequest{toId, uniqueId, 1000, hash, true,
                            (uniqueId + QStringLiteral("promptpromptpromptprompt")).left(24), [] { return true; }, {}}};
}

std::shared_ptr<FastLaneLease> openMemoryFastLane(TransportService &from, TransportService &to,
                                                  MessageService &toMessages, const std::function<void()> &step)
{
    // Bounds each of the two waiting loops separately.
    constexpr int kSteps = 6000;
    const QString fromId = from.social().profile().id;
    const QString toId = to.social().profile().id;
    LaneFileOffer file = laneFileOffer(from.protocolNow(), fromId, from.social().profile().name, toId,
                                       to.social().profile().name);
    // Shared as a future so that it can be polled between steps. Moving the offer out leaves
    // file.request intact for the open below.
    const wendl::Future<void> offered = wendl::share(toMessages.onReceiveApplication(fromId, std::move(file.offer)));
    for (int i = 0; i < kSteps && !offered.isReady(); ++i) {
        step();
    }
    if (!offered.isReady() || offered.hasError()) {
        qWarning().noquote() << "the lane's file offer was not taken:"
                             << (offered.isReady() ? wendl::exceptionMessage(offered.error()) : QStringLiteral("pending"));
        return nullptr;
    }
    const wendl::Future<std::shared_ptr<FastLaneLease>> opened =
        wendl::share(from.messagingTransport().openFileFastLane(file.request));
    FastLanes &here = TransportServiceTestAccess::fastLanes(from);
    FastLanes &there = TransportServiceTestAccess::fastLanes(to);
    // The lease may be ready before both stacks list the lane, so all three are awaited.
    for (int i = 0; i < kSteps && !(opened.isReady() && here.lane(toId) && there.lane(fromId)); ++i) {
        step();
    }
    if (!opened.isReady() || opened.hasError() || !here.lane(toId) || !there.lane(fromId)) {
        // The cases are tested in this order because error() and result() are meaningful just for
        // a finished future. A successful open with an empty lease is reported apart from a lane
        // that one side lacks.
        qWarning().noquote() << "no fast lane:"
                             << (!opened.isReady()  ? QStringLiteral("pending")
                                 : opened.hasError() ? wendl::exceptionMessage(opened.error())
                                 : !opened.result()  ? QStringLiteral("no lease")
                                                     : QStringLiteral("not held on both sides"));
        return nullptr;
    }
    return opened.result();
}

} // namespace wendloper
