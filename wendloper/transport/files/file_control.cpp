/*
 * Answers file-control requests from peers and sends this node's own over one transfer control,
 * made on first use. Incoming requests arrive in handle, which tries the attached file side first
 * and passes what stays unanswered to the fast-lane coordinator. Outgoing inventory and large-file
 * questions first need the peer's capabilities, which are kept in two caches until forgetResume.
 * Revocations are counted per peer while they run. Coroutines that use members after a suspension
 * hold a shared_ptr to this object, so it must itself be owned by one.
 */
#include "transport/files/file_control.h"

#include "service/messaging/file_control_calls.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_service.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/authenticated_fast_lane.h"
#include "transport/features/fast_lane_coordinator.h"
#include "transport/features/feature_ports.h"
#include "transport/features/hotspot_approval.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/ports/transport_log.h"
#include "transport/routes/envelope_routes.h"

#include "core/errors.h"
#include "core/protocol_clock.h"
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

MessageFiles *filesOf(const TransportContext &context)
{
    MessageService *messages = context.dependencies.messages ? context.dependencies.messages() : nullptr;
    return messages ? messages->attachedFiles() : nullptr;
}

// Takes the task by value so that the request lives in this coroutine's frame, even when the
// caller does not wait for it.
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

FileControl::FileControl(TransportContext context, FileControlPort &port, ContactStanding &contacts,
                         FastLanes &lanes, EnvelopeRoutes &routes, std::shared_ptr<FeaturePorts> features)
    : context_(std::move(context)), port_(port), contacts_(contacts), lanes_(lanes), routes_(routes),
      features_(std::move(features))
{
}

FileControl::~FileControl() = default;

bool FileControl::filePeerPermitted(const QString &peerId) const
{
    return !context_.closed() && context_.hasConversationConsent(peerId) && contacts_._contactPermitted(peerId) &&
           !context_.blocked(peerId);
}

std::shared_ptr<wendl::PrivateTransferControl> FileControl::transferControl()
{
    if (!_transferControl) {
        const wendl::ProtocolClock *clock = port_.clock();
        // Raised before anything is stored, so a call made once the clock exists can still create
        // the control.
        if (!clock) {
            wendl::raise<wendl::StateError>(kTransportNotInitialized);
        }
        // The callbacks capture a plain this: the control is a member, and a shared_ptr to this
        // object inside it would form a cycle that keeps both alive.
        _transferControl = std::make_shared<wendl::PrivateTransferControl>(
            clock->nowFunction(), *context_.platform.time,
            [this](QString peerId, QString method, wendl::Json body) {
                return handle(std::move(peerId), std::move(method), std::move(body));
            },
            [this](std::exception_ptr error) {
                context_.log().warning(QStringLiteral("Private transfer control failed: ") +
                                       wendl::exceptionMessage(error));
            },
            [this](const QString &peerId) { return filePeerPermitted(peerId); },
            [this](QString peerId, wendl::Json envelope) {
                return routes_._sendTransferControl(std::move(peerId), std::move(envelope));
            });
        if (context_.closed()) {
            _transferControl->beginClose(); // made during shutdown: it never opens
        }
    }
    return _transferControl;
}

QCoro::Task<std::optional<wendl::Json>> FileControl::handle(QString peerId, QString method, wendl::Json body)
{
    const std::shared_ptr<FileControl> self = shared_from_this();
    if (context_.closed()) {
        co_return std::nullopt;
    }
    const bool permitted = filePeerPermitted(peerId);
    const bool capabilities = method == kCapabilities;
    // The file side is asked even when the peer is not permitted and is handed the flag along with
    // the request. If it gives no answer, control falls through to the permission check and the
    // fast lanes below.
    if (MessageFiles *files = filesOf(context_)) {
        QCoro::Task<std::optional<wendl::Json>> answering = FileControlCalls::answer(
            *files, context_.dependencies.login->deviceId(), peerId, method, body, permitted);
        std::optional<wendl::Json> answer = co_await std::move(answering);
        if (answer) {
            if (permitted && capabilities) {
                co_await addFastLaneCapabilities(*answer);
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
            co_await addFastLaneCapabilities(answer);
        }
        co_return answer;
    }
    // A refused peer gets an empty object, because an empty optional is what handle returns when
    // the service is closed.
    if (!permitted) {
        co_return wendl::Json::object();
    }
    // The fast-lane methods belong to the coordinator.
    QCoro::Task<std::optional<wendl::Json>> handling = lanes_._fastLanes().handle(peerId, method, std::move(body));
    std::optional<wendl::Json> answer = co_await std::move(handling);
    co_return answer ? std::move(answer) : wendl::Json::object();
}

// Writes into the caller's object after a suspension, so the caller must keep answer alive until
// this completes, as handle does by awaiting it on a local.
QCoro::Task<> FileControl::addFastLaneCapabilities(wendl::Json &answer)
{
    // Fast lanes that cannot say in time what they offer add nothing: the file part of the answer
    // stands alone, and files go over the session as they would without a lane.
    const std::shared_ptr<FileControl> self = shared_from_this();
    // Filled before answer is touched: a failure or an elapsed wait leaves the file part exactly
    // as it was.
    wendl::Json fast;
    try {
        const wendl::Future<wendl::Json> asking = wendl::share(lanes_._fastLanes().capabilities());
        fast = co_await wendl::withTimeout(asking, kFastLaneAnswerWait, *context_.platform.time);
    } catch (const std::exception &error) {
        qCDebug(lcTransport) << "fast lane capabilities left out of the answer:" << error.what();
        co_return;
    }
    for (const auto &[key, value] : fast.items()) {
        answer[key] = value;
    }
}

QCoro::Task<> FileControl::askCapabilities(std::shared_ptr<wendl::PrivateTransferControl> control, QString peerId)
{
    const std::shared_ptr<FileControl> self = shared_from_this();
    QCoro::Task<std::optional<wendl::Json>> asking = control->request(peerId, kCapabilities, wendl::Json::object());
    const std::optional<wendl::Json> answer = co_await std::move(asking);
    // Both caches are written together from one answer, so an entry in either shows that the peer
    // was asked. If the request throws, neither is written and the next call asks again; a missing
    // answer is stored as false and stays until forgetResume.
    _fileResumePeers.insert(peerId, isOne(answer, "fileResume"));
    _fileDiskResumePeers.insert(peerId, isOne(answer, "fileDiskResume"));
}

QCoro::Task<std::optional<wendl::FileChunkInventory>>
FileControl::requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash)
{
    const std::shared_ptr<FileControl> self = shared_from_this();
    if (!filePeerPermitted(peerId)) {
        co_return std::nullopt;
    }
    const std::shared_ptr<wendl::PrivateTransferControl> control = transferControl();
    if (!_fileResumePeers.contains(peerId)) {
        co_await askCapabilities(control, peerId);
    }
    if (!_fileResumePeers.value(peerId, false)) {
        co_return std::nullopt;
    }
    // A file of exactly kSmallFileBytes needs only fileResume; one byte more also needs
    // fileDiskResume.
    if (fileSize > MessageFiles::kSmallFileBytes && !_fileDiskResumePeers.value(peerId, false)) {
        co_return std::nullopt;
    }
    const wendl::Json request = FileControlCalls::inventoryRequest(uniqueId, fileSize, fileHash);
    QCoro::Task<std::optional<wendl::Json>> asking = control->request(peerId, kFileInventory, request);
    const std::optional<wendl::Json> answer = co_await std::move(asking);
    // By now the peer has claimed support, so a missing answer is raised as an error, unlike the
    // empty optional that the checks above return for a peer that may not be asked or lacks
    // support.
    if (!answer) {
        wendl::raise<wendl::StateError>("Attachment inventory unavailable");
    }
    std::optional<wendl::FileChunkInventory> inventory = FileControlCalls::readInventory(request, *answer);
    co_return inventory;
}

QCoro::Task<bool> FileControl::supportsLargeFileTransfers(QString peerId)
{
    const std::shared_ptr<FileControl> self = shared_from_this();
    if (!filePeerPermitted(peerId)) {
        co_return false;
    }
    if (!_fileDiskResumePeers.contains(peerId)) {
        co_await askCapabilities(transferControl(), peerId);
    }
    co_return _fileDiskResumePeers.value(peerId, false);
}

QCoro::Task<> FileControl::notifyLargeFileReady(QString peerId, QString uniqueId)
{
    QCoro::Task<std::optional<wendl::Json>> notifying =
        transferControl()->request(peerId, kFileReady, uniqueIdBody(uniqueId));
    co_await std::move(notifying);
}

QCoro::Task<> FileControl::cancelFileTransfer(QString peerId, QString uniqueId)
{
    const std::shared_ptr<FileControl> self = shared_from_this();
    // The approval and the coordinator are told whatever the peer's consent; only the message to
    // the peer depends on it.
    if (const std::shared_ptr<HotspotApproval> &approval = lanes_.hotspotApproval()) {
        approval->forgetFile(peerId, uniqueId);
    }
    if (context_.hasConversationConsent(peerId) && !context_.closed()) {
        // Wrapped in ignoringFailure because without a connected lane nothing here awaits the
        // request, so nothing here would see its exception.
        const wendl::Future<void> cancelling =
            wendl::share(ignoringFailure(transferControl()->request(peerId, kFileCancel, uniqueIdBody(uniqueId))));
        // While a fast lane stands, the cancel is delivered before anything closes it.
        const std::shared_ptr<AuthenticatedFastLane> lane = lanes_.lane(peerId);
        if (lane && lane->connected()) {
            co_await cancelling;
        }
    }
    if (const std::shared_ptr<FastLaneCoordinator> coordinator = lanes_.coordinator()) {
        QCoro::Task<> stopping = coordinator->cancelFile(peerId, uniqueId);
        co_await std::move(stopping);
    }
}

// Three outcomes: empty when no answer is cached, false when the peer lacks support or gave no
// answer, true when it answered 1.
std::optional<bool> FileControl::resumeAnswer(const QString &peerId, bool disk) const
{
    const QHash<QString, bool> &answers = disk ? _fileDiskResumePeers : _fileResumePeers;
    const auto found = answers.constFind(peerId);
    return found == answers.cend() ? std::nullopt : std::optional<bool>(*found);
}

void FileControl::forgetResume(const QString &peerId)
{
    // Both must go: if fileResume stayed cached as true while the other was dropped,
    // requestFileInventory would not ask again and would turn down every file above
    // kSmallFileBytes.
    _fileResumePeers.remove(peerId);
    _fileDiskResumePeers.remove(peerId);
}

void FileControl::setIncomingFileRevoker(std::function<QCoro::Task<>(QString peerId)> revoke)
{
    incomingFileRevoker_ = std::move(revoke);
}

QCoro::Task<> FileControl::revokeFileAccess(QString peerId)
{
    const std::shared_ptr<FileControl> self = shared_from_this();
    // While any revocation of the peer runs, its group media stays refused.
    ++_fileRevocations[peerId];
    // Failures are held back until both revocations have settled and the count is down again; an
    // exception leaving earlier would keep the peer marked as revoking.
    std::exception_ptr failure;
    std::optional<wendl::Future<void>> files;
    std::optional<wendl::Future<void>> media;
    try {
        if (incomingFileRevoker_) {
            files = wendl::share(incomingFileRevoker_(peerId));
        }
        if (const std::shared_ptr<GroupMediaReceiver> attached = features_->get<FeatureKind::groupMedia>();
            attached && attached->revoke) {
            media = wendl::share(attached->revoke(peerId));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    for (const std::optional<wendl::Future<void>> *one : {&files, &media}) {
        if (*one) {
            // Waiting for settlement apart from reading the error lets the second revocation be
            // awaited even when the first failed; the first failure found is the one kept.
            co_await (*one)->settled();
            if (!failure && (*one)->hasError()) {
                failure = (*one)->error();
            }
        }
    }
    // Looked up afresh, since the hash may have changed during the waits. With two overlapping
    // revocations the count is 2: the first to finish leaves 1 and the peer stays marked, the
    // second reaches 0 and removes the entry. The removal matters because revoking tests for
    // presence, not for the number.
    const auto count = _fileRevocations.find(peerId);
    if (count != _fileRevocations.end() && --*count <= 0) {
        _fileRevocations.erase(count);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void FileControl::beginClose()
{
    if (_transferControl) {
        _transferControl->beginClose();
    }
}

QCoro::Task<> FileControl::close()
{
    // Nothing is created just to be closed, and the local copy keeps an existing control alive
    // until its close has finished.
    if (const std::shared_ptr<wendl::PrivateTransferControl> control = _transferControl) {
        QCoro::Task<> closing = control->close();
        co_await std::move(closing);
    }
}

} // namespace wendloper
