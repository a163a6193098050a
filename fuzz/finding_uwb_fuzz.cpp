// uwbOffer, uwbAnswer and uwbStop controls with arbitrary "payload" bytes fed to both sides of an
// acknowledged search: the seeker's coordinator, which holds its ranging operation with the offer
// it sent (kept from the target), and the target's, which holds the search's choice. Each input is a
// list of records: a header byte (bits 0-1 the method, bit 2 the side, bit 3 the family, bits 4-5
// the sequence offset -1..2, bit 6 the address of the seeker's port) and a length byte followed by
// that many payload bytes. No control may fail other than quietly, and once the search ends every
// ranging operation is released.
#include "app/graph/host_channel_bridge.h"
#include "model/finding_native_uwb_work.h"
#include "platform/database_platform.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/native_finding_search.h"
#include "platform/platform_channels.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_search_client.h"
#include "service/finding/finding_search_receiver.h"
#include "service/finding/finding_uwb_coordinator.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "testing/fake_finding_engine.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "core/time_source.h"
#include "features/finding/finding_control.h"
#include "fuzz_application.h"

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

// Aborting makes the fuzzer keep the current input as a crash. Set-up steps use this check too, so
// an abort can also come from building the site or opening a search, and the printed text tells
// which step it was.
void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "finding_uwb_fuzz: %s\n", what);
        std::abort();
    }
}

const QString seekerAccount = QString(64, QLatin1Char('a'));
const QString targetAccount = QString(64, QLatin1Char('b'));
const QString seekerPeer = QStringLiteral("alice");
const QString targetPeer = QStringLiteral("bob");
// The two keys are the fingerprints the ports carry, and the first is also the one the grant
// checks return for "alice". The 64 '3' characters used in port() match neither.
const QString seekerKey = QString(64, QLatin1Char('1'));
const QString targetKey = QString(64, QLatin1Char('2'));

// A posted event can queue microtasks and a microtask can post events, so both are run in turn
// until a drain finds nothing to do. The limit of 100 rounds keeps a chain that feeds itself from
// hanging the run; it then returns with work still queued.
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
    // Asked once more because the last round may have fulfilled the condition after the loop's own
    // check.
    return done();
}

// Runs a coroutine to its end from plain code by sharing it as a future and turning the loop until
// that is ready. A failed task throws its error out of result(), which deliver() relies on to
// catch refusals.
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

// Decides the route in deliver(): these three methods go to a coordinator, all others to the
// search client or receiver. In port() it also picks what is kept back from the target.
bool isUwb(const FindingControl &control)
{
    return control.method() == FindingMethod::uwbOffer || control.method() == FindingMethod::uwbAnswer ||
           control.method() == FindingMethod::uwbStop;
}

// One side's native host over its own fake engine. The host is declared last, so it is destroyed
// before the channels and engine it was built on.
struct Bridge {
    std::shared_ptr<platform::InProcessPlatformChannels> channels = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;

    Bridge(const QString &account, wendl::ManualTimeSource &time)
    {
        engine.setClockMs(10'000);
        engine.setUwbHardware(true, 7);
        engine.setState("uwbEnabled", true);
        // The engine is attached to the channels before the host is made and initialized over
        // them.
        attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(account, [](std::exception_ptr) {}, [] { return true; },
                                                               *channels, true, time);
        require(finish(bridge->initialize()), "the bridge is not ready");
    }
    // Reads the host's state at each call, so a coordinator sees a lost capability or a new
    // revision the next time it asks. The family is fira on both sides, so header bit 3 of a
    // record names a family neither side offers.
    std::optional<FindingUwbCoordinator::Capability> capability() const
    {
        if (!bridge->canUwb() || !bridge->uwbRevision()) {
            return std::nullopt;
        }
        return FindingUwbCoordinator::Capability{{wendl::FindingUwbFamily::fira, true, true}, *bridge->uwbRevision()};
    }
};

// A control on its way, with its direction: `toTarget` names the side that receives it.
struct Delivery {
    bool toTarget = true;
    FindingControl control;
};

// Both ends of the search, kept for the whole process and used by every input in turn. Later
// members hold references to earlier ones and many callbacks capture `this`, so the declaration
// order matters and the object must stay where it was built.
struct Site {
    QTemporaryDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> database = std::make_unique<DatabaseService>(
        databaseConnection(finish(initializeDatabasePlatform()),
                           [path = dir.path()]() -> QCoro::Task<QString> { co_return path; }),
        time);
    FeatureStore store{*database};
    std::shared_ptr<FindingPermissionRepository> grants;
    FindingPermissionRepository::Grant grant;
    Bridge seeker{seekerAccount, time};
    Bridge target{targetAccount, time};
    std::shared_ptr<FindingSearchReceiver> receiver;
    std::shared_ptr<FindingSearchClient> client;
    std::shared_ptr<FindingUwbCoordinator> atSeeker;
    std::shared_ptr<FindingUwbCoordinator> atTarget;
    FindingSearchClient::SessionPtr session;
    std::optional<FindingControl> offer;
    std::deque<Delivery> pending;
    // Counts across inputs, because the receiver lives on and each search needs a query id of its
    // own.
    int queries = 0;

    Site()
    {
        // A fixed wall clock keeps a replayed input from depending on the real date.
        time.setWallClock(wendl::Timestamp::fromMillis(1'800'000'000'000));
        const FindingGrantChecks checks{[] { return true; }, [](const QString &) { return QVariant(0); },
                                        [](const QString &peer) -> std::optional<QString> {
                                            return peer == seekerPeer ? std::optional(seekerKey) : std::nullopt;
                                        }};
        grants = std::make_shared<FindingPermissionRepository>(targetAccount, store, checks);
        finish(wendl::toTask(grants->ready()));
        // Allowed once for the process; every later search uses this same grant and its revision.
        grant = finish(grants->_setAllowed(seekerPeer, true, [] { return true; }));

        FindingSearchReceiver::Collaborators atB;
        atB.repository = grants;
        atB.ownership = [] { return true; };
        atB.now = [this] { return time.now(); };
        atB.accessRevision = [](const QString &) { return QVariant(0); };
        atB.searchAvailable = [this] { return target.bridge->canSearch(); };
        atB.reserveNative = [this](FindingSearchReceiver::WorkPtr work, FindingSearchReceiver::EndCallback end) {
            return target.bridge->reserveSearch({QStringLiteral("Found"), QStringLiteral("Someone looks for you"),
                                                 QStringLiteral("Stop"), QStringLiteral("Revoke"), false},
                                                std::move(end), []() -> QCoro::Task<> { co_return; }, std::move(work));
        };
        // `atTarget` is still null here and is looked up through `this` when a search is admitted,
        // so no search may start before the constructor has ended. The same holds for `atSeeker`
        // in `onStarted` below.
        atB.onAdmitted = [this](const FindingContactPort &port, const FindingSearchReceiver::WorkPtr &work) {
            atTarget->admitTarget(port, work);
        };
        atB.openRole = [](const FindingContactPort &, const FindingSearchReceiver::WorkPtr &) {
            return FindingSearchReceiver::RoleClose([] {});
        };
        atB.report = [](std::exception_ptr) {};
        receiver = std::make_shared<FindingSearchReceiver>(std::move(atB));

        FindingSearchClient::Collaborators atA;
        atA.accessRevision = [](const QString &) { return QVariant(0); };
        atA.profileCurrent = [] { return true; };
        atA.captureSignal = [](const FindingContactPort &, std::function<bool()>) {
            return std::shared_ptr<FindingSignalHold>();
        };
        atA.now = [this] { return time.now(); };
        // The client's timers hang on the manual clock, so they move on only when the harness
        // advances it.
        atA.timers = &time;
        atA.report = [](std::exception_ptr) {};
        atA.onStarted = [this](const FindingSearchClient::SessionPtr &started) { atSeeker->admitSource(started); };
        atA.openRole = [](const FindingContactPort &, std::function<bool()>) { return FindingSearchClient::Closer(); };
        atA.openScan = [](std::function<bool()>) { return FindingSearchClient::Closer(); };
        atA.account = seekerAccount;
        client = std::make_shared<FindingSearchClient>(std::move(atA));
        // Each coordinator gets just one role: the seeker's has the client and no searches to
        // answer, the target's has the receiver and no client.
        atSeeker = coordinator(seekerAccount, seeker, client, nullptr);
        atTarget = coordinator(targetAccount, target, nullptr, receiver);
    }

    // `side` is captured by reference, so the bridge passed in must outlive the coordinator; both
    // bridges are members of the site.
    std::shared_ptr<FindingUwbCoordinator> coordinator(const QString &account, Bridge &side,
                                                       std::shared_ptr<FindingSearchClient> sessions,
                                                       std::shared_ptr<FindingSearchReceiver> searches)
    {
        FindingUwbCoordinator::Collaborators c;
        c.account = account;
        c.client = std::move(sessions);
        c.now = [this] { return time.now(); };
        c.active = [] { return true; };
        c.capability = [&side] { return side.capability(); };
        // The coordinator asks for the list anew each time. On the seeker's side there is no
        // receiver and the list is empty.
        c.targetSearches = [searches] {
            return searches ? searches->activeSearches() : QList<FindingSearchReceiver::WorkPtr>();
        };
        c.reserveNative = [this, &side](std::shared_ptr<FindingNativeUwbWork> work, std::optional<QByteArray> given,
                                        std::optional<QString> body) {
            return side.bridge->reserveUwb(time, std::move(given), std::move(body), std::move(work));
        };
        c.preciseText = [](const FindingSearchReceiver::WorkPtr &) { return QStringLiteral("Nearby"); };
        c.report = [](std::exception_ptr) {};
        return std::make_shared<FindingUwbCoordinator>(std::move(c));
    }

    // The seeker's port to the target (`toTarget`) or the target's to the seeker; the seeker's
    // UWB controls are kept back, everything else queues up.
    FindingContactPort port(bool toTarget, bool otherKey = false)
    {
        FindingContactPort out;
        out.peer = toTarget ? targetPeer : seekerPeer;
        // With `otherKey` the peer name stays right and only the fingerprint differs, as if a
        // known contact wrote under another key.
        out.fingerprint = otherKey ? QString(64, QLatin1Char('3')) : (toTarget ? targetKey : seekerKey);
        out.allowed = [] { return true; };
        // Sending only records or queues the control and completes at once. The other side handles
        // it later from pumpPending(), never inside the sender's own call.
        out.send = [this, toTarget](FindingControl control, FindingContactPort::StillWanted) -> QCoro::Task<> {
            if (toTarget && control.method() == FindingMethod::uwbOffer) {
                // A later offer replaces the earlier one, so this holds the latest.
                offer = control;
            }
            // Only the seeker's UWB controls are dropped here. The target's own, such as an
            // answer, are queued and reach the seeker.
            if (!(toTarget && isUwb(control))) {
                pending.push_back({toTarget, std::move(control)});
            }
            co_return;
        };
        return out;
    }

    void deliver(const Delivery &delivery, bool otherKey = false)
    {
        // Only the system's own errors are swallowed; an exception of another kind leaves the
        // fuzzer's entry point and ends the run.
        try {
            if (delivery.toTarget) {
                // The receiving side is given the port that leads back to the sender, hence the
                // opposite direction: a control for the target comes with the port to the seeker.
                const FindingContactPort from = port(false, otherKey);
                if (isUwb(delivery.control)) {
                    finish(wendl::toTask(atTarget->receive(from, delivery.control)));
                } else {
                    finish(receiver->receive(from, delivery.control));
                }
            } else {
                const FindingContactPort from = port(true, otherKey);
                if (isUwb(delivery.control)) {
                    finish(wendl::toTask(atSeeker->receive(from, delivery.control)));
                } else {
                    client->receive(from, delivery.control);
                }
            }
        } catch (const wendl::WendlError &) {
            // The documented rejections of a control that does not belong there.
        }
    }

    // Delivers queued controls in order, including those that the deliveries themselves add. After
    // 200 deliveries the rest is dropped, so two sides that keep answering each other cannot hold
    // up the run.
    void pumpPending()
    {
        for (int round = 0; round < 200 && !pending.empty(); ++round) {
            // Taken out of the queue before delivery, since handling it may push new entries.
            const Delivery next = pending.front();
            pending.pop_front();
            deliver(next);
            settle();
        }
        pending.clear();
    }

    // A fresh acknowledged search whose seeker operation has sent its offer.
    void open()
    {
        // The offer of the previous input would otherwise satisfy the wait below at once.
        offer.reset();
        // Gives "Q" and 23 digits, 24 characters in all: the first search is
        // Q00000000000000000000001.
        const QString query = QStringLiteral("Q%1").arg(++queries, 23, 10, QLatin1Char('0'));
        const std::optional<QString> ticket =
            receiver->issueTicket(port(false), FindingControl(query, FindingMethod::query, 0), grant);
        require(ticket.has_value(), "no ticket");
        session = client->start(port(true), [] { return true; }, grant->grant(), grant->revision(), *ticket);
        // Also stops waiting when the session is no longer current. The result is ignored because
        // the two checks after it tell which part failed.
        waitFor([&] {
            pumpPending();
            return (session->acknowledged() >= 0 && offer.has_value()) || !session->current();
        });
        require(session->acknowledged() >= 0, "the search was not acknowledged");
        require(offer.has_value(), "the seeker sent no offer");
    }

    // Ends the search; every ranging operation must be released.
    void end()
    {
        client->stop(session);
        pumpPending();
        // Both coordinators are maintained in every round, and the stop and any replies are
        // delivered, until neither the coordinators nor the native hosts hold an operation.
        require(waitFor([this] {
                    pumpPending();
                    atSeeker->maintain();
                    atTarget->maintain();
                    return !atSeeker->rangingSession() && !atSeeker->blocked() && !atTarget->blocked() &&
                           !seeker.bridge->uwb() && !target.bridge->uwb();
                }),
                "a ranging operation outlived its search");
        session.reset();
        // A search whose stop never came (its session had run out) lapses on the target before
        // the next one.
        time.advance(std::chrono::seconds(21));
        settle();
        // Runs after the clock has moved, so that the receiver can drop a lapsed search; the
        // controls this sends are delivered next.
        receiver->maintain();
        pumpPending();
        // The engines live as long as the process, so their recorded calls are emptied after each
        // input.
        seeker.engine.clearCalls();
        target.engine.clearCalls();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("finding_uwb_fuzz");
    site.open();
    // A copy, because an offer sent while the records are played would overwrite the stored one.
    const FindingControl sent = *site.offer;
    // Two header bits give four values, so the offer stands twice: values 0 and 3 both choose it.
    static const FindingMethod methods[]{FindingMethod::uwbOffer, FindingMethod::uwbAnswer, FindingMethod::uwbStop,
                                         FindingMethod::uwbOffer};
    std::size_t at = 0;
    // At most 16 records are read, and a single byte left at the end is ignored because a record
    // needs its two leading bytes.
    for (int records = 0; records < 16 && at + 2 <= size; ++records) {
        const std::uint8_t header = data[at];
        // Cut to what is left: with 5 input bytes, a first record claiming 200 gets 5 - 0 - 2 = 3.
        // The loop condition keeps this subtraction from wrapping below zero.
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const QByteArray payload(reinterpret_cast<const char *>(data + at + 2), static_cast<qsizetype>(length));
        at += 2 + length;
        const FindingMethod method = methods[header & 3];
        const bool toTarget = (header & 4) == 0;
        // Bits 4-5 less one are added to the offer's sequence and the sum is held at zero or
        // above. For an offer at 5, header 0x00 gives 4, 0x10 gives 5 and 0x30 gives 7; for an
        // offer at 0, 0x00 stays at 0.
        const std::int64_t sequence = std::max<std::int64_t>(0, sent.sequence() + ((header >> 4) & 3) - 1);
        FindingControl::Options options;
        options.sequence = sequence;
        options.grant = sent.grant();
        // A stop is built without family or parameters; its payload bytes are still consumed but
        // not used.
        if (method != FindingMethod::uwbStop) {
            options.family = (header & 8) ? wendl::FindingUwbFamily::appleNearbyInteraction
                                          : wendl::FindingUwbFamily::fira;
            options.parameters = payload;
        }
        std::optional<FindingControl> control;
        try {
            // Id, revision and grant come from the real offer, so the control names the running
            // search and the input varies only the other parts. If the constructor refuses them,
            // the record is skipped together with its clock step, and reading goes on at the next
            // one.
            control = FindingControl(sent.id(), method, sent.revision(), options);
        } catch (const wendl::WendlError &) {
            continue;
        }
        // Delivered directly and not through a port, which is how offers and stops for the target
        // get past the filter in port().
        site.deliver({toTarget, *control}, (header & 64) != 0);
        settle();
        site.pumpPending();
        // Bit 7 lets 3 seconds pass after the record and has both coordinators act on it. Sixteen
        // such records move the clock by 48 seconds within one input.
        if (header & 128) {
            site.time.advance(std::chrono::seconds(3));
            site.atSeeker->maintain();
            site.atTarget->maintain();
            settle();
        }
    }
    // Runs even when the input held no usable record, so that the next input finds no search or
    // ranging operation left over.
    site.end();
    return 0;
}
