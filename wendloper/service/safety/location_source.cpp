/*
 * Implements a source without a position: awaiting the read throws the unsupported issue,
 * authorisation is answered with false, and opening settings completes without effect.
 */
#include "service/safety/location_source.h"

namespace wendloper {

QCoro::Task<wendl::SharedLocation> DeviceLocationSource::currentLocation()
{
    throw LocationUnavailableError(LocationIssue::unsupported);
    co_return wendl::SharedLocation(0, 0); // never reached; makes this a coroutine
}

QCoro::Task<> DeviceLocationSource::openSettings(LocationIssue)
{
    co_return;
}

QCoro::Task<bool> DeviceLocationSource::authorized()
{
    co_return false;
}

} // namespace wendloper
