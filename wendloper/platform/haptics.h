#pragma once

#include <memory>

namespace wendloper {

// Touch feedback of the device. Desktop systems have none to give.
class Haptics {
public:
    virtual ~Haptics() = default;
    // The short click of a changed selection; never fails.
    virtual void selectionClick() = 0;
};

// The system's feedback: nothing on Linux and Windows.
std::shared_ptr<Haptics> createSystemHaptics();

} // namespace wendloper
