// The radio's share with the Bitchat runtime: its links, its writers and the preemptions that make
// room for own links.

#include "transport/ble/ble_mesh_transport_p.h"

#include "core/errors.h"

#include <algorithm>

namespace wendloper {

using namespace blemesh;
using wendl::Future;

// Counts every own link whatever its state, so a hello still waiting on an unattached link is
// pending work too. A link may have no queue, hence the null test first.
bool BleMeshTransport::State::hasPendingWendlWrites() const
{
    return std::any_of(links.begin(), links.end(), [](const auto &entry) {
        return entry.second->queue && entry.second->queue->hasPending();
    });
}

// Ids only count up and are not handed out twice, so a late removal with an old id cannot hit a
// newer listener.
int BleMeshTransport::State::addWritePriorityListener(std::function<void()> listener)
{
    const int id = nextListenerId++;
    writePriorityListeners[id] = std::move(listener);
    return id;
}

void BleMeshTransport::State::_writePriorityChanged()
{
    for (const auto &listener : valuesOf(writePriorityListeners)) {
        listener();
    }
}

std::shared_ptr<BitchatWriteScope> BleMeshTransport::State::_openBitchatWriter(const QString &device, BleRole role)
{
    // Until the backend's capabilities are known, the peripheral side is taken to have one queue
    // for all devices. Peripheral writers for devices A and B then meet under one key and one
    // queue; once sharedPeripheralQueue is known to be false, each gets its own, as central
    // writers do.
    const bool shared = role == BleRole::peripheral
                        && (!backendCapabilities || backendCapabilities->sharedPeripheralQueue);
    const QString key = shared ? sharedPeripheralWriterKey : keyOf(role, device);
    std::shared_ptr<BitchatSendQueue> queue;
    // The map holds weak references and keeps no queue alive. An expired entry leaves the pointer
    // null and is replaced below, just like a closed queue.
    if (auto found = bitchatWriters.find(key); found != bitchatWriters.end()) {
        queue = found->second.lock();
    }
    if (!queue || queue->isClosed()) {
        std::weak_ptr<State> weak = weak_from_this();
        queue = std::make_shared<BitchatSendQueue>(weak, [weak, key](BitchatSendQueue &closed) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // A new queue may already stand under this key by the time the old one reports its
            // close. Erasing by key alone would drop that entry, and the next writer would open a
            // second queue beside it.
            auto found = self->bitchatWriters.find(key);
            if (found != self->bitchatWriters.end()
                && (found->second.expired() || found->second.lock().get() == &closed)) {
                self->bitchatWriters.erase(found);
            }
        });
        bitchatWriters[key] = queue;
    }
    return queue->open();
}

// Compares the object, not just the key: a link that was forgotten and followed by another to the
// same device and role is no longer owned.
bool BleMeshTransport::State::_ownsBitchatLink(const BleBitchatLink &link) const
{
    auto found = bitchatLinks.find(link.physicalKey());
    return started && !disposed && found != bitchatLinks.end() && found->second.get() == &link;
}

// Does nothing for a link that is not the registered one, so a repeated or late call neither
// removes a successor nor counts another ownership change.
void BleMeshTransport::State::_forgetBitchatLink(const BleBitchatLink &link)
{
    auto found = bitchatLinks.find(link.physicalKey());
    if (found != bitchatLinks.end() && found->second.get() == &link) {
        bitchatLinks.erase(found);
        ++bitchatOwnership;
        _changed();
    }
}

// Picks the Bitchat links that must go: first those to the given device, even when there is room,
// then others in map order until the given limits fit. A limit passed as none is not checked. With
// 3 attached own links and 4 Bitchat links elsewhere, 4+3 and 3+3 reach 6, so two are chosen and
// 2+3 stays below.
std::vector<std::shared_ptr<BleBitchatLink>>
BleMeshTransport::State::_bitchatPreemptionsFor(std::optional<QString> device, std::optional<int> attached,
                                                std::optional<int> pending) const
{
    std::vector<std::shared_ptr<BleBitchatLink>> chosen;
    for (const auto &entry : bitchatLinks) {
        if (device && entry.second->device() == *device) {
            chosen.push_back(entry.second);
        }
    }
    const auto full = [&] {
        const int remaining = int(bitchatLinks.size() - chosen.size());
        return (attached && remaining + *attached >= maxAttachedLinks)
               || (pending && remaining + *pending >= maxLinks);
    };
    // If the own links fill the limit by themselves, this ends with every Bitchat link chosen and
    // still no room, so a caller has to check the budget again.
    for (const auto &entry : bitchatLinks) {
        if (!full()) {
            break;
        }
        // A link chosen twice would be subtracted twice in full(), which would then see room that
        // is not there.
        if (std::find(chosen.begin(), chosen.end(), entry.second) == chosen.end()) {
            chosen.push_back(entry.second);
        }
    }
    return chosen;
}

void BleMeshTransport::State::retire(const std::vector<std::shared_ptr<BleBitchatLink>> &list)
{
    for (const auto &link : list) {
        link->retire();
    }
}

QCoro::Task<std::optional<std::exception_ptr>>
BleMeshTransport::State::_preemptBitchatLinks(std::vector<std::shared_ptr<BleBitchatLink>> chosen)
{
    // While this is above zero, reserveBitchatLink refuses, so a new Bitchat link cannot take the
    // place being freed. It is a counter because preemptions can overlap across the await. The
    // failure is caught and returned as a value so that the decrement is always reached.
    ++bitchatPreemptions;
    std::exception_ptr failure;
    try {
        co_await _closeBitchatLinks(std::move(chosen));
    } catch (...) {
        failure = std::current_exception();
    }
    --bitchatPreemptions;
    co_return failure ? std::optional<std::exception_ptr>(failure) : std::nullopt;
}

QCoro::Task<> BleMeshTransport::State::_closeBitchatLinks(std::vector<std::shared_ptr<BleBitchatLink>> list, bool retry)
{
    // All links are retired before the first close is requested, and all closes are requested
    // before the first is awaited, so one slow link does not hold up the others.
    retire(list);
    std::vector<Future<void>> closes;
    for (const auto &link : list) {
        closes.push_back(retry ? link->retryClose() : link->close());
    }
    std::exception_ptr first;
    for (const Future<void> &close : closes) {
        // Waiting for settlement does not throw, so a failed close does not cut the wait for the
        // rest short. If the second and third of three fail, the second's error is rethrown once
        // all three are done.
        co_await close.settled();
        if (close.hasError() && !first) {
            first = close.error();
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

void BleMeshTransport::State::_retireBitchatRadio()
{
    // The generation moves on even when the Bitchat radio was not ready, so each call is visible
    // to whoever compares generations.
    ++radioGeneration;
    if (!bitchatRadioReady) {
        return;
    }
    // Cleared before the closes are spawned: no new link can be reserved meanwhile, and a second
    // call stops at the test above instead of closing the same links again.
    bitchatRadioReady = false;
    if (!bitchatLinks.empty()) {
        spawn(_closeBitchatLinks(valuesOf(bitchatLinks)), QStringLiteral("Bitchat radio retirement"));
    }
}

std::shared_ptr<BleBitchatLink> BleMeshTransport::State::reserveBitchatLink(Check live, QString device,
                                                                            BleBitchatLink::Operation disconnect,
                                                                            BleBitchatLink::Operation open, BleRole role)
{
    if (device.isEmpty()) {
        wendl::raise<wendl::ArgumentError>("Invalid device: empty");
    }
    if (!started || disposed || !bitchatRadioReady || bitchatPreemptions != 0
        || (role == BleRole::peripheral && !peripheralCapable())) {
        return nullptr;
    }
    const int attempts = int(connecting.size());
    const int bitchat = int(bitchatLinks.size());
    // Each connection attempt counts against both limits, since it may still become an attached
    // link. With 2 attached, 1 attempt and 3 Bitchat links the sum is 6, so the reservation is
    // refused.
    if (attachedCount() + attempts + bitchat >= maxAttachedLinks || int(links.size()) + attempts + bitchat >= maxLinks) {
        return nullptr;
    }
    // A device gets one connection across both meshes and both roles. An own link to it in the
    // other role blocks the reservation, and so does a cleanup still pending.
    for (BleRole either : {BleRole::central, BleRole::peripheral}) {
        const QString key = keyOf(either, device);
        if (links.contains(key) || bitchatLinks.contains(key) || pendingCleanups.contains(key)) {
            return nullptr;
        }
    }
    if (connecting.contains(device)) {
        return nullptr;
    }
    // The constructor takes open before disconnect, the reverse of this method's parameters. Both
    // have the same type, so the compiler would not notice a swap.
    auto link = std::make_shared<BleBitchatLink>(weak_from_this(), device, role, std::move(live), std::move(open),
                                                 std::move(disconnect));
    // Registered before _start(), so that the link already passes _ownsBitchatLink and counts
    // against the budget when it starts.
    bitchatLinks[link->physicalKey()] = link;
    ++bitchatOwnership;
    link->_start();
    _changed();
    return link;
}

int BleMeshTransport::bitchatLinkCount() const
{
    return int(state_->bitchatLinks.size());
}

std::shared_ptr<BleBitchatLink> BleMeshTransport::reserveBitchatLink(Check live, QString device,
                                                                     BleBitchatLink::Operation disconnect,
                                                                     BleBitchatLink::Operation open, BleRole role)
{
    return state_->reserveBitchatLink(std::move(live), std::move(device), std::move(disconnect), std::move(open),
                                      role);
}

std::shared_ptr<BitchatWriteScope> BleMeshTransport::_openBitchatWriter(const QString &device, BleRole role)
{
    return state_->_openBitchatWriter(device, role);
}

int BleMeshTransport::addWritePriorityListener(std::function<void()> listener)
{
    return state_->addWritePriorityListener(std::move(listener));
}

void BleMeshTransport::removeWritePriorityListener(int id)
{
    state_->removeWritePriorityListener(id);
}

bool BleMeshTransport::hasPendingWendlWrites() const
{
    return state_->hasPendingWendlWrites();
}

} // namespace wendloper
