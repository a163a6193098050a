#pragma once

#include "core/errors.h"

#include <memory>

namespace wendl {

// Held by an object whose coroutines may outlive it. Such a coroutine takes a watch before its
// first await and checks it after every await, before it touches the object again. A copy of the
// object is a new object: it gets a liveness of its own.
class Liveness {
public:
    class Watch {
    public:
        bool alive() const { return !token_.expired(); }
        // Throws StateError with `message` once the owner is gone.
        void ensure(const char *message) const
        {
            if (!alive()) {
                raise<StateError>(message);
            }
        }

    private:
        friend class Liveness;
        explicit Watch(std::weak_ptr<const int> token) : token_(std::move(token)) {}
        std::weak_ptr<const int> token_;
    };

    Liveness() = default;
    Liveness(const Liveness &) {}
    Liveness &operator=(const Liveness &) { return *this; }

    Watch watch() const { return Watch(token_); }

private:
    std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
};

} // namespace wendl
