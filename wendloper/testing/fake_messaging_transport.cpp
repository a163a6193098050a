#include "testing/fake_messaging_transport.h"

#include "service/file_control_calls.h"

#include "core/errors.h"

namespace wendloper {

wendl::Json FakeMessagingTransport::Sent::json() const
{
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

QCoro::Task<> FakeMessagingTransport::sendEnvelope(QString peerId, QString envelope, EnvelopeOptions options)
{
    Sent entry{peerId, envelope, options};
    attempts.push_back(entry);
    if (mode == SendMode::hold) {
        wendl::Completer<void> done;
        held_.emplace_back(entry, done);
        const wendl::Future<void> released = done.future();
        co_await released;
        co_return;
    }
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
    if (!controlLink || !fileResume || unreachable.contains(peerId)) {
        co_return std::nullopt;
    }
    const wendl::Json request = FileControlCalls::inventoryRequest(uniqueId, fileSize, fileHash);
    const QString method = QStringLiteral("fileInventory");
    auto asking = controlLink(ownId_, method, request);
    std::optional<wendl::Json> answer = co_await std::move(asking);
    if (!answer) {
        wendl::raise<wendl::StateError>("Attachment inventory unavailable");
    }
    inventoryAnswers.emplace_back(peerId, *answer);
    wendl::FileChunkInventory inventory = FileControlCalls::readInventory(request, *answer);
    co_return inventory;
}

QCoro::Task<> FakeMessagingTransport::cancelFileTransfer(QString peerId, QString uniqueId)
{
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

QCoro::Task<> FakeMessagingTransport::sendFileSegment(QString, QString, qint64, QByteArray, bool)
{
    wendl::raise<wendl::StateError>("Direct fast link required for disk segments");
    co_return;
}

void FakeMessagingTransport::release()
{
    auto waiting = std::move(held_);
    held_.clear();
    for (auto &[entry, done] : waiting) {
        if (mode == SendMode::fail) {
            done.fail(wendl::StateError(QStringLiteral("Peer disconnected")));
            continue;
        }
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
            --self->inFlight_;
        }(this, link, ownId_, entry.json()),
        QStringLiteral("loop delivery"));
}

} // namespace wendloper
