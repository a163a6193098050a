// Ring controls of any shape fed to the ringing side: the receiver with its journal and grants on
// a real SQLite file and its bridge over an in-memory engine. Each input is a JSON list of steps,
// each with either "control", a control map as it arrives, or a control built from the live grant:
// "method", "sequence", "revision" (the grant's when absent), "state", "id" (0 to 3 of a small set),
// "grant" (0 the live grant, 1 another) and "from" (0 the granted contact, 1 one without a grant, 2
// the granted contact under another fingerprint). A step may also "toggle" the grant, "retire"
// (retireInvalid), make the engine refuse closes ("refuseClose") or call back "stop", "ended" or
// "revoke" for the ring that plays ("callback"). Only the documented rejections come out, at most
// one ring plays, a contact without a standing grant is never answered true, and once the grant is
// withdrawn and the engine closes again nothing is left playing or admitted.
#include "app/graph/host_channel_bridge.h"
#include "platform/database_platform.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/platform_channels.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_ring_journal.h"
#include "service/finding/finding_ring_receiver.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "testing/fake_finding_engine.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "core/time_source.h"
#include "features/finding/finding_control.h"
#include "fuzz_application.h"
#include "fuzz_json.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <type_traits>

namespace {

using namespace wendloper;
using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;
using wendl::FindingControl;
using wendl::FindingMethod;

// Names the broken rule on stderr before aborting, since abort alone would not tell which check
// stopped the run.
void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "finding_ring_receiver_fuzz: %s\n", what);
        std::abort();
    }
}

const QString account = QString(64, QLatin1Char('b'));
const QString granted = QStringLiteral("alice");
const QString stranger = QStringLiteral("carol");
const QString grantedKey = QString(64, QLatin1Char('1'));
const QString strangerKey = QString(64, QLatin1Char('3'));
// Four ids of 24 characters that differ only in the first one. The set is small so that steps
// often reuse an id and meet an operation that already exists.
const std::array<QString, 4> ids{QStringLiteral("RZaz09-_AZaz09-_AZaz09-_"), QStringLiteral("SZaz09-_AZaz09-_AZaz09-_"),
                                 QStringLiteral("TZaz09-_AZaz09-_AZaz09-_"), QStringLiteral("UZaz09-_AZaz09-_AZaz09-_")};

// Runs posted events and microtasks in turn until a drain reports zero, for at most 100 rounds.
void settle()
{
    for (int round = 0; round < 100; ++round) {
        QCoreApplication::sendPostedEvents();
        if (wendl::MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// Besides settling, this processes real events for up to 10 ms a round, which work on the database
// file may need. It gives up after 1000 rounds. The condition is evaluated once more at the end,
// so it may run often and must tolerate that.
bool waitFor(const std::function<bool()> &done)
{
    settle();
    for (int round = 0; round < 1000 && !done(); ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
    }
    return done();
}

// A task that never completes aborts the run. One that fails throws its exception from result,
// which deliver relies on to catch rejections; the void branch calls result for that reason alone.
template<typename T>
T finish(QCoro::Task<T> task)
{
    const wendl::Future<T> future = wendl::share(std::move(task));
    require(waitFor([&future] { return future.isReady(); }), "a step never finished");
    if constexpr (std::is_void_v<T>) {
        future.result();
    } else {
        return future.result();
    }
}

// Built once and kept for later inputs, so whatever a run changes must be undone by drain. Member
// order matters: the database uses the directory and clock declared above it, the store refers to
// the database, and destruction goes the opposite way.
struct Site {
    QTemporaryDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> database = std::make_unique<DatabaseService>(
        databaseConnection(finish(initializeDatabasePlatform()),
                           [path = dir.path()]() -> QCoro::Task<QString> { co_return path; }),
        time);
    FeatureStore store{*database};
    std::shared_ptr<FindingPermissionRepository> grants;
    std::shared_ptr<FindingRingJournal> journal;
    std::shared_ptr<platform::InProcessPlatformChannels> channels = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;
    std::shared_ptr<FindingRingReceiver> receiver;
    FindingPermissionRepository::Grant grant;
    bool allowed = false;
    int answeredTrueToStranger = 0;

    Site()
    {
        time.setWallClock(wendl::Timestamp::fromMillis(1'800'000'000'000));
        // The last check knows a fingerprint for the granted contact only; for any other peer it
        // returns nothing.
        const FindingGrantChecks checks{[] { return true; }, [](const QString &) { return QVariant(0); },
                                        [](const QString &peer) -> std::optional<QString> {
                                            return peer == granted ? std::optional(grantedKey) : std::nullopt;
                                        }};
        grants = std::make_shared<FindingPermissionRepository>(account, store, checks);
        finish(wendl::toTask(grants->ready()));
        journal = std::make_shared<FindingRingJournal>([] { return true; }, *database, account);
        engine.setClockMs(10'000);
        // The engine has to be attached before initialize below, which needs its answer to the
        // claim.
        attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(account, [](std::exception_ptr) {}, [] { return true; },
                                                               *channels, true, time);
        require(finish(bridge->initialize()), "the bridge is not ready");
        // The factory turns each admitted journal work into a ring on the bridge. Its revoke
        // callback awaits setAllowed and does not use setAllowedNow, which would process events
        // from inside event handling.
        receiver = std::make_shared<FindingRingReceiver>(
            [this](const FindingRingJournal::Work &work, FindingRingReceiver::EndCallback end) {
                return bridge->reserveRing({QStringLiteral("Ringing"), QStringLiteral("A contact rings you"),
                                            QStringLiteral("Stop"), QStringLiteral("Revoke"), false},
                                           std::move(end),
                                           [this]() -> QCoro::Task<> {
                                               co_await setAllowed(false);
                                           },
                                           work);
            },
            journal, [this] { return bridge->available(); }, [](std::exception_ptr) {}, grants, [] { return true; });
        setAllowedNow(true);
    }

    QCoro::Task<> setAllowed(bool allow)
    {
        // The flag changes only after the repository has finished, so a failed change leaves it as
        // it was. The stored grant is replaced on withdrawal too, and controlOf builds later
        // controls from it.
        grant = co_await grants->_setAllowed(granted, allow, [] { return true; });
        allowed = allow;
    }
    void setAllowedNow(bool allow) { finish(setAllowed(allow)); }

    // Value 0 is the granted contact with its own key, 1 the stranger with the other key, and 2
    // the granted contact with the stranger's key. Only 0 may be answered true.
    FindingContactPort port(int from)
    {
        FindingContactPort out;
        out.peer = from == 1 ? stranger : granted;
        out.fingerprint = from == 0 ? grantedKey : strangerKey;
        out.allowed = [] { return true; };
        out.send = [this, from](FindingControl control, FindingContactPort::StillWanted) -> QCoro::Task<> {
            require(control.method() == FindingMethod::ringAck, "the receiver sent something else than a ringAck");
            // A missing state counts as false. The sender is captured with the port, so an answer
            // sent late is still charged to the right contact.
            if (from != 0 && control.state().value_or(false)) {
                ++answeredTrueToStranger;
            }
            co_return;
        };
        return out;
    }

    // Only WendlError is accepted as a rejection; any other exception leaves the function and ends
    // the run. The checks afterwards hold for rejected controls as well.
    void deliver(int from, const FindingControl &control)
    {
        try {
            finish(receiver->receive(port(from), control));
        } catch (const wendl::WendlError &) {
            // The documented rejections: cancelled, not a ring request, unavailable, work full.
        }
        settle();
        require(answeredTrueToStranger == 0, "a contact without the grant was answered true");
        int active = 0;
        // Counts list entries equal to the active operation, so an operation listed twice would
        // fail too. With nothing playing the count stays 0.
        for (const auto &operation : receiver->operations()) {
            if (operation == receiver->activeOperation()) {
                ++active;
            }
        }
        require(active <= 1, "two rings play");
    }

    // The binding is taken from the operation that plays, so the callback matches a live ring.
    // Without one there is nothing to name and the step has no effect.
    void callback(const std::string &method)
    {
        const FindingRingReceiver::Operation playing = receiver->activeOperation();
        if (!playing) {
            return;
        }
        const FindingRingJournal::Work &work = playing->work();
        engine.callback(method, {{"token", work->token().toStdString()},
                                 {"id", work->control().id().toStdString()},
                                 {"key", work->permission()->fingerprint().toStdString()},
                                 {"grant", work->permission()->grant().toStdString()},
                                 {"revision", work->permission()->revision()}});
        settle();
    }

    // Withdraws the grant, lets the engine close and retires until nothing is left.
    void drain()
    {
        // Must come first: if closes were still refused, the wait below could run out with a ring
        // left over.
        engine.unscript("closeRing");
        if (allowed) {
            setAllowedNow(false);
        }
        // The condition itself calls retireInvalid, so retiring is tried again each round until
        // both the receiver and the journal are empty.
        require(waitFor([this] {
                    receiver->retireInvalid();
                    settle();
                    return receiver->operations().empty() && journal->activeWorks().isEmpty();
                }),
                "a ring outlived its grant");
        // The next input reuses this site and expects to start with a live grant.
        setAllowedNow(true);
    }
};

// A missing key, a string or a fraction such as 2.5 gives the fallback.
std::int64_t numberIn(const wendl::Json &step, const char *key, std::int64_t fallback)
{
    return step.contains(key) && step[key].is_number_integer() ? step[key].get<std::int64_t>() : fallback;
}

// A "control" entry takes precedence over the single fields. An empty result means that the step
// delivers nothing, which also covers fields that the parser or constructor rejects.
std::optional<FindingControl> controlOf(const Site &site, const wendl::Json &step)
{
    try {
        if (step.contains("control")) {
            return FindingControl::parse(step["control"]);
        }
        if (!step.contains("method") || !site.grant) {
            return std::nullopt;
        }
        const std::int64_t method = numberIn(step, "method", 0);
        // The range is checked before the cast to the enum, so 14 drops the control. The id is
        // clamped instead: 9 becomes 3 and -1 becomes 0, which keeps the array index valid.
        if (method < 0 || method > 13) {
            return std::nullopt;
        }
        FindingControl::Options options;
        options.sequence = numberIn(step, "sequence", 0);
        options.grant = numberIn(step, "grant", 0) == 1 ? QStringLiteral("OOOOOOOOOOOOOOOOOOOOOOOO") : site.grant->grant();
        if (step.contains("state") && step["state"].is_boolean()) {
            options.state = step["state"].get<bool>();
        }
        const std::size_t id = std::size_t(std::clamp<std::int64_t>(numberIn(step, "id", 0), 0, 3));
        return FindingControl(ids[id], FindingMethod(method), numberIn(step, "revision", site.grant->revision()),
                              options);
    } catch (const wendl::WendlError &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("finding_ring_receiver_fuzz");
    const std::optional<wendl::Json> input = wendl::fuzz::jsonInput(data, size);
    if (!input || !input->is_array()) {
        return 0;
    }
    int steps = 0;
    for (const wendl::Json &step : *input) {
        // The first entry that is not an object ends the list, as does the 33rd step; the drain
        // below still runs.
        if (!step.is_object() || ++steps > 32) {
            break;
        }
        // The toggle comes before the control is built, so a step that does both sends a control
        // based on the changed grant.
        if (step.contains("toggle") && step["toggle"] == true) {
            site.setAllowedNow(!site.allowed);
        }
        if (step.contains("refuseClose") && step["refuseClose"].is_boolean()) {
            if (step["refuseClose"].get<bool>()) {
                // The refusal is a successful reply that carries only a version. It stays in force
                // over the following steps until one sets "refuseClose" to false or the run
                // drains.
                site.engine.script("closeRing",
                                   [](const ChannelValue &) { return ChannelReply::success(ChannelMap{{"version", 1}}); });
            } else {
                site.engine.unscript("closeRing");
            }
        }
        if (step.contains("callback") && step["callback"].is_string()) {
            const std::string method = step["callback"].get<std::string>();
            if (method == "stop" || method == "ended" || method == "revoke") {
                site.callback(method);
            }
        }
        if (step.contains("retire") && step["retire"] == true) {
            site.receiver->retireInvalid();
            settle();
        }
        const std::optional<FindingControl> control = controlOf(site, step);
        if (control) {
            site.deliver(int(std::clamp<std::int64_t>(numberIn(step, "from", 0), 0, 2)), *control);
        }
    }
    // Runs after each list, even an empty one, and both checks that nothing is left and restores
    // the site for the next input.
    site.drain();
    return 0;
}
