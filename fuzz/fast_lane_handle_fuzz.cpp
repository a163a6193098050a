// Arbitrary transfer-control methods and bodies from an admitted peer, handed to the fast-lane
// coordinator of a two-device pair: the first byte picks the method, the second whether the body
// starts from a valid offer, the rest is JSON laid over it. Only this system's errors may come
// out, and whatever an input started ends within a minute of the pair's clock.
#include "fuzz_application.h"

#include "testing/fast_lane_pair.h"

#include "core/errors.h"
#include "core/json.h"
#include "support/async_test_support.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

struct Site {
    wendloper::FastLanePair pair;

    wendl::Json validOffer()
    {
        wendl::Json body = wendl::Json::object();
        body["token"] = "Fuzzed_offer_token_00001";
        body["medium"] = "hotspot";
        body["capabilities"] = wendloper::FastLanePair::joiner().toPrivateMap();
        body["discovery"] = pair.a.ids.publicProfile.toJson();
        body["uniqueId"] = "file-1";
        body["fileSize"] = 1000;
        body["fileHash"] = std::string(64, 'a');
        body["mayPrompt"] = false;
        body["mayChangeNetwork"] = false;
        body["role"] = "connector";
        return body;
    }
};

constexpr std::array<const char *, 6> kMethods{"fastOffer", "fastParameters", "fastReady",
                                               "fastCancel", "capabilities", "fastOther"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("fast_lane_handle_fuzz");
    if (size < 2) {
        return 0;
    }
    const QString method = QString::fromLatin1(kMethods[data[0] % kMethods.size()]);
    wendl::Json body = data[1] & 1 ? site.validOffer() : wendl::Json::object();
    try {
        const wendl::Json overlay =
            wendl::json::parse(QByteArrayView(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2)));
        if (overlay.is_object()) {
            for (const auto &[key, value] : overlay.items()) {
                body[key] = value;
            }
        } else {
            body = overlay;
        }
    } catch (const wendl::FormatError &) {
    }
    wendloper::FastLanePair &pair = site.pair;
    bool done = false;
    wendl::runDetached(
        [](wendloper::FastLaneCoordinator *coordinator, QString peer, QString name, wendl::Json content,
           bool *finished) -> QCoro::Task<> {
            try {
                co_await coordinator->handle(std::move(peer), std::move(name), std::move(content));
            } catch (const wendl::WendlError &) {
                // A malformed capabilities map gets no answer.
            }
            *finished = true;
        }(pair.b.coordinator.get(), pair.a.peerId, method, std::move(body), &done),
        QStringLiteral("fuzzed request"));
    pair.pump();
    if (!done) {
        std::fputs("a request was not answered\n", stderr);
        std::abort();
    }
    // Whatever the input started ends: the attempt is revoked and its lane times out.
    bool revoked = false;
    wendl::runDetached(
        [](wendloper::FastLaneCoordinator *coordinator, QString peer, bool *finished) -> QCoro::Task<> {
            co_await coordinator->revoke(std::move(peer));
            *finished = true;
        }(pair.b.coordinator.get(), pair.a.peerId, &revoked),
        QStringLiteral("revoke"));
    for (int step = 0; step < 120 && !(revoked && pair.idle()); ++step) {
        pair.advance(500ms);
    }
    if (!revoked || !pair.idle()) {
        std::fputs("an attempt outlived its minute\n", stderr);
        std::abort();
    }
    return 0;
}
