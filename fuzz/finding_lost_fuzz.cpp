// "captured" and "prepared" replies of any shape and lost and location callbacks fed to an open
// location fix and lost indication of a claimed native finding bridge: nothing crashes, a fix is
// given only for a reply that closed the request with a readable position, and both are released
// in the end. The input is a JSON list of steps {"method", "arguments"}: "captured" and
// "prepared" lay their arguments over the engine's reply to "capturePoint" and "prepareLost"
// (the first of each before the calls go out, later ones for the next renewal's reply), "renew"
// renews both, "release" lets the held capture answer, any other method is a callback whose
// arguments go over the lost indication's binding, or the location fix's for "pointEnded" ("raw":
// true sends them as they are).
#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"
#include "testing/held_point_channels.h"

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

const QString account = QString(64, QLatin1Char('a'));

struct Site {};

void settle()
{
    for (int round = 0; round < 100; ++round) {
        QCoreApplication::sendPostedEvents();
        if (wendl::MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

template<typename T>
void finish(const wendl::Future<T> &future)
{
    for (int round = 0; round < 100 && !future.isReady(); ++round) {
        settle();
    }
}

ChannelValue toValue(const wendl::Json &value, int depth = 0)
{
    if (depth > 16) {
        return {};
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number_integer()) {
        return value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                   ? ChannelValue(value.get<double>())
                   : ChannelValue(value.get<std::int64_t>());
    }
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

// A lost session or a location fix work that stays current until retired.
class Work final : public FindingNativeWork {
public:
    explicit Work(QChar mark) : mark_(mark) {}
    QString token() const override { return QString(24, mark_); }
    QString account() const override { return ::account; }
    QVariantMap bindingKeys() const override { return {{QStringLiteral("id"), QString(24, QLatin1Char('i'))}}; }
    std::int64_t sequence() const override { return 0; }
    bool current() override { return !retired; }
    std::chrono::microseconds remaining() override { return std::chrono::seconds(current() ? 20 : 0); }
    void retire() override { retired = true; }
    bool bind(NativeResource resource) override
    {
        bound = resource.get();
        return true;
    }
    void release(const NativeResource &) override { bound = nullptr; }
    bool retired = false;
    const void *bound = nullptr;

private:
    QChar mark_;
};

// The engine's confirmation of `method` with `edits` laid over it.
void edit(FakeFindingEngine &engine, const std::string &method, ChannelValue edits)
{
    engine.script(method, [&engine, method, edits](const ChannelValue &arguments) {
        ChannelValue reply = engine.confirmation(method, arguments);
        if (const auto *changes = edits.as<ChannelMap>()) {
            for (const auto &[key, value] : *changes) {
                std::get<ChannelMap>(reply.storage)[key] = value;
            }
            return ChannelReply::success(reply);
        }
        return ChannelReply::success(edits);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    wendl::fuzz::processSite<Site>("finding_lost_fuzz");
    const std::optional<wendl::Json> input = wendl::fuzz::jsonInput(data, size);
    if (!input || !input->is_array() || input->empty() || input->size() > 64) {
        return 0;
    }
    wendl::ManualTimeSource stopwatch;
    auto inner = std::make_shared<platform::InProcessPlatformChannels>();
    HeldPointChannels channels(inner);
    channels.holding = true;
    FakeFindingEngine engine;
    engine.setFix(ChannelMap{{"latitudeE7", std::int64_t{1}}, {"longitudeE7", std::int64_t{2}}});
    platform::attachHostMessenger(inner, engine);
    {
        platform::FindingNativeHost bridge(account, {}, [] { return true; }, channels, true, stopwatch);
        const wendl::Future<bool> claimed = wendl::share(bridge.initialize());
        finish(claimed);
        if (!claimed.isReady() || claimed.hasError() || !claimed.result()) {
            platform::detachHostMessenger(*inner, engine);
            return 0;
        }
        bool capturedEdited = false;
        bool preparedEdited = false;
        for (const wendl::Json &step : *input) {
            if (!step.is_object() || !step.contains("method") || !step["method"].is_string()) {
                continue;
            }
            const std::string method = step["method"].get<std::string>();
            const ChannelValue arguments = step.contains("arguments") ? toValue(step["arguments"]) : ChannelValue();
            if (method == "captured" && !capturedEdited) {
                edit(engine, "capturePoint", arguments);
                capturedEdited = true;
            } else if (method == "prepared" && !preparedEdited) {
                edit(engine, "prepareLost", arguments);
                preparedEdited = true;
            }
        }
        const auto pointWork = std::make_shared<Work>(QLatin1Char('p'));
        const auto session = std::make_shared<Work>(QLatin1Char('s'));
        const std::shared_ptr<platform::NativeFindingPointCapture> point =
            bridge.reservePointCapture([]() -> QCoro::Task<> { co_return; }, pointWork);
        const std::shared_ptr<platform::NativeFindingLost> lost = bridge.reserveLost({}, session);
        const wendl::Future<wendl::SharedLocation> fix = point->capture();
        const wendl::Future<void> prepared = lost->prepare();
        settle();
        for (const wendl::Json &step : *input) {
            if (!step.is_object() || !step.contains("method") || !step["method"].is_string()) {
                continue;
            }
            const std::string method = step["method"].get<std::string>();
            const ChannelValue arguments = step.contains("arguments") ? toValue(step["arguments"]) : ChannelValue();
            if (method == "captured") {
                edit(engine, "renewPoint", arguments);
            } else if (method == "prepared") {
                edit(engine, "renewLost", arguments);
            } else if (method == "renew") {
                finish(point->renew());
                finish(lost->renew());
            } else if (method == "release") {
                channels.release();
            } else if (step.contains("raw") && step["raw"] == true) {
                engine.callbackRaw(method, arguments);
            } else {
                ChannelMap merged;
                const QVariantMap binding = method == "pointEnded" ? point->binding() : lost->binding();
                for (auto it = binding.begin(); it != binding.end(); ++it) {
                    merged[it.key().toStdString()] = platform::toChannelValue(it.value());
                }
                if (const auto *changes = arguments.as<ChannelMap>()) {
                    for (const auto &[key, value] : *changes) {
                        merged[key] = value;
                    }
                }
                engine.callbackRaw(method, merged);
            }
            settle();
            require(!lost->current() || !lost->retired());
        }
        channels.release();
        finish(fix);
        require(fix.isReady());
        if (!fix.hasError()) {
            // A fix only comes with the request closed on the engine's side.
            require(point->fixed() && point->released());
        }
        finish(prepared);
        engine.unscript("renewPoint");
        engine.unscript("renewLost");
        finish(point->close());
        finish(lost->close());
        require(point->released() && bridge.pointCapture() == nullptr);
        require(lost->released() && bridge.lost() == nullptr);
        settle();
    }
    platform::detachHostMessenger(*inner, engine);
    settle();
    return 0;
}
