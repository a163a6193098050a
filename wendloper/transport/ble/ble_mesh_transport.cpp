/*
 * Runs the life of the Bluetooth transport; the public class hands its calls to a shared State.
 * Starting reads the capabilities, subscribes to backend events, asks for permission if wanted and
 * sets up periodic maintenance. Events and timer ticks become detached tasks whose errors end in
 * report(). Pause and disposal share stopRunning() and wait for maintenance before they take links
 * down; start() works again after a pause but returns at once after disposal. Running coroutines
 * hold the State, which can therefore outlive the public object.
 */
#include "transport/ble/ble_mesh_transport_p.h"

#include "core/errors.h"
#include "transport/ble/ble_log.h"

#include <algorithm>

namespace wendloper {

using namespace blemesh;
using wendl::Future;
using wendl::StateError;
using wendl::Timestamp;

void BleMeshTransport::State::report(std::exception_ptr error) const
{
    if (!error) {
        return;
    }
    qCDebug(lcBle) << "BLE transport error:" << wendl::exceptionMessage(error);
    if (onError) {
        onError(error);
    }
}

void BleMeshTransport::State::spawn(QCoro::Task<> task, QString what)
{
    wendl::runDetached(reporting(shared_from_this(), std::move(task)), std::move(what));
}

// The self parameter lives in the coroutine frame, so the State lasts until the task has ended and
// its error is reported.
QCoro::Task<> BleMeshTransport::State::reporting(std::shared_ptr<State> self, QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        self->report(std::current_exception());
    }
}

void BleMeshTransport::State::_changed()
{
    // Silent once disposal has begun or the destructor has cleared owner.
    if (!disposed && owner) {
        Q_EMIT owner->changed();
    }
}

void BleMeshTransport::State::_recordPacket(bool outgoing, qsizetype bytes) const
{
    if (!onPacket) {
        return;
    }
    try {
        // A standard exception from the callback is logged and dropped, so failed diagnostics do
        // not disturb the packet being counted.
        onPacket(outgoing, int(bytes));
    } catch (const std::exception &error) {
        qCDebug(lcBle) << "Packet diagnostics failed:" << error.what();
    }
}

int BleMeshTransport::State::attachedCount() const
{
    return int(std::count_if(links.begin(), links.end(), [](const auto &entry) { return entry.second->attached; }));
}

LinkPtr BleMeshTransport::State::linkAt(const QString &key) const
{
    auto found = links.find(key);
    return found == links.end() ? nullptr : found->second;
}

bool BleMeshTransport::State::ownsOpening(const LinkPtr &link) const
{
    // Compares the object, not just the key: a link replaced under the same key while its opening
    // was suspended no longer owns that opening.
    return started && !disposed && link->live() && linkAt(link->key()) == link;
}

bool BleMeshTransport::State::verified(const Link &link) const
{
    // A known peer id is not enough: the router must list this very link as a direct one to that
    // peer.
    return link.attached && link.peerId && router.directLinkIds(*link.peerId).contains(link.meshLink());
}

QCoro::Task<> BleMeshTransport::State::start(bool requestPermissions)
{
    std::shared_ptr<State> keep = shared_from_this();
    if (disposed) {
        co_return;
    }
    try {
        if (!backendCapabilities) {
            backendCapabilities = co_await backend->capabilities();
        }
        // Made once and kept through a pause, so events can still arrive while started is false.
        if (!eventSubscription) {
            // Weak, because the State owns the backend and the backend's connection holds this
            // lambda; a shared pointer would keep both alive in a cycle.
            std::weak_ptr<State> self = weak_from_this();
            eventSubscription = QObject::connect(backend.get(), &UniversalBleBackend::events, backend.get(),
                                                 [self](const BleEvent &event) {
                                                     if (auto state = self.lock()) {
                                                         state->spawn(state->_event(event),
                                                                      QStringLiteral("BLE event"));
                                                     }
                                                 });
        }
        if (requestPermissions) {
            // A refusal may come as false or as an exception; both end up here and give the same
            // denied status. On a first start this returns with started still false and no timer.
            std::exception_ptr refused;
            try {
                const bool granted = co_await backend->requestPermissions();
                if (!granted) {
                    wendl::raise<StateError>("Bluetooth permission denied");
                }
            } catch (...) {
                refused = std::current_exception();
            }
            if (refused) {
                status = BleStatus::denied;
                _changed();
                report(refused);
                co_return;
            }
        }
        started = true;
        ++bitchatOwnership;
        // stopRunning() drops the timer, so a start after a pause makes a new one, while a
        // repeated start keeps the running one.
        if (!timer) {
            std::weak_ptr<State> self = weak_from_this();
            timer = time.periodic(maintenanceInterval, [self] {
                if (auto state = self.lock()) {
                    state->spawn(state->maintain(), QStringLiteral("BLE maintenance"));
                }
            });
        }
        // The first round runs now instead of one interval later.
        co_await maintain();
    } catch (...) {
        // Only the status changes: if maintain() was what failed, started and the timer stay, and
        // later ticks run maintenance again.
        status = BleStatus::unavailable;
        _changed();
        report(std::current_exception());
    }
}

// `flag` is started for a pause and disposed for disposal. It is set first, so whatever the next
// steps call back into already sees the transport stopped. The retired Bitchat links are returned
// because closing them has to be awaited by the caller.
std::vector<std::shared_ptr<BleBitchatLink>> BleMeshTransport::State::stopRunning(bool &flag, bool value)
{
    flag = value;
    // Moved with the flag, so that an ownership yes remembered under the old count is asked for
    // again.
    ++bitchatOwnership;
    auto bitchat = valuesOf(bitchatLinks);
    retire(bitchat);
    closeFindingLeases();
    timer.reset();
    return bitchat;
}

QCoro::Task<> BleMeshTransport::State::pause()
{
    std::shared_ptr<State> keep = shared_from_this();
    const auto bitchat = stopRunning(started, false);
    // With the flag changed and the timer gone, this waits out a round already under way before
    // links are closed beneath it.
    co_await waitForMaintenance();
    std::exception_ptr failure;
    try {
        if (!bitchat.empty()) {
            co_await _closeBitchatLinks(bitchat);
        }
        for (const LinkPtr &link : valuesOf(links)) {
            co_await _close(link);
        }
    } catch (...) {
        // Kept until the end, so that scan, peripheral and status are still reset after a failed
        // close. Failures of the two stop calls are only reported.
        failure = std::current_exception();
    }
    if (scanning) {
        try {
            co_await backend->stopScan();
        } catch (...) {
            report(std::current_exception());
        }
    }
    if (peripheralStarted) {
        try {
            co_await backend->stopPeripheral();
        } catch (...) {
            report(std::current_exception());
        }
    }
    peripheralStarted = false;
    scanning = false;
    nextScanAt.reset();
    status = BleStatus::unavailable;
    _changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> BleMeshTransport::State::disposing()
{
    std::shared_ptr<State> keep = shared_from_this();
    const auto bitchat = stopRunning(disposed, true);
    // Cut before the first wait, so no new event starts a task while disposal is suspended.
    QObject::disconnect(eventSubscription);
    co_await waitForMaintenance();
    if (!bitchat.empty()) {
        co_await _closeBitchatLinks(bitchat);
    }
    for (const LinkPtr &link : valuesOf(links)) {
        _remove(link);
    }
    // Cleanups still pending may need the backend, so it is disposed of after them.
    for (const Future<void> &cleanup : valuesOf(pendingCleanups)) {
        co_await cleanup.settled();
    }
    co_await backend->dispose();
}

BleMeshTransport::BleMeshTransport(std::unique_ptr<UniversalBleBackend> backend, ErrorCallback onError,
                                   PacketCallback onPacket, BleMeshRouter &router,
                                   wendl::FindingSignalFilterFactory filters, QObject *parent)
    : QObject(parent), state_(std::make_shared<State>(std::move(backend), std::move(onError), std::move(onPacket),
                                                      router, std::move(filters), this))
{
}

BleMeshTransport::~BleMeshTransport()
{
    // Tasks may hold the State beyond this object; with owner cleared, _changed() emits nothing.
    // Closing links and disposing of the backend is the work of dispose().
    state_->owner = nullptr;
    state_->timer.reset();
    QObject::disconnect(state_->eventSubscription);
}

UniversalBleBackend &BleMeshTransport::backend() const
{
    return *state_->backend;
}

const BleRadioState &BleMeshTransport::radio() const
{
    return *state_;
}

int BleMeshTransport::linkCount() const
{
    return state_->attachedCount();
}

bool BleMeshTransport::ownsPhysicalLink(const QString &meshLink) const
{
    const State &state = *state_;
    if (!state.started || state.disposed) {
        return false;
    }
    return std::any_of(state.links.begin(), state.links.end(), [&](const auto &entry) {
        // Matches the mesh link name, which is not the map's key, hence the walk over all links.
        return entry.second->meshLink() == meshLink && entry.second->attached && entry.second->live();
    });
}

std::vector<BleLinkState> BleMeshTransport::links() const
{
    std::vector<BleLinkState> out;
    for (const auto &entry : state_->links) {
        const Link &link = *entry.second;
        out.push_back({link.key(), link.meshLink(), link.role, link.linkId, link.peerId, link.attached});
    }
    return out;
}

std::optional<Timestamp> BleMeshTransport::backoffUntil(const QString &device) const
{
    auto found = state_->backoff.find(device);
    // The time is returned as stored and may already have passed.
    return found == state_->backoff.end() ? std::nullopt : std::optional<Timestamp>(found->second.notBefore);
}

std::optional<QString> BleMeshTransport::knownPeer(const QString &device) const
{
    return state_->knownPeer(device);
}

QCoro::Task<> BleMeshTransport::start(bool requestPermissions)
{
    return state_->start(requestPermissions);
}

QCoro::Task<> BleMeshTransport::pause()
{
    return state_->pause();
}

QCoro::Task<> BleMeshTransport::disconnectLink(QString meshLink)
{
    // Holds the State across the wait, even if the transport object goes away.
    std::shared_ptr<State> state = state_;
    // A BLE endpoint text is reduced to its physical key, the key of the link map. Other text is
    // looked up as it stands, and an unknown key does nothing.
    if (const std::optional<EndpointId> link = EndpointId::parse(meshLink); link && link->isBle()) {
        meshLink = *link->blePhysicalKey();
    }
    if (LinkPtr link = state->linkAt(meshLink)) {
        co_await state->_close(link);
    }
}

QCoro::Task<> BleMeshTransport::maintain()
{
    return state_->maintain();
}

Future<void> BleMeshTransport::dispose()
{
    // Disposal runs once; later calls get the same future, finished or not.
    if (!state_->disposal) {
        state_->disposal = wendl::share(state_->disposing());
    }
    return *state_->disposal;
}

} // namespace wendloper
