// Fast lanes, private file transfer control, in-person addition and app invitations, as they
// answer while no fast lane, transfer control or invitation host is part of the build.

#include "transport/transport_service.h"

#include "transport/transport_service_state.h"

namespace wendloper {

namespace {

// Requests for fast lanes, transfers and invitations are turned down, some with a plain false,
// null or empty value and others with an error. sendFileSegment still checks its arguments and
// then the recipient before it refuses, so the error tells which stage failed. endInPersonAddition
// and _retireAppSharingNetwork do change the shared state, and both first make sure that the
// caller means the current window or network.
constexpr qint64 kDiskSegmentBytes = 16'384;
// Bounds the end of a segment, not just its start. The last aligned offset below it is
// 1,999,994,880 (122,070 segments of 16,384), where at most 5,120 bytes still fit.
constexpr qint64 kDiskSegmentLimit = 2'000'000'000;

} // namespace

bool TransportService::fastLaneBusy() const
{
    return false;
}

std::shared_ptr<wendl::HotspotLanReservation> TransportService::createHotspotLanReservation()
{
    return nullptr;
}

QCoro::Task<std::optional<wendl::FileChunkInventory>> TransportService::requestFileInventory(QString, QString, qint64,
                                                                                             QString)
{
    co_return std::nullopt;
}

QCoro::Task<bool> TransportService::supportsLargeFileTransfers(QString)
{
    co_return false;
}

QCoro::Task<> TransportService::notifyLargeFileReady(QString, QString)
{
    return refusedTask(QStringLiteral("Peer disconnected")); // the control request finds no route
}

QCoro::Task<> TransportService::cancelFileTransfer(QString, QString)
{
    co_return;
}

QCoro::Task<> TransportService::sendFileSegment(QString peerId, QString uniqueId, qint64 offset, QByteArray bytes,
                                                bool)
{
    const qint64 length = bytes.size();
    // Offsets must fall on segment boundaries, while the length may be anything from 1 byte to a
    // full segment: offset 16,384 with 1 byte passes, offset 20,000 does not. This check comes
    // before the recipient's, so a malformed segment gives an ArgumentError whoever it is for.
    if (uniqueId.isEmpty() || uniqueId.size() > 128 || offset < 0 || offset % kDiskSegmentBytes != 0 || length < 1 ||
        length > kDiskSegmentBytes || offset + length > kDiskSegmentLimit) {
        wendl::raise<wendl::ArgumentError>("Invalid disk segment");
    }
    // Consent and permission are separate conditions, and both must hold along with allowed
    // communication and an unblocked peer. One failing condition is enough, and the shared message
    // does not say which.
    if (closed() || !state_->_dependencies.login->communicationAllowed() || !hasConversationConsent(peerId) ||
        !_contactPermitted(peerId) || _blocked(peerId)) {
        wendl::raise<wendl::StateError>("Unapproved disk recipient");
    }
    // Even a valid segment for an approved recipient ends here, so no bytes are written or sent.
    wendl::raise<wendl::StateError>("Direct fast link required for disk segments");
    co_return;
}

QCoro::Task<std::shared_ptr<FastLaneLease>> TransportService::openFileFastLane(FileLaneRequest)
{
    // The task completes normally with a null lease, so a caller must test the pointer rather than
    // wait for an error.
    co_return std::shared_ptr<FastLaneLease>();
}

void TransportService::abortFileFastLane(const QString &, const QString &)
{
}

QCoro::Task<bool> TransportService::canPrepareFileFastLane()
{
    co_return false;
}

std::int64_t TransportService::_beginInPersonAddition(std::shared_ptr<wendl::HotspotLanReservation>)
{
    wendl::raise<wendl::StateError>("In-person addition unavailable");
}

void TransportService::endInPersonAddition(std::optional<std::int64_t> generation)
{
    TransportServiceState &s = *state_;
    // A caller that passes a generation can close only its own window: with 3 passed while 4 is
    // current, nothing changes. Without a generation, whichever window is open is closed.
    if (generation && *generation != s._inPersonGeneration) {
        return; // a later window is open
    }
    // Flag and deadline are cleared together, so no deadline outlasts its window. The generation
    // stays as it is.
    s._inPersonActive = false;
    s._inPersonDeadline.reset();
}

void TransportService::_retireAppSharingNetwork(std::shared_ptr<AppSharingHotspot> network)
{
    TransportServiceState &s = *state_;
    if (!network || s._sharingNetwork != network) {
        return; // no sharing network is opened in this build, so there is nothing to close
    }
    // Cleared before the release callback runs, so a nested call for the same network returns at
    // the check above. The by-value parameter still holds the network until this method ends.
    s._sharingNetwork.reset();
    if (s._sharingNetworkRelease) {
        // The exchange empties the stored callback before calling it, so it runs once at most.
        std::exchange(s._sharingNetworkRelease, nullptr)();
    }
}

QCoro::Task<std::shared_ptr<AppInvitationOperation>>
TransportService::openAppInvitation(std::shared_ptr<AppSharingContent>, std::optional<QSet<QString>>,
                                    std::shared_ptr<wendl::HotspotLanReservation>,
                                    std::function<void(std::shared_ptr<AppInvitationOperation>)>,
                                    std::function<bool()>)
{
    return refusedTask<std::shared_ptr<AppInvitationOperation>>(QStringLiteral("Local invitation unavailable"));
}

QCoro::Task<std::shared_ptr<AppInvitationOperation>>
TransportService::joinAppInvitation(std::shared_ptr<wendl::AppInvitationQr>,
                                    std::function<void(std::shared_ptr<AppInvitationOperation>)>,
                                    std::function<bool()>)
{
    return refusedTask<std::shared_ptr<AppInvitationOperation>>(QStringLiteral("Local invitation unavailable"));
}

std::optional<wendl::PeerProfile>
TransportService::appInvitationContact(const std::shared_ptr<AppInvitationOperation> &) const
{
    return std::nullopt;
}

QList<PeerConnectionRequest>
TransportService::appInvitationRequests(const std::shared_ptr<AppInvitationOperation> &) const
{
    return {};
}

QCoro::Task<std::shared_ptr<AppSharingHotspot>>
TransportService::openAppSharingNetwork(std::function<QCoro::Task<bool>()>, std::function<void()>,
                                        std::function<void(std::shared_ptr<AppSharingHotspot>)>,
                                        std::function<bool()>)
{
    return refusedTask<std::shared_ptr<AppSharingHotspot>>(QStringLiteral("Local invitation unavailable"));
}

} // namespace wendloper
