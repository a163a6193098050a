// Registration, start, pause and shutdown of the transport service.

#include "transport/transport_service.h"

#include "transport/transport_service_state.h"

#include "core/errors.h"

namespace wendloper {

// Teardown is the real work here: the first shutdown call starts it, later calls wait for the same
// shared future, and onClose goes through it too. Start, pause and startBluetooth complete without
// opening anything, and startHosting refuses with an error.
void TransportService::onInit()
{
    log().debug(QStringLiteral("Transport registered"));
}

QCoro::Task<> TransportService::onClose()
{
    co_await shutdown();
}

QCoro::Task<> TransportService::start()
{
    // Links start once communication is allowed; until then nothing opens.
    co_return;
}

QCoro::Task<> TransportService::pause()
{
    co_return;
}

void TransportService::setUiForeground(bool foreground)
{
    state_->_uiForeground = foreground;
}

bool TransportService::started() const
{
    return state_->_started;
}

QCoro::Task<> TransportService::shutdown()
{
    // A local reference keeps the state alive across the wait, even if the service lets go of its
    // own.
    std::shared_ptr<TransportServiceState> s = state_;
    if (!s->_shutdown) {
        // The lambda captures nothing and takes its values as parameters, because parameters are
        // kept in the coroutine frame while captures would die with the temporary lambda at its
        // first suspension.
        s->_shutdown = wendl::share([](TransportService *self, std::shared_ptr<TransportServiceState> s) -> QCoro::Task<> {
            s->_disposing = true;
            s->_findingClosed = true;
            s->_talkieFloorOpen = false;
            s->_newAreaVoicePosts.close();
            s->_babyMonitorSignals.close();
            // The qualified name calls the base version directly. A plain onClose() would dispatch
            // back to this class, which awaits shutdown, and the teardown would wait for itself
            // forever.
            co_await self->AppLifecycle::onClose();
            QObject::disconnect(s->_bleChangesSubscription);
            if (s->_ble) {
                wendl::Future<void> ble = s->_ble->dispose();
                co_await ble.settled();
            }
            // Parts that were never set are skipped, so shutdown can also follow an initialize
            // that did not finish or never ran.
            if (s->_lan.isSet()) {
                co_await s->_lan->dispose();
            }
            if (s->groupEngine.isSet()) {
                co_await s->groupEngine->close();
            }
            if (s->_mesh.isSet()) {
                co_await s->_mesh->dispose();
            }
            // The queues are waited for last, so that work queued while the links, groups and mesh
            // are being disposed is waited for as well.
            wendl::Future<void> writes = s->_identityWrites.idle();
            co_await writes.settled();
            wendl::Future<void> policy = s->_contactPolicyChain.idle();
            co_await policy.settled();
            wendl::Future<void> eligibility = s->_eligibilityChain.idle();
            co_await eligibility.settled();
        }(this, s));
    }
    wendl::Future<void> shutdown = *s->_shutdown;
    co_await shutdown;
}

QCoro::Task<> TransportService::settleIdentityStorage()
{
    wendl::Future<void> idle = state_->_identityWrites.idle();
    co_await idle.settled();
}

QCoro::Task<> TransportService::startBluetooth()
{
    co_return; // no Bluetooth LE start in the build: nothing is requested or opened
}

QCoro::Task<> TransportService::startHosting()
{
    wendl::raise<wendl::StateError>("Local hosting unavailable");
    co_return;
}

QCoro::Task<> TransportService::stopHosting()
{
    state_->hosting = false;
    state_->localAddresses = QStringList();
    co_return;
}

QCoro::Task<> TransportService::_pauseForEligibility()
{
    co_return;
}

void TransportService::_queueContactPolicyUpdate()
{
}

QCoro::Task<> TransportService::_disposeTransport()
{
    co_return;
}

} // namespace wendloper
