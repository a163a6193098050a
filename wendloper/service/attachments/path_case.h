#pragma once

namespace wendloper {

// Whether this platform's file names ignore case (the platform file decides).
bool pathCaseIgnored();

} // namespace wendloper
