// PrivateTransferControl::receive on envelopes from a peer, as the transport hands them over: the
// input after its first byte is a JSON text or a binary map. The first byte picks the parse, the
// peer ("a" or "b") and whether a "fastLane" object gets the id of a request waiting for "a", so
// answers reach the response path too. Nothing may throw out of receive, and every envelope the
// control sends is a pong within the size bound. One control lives for the whole process; each
// input moves its clock by a second, so windows and remembered ids turn over.

#include "codec/binary_codec.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/microtask_queue.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "fastlane/private_transfer_control.h"
#include "fuzz_application.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using wendl::Json;
using wendl::PrivateTransferControl;

struct Harness {
    wendl::ManualTimeSource time;
    wendl::ProtocolClock clock{time};
    std::vector<Json> sent;
    std::vector<wendl::Future<std::optional<Json>>> requests;
    std::unique_ptr<PrivateTransferControl> control;

    Harness()
    {
        control = std::make_unique<PrivateTransferControl>(
            clock.nowFunction(), time,
            [](QString, QString method, Json body) -> QCoro::Task<std::optional<Json>> {
                if (method == QLatin1String("none")) {
                    co_return std::nullopt;
                }
                co_return Json{{"method", wendl::json::fromString(method)}, {"echo", std::move(body)}};
            },
            [](std::exception_ptr) {},
            [](const QString &peerId) { return peerId == QLatin1String("a") || peerId == QLatin1String("b"); },
            [this](QString, Json envelope) -> QCoro::Task<> {
                sent.push_back(std::move(envelope));
                co_return;
            });
    }

    ~Harness()
    {
        control.reset();
        wendl::MicrotaskQueue::drain();
    }

    // The id of the newest request to "a" still waiting, asking a new one when none waits.
    QString waitingId()
    {
        if (requests.empty() || requests.back().isReady()) {
            requests.push_back(wendl::share(control->request(QStringLiteral("a"), QStringLiteral("m"), Json::object())));
            wendl::MicrotaskQueue::drain();
        }
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->value("type", "") == "ping") {
                return wendl::json::toQString((*it)["fastLane"]["id"]);
            }
        }
        return QString();
    }
};

Harness &harness()
{
    return wendl::fuzz::processSite<Harness>("private_transfer_control_fuzz");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    Harness &h = harness();
    const std::uint8_t mode = data[0];
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    Json envelope;
    try {
        envelope = (mode & 1) ? wendl::BinaryCodec::decodeMap(body, true) : wendl::json::parse(body);
    } catch (const wendl::FormatError &) {
        return 0;
    }
    if ((mode & 4) && envelope.is_object() && envelope.contains("fastLane") && envelope["fastLane"].is_object()) {
        envelope["fastLane"]["id"] = wendl::json::fromString(h.waitingId());
    }
    const QString peer = (mode & 2) ? QStringLiteral("b") : QStringLiteral("a");

    const std::size_t before = h.sent.size();
    h.control->receive(peer, envelope);
    h.time.advance(std::chrono::seconds(1));
    for (std::size_t i = before; i < h.sent.size(); ++i) {
        const Json &out = h.sent[i];
        if (out.value("type", "") == "ping") {
            continue; // our own request
        }
        if (out.value("type", "") != "pong" ||
            wendl::BinaryCodec::encodeMap(out).size() > PrivateTransferControl::kMaxEnvelopeBytes) {
            std::abort();
        }
    }
    if (h.sent.size() > 4096) {
        h.sent.erase(h.sent.begin(), h.sent.end() - 64);
    }
    std::erase_if(h.requests, [](const auto &request) { return request.isReady(); });
    return 0;
}
