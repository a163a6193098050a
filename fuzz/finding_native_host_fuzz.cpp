// Claim and state replies and engine callbacks of any shape fed to a claimed native finding bridge
// that holds one search indication and one ring: nothing crashes, the capabilities stay consistent
// and both are closed in the end. The input is a JSON list of steps {"method", "arguments"}: the
// first edits the claim reply, "state" edits the next state reply, any other method is a callback
// whose arguments go over the ring's binding for "stop", "ended" and "revoke" and over the search
// indication's otherwise ("raw": true sends them as they are).
#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/native_finding_search.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"

#include "core/async.h"
#include "core/microtask_queue.h"
#include "core/time_source.h"
#include "fuzz_application.h"
#include "fuzz_json.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

namespace {

using namespace wendloper;
using host::ChannelList;
using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;
using wendl::fuzz::require;

// The bridge and both works use this account, so the resources reserved below belong to the
// account that made the claim.
const QString account = QString(64, QLatin1Char('a'));

struct Site {};

// Alternates between posted Qt events and the microtask queue, because each can put work on the
// other. It stops once a drain reports zero, and the cap of 100 rounds keeps tasks that queue each
// other forever from hanging the run.
void settle()
{
    for (int round = 0; round < 100; ++round) {
        QCoreApplication::sendPostedEvents();
        if (wendl::MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// Returns after at most 100 settles even if the future is still pending, and never looks at its
// error. A caller that depends on the outcome must check isReady and hasError itself, as is done
// for the claim.
template<typename T>
void finish(const wendl::Future<T> &future)
{
    for (int round = 0; round < 100 && !future.isReady(); ++round) {
        settle();
    }
}

ChannelValue toValue(const wendl::Json &value, int depth = 0)
{
    // Bounds the recursion on nested input: the root has depth 0, so a value 16 levels down is
    // still converted and one 17 levels down becomes an empty value.
    if (depth > 16) {
        return {};
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number_integer()) {
        // An unsigned number above INT64_MAX, such as 9223372036854775808, does not fit the signed
        // channel integer and goes out as a double, while 5 stays an integer.
        return value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                   ? ChannelValue(value.get<double>())
                   : ChannelValue(value.get<std::int64_t>());
    }
    // is_number is true for integers too, so this test has to follow the integer branch or every
    // integer would turn into a double.
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_array()) {
        ChannelList out;
        for (const wendl::Json &item : value) {
            out.push_back(toValue(item, depth + 1));
        }
        return out;
    }
    if (value.is_object()) {
        ChannelMap out;
        for (auto it = value.begin(); it != value.end(); ++it) {
            out[it.key()] = toValue(it.value(), depth + 1);
        }
        return out;
    }
    return {};
}

// Stays current until retire is called. The remaining time is a flat 20 seconds, or zero once
// retired, and does not follow the stopwatch. The ring flag selects the token, which keeps the
// search and ring works apart although their binding keys are equal.
class Work final : public FindingNativeWork {
public:
    explicit Work(bool ring = false) : ring_(ring) {}
    QString token() const override { return QString(24, ring_ ? QLatin1Char('r') : QLatin1Char('t')); }
    bool ringControl() const override { return ring_; }
    QString account() const override { return ::account; }
    QVariantMap bindingKeys() const override
    {
        return {{QStringLiteral("id"), QString(24, QLatin1Char('s'))},
                {QStringLiteral("key"), QString(64, QLatin1Char('f'))},
                {QStringLiteral("grant"), QString(24, QLatin1Char('G'))},
                {QStringLiteral("revision"), qlonglong{2}}};
    }
    std::int64_t sequence() const override { return 1; }
    bool current() override { return !retired; }
    std::chrono::microseconds remaining() override { return std::chrono::seconds(current() ? 20 : 0); }
    void retire() override { retired = true; }
    bool bind(NativeResource resource) override
    {
        // Keeps a bare address, so the work does not own the resource that is bound to it.
        bound = resource.get();
        return true;
    }
    void release(const NativeResource &) override { bound = nullptr; }
    bool retired = false;
    const void *bound = nullptr;

private:
    bool ring_;
};

// The engine's confirmation of `method` with `edits` laid over it.
void edit(FakeFindingEngine &engine, const std::string &method, ChannelValue edits)
{
    // The script holds the engine by reference and runs later, so the engine must outlive it; the
    // method and edits are copied.
    engine.script(method, [&engine, method, edits](const ChannelValue &arguments) {
        ChannelValue reply = engine.confirmation(method, arguments);
        // A map changes or adds single keys and leaves the rest of the confirmation intact.
        // Anything else, including the empty value of a step without arguments, replaces the whole
        // reply.
        if (const auto *changes = edits.as<ChannelMap>()) {
            for (const auto &[key, value] : *changes) {
                std::get<ChannelMap>(reply.storage)[key] = value;
            }
            return ChannelReply::success(reply);
        }
        return ChannelReply::success(edits);
    });
}

// Each line is an implication: a search capability without an available bridge fails, while an
// available bridge without search is fine. The two prepare capabilities depend on the revocation
// journal instead.
void checkConsistent(const platform::FindingNativeHost &bridge)
{
    require(!bridge.canSearch() || bridge.available());
    require(!bridge.canLost() || bridge.available());
    require(!bridge.canPrepareSearch() || bridge.revocationJournalAvailable());
    require(!bridge.canPrepareLost() || bridge.revocationJournalAvailable());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    wendl::fuzz::processSite<Site>("finding_native_host_fuzz");
    const std::optional<wendl::Json> input = wendl::fuzz::jsonInput(data, size);
    // An empty list is turned away because element 0 is read unconditionally below.
    if (!input || !input->is_array() || input->empty() || input->size() > 64) {
        return 0;
    }
    wendl::ManualTimeSource stopwatch;
    auto channels = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    platform::attachHostMessenger(channels, engine);
    {
        // The bridge lives in an inner scope so that it, the search and the ring are gone before
        // the messenger is detached and the engine destroyed.
        platform::FindingNativeHost bridge(account, {}, [] { return true; }, *channels, true, stopwatch);
        bridge.bindNativeWithdrawals([](FindingNativeRevocation) -> QCoro::Task<> { co_return; });
        // The first step's method is ignored; only its arguments matter, and they must be scripted
        // before initialize sends the claim. Without arguments the engine answers the claim as
        // usual.
        const wendl::Json &first = (*input)[0];
        if (first.is_object() && first.contains("arguments")) {
            edit(engine, "claim", toValue(first["arguments"]));
        }
        const wendl::Future<bool> claimed = wendl::share(bridge.initialize());
        finish(claimed);
        engine.unscript("claim");
        std::shared_ptr<platform::NativeFindingSearch> search;
        auto work = std::make_shared<Work>();
        // An edited claim may fail or grant only part of the capabilities, so the bridge's own
        // state decides what is reserved. The search may stay null from here on.
        if (claimed.isReady() && !claimed.hasError() && bridge.canSearch()) {
            search = bridge.reserveSearch({}, []() -> QCoro::Task<> { co_return; },
                                          []() -> QCoro::Task<> { co_return; }, work);
            finish(search->prepare());
        }
        std::shared_ptr<platform::NativeFindingRing> ring;
        // Depends on availability and not on canSearch, so a ring can exist without a search.
        if (claimed.isReady() && !claimed.hasError() && bridge.available()) {
            ring = bridge.reserveRing({}, []() -> QCoro::Task<> { co_return; }, []() -> QCoro::Task<> { co_return; },
                                      std::make_shared<Work>(true));
            finish(ring->prepare({}));
        }
        checkConsistent(bridge);
        // Starts at 1 because step 0 was used up by the claim.
        for (std::size_t i = 1; i < input->size(); ++i) {
            const wendl::Json &step = (*input)[i];
            if (!step.is_object() || !step.contains("method") || !step["method"].is_string()) {
                continue;
            }
            const std::string method = step["method"].get<std::string>();
            const ChannelValue arguments = step.contains("arguments") ? toValue(step["arguments"]) : ChannelValue();
            // The edit is in force for this one refresh only and is removed before the next step.
            if (method == "state") {
                edit(engine, "state", arguments);
                finish(wendl::share(bridge.refresh()));
                engine.unscript("state");
            } else if (step.contains("raw") && step["raw"] == true) {
                engine.callbackRaw(method, arguments);
            } else {
                // Layers are applied in order: engine binding, resource binding, then the step's
                // arguments, and the later one wins. With "ended" and {"revision": 3} the callback
                // carries the ring's binding but revision 3.
                ChannelMap merged = engine.binding();
                const bool forRing = method == "stop" || method == "ended" || method == "revoke";
                // If the resource was never reserved, the callback goes out with just the engine's
                // binding and the step's own keys.
                if (forRing ? bool(ring) : bool(search)) {
                    const QVariantMap binding = forRing ? ring->binding() : search->binding();
                    for (auto it = binding.begin(); it != binding.end(); ++it) {
                        merged[it.key().toStdString()] = platform::toChannelValue(it.value());
                    }
                }
                if (const auto *changes = arguments.as<ChannelMap>()) {
                    for (const auto &[key, value] : *changes) {
                        merged[key] = value;
                    }
                }
                engine.callback(method, merged);
            }
            settle();
            checkConsistent(bridge);
        }
        // Closing must leave the resource released whatever the callbacks did to it before. For
        // the ring, the bridge must also have forgotten its token.
        if (search) {
            finish(search->close());
            require(search->released());
        }
        if (ring) {
            finish(ring->close());
            require(ring->released() && bridge.ring(ring->work()->token()) == nullptr);
        }
        settle();
    }
    platform::detachHostMessenger(*channels, engine);
    // The queue is drained through a static call, so work left behind here could run during the
    // next input.
    settle();
    return 0;
}
