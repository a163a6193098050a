#pragma once

// The line of links a flood comes over: a new link every `framesPerLink` frames, the one before it
// removed, so that what a router keeps per link, per alias or per packet fills the way many
// neighbours passing by fill it.

#include "core/async.h"
#include "core/microtask_queue.h"
#include "mesh/mesh_router.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QString>

#include <exception>

namespace wendl::bench {

class MeshFloodLinks {
public:
    explicit MeshFloodLinks(int framesPerLink) : framesPerLink_(framesPerLink) {}

    // The link of frame `n`, registered on `router` with a writer that completes at once (the link
    // before it removed) when it is not the one registered now.
    const QString &use(MeshRouter &router, int n)
    {
        const QString linkId = QStringLiteral("lan:flood-%1").arg(n / framesPerLink_);
        if (linkId == link_) {
            return link_;
        }
        if (!link_.isEmpty()) {
            router.removeLink(link_);
        }
        link_ = linkId;
        runDetached(added(router.addLink(link_, [](QByteArray) -> QCoro::Task<> { co_return; },
                                         MeshLinkMedium::localNetwork, {})),
                    QStringLiteral("flood link"));
        while (MicrotaskQueue::drain() > 0) {
            QCoreApplication::processEvents();
        }
        return link_;
    }

private:
    static QCoro::Task<> added(QCoro::Task<> task)
    {
        try {
            co_await std::move(task);
        } catch (const std::exception &) {
            // a link the router refused takes no frames
        }
    }

    int framesPerLink_;
    QString link_;
};

} // namespace wendl::bench
