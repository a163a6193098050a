#pragma once

namespace wendloper {

// How many pauses (history erasures, say) are queued or running. A Hold raises the count for as
// long as it lives, so a failing step lowers it too.
class PauseCount {
public:
    class Hold {
    public:
        explicit Hold(PauseCount &count) : count_(&count) { ++count_->value_; }
        Hold(Hold &&other) noexcept : count_(other.count_) { other.count_ = nullptr; }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
        Hold &operator=(Hold &&) = delete;
        ~Hold()
        {
            if (count_) {
                --count_->value_;
            }
        }

    private:
        PauseCount *count_;
    };

    Hold hold() { return Hold(*this); }
    int value() const { return value_; }
    bool paused() const { return value_ > 0; }

private:
    int value_ = 0;
};

} // namespace wendloper
