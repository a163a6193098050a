// Finding controls of any shape fed to both sides of an open search: the seeker's queries and
// client (status, searchAck, probeReply) and the target's responder and receiver (query, search,
// stop, probe) over their ports, with the target's bridge over an in-memory engine and its grants
// on a real SQLite file. Each input is a JSON list of steps {"to": "seeker" or "target", "bluetooth":
// bool, "advanceMs": n} with either "control", a control map as it arrives, or a control built from
// the open search: "method", "sequence", "revision" (the grant's when absent), "state", "id" (0 the
// ticket, 1 a made-up id, 2 the last question's), "grant" (0 the live grant, 1 another) and
// "challenge" (0 none, 1 the ticket, 2 the last probe's, 3 a made-up one). Only the documented
// rejections come out, and a withdrawn grant leaves no search operation on the target once it is
// maintained.
#include "app/graph/host_channel_bridge.h"
#include "platform/database_platform.h"
#include "platform/finding_native_host.h"
#include "platform/native_finding_search.h"
#include "platform/platform_channels.h"
#include "service/finding/finding_permission_queries.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_search_client.h"
#include "service/finding/finding_search_receiver.h"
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
#include "mesh/mesh_delivery_tokens.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <type_traits>

namespace {

using namespace wendloper;
using wendl::FindingControl;
using wendl::FindingMethod;

// Aborts with `what` unless `condition` holds.
void require(bool condition, const char *what)
{
    // Aborting, not throwing, keeps a failed check from being swallowed by the handlers in
    // deliver() and controlOf().
    if (!condition) {
        std::fprintf(stderr, "finding_search_fuzz: %s\n", what);
        std::abort();
    }
}

const QString seekerAccount = QString(64, QLatin1Char('a'));
const QString targetAccount = QString(64, QLatin1Char('b'));
const QString seekerPeer = QStringLiteral("alice");
const QString targetPeer = QStringLiteral("bob");
// port() puts these keys on its ports as fingerprints. The seeker's must also be the one the grant
// checks in Site return for that peer.
const QString seekerKey = QString(64, QLatin1Char('1'));
const QString targetKey = QString(64, QLatin1Char('2'));

// Alternates posted events and microtasks because each can queue the other, and stops at the first
// round that drains none, or after 100.
void settle()
{
    for (int round = 0; round < 100; ++round) {
        QCoreApplication::sendPostedEvents();
        if (wendl::MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// Runs the loop until `done`, waiting for the database's threads; false after 10 s.
bool waitFor(const std::function<bool()> &done)
{
    settle();
    for (int round = 0; round < 1000 && !done(); ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
    }
    return done();
}

template<typename T>
T finish(QCoro::Task<T> task)
{
    // Drives the loop until the task is done, then takes its result. That is done for a void task
    // as well, so that its error reaches the caller, as deliver() expects.
    const wendl::Future<T> future = wendl::share(std::move(task));
    require(waitFor([&future] { return future.isReady(); }), "a step never finished");
    if constexpr (std::is_void_v<T>) {
        future.result();
    } else {
        return future.result();
    }
}

// A signal hold that always has a default reading and always renews, so a search does not end for
// want of a signal.
class Hold final : public FindingSignalHold {
public:
    std::optional<wendl::FindingSignalReading> reading() override { return wendl::FindingSignalReading{}; }
    bool renew(const std::shared_ptr<const wendl::MeshDirectIngress> &) override { return true; }
    void close() override {}
};

// A control on its way: the side it is for, and whether it arrives with a Bluetooth link as its
// ingress.
struct Delivery {
    bool toTarget = true;
    bool bluetooth = false;
    FindingControl control;
};

// Both sides live in one object and share one clock. Destruction runs in reverse, so the directory
// and clock outlast the database, and the database outlasts the store and the grants built on it.
struct Site {
    QTemporaryDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> database = std::make_unique<DatabaseService>(
        databaseConnection(finish(initializeDatabasePlatform()),
                           [path = dir.path()]() -> QCoro::Task<QString> { co_return path; }),
        time);
    FeatureStore store{*database};
    // Whether the seeker's grant stands, so that open() writes it only when it is missing; the end
    // of each input withdraws it and clears this.
    bool granted = false;
    std::shared_ptr<FindingPermissionRepository> grants;
    std::shared_ptr<platform::InProcessPlatformChannels> channels = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;
    std::shared_ptr<FindingSearchReceiver> receiver;
    std::shared_ptr<FindingPermissionResponder> responder;
    std::shared_ptr<FindingPermissionQueries> queries;
    std::shared_ptr<FindingSearchClient> client;
    FindingSearchClient::SessionPtr session;
    // The last answer that carried a ticket. controlOf() takes the ticket, the grant and the
    // default revision from it.
    std::optional<FindingControl> status;
    // The last question and probe are noted when they are sent, so a step can answer or repeat
    // them even after they were delivered.
    std::optional<FindingControl> lastQuestion;
    std::optional<FindingControl> lastProbe;
    // Sends wait here and are handed over by pumpPending(), so neither side is entered from within
    // the other's send.
    std::deque<Delivery> pending;
    std::shared_ptr<const wendl::MeshDirectIngress> seekerLink = std::make_shared<wendl::MeshRouterDirectIngress>(
        nullptr, seekerPeer, QStringLiteral("link"), wendl::MeshLinkMedium::bluetooth, [] { return true; });
    std::shared_ptr<const wendl::MeshDirectIngress> targetLink = std::make_shared<wendl::MeshRouterDirectIngress>(
        nullptr, targetPeer, QStringLiteral("link"), wendl::MeshLinkMedium::bluetooth, [] { return true; });

    Site()
    {
        time.setWallClock(wendl::Timestamp::fromMillis(1'800'000'000'000));
        // The grants belong to the target and know a fingerprint for the seeker alone; access
        // stays at one constant revision.
        const FindingGrantChecks checks{[] { return true; }, [](const QString &) { return QVariant(0); },
                                        [](const QString &peer) -> std::optional<QString> {
                                            return peer == seekerPeer ? std::optional(seekerKey) : std::nullopt;
                                        }};
        grants = std::make_shared<FindingPermissionRepository>(targetAccount, store, checks);
        finish(wendl::toTask(grants->ready()));
        engine.setClockMs(10'000);
        // The channels need their engine before the bridge below is initialised over them.
        attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(targetAccount, [](std::exception_ptr) {},
                                                               [] { return true; }, *channels, true, time);
        require(finish(bridge->initialize()), "the bridge is not ready");

        FindingSearchReceiver::Collaborators atTarget;
        atTarget.repository = grants;
        atTarget.ownership = [] { return true; };
        atTarget.now = [this] { return time.now(); };
        atTarget.accessRevision = [](const QString &) { return QVariant(0); };
        atTarget.searchAvailable = [this] { return bridge->canSearch(); };
        // A search accepted by the receiver becomes an operation of the target's bridge, which
        // keeps the work and the callback for its end.
        atTarget.reserveNative = [this](FindingSearchReceiver::WorkPtr work, FindingSearchReceiver::EndCallback end) {
            return bridge->reserveSearch({QStringLiteral("Found"), QStringLiteral("Someone looks for you"),
                                          QStringLiteral("Stop"), QStringLiteral("Revoke"), false},
                                         std::move(end), []() -> QCoro::Task<> { co_return; }, std::move(work));
        };
        atTarget.openRole = [](const FindingContactPort &, const FindingSearchReceiver::WorkPtr &) {
            return FindingSearchReceiver::RoleClose([] {});
        };
        atTarget.report = [](std::exception_ptr) {};
        receiver = std::make_shared<FindingSearchReceiver>(std::move(atTarget));
        // The responder answers questions but gets its tickets from the receiver, so a search that
        // later names a ticket reaches the object that issued it. Both use the same grants and
        // clock.
        responder = std::make_shared<FindingPermissionResponder>(
            [this](const FindingContactPort &port, const FindingControl &query, const FindingSearchReceiver::Grant &grant) {
                return receiver->issueTicket(port, query, grant);
            },
            [this] { return time.now(); }, [](std::exception_ptr) {}, grants);

        queries = std::make_shared<FindingPermissionQueries>([](const QString &) { return QVariant(0); },
                                                             [] { return true; }, [this] { return time.now(); },
                                                             [](std::exception_ptr) {});
        FindingSearchClient::Collaborators atSeeker;
        atSeeker.accessRevision = [](const QString &) { return QVariant(0); };
        atSeeker.profileCurrent = [] { return true; };
        atSeeker.captureSignal = [](const FindingContactPort &, std::function<bool()>) {
            return std::static_pointer_cast<FindingSignalHold>(std::make_shared<Hold>());
        };
        atSeeker.now = [this] { return time.now(); };
        // The client's timers hang on the manual clock, so they come due when a step advances it
        // and not with real time.
        atSeeker.timers = &time;
        atSeeker.report = [](std::exception_ptr) {};
        atSeeker.openRole = [](const FindingContactPort &, std::function<bool()>) {
            return FindingSearchClient::Closer([] {});
        };
        atSeeker.openScan = [](std::function<bool()>) { return FindingSearchClient::Closer([] {}); };
        atSeeker.account = seekerAccount;
        client = std::make_shared<FindingSearchClient>(std::move(atSeeker));
    }

    // The seeker's port to the target, or the target's to the seeker; sends queue up.
    FindingContactPort port(bool toTarget, bool bluetooth)
    {
        FindingContactPort out;
        out.peer = toTarget ? targetPeer : seekerPeer;
        out.fingerprint = toTarget ? targetKey : seekerKey;
        out.allowed = [] { return true; };
        // The sent control is queued for the side this port leads to. It is noted first, because
        // the push moves it away.
        out.send = [this, toTarget](FindingControl control, FindingContactPort::StillWanted) -> QCoro::Task<> {
            if (control.method() == FindingMethod::query) {
                lastQuestion = control;
            } else if (control.method() == FindingMethod::probe) {
                lastProbe = control;
            }
            // Marked as Bluetooth whatever the port was opened with, so only a control injected by
            // a step can arrive without a link.
            pending.push_back({toTarget, true, std::move(control)});
            co_return;
        };
        // What arrives at a side comes over the other's port kind.
        if (bluetooth) {
            out.ingress = toTarget ? targetLink : seekerLink;
        }
        return out;
    }

    // Hands one control to the side it is for, as the transport's receiver would.
    void deliver(const Delivery &delivery)
    {
        try {
            if (delivery.toTarget) {
                // The port is the receiving side's way back to the sender, hence the opposite
                // flag: what reaches the target comes with a port to the seeker.
                FindingContactPort from = port(false, delivery.bluetooth);
                // Questions go to the responder and everything else to the receiver. Both return
                // tasks that need the loop, while the seeker's two receivers below are plain
                // calls.
                if (delivery.control.method() == FindingMethod::query) {
                    finish(responder->receive(std::move(from), delivery.control));
                } else {
                    finish(receiver->receive(std::move(from), delivery.control));
                }
            } else {
                const FindingContactPort from = port(true, delivery.bluetooth);
                // An answer to a question goes to the queries, and the rest to the search client.
                if (delivery.control.method() == FindingMethod::status) {
                    queries->receive(from, delivery.control);
                } else {
                    client->receive(from, delivery.control);
                }
            }
        } catch (const wendl::WendlError &) {
            // The documented rejections of a control that does not belong there.
        }
    }

    void pumpPending()
    {
        // Each delivery may queue replies, so the queue is read until it is empty. The cap of 200
        // stops two sides that keep answering each other.
        for (int round = 0; round < 200 && !pending.empty(); ++round) {
            // Taken off the queue before delivery, since the delivery itself can append to it.
            const Delivery next = pending.front();
            pending.pop_front();
            deliver(next);
            settle();
        }
        // What the cap left over is dropped, so that it does not run into the next step.
        pending.clear();
    }

    // A fresh question answered with a ticket and the session that searches under it.
    void open()
    {
        // A search that is still current is used again; otherwise a new question and ticket are
        // needed.
        if (session && session->current()) {
            return;
        }
        if (!granted) {
            finish(grants->_setAllowed(seekerPeer, true, [] { return true; }));
            granted = true;
        }
        const auto question = queries->start(port(true, false), [] { return true; });
        // Nothing else carries the controls between the sides, so the condition itself pumps them:
        // the question reaches the responder, and its status comes back to the queries. A timeout
        // shows in the check that follows.
        waitFor([&] {
            pumpPending();
            return question->answer().has_value();
        });
        status = question->answer();
        // An absent state counts as a refusal. The ticket is the challenge of the answer, and the
        // session below presents it with the grant and its revision.
        require(status && status->state().value_or(false) && status->challenge(), "the question got no ticket");
        session = client->start(port(true, true), [] { return true; }, *status->grant(), status->revision(),
                                *status->challenge());
        waitFor([&] {
            pumpPending();
            // Also stops when the session ends, so that a failed search is reported without using
            // up all the rounds. The acknowledged number is negative until the target has
            // confirmed.
            return session->acknowledged() >= 0 || !session->current();
        });
        require(session->acknowledged() >= 0, "the search was not acknowledged");
    }
};

std::int64_t numberIn(const wendl::Json &step, const char *key, std::int64_t fallback)
{
    // Anything but an integer counts as absent: 1.5, "1" and true all give the fallback.
    return step.contains(key) && step[key].is_number_integer() ? step[key].get<std::int64_t>() : fallback;
}

// The step's control, as it arrives or built from the open search; none when it cannot be made.
std::optional<FindingControl> controlOf(const Site &site, const wendl::Json &step)
{
    try {
        // A ready-made control takes precedence, and the step's other control fields are then
        // ignored.
        if (step.contains("control")) {
            return FindingControl::parse(step["control"]);
        }
        // Without "method" there is nothing to build, but any "advanceMs" in the step has already
        // taken effect.
        if (!site.status || !step.contains("method")) {
            return std::nullopt;
        }
        const QString madeUp = QStringLiteral("MMMMMMMMMMMMMMMMMMMMMMMM");
        const QString ticket = *site.status->challenge();
        const std::int64_t method = numberIn(step, "method", 0);
        // Checked before the cast below, so that only 0 to 13 become a method.
        if (method < 0 || method > 13) {
            return std::nullopt;
        }
        // The ticket is the id unless the step chooses otherwise. For example, {"method": 3, "id":
        // 2, "challenge": 1} takes the last question's id, the ticket as challenge, the live
        // grant, sequence 0, the grant's revision and no state.
        QString id = ticket;
        switch (numberIn(step, "id", 0)) {
        case 1:
            id = madeUp;
            break;
        case 2:
            id = site.lastQuestion ? site.lastQuestion->id() : madeUp;
            break;
        default:
            break;
        }
        FindingControl::Options options;
        options.sequence = numberIn(step, "sequence", 0);
        options.grant = numberIn(step, "grant", 0) == 1 ? QStringLiteral("OOOOOOOOOOOOOOOOOOOOOOOO") : *site.status->grant();
        if (step.contains("state") && step["state"].is_boolean()) {
            options.state = step["state"].get<bool>();
        }
        switch (numberIn(step, "challenge", 0)) {
        case 1:
            options.challenge = ticket;
            break;
        case 2:
            // Empty when no probe has been sent yet, which makes this the same as no challenge.
            options.challenge = site.lastProbe ? site.lastProbe->challenge() : std::nullopt;
            break;
        case 3:
            options.challenge = madeUp;
            break;
        default:
            break;
        }
        return FindingControl(id, FindingMethod(method), numberIn(step, "revision", site.status->revision()),
                              options);
    } catch (const wendl::WendlError &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("finding_search_fuzz");
    const std::optional<wendl::Json> input = wendl::fuzz::jsonInput(data, size);
    // Input that is no list is turned away before a search is opened for it.
    if (!input || !input->is_array()) {
        return 0;
    }
    site.open();
    int steps = 0;
    for (const wendl::Json &step : *input) {
        // The first step that is no object ends the input, and so does the 33rd object.
        if (!step.is_object() || ++steps > 32) {
            break;
        }
        if (step.contains("advanceMs") && step["advanceMs"].is_number_integer()) {
            // The clock only goes forward, by at most 30 s a step: -5 becomes 0 and 60000 becomes
            // 30000.
            const std::int64_t ms = std::clamp<std::int64_t>(step["advanceMs"].get<std::int64_t>(), 0, 30'000);
            site.time.advance(std::chrono::milliseconds(ms));
            settle();
        }
        // Built after the time has moved, so a probe sent by a timer just now is already the last
        // one.
        const std::optional<FindingControl> control = controlOf(site, step);
        if (!control) {
            continue;
        }
        // Only the exact string "seeker" turns the control that way; a missing or odd value means
        // the target. Likewise, only a literal true gives it a Bluetooth link.
        const bool toTarget = !(step.contains("to") && step["to"] == "seeker");
        const bool bluetooth = step.contains("bluetooth") && step["bluetooth"] == true;
        // Delivered directly, ahead of anything the advance has put in the queue; the replies and
        // those earlier sends follow in pumpPending().
        site.deliver({toTarget, bluetooth, *control});
        settle();
        site.pumpPending();
    }
    // A withdrawn grant leaves nothing searching once maintained.
    finish(site.grants->_setAllowed(seekerPeer, false, [] { return true; }));
    // Makes the next open() that needs a new search grant again.
    site.granted = false;
    // The condition runs maintenance on each round, because ending an operation may take further
    // turns of the loop before the count falls to zero.
    require(waitFor([&site] {
                site.receiver->maintain();
                return site.receiver->operations() == 0;
            }),
            "a search outlived its grant");
    // Carries what the withdrawal sent to the other side and leaves the queue empty for the next
    // input.
    site.pumpPending();
    return 0;
}
