// Private file transfer control and the file members the messaging service calls.

#include "transport/hub/transport_service.h"

#include "service/messaging/file_control_calls.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_service.h"
#include "transport/features/authenticated_fast_lane.h"
#include "transport/features/fast_lane_coordinator.h"
#include "transport/features/hotspot_approval.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/ports/transport_log.h"
#include "transport/hub/transport_service_state.h"
#include "transport/local/local_sessions.h"

#include "fastlane/private_transfer_control.h"

namespace wendloper {

namespace {

const QString kCapabilities = QStringLiteral("capabilities");
const QString kFileInventory = QStringLiteral("fileInventory");
const QString kFileReady = QStringLiteral("fileReady");
const QString kFileCancel = QStringLiteral("fileCancel");

wendl::Json uniqueIdBody(const QString &uniqueId)
{
    return wendl::Json{{"uniqueId", wendl::json::fromString(uniqueId)}};
}

bool isOne(const std::optional<wendl::Json> &answer, const char *key)
{
    return answer && wendl::json::intField(*answer, key) == 1;
}

MessageFiles *filesOf(const TransportServiceState &s)
{
    MessageService *messages = s._dependencies.messages ? s._dependencies.messages() : nullptr;
    return messages ? messages->attachedFiles() : nullptr;
}

// The peer's "capabilities" answer into both caches; a missing answer caches no support.
QCoro::Task<> askFileCapabilities(std::shared_ptr<TransportServiceState> s,
                                  std::shared_ptr<wendl::PrivateTransferControl> control, QString peerId)
{
    QCoro::Task<std::optional<wendl::Json>> asking = control->request(peerId, kCapabilities, wendl::Json::object());
    const std::optional<wendl::Json> answer = co_await std::move(asking);
    s->_fileResumePeers.insert(peerId, isOne(answer, "fileResume"));
    s->_fileDiskResumePeers.insert(peerId, isOne(answer, "fileDiskResume"));
}

QCoro::Task<> ignoringFailure(QCoro::Task<std::optional<wendl::Json>> request)
{
    try {
        co_await std::move(request);
    } catch (const std::exception &error) {
        // The peer learns of the stop on its next inventory request, or not at all.
        qCDebug(lcTransport) << "file cancel not delivered:" << error.what();
    }
}

} // namespace

bool TransportService::_filePeerPermitted(const QString &peerId) const
{
    return !closed() && hasConversationConsent(peerId) && _contactPermitted(peerId) && !_blocked(peerId);
}

std::shared_ptr<wendl::PrivateTransferControl> TransportService::_transferControl()
{
    TransportServiceState &s = *state_;
    if (!s._transferControl) {
        const wendl::ProtocolClock *clock = stack_->clock();
        if (!clock) {
            wendl::raise<wendl::StateError>(kTransportNotInitialized);
        }
        s._transferControl = std::make_shared<wendl::PrivateTransferControl>(
            clock->nowFunction(), *s.platform.time,
            [this](QString peerId, QString method, wendl::Json body) {
                return _handleTransferControl(std::move(peerId), std::move(method), std::move(body));
            },
            [this](std::exception_ptr error) {
                log().warning(QStringLiteral("Private transfer control failed: ") + wendl::exceptionMessage(error));
            },
            [this](const QString &peerId) { return _filePeerPermitted(peerId); },
            [this](QString peerId, wendl::Json envelope) {
                return routes_->_sendTransferControl(std::move(peerId), std::move(envelope));
            });
        if (closed()) {
            s._transferControl->beginClose(); // made during shutdown: it never opens
        }
    }
    return s._transferControl;
}

QCoro::Task<std::optional<wendl::Json>> TransportService::_handleTransferControl(QString peerId, QString method,
                                                                                 wendl::Json body)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed()) {
        co_return std::nullopt;
    }
    const bool permitted = _filePeerPermitted(peerId);
    const bool capabilities = method == kCapabilities;
    if (MessageFiles *files = filesOf(*s)) {
        QCoro::Task<std::optional<wendl::Json>> answering = FileControlCalls::answer(
            *files, s->_dependencies.login->deviceId(), peerId, method, body, permitted);
        std::optional<wendl::Json> answer = co_await std::move(answering);
        if (answer) {
            if (permitted && capabilities) {
                co_await _addFastLaneCapabilities(*answer);
            }
            co_return std::move(answer);
        }
    } else if (method == kFileCancel || method == kFileInventory || method == kFileReady) {
        // No file side attached: no file to stop, no inventory to give.
        co_return permitted && method == kFileInventory ? FileControlCalls::unavailableAnswer()
                                                        : wendl::Json::object();
    } else if (method == kCapabilities) {
        wendl::Json answer = permitted ? FileControlCalls::capabilitiesAnswer() : wendl::Json::object();
        if (permitted) {
            co_await _addFastLaneCapabilities(answer);
        }
        co_return answer;
    }
    if (!permitted) {
        co_return wendl::Json::object();
    }
    // The fast-lane methods belong to the coordinator.
    QCoro::Task<std::optional<wendl::Json>> handling = lanes_->_fastLanes().handle(peerId, method, std::move(body));
    std::optional<wendl::Json> answer = co_await std::move(handling);
    co_return answer ? std::move(answer) : wendl::Json::object();
}

QCoro::Task<> TransportService::_addFastLaneCapabilities(wendl::Json &answer)
{
    // Fast lanes that cannot say in time what they offer add nothing: the file part of the answer
    // stands alone, and files go over the session as they would without a lane.
    std::shared_ptr<TransportServiceState> s = state_;
    wendl::Json fast;
    try {
        const wendl::Future<wendl::Json> asking = wendl::share(lanes_->_fastLanes().capabilities());
        fast = co_await wendl::withTimeout(asking, kFastLaneAnswerWait, *s->platform.time);
    } catch (const std::exception &error) {
        qCDebug(lcTransport) << "fast lane capabilities left out of the answer:" << error.what();
        co_return;
    }
    for (const auto &[key, value] : fast.items()) {
        answer[key] = value;
    }
}

QCoro::Task<std::optional<wendl::FileChunkInventory>>
TransportService::requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!_filePeerPermitted(peerId)) {
        co_return std::nullopt;
    }
    const std::shared_ptr<wendl::PrivateTransferControl> control = _transferControl();
    if (!s->_fileResumePeers.contains(peerId)) {
        co_await askFileCapabilities(s, control, peerId);
    }
    if (!s->_fileResumePeers.value(peerId, false)) {
        co_return std::nullopt;
    }
    if (fileSize > MessageFiles::kSmallFileBytes && !s->_fileDiskResumePeers.value(peerId, false)) {
        co_return std::nullopt;
    }
    const wendl::Json request = FileControlCalls::inventoryRequest(uniqueId, fileSize, fileHash);
    QCoro::Task<std::optional<wendl::Json>> asking = control->request(peerId, kFileInventory, request);
    const std::optional<wendl::Json> answer = co_await std::move(asking);
    if (!answer) {
        wendl::raise<wendl::StateError>("Attachment inventory unavailable");
    }
    std::optional<wendl::FileChunkInventory> inventory = FileControlCalls::readInventory(request, *answer);
    co_return inventory;
}

QCoro::Task<bool> TransportService::supportsLargeFileTransfers(QString peerId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!_filePeerPermitted(peerId)) {
        co_return false;
    }
    if (!s->_fileDiskResumePeers.contains(peerId)) {
        co_await askFileCapabilities(s, _transferControl(), peerId);
    }
    co_return s->_fileDiskResumePeers.value(peerId, false);
}

QCoro::Task<> TransportService::notifyLargeFileReady(QString peerId, QString uniqueId)
{
    QCoro::Task<std::optional<wendl::Json>> notifying =
        _transferControl()->request(peerId, kFileReady, uniqueIdBody(uniqueId));
    co_await std::move(notifying);
}

QCoro::Task<> TransportService::cancelFileTransfer(QString peerId, QString uniqueId)
{
    const std::shared_ptr<FastLanes> lanes = lanes_;
    if (const std::shared_ptr<HotspotApproval> &approval = lanes->hotspotApproval()) {
        approval->forgetFile(peerId, uniqueId);
    }
    if (hasConversationConsent(peerId) && !closed()) {
        const wendl::Future<void> cancelling =
            wendl::share(ignoringFailure(_transferControl()->request(peerId, kFileCancel, uniqueIdBody(uniqueId))));
        // While a fast lane stands, the cancel is delivered before anything closes it.
        const std::shared_ptr<AuthenticatedFastLane> lane = lanes->lane(peerId);
        if (lane && lane->connected()) {
            co_await cancelling;
        }
    }
    if (const std::shared_ptr<FastLaneCoordinator> coordinator = lanes->coordinator()) {
        QCoro::Task<> stopping = coordinator->cancelFile(peerId, uniqueId);
        co_await std::move(stopping);
    }
}

void TransportService::setIncomingFileRevoker(std::function<QCoro::Task<>(QString peerId)> revoke)
{
    state_->incomingFileRevoker = std::move(revoke);
}

std::function<QCoro::Task<>(QString peerId)> TransportService::incomingFileRevoker() const
{
    return state_->incomingFileRevoker;
}

QCoro::Task<> TransportService::_revokeFileAccess(QString peerId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    // While any revocation of the peer runs, its group media stays refused.
    ++s->_fileRevocations[peerId];
    std::exception_ptr failure;
    std::optional<wendl::Future<void>> files;
    std::optional<wendl::Future<void>> media;
    try {
        if (s->incomingFileRevoker) {
            files = wendl::share(s->incomingFileRevoker(peerId));
        }
        if (const std::shared_ptr<GroupMediaReceiver> attached = s->_features->get<FeatureKind::groupMedia>();
            attached && attached->revoke) {
            media = wendl::share(attached->revoke(peerId));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    for (const std::optional<wendl::Future<void>> *one : {&files, &media}) {
        if (*one) {
            co_await (*one)->settled();
            if (!failure && (*one)->hasError()) {
                failure = (*one)->error();
            }
        }
    }
    const auto count = s->_fileRevocations.find(peerId);
    if (count != s->_fileRevocations.end() && --*count <= 0) {
        s->_fileRevocations.erase(count);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Tests only.
} // namespace wendloper
