#pragma once

// What a finding runtime takes of the whole transport service: its finding interface, the access
// revisions, the identity, the Bluetooth finding leases and the values the change watcher reads.

#include "service/finding/finding_runtime.h"

#include <QCoro/QCoroTask>

namespace wendloper {

class AppServices;
class TransportService;
struct ServiceGraphBase;

// Fills the transport part of `inputs` from `service`.
void bindFindingTransport(FindingRuntimeInputs &inputs, TransportService &service);

// The start-up's finding step: builds, registers and readies the account's runtime only when the
// program's host answers the finding channel; the desktop's does not, so nothing is registered
// there. A failed `ready` is logged as a warning.
QCoro::Task<> installFindingRuntime(AppServices &services, const ServiceGraphBase &base, wendl::TimeSource &time);

} // namespace wendloper
