#include "platform/haptics.h"

namespace wendloper {

namespace {

// Neither Linux nor Windows desktops give touch feedback.
class NoHaptics final : public Haptics {
public:
    void selectionClick() override {}
};

} // namespace

std::shared_ptr<Haptics> createSystemHaptics()
{
    return std::make_shared<NoHaptics>();
}

} // namespace wendloper
