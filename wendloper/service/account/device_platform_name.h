#pragma once

namespace wendloper {

// The lower-case name of the platform this build runs on ("linux", "windows"); the platform file
// decides.
const char *devicePlatformName();

} // namespace wendloper
