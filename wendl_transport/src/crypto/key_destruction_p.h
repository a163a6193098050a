#pragma once

namespace wendl::crypto::detail {

// True when the test seam asks this destruction to leave the secret in place.
bool keyDestructionRefused();

} // namespace wendl::crypto::detail
