/*
 * Routes what a nearby endpoint delivers. The callbacks keep a weak handle to the manager and pass
 * through one wrapper, which checks the handle and logs failures, before they reach the payload or
 * the transfer handler. A payload for an endpoint with a secure session ends there; otherwise the
 * sender is looked up and the payload kind selects a message entry.
 */
#include "transport/local/payload_manager.h"

#include "service/messaging/messaging_peers.h"
#include "transport/ports/nearby_sessions.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

namespace wendloper {

// `self_` is a shared cell holding a plain pointer to this manager. The callbacks keep weak
// references to the cell, so they stop finding the manager once it is destroyed and its cell
// released.
PayloadManager::PayloadManager(Collaborators collaborators)
    : c_(std::move(collaborators)), self_(std::make_shared<PayloadManager *>(this))
{
}

NearbyPayloadHandlers PayloadManager::handlers()
{
    const std::weak_ptr<PayloadManager *> self = self_;
    NearbyPayloadHandlers out;
    out.onPayload = [self](QString endpointId, NearbyPayload payload) {
        return handleWhileAlive(self, "Nearby payload failed: ",
                                [endpointId = std::move(endpointId), payload = std::move(payload)](
                                    PayloadManager &manager) mutable {
                                    return manager.handleIncomingPayload(std::move(endpointId), std::move(payload));
                                });
    };
    out.onTransferUpdate = [self](QString endpointId, NearbyTransferUpdate update) {
        return handleWhileAlive(self, "Nearby transfer update failed: ",
                                [endpointId = std::move(endpointId), update](PayloadManager &manager) mutable {
                                    return manager.handleTransferUpdate(std::move(endpointId), update);
                                });
    };
    return out;
}

// `handle` may run once at most: the closures from handlers() move their captured arguments out,
// and a second run would see emptied values.
QCoro::Task<> PayloadManager::handleWhileAlive(std::weak_ptr<PayloadManager *> self, const char *failed,
                                               std::function<QCoro::Task<>(PayloadManager &manager)> handle)
{
    const std::shared_ptr<PayloadManager *> manager = self.lock();
    if (!manager) {
        co_return;
    }
    // Copied before the handler runs, so that the catch block can log without reaching through the
    // manager after a suspension.
    const Logger log = (*manager)->c_.log;
    // Failures stop here, at the facility's boundary.
    try {
        QCoro::Task<> handling = handle(**manager);
        co_await std::move(handling);
    } catch (const std::exception &) {
        log.warning(QLatin1String(failed) + wendl::describeException(std::current_exception()));
    }
}

bool PayloadManager::isBlockNotice(const QByteArray &bytes)
{
    try {
        const wendl::Json notice = wendl::json::parse(wendl::utf8::decode(bytes));
        const std::optional<QString> type = wendl::json::textField(notice, "type");
        return type && *type == QLatin1String(kBlockNoticeType);
    } catch (const wendl::FormatError &) {
        return false; // not JSON: a message for the message service
    }
}

std::optional<QString> PayloadManager::senderOf(const QString &endpointId) const
{
    if (std::optional<QString> device = c_.connections.getDeviceId(endpointId)) {
        return device;
    }
    return c_.sessions.getRadioDeviceId(endpointId);
}

void PayloadManager::countUnattached(const char *entry)
{
    // One counter serves all the entries, so the first miss of any of them is logged and later
    // ones are just counted. A missing onReceiveMessage after a missing onReceiveFilePayload
    // raises the count to 2 without a log line.
    if (unattached_++ == 0) {
        c_.log.debug(QStringLiteral("Nearby payload for an unattached message entry: ") + QLatin1String(entry));
    }
}

QCoro::Task<> PayloadManager::handleIncomingPayload(QString endpointId, NearbyPayload payload)
{
    // An endpoint with a secure session is settled here: payloads other than bytes are dropped and
    // do not fall through to the direct path.
    if (c_.sessions.hasNearbySession(endpointId)) {
        if (payload.kind == NearbyPayload::Kind::bytes) {
            c_.sessions.receiveNearbySession(endpointId, payload.bytes);
        }
        co_return;
    }
    const std::optional<QString> sender = senderOf(endpointId);
    switch (payload.kind) {
    case NearbyPayload::Kind::file:
        // A file from an unknown sender is still delivered, under the endpoint id. Bytes have no
        // such fallback, because without the sender's device they cannot be decrypted.
        if (!c_.messages.onReceiveFilePayload) {
            countUnattached("onReceiveFilePayload");
            co_return;
        }
        {
            QCoro::Task<> receiving =
                c_.messages.onReceiveFilePayload(sender.value_or(endpointId), payload.id, payload.fileLocation);
            co_await std::move(receiving);
        }
        co_return;
    case NearbyPayload::Kind::bytes:
        if (!sender) {
            c_.log.warning(QStringLiteral("Bytes payload from endpoint ") + endpointId +
                           QStringLiteral(" without a known sender cannot be decrypted; dropped"));
            co_return;
        }
        // Tested before the entry is looked at, so a block notice is never counted as an
        // unattached message.
        if (isBlockNotice(payload.bytes)) {
            c_.log.warning(QStringLiteral("Block notice from ") + *sender +
                           QStringLiteral(" dropped: it is not authenticated"));
            co_return;
        }
        if (!c_.messages.onReceiveMessage) {
            countUnattached("onReceiveMessage");
            co_return;
        }
        {
            QCoro::Task<> receiving = c_.messages.onReceiveMessage(*sender, payload.bytes);
            co_await std::move(receiving);
        }
        co_return;
    case NearbyPayload::Kind::other:
        co_return;
    }
}

QCoro::Task<> PayloadManager::handleTransferUpdate(QString endpointId, NearbyTransferUpdate update)
{
    if (!c_.messages.onFileTransferUpdate) {
        countUnattached("onFileTransferUpdate");
        co_return;
    }
    // As with files, progress from an unknown sender is reported under the endpoint id, so that
    // both name the transfer's sender alike.
    const std::optional<QString> sender = senderOf(endpointId);
    QCoro::Task<> updating = c_.messages.onFileTransferUpdate(sender.value_or(endpointId), update);
    co_await std::move(updating);
}

} // namespace wendloper
