#pragma once

#include "mesh/mesh_link.h"

#include <QString>

#include <functional>
#include <memory>

namespace wendl {

class MeshRouter;

// A handle on one direct link to a peer that a feature can hold and test before it answers on
// the same route. Its test stays false once it was false. Issued by MeshRouter::directEgress.
class MeshDirectEgress {
public:
    const MeshRouter *router() const { return router_; }
    const QString &linkId() const { return linkId_; }
    MeshLinkMedium medium() const { return medium_; }
    bool current() const { return current_(); }

private:
    friend class MeshRouter;
    MeshDirectEgress(const MeshRouter *router, QString linkId, MeshLinkMedium medium,
                     MeshCurrent current)
        : router_(router), linkId_(std::move(linkId)), medium_(medium), current_(std::move(current))
    {
    }

    const MeshRouter *router_;
    QString linkId_;
    MeshLinkMedium medium_;
    MeshCurrent current_;
};

// A test that latches: once `test` answers false (or raises), the result answers false for good.
MeshCurrent latchedCurrent(MeshCurrent test);

} // namespace wendl
