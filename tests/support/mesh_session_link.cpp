/*
 * Bridges a mesh router and a secure session. Frames going out pass through one write coroutine
 * that records them and then sends them; packets coming in are handed to the router, each in its
 * own detached task. The write callbacks share the frame record and the drop flag with the link,
 * and a closed session and the destructor both end in the same detach step.
 */
#include "support/mesh_session_link.h"

#include "core/errors.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "session/secure_session.h"
#include "support/mesh_router_access.h"

namespace wendl {

MeshSessionLink::MeshSessionLink(MeshRouter &router, QString linkId, SecureSession *session)
    : router_(&router), linkId_(std::move(linkId)), session_(session)
{
}

QCoro::Task<std::unique_ptr<MeshSessionLink>> MeshSessionLink::attach(MeshRouter &router, QString linkId,
                                                                      SecureSession *session)
{
    std::unique_ptr<MeshSessionLink> link(new MeshSessionLink(router, linkId, session));
    QPointer<SecureSession> guarded(session);
    // Held weakly: a callback that outlives the link then skips the recording. The drop flag is
    // shared outright because it is read either way.
    std::weak_ptr<std::vector<Json>> written = link->written_;
    std::shared_ptr<const bool> dropping = link->dropping_;
    auto write = [guarded, written, dropping](QByteArray bytes, TransmissionPriority priority) -> QCoro::Task<> {
        if (!guarded || guarded->state() != SessionState::connected) {
            raise<StateError>("Link closed");
        }
        if (const auto record = written.lock()) {
            try {
                record->push_back(MeshWire::decode(bytes));
            } catch (const WendlError &) {
                // An undecodable frame still takes a place, so positions in the record match the
                // order of writes.
                record->push_back(Json());
            }
        }
        if (*dropping) {
            co_return;
        }
        co_await guarded->send(std::move(bytes), priority);
    };
    MeshSessionLink *self = link.get();
    QObject::connect(session, &SecureSession::packets, self, [self](const QByteArray &bytes) {
        if (!self->router_) {
            return;
        }
        QPointer<MeshSessionLink> alive(self);
        // Captures nothing and takes all it needs as parameters, which live in the coroutine frame
        // across the await; the link may be gone by then.
        auto receive = [](QPointer<MeshSessionLink> alive, QPointer<MeshRouter> router, QString linkId,
                          QByteArray bytes) -> QCoro::Task<> {
            try {
                co_await MeshRouterTestAccess::receive(*router, std::move(linkId), std::move(bytes));
            } catch (const std::exception &) {
                if (alive) {
                    alive->receiveErrors_.push_back(describeException(std::current_exception()));
                }
            }
        };
        runDetached(receive(alive, self->router_, self->linkId_, bytes), QStringLiteral("mesh session link"));
    });
    QObject::connect(session, &SecureSession::states, self, [self](SessionState state) {
        if (state == SessionState::closed) {
            self->detach();
        }
    });
    MeshLinkWrite plain = [write](QByteArray bytes) { return write(std::move(bytes), TransmissionPriority::message); };
    co_await router.addLink(linkId, std::move(plain), MeshLinkMedium::localNetwork, write);
    co_return link;
}

MeshSessionLink::~MeshSessionLink()
{
    detach();
}

void MeshSessionLink::detach()
{
    if (router_) {
        router_->removeLink(linkId_);
        // Makes a second call do nothing, as when the destructor runs after the session closed.
        router_.clear();
    }
}

} // namespace wendl
