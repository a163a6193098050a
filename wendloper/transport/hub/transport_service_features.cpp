// The members that feature parts fill in. Until a feature is part of the build, each answers as
// its refusal path does: false, none, nothing sent, or the feature's "unavailable" error.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"

#include "core/errors.h"

namespace wendloper {

namespace {

[[noreturn]] void unavailable(const char *message)
{
    wendl::raise<wendl::StateError>(message);
}

} // namespace

const FeaturePorts &TransportService::featurePorts() const
{
    return *state_->_features;
}

// The repository's view.
bool TransportService::groupEngineStarted() const
{
    return state_->groupsAvailable.value();
}

PrivateGroupEngine &TransportService::groupEngine()
{
    if (!state_->groupsAvailable.value()) {
        unavailable(kGroupsUnavailable); // no engine, or one that did not start
    }
    return *state_->groupEngine;
}

// Send path and private sessions.
bool TransportService::hasRoute(const QString &) const
{
    return false;
}

int TransportService::meshHandshakeStarts() const
{
    return 0;
}

// Pairing, requests, verification, waves.
QCoro::Task<> TransportService::sendWave(QString)
{
    unavailable(kSociableUnavailable);
    co_return;
}

QCoro::Task<> TransportService::requestPairing(QString)
{
    unavailable("Contact unavailable");
    co_return;
}

// Finding, moments, social profile, fast lanes, invitations, nearby.
QCoro::Task<> TransportService::openFindingPresence(QString)
{
    unavailable("Finding presence unavailable");
    co_return;
}

QCoro::Task<> TransportService::sendContactMoment(QString, QByteArray)
{
    unavailable("Moment endpoint unavailable");
    co_return;
}

QCoro::Task<> TransportService::announceSocialProfile()
{
    unavailable("Profile endpoint unavailable");
    co_return;
}

QCoro::Task<> TransportService::openFastLane(QString)
{
    unavailable("Fast link closed");
    co_return;
}

QCoro::Task<> TransportService::connectNearby(QString)
{
    unavailable("Nearby requires Android");
    co_return;
}

} // namespace wendloper
