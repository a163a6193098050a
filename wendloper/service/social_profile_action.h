#pragma once

#include <functional>
#include <memory>

namespace wendloper {

// A one-shot token of an explicit user gesture. It stays current while its validity callback
// answers true; a false answer or an error retires it for good. It may be claimed once.
class SocialProfileAction {
public:
    explicit SocialProfileAction(std::function<bool()> valid) : valid_(std::move(valid)) {}

    bool current()
    {
        if (retired_) {
            return false;
        }
        bool answer = false;
        try {
            answer = valid_ && valid_();
        } catch (...) {
            answer = false;
        }
        if (!answer) {
            retired_ = true;
        }
        return answer;
    }

    // True only the first time, and only while current.
    bool claim()
    {
        if (claimed_ || !current()) {
            return false;
        }
        claimed_ = true;
        return true;
    }

    void retire() { retired_ = true; }
    bool retired() const { return retired_; }
    bool claimed() const { return claimed_; }

private:
    std::function<bool()> valid_;
    bool retired_ = false;
    bool claimed_ = false;
};

using SocialProfileActionPtr = std::shared_ptr<SocialProfileAction>;

} // namespace wendloper
