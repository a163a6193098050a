#pragma once

// The feedback controller's native output: each work it reserves becomes the bridge's one feedback
// output, bound under the work's token, search keys and chosen outputs.

#include "service/finding/finding_feedback_controller.h"

namespace wendloper {

namespace platform {
class FindingNativeHost;
}

// Reserves through `host.reserveFeedback`, whose errors pass on; `stop` runs when the engine ends
// the output. The host must outlive the outputs.
FindingFeedbackController::Reserve nativeFindingFeedback(platform::FindingNativeHost &host);

} // namespace wendloper
