#pragma once

namespace wendloper {

// Whether a screen's route is in front. A page is told it is not current while it is being
// pushed; only leaving after it was current counts as leaving.
class ScreenRouteState {
public:
    bool current() const { return current_; }

    // Notes what the route says; true when the page has just left the front.
    bool update(bool current)
    {
        const bool left = shownOnce_ && current_ && !current;
        shownOnce_ = shownOnce_ || current;
        current_ = current;
        return left;
    }

private:
    bool current_ = true;
    bool shownOnce_ = false;
};

} // namespace wendloper
