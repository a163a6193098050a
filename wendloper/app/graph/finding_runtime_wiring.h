#pragma once

// What a finding runtime takes of the whole transport service: its finding interface, the access
// revisions, the identity, the Bluetooth finding leases and the values the change watcher reads.

#include "service/finding/finding_runtime.h"

namespace wendloper {

class TransportService;

// Fills the transport part of `inputs` from `service`.
void bindFindingTransport(FindingRuntimeInputs &inputs, TransportService &service);

} // namespace wendloper
