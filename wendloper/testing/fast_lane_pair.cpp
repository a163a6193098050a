/*
 * Wires two coordinators to each other through an in-process envelope pipe and lets a test drive
 * both on one manual clock. The constructor gives each side a backend on the shared medium, then
 * build() adds the control and the coordinator that use it. An envelope sent by one control goes
 * through that side's pipe setting and reaches the other control as a microtask; release() sends
 * held ones the same way. The callbacks read a side's fields when they run, so a test can change
 * access, answers or the pipe midway. Work is moved on with pump() and advance(), which the
 * destructor also uses to close both coordinators.
 */
#include "testing/fast_lane_pair.h"

#include "support/async_test_support.h"
#include "testing/memory_fast_lane_link.h"

#include <algorithm>

namespace wendloper {

using namespace std::chrono_literals;

int FastLanePair::Side::count(const QString &method) const
{
    return int(std::count_if(handled.begin(), handled.end(), [&](const Handled &h) { return h.method == method; }));
}

wendl::FastLaneCapabilities FastLanePair::joiner()
{
    wendl::FastLaneCapabilities::Flags flags;
    flags.canJoinHotspot = true;
    return wendl::FastLaneCapabilities(wendl::FastLanePlatform::windows,
                                       {wendl::FastLaneMedium::lan, wendl::FastLaneMedium::hotspot}, flags);
}

wendl::FastLaneCapabilities FastLanePair::host()
{
    wendl::FastLaneCapabilities::Flags flags;
    flags.canHostHotspot = true;
    return wendl::FastLaneCapabilities(wendl::FastLanePlatform::windows,
                                       {wendl::FastLaneMedium::lan, wendl::FastLaneMedium::hotspot}, flags);
}

FastLanePair::FastLanePair()
{
    a.tokenPrefix = QStringLiteral("A");
    b.tokenPrefix = QStringLiteral("B");
    // Both backends must exist before build(), which binds a reference to the side's backend.
    // build(a) may run before `b` has a control, because its callbacks look the peer up when
    // called; at once it reads just the peer's identities.
    a.backend = std::make_unique<FakeFastLaneBackend>(medium, 0, joiner());
    b.backend = std::make_unique<FakeFastLaneBackend>(medium, 1, host());
    build(a);
    build(b);
}

FastLanePair::~FastLanePair()
{
    // Closing waits for every attempt's work, which may wait on the clock.
    int closed = 0;
    for (Side *side : {&a, &b}) {
        // The lambda captures nothing and takes pointers as parameters: parameters are kept in the
        // coroutine's frame, while captures would die with the temporary lambda at the first
        // suspension.
        wendl::runDetached(
            [](FastLaneCoordinator *coordinator, int *count) -> QCoro::Task<> {
                co_await coordinator->close();
                ++*count;
            }(side->coordinator.get(), &closed),
            QStringLiteral("close"));
    }
    pump();
    // At most 600 half-second steps, so 300 virtual seconds for work that waits on the clock.
    for (int step = 0; closed < 2 && step < 600; ++step) {
        advance(500ms);
    }
    Q_ASSERT_X(closed == 2, "FastLanePair", "both coordinators close");
}

void FastLanePair::build(Side &self)
{
    Side &peer = other(self);
    wendl::FastLaneAccess access;
    access.fingerprint = peer.ids.privateIdentity->id();
    access.routeHops = 1;
    access.eligible = true;
    self.access = access;

    self.control = std::make_unique<wendl::PrivateTransferControl>(
        [this] { return time.now(); }, time,
        [this, &self](QString, QString method, wendl::Json body) -> QCoro::Task<std::optional<wendl::Json>> {
            // Recorded before any answer is chosen, so count() also sees "capabilities" requests.
            // The body is copied here because it is moved on below.
            self.handled.push_back(Handled{method, body});
            if (method == QLatin1String("capabilities")) {
                // Two levels of optional: unset asks the coordinator, while set but holding
                // nullopt answers with no value at all.
                if (self.capabilitiesAnswer) {
                    co_return std::optional<wendl::Json>(*self.capabilitiesAnswer);
                }
                co_return co_await self.coordinator->capabilities();
            }
            co_return co_await self.coordinator->handle(other(self).peerId, std::move(method), std::move(body));
        },
        [](std::exception_ptr) {}, [](const QString &) { return true; },
        [this, &self](QString, wendl::Json envelope) -> QCoro::Task<> {
            // The setting is read for each envelope, so a change leaves those already held in
            // place. A dropped envelope still ends the send normally, and the sender sees no
            // error.
            switch (self.pipe) {
            case Pipe::deliver:
                deliver(self, std::move(envelope));
                break;
            case Pipe::hold:
                self.held.push_back(std::move(envelope));
                break;
            case Pipe::drop:
                break;
            }
            co_return;
        });

    // Reads the access at the time of the call, so clearing it or changing its fingerprint also
    // affects lanes that were set up earlier.
    const auto allowed = [&self](const QString &fingerprint) {
        return self.access && self.access->eligible && self.access->fingerprint == fingerprint;
    };
    FastLaneCoordinatorDeps deps;
    deps.access = [&self](const QString &) { return self.access; };
    deps.discoveryProof = [&self] {
        return wendl::SessionDiscoveryProof{3, self.ids.publicIdentity, self.ids.publicProfile};
    };
    deps.acceptOffer = [&self](QString, QString, qint64, QString) -> QCoro::Task<bool> { co_return self.acceptOffers; };
    deps.authenticate = [this, &self, allowed](FastLaneCoordinatorDeps::Authentication auth)
        -> QCoro::Task<std::shared_ptr<AuthenticatedFastLane>> {
        // ownLaneSetup() fills in this side's own parts; the attempt's values then go on top,
        // including the proof, which replaces the current one set there.
        AuthenticatedFastLane::Setup setup = ownLaneSetup(self.ids, time);
        setup.access = [allowed, fingerprint = auth.fingerprint] { return allowed(fingerprint); };
        setup.proof = auth.proof;
        setup.initiator = auth.initiator;
        setup.link = auth.link;
        setup.peerId = auth.peerId;
        setup.fingerprint = auth.fingerprint;
        setup.peerDiscovery = auth.peerDiscovery;
        setup.onClosed = auth.onClosed;
        co_return co_await AuthenticatedFastLane::open(std::move(setup));
    };
    deps.laneConnected = [&self](const QString &, const std::shared_ptr<AuthenticatedFastLane> &lane) {
        self.connectedLanes.push_back(lane);
    };
    deps.attemptClosed = [&self](const QString &, const std::shared_ptr<AuthenticatedFastLane> &) {
        ++self.attemptsClosed;
    };
    deps.approvalReset = [&self](const QString &, const QString &uniqueId) { self.approvalResets.push_back(uniqueId); };
    deps.now = [this] { return time.now(); };
    deps.time = &time;
    deps.makeToken = [&self] {
        // Prefix plus 23 characters gives 24: the first token of `a` is "A", 22 zeros and "1". The
        // differing prefixes keep the two sides' tokens apart.
        const QString number = QString::number(++self.tokenCounter);
        return self.tokenPrefix + QString(23 - number.size(), u'0') + number;
    };
    self.coordinator = std::make_unique<FastLaneCoordinator>(*self.backend, *self.control, std::move(deps));
}

void FastLanePair::deliver(Side &from, wendl::Json envelope)
{
    Side *to = &other(from);
    const QString sender = from.peerId;
    // Posted rather than called, so the receiver does not run inside the sender's own send.
    wendl::MicrotaskQueue::post([to, sender, envelope = std::move(envelope)] { to->control->receive(sender, envelope); });
}

void FastLanePair::release(Side &from, bool reversed)
{
    // The list is emptied before delivery starts. deliver() skips the pipe setting, so this works
    // while the pipe still holds; envelopes 1, 2, 3 go out as 3, 2, 1 when reversed.
    std::vector<wendl::Json> held = std::exchange(from.held, {});
    if (reversed) {
        std::reverse(held.begin(), held.end());
    }
    for (wendl::Json &envelope : held) {
        deliver(from, std::move(envelope));
    }
}

void FastLanePair::pump()
{
    // Settled work may set timers due now, and firing those may start more work, hence the
    // repeated rounds.
    for (int round = 0; round < 200; ++round) {
        wendl::test::settle();
        time.advance(0us);
    }
}

void FastLanePair::advance(wendl::Micros total)
{
    // Whole steps are taken, so 700 ms moves the clock by 1 s, and a total of zero neither moves
    // it nor pumps.
    for (wendl::Micros passed = 0us; passed < total; passed += 500ms) {
        time.advance(500ms);
        pump();
    }
}

bool FastLanePair::idle() const
{
    return !a.coordinator->hasCurrentAttempt() && !b.coordinator->hasCurrentAttempt() && a.backend->active.empty() &&
           b.backend->active.empty();
}

} // namespace wendloper
