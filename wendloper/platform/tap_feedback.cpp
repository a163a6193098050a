#include "platform/tap_feedback.h"

namespace wendloper {

namespace {

// Neither Linux nor Windows desktops have a press feedback of their own to give.
class NoTapFeedback final : public TapFeedback {
public:
    void play() override {}
};

} // namespace

std::shared_ptr<TapFeedback> createSystemTapFeedback()
{
    return std::make_shared<NoTapFeedback>();
}

} // namespace wendloper
