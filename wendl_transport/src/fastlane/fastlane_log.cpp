/*
 * Defines the category "wendl.fastlane", under which fast-lane sources write debug lines.
 */
#include "fastlane/fastlane_log.h"

namespace wendl {

Q_LOGGING_CATEGORY(fastLaneLog, "wendl.fastlane")

} // namespace wendl
