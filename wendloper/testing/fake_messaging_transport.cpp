#include "testing/fake_messaging_transport.h"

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
    if (mode == SendMode::fail || unreachable.contains(peerId)) {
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
