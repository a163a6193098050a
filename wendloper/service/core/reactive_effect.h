#pragma once

#include "core/microtask_queue.h"

#include <QProperty>
#include <QPropertyNotifier>

#include <cstdint>
#include <functional>
#include <memory>

namespace wendloper {

// Runs `run` whenever a bindable property that `read` reads changes. `read` is evaluated inside a
// property binding, so what it reads is tracked; `run` is called as a deferred step after the
// change, outside every binding and property notification, and tracks nothing. Changes that come
// together before it runs run it once. Destroying the effect (or dispose) stops it.
class ReactiveEffect {
public:
    ReactiveEffect(std::function<void()> read, std::function<void()> run)
        : read_(std::move(read)), run_(std::make_shared<std::function<void()>>(std::move(run)))
    {
        runs_.setBinding([this] {
            read_();
            return ++count_;
        });
        notifier_ = runs_.addNotifier([this] {
            (void)runs_.value();
            // What the run itself changes does not run it again.
            if (*scheduled_ || *running_) {
                return;
            }
            *scheduled_ = true;
            const std::weak_ptr<std::function<void()>> weak = run_;
            const std::shared_ptr<bool> scheduled = scheduled_;
            const std::shared_ptr<bool> running = running_;
            wendl::MicrotaskQueue::post([weak, scheduled, running] {
                *scheduled = false;
                if (const std::shared_ptr<std::function<void()>> held = weak.lock()) {
                    *running = true;
                    try {
                        (*held)();
                    } catch (...) {
                        *running = false;
                        throw;
                    }
                    *running = false;
                }
            });
        });
    }
    ~ReactiveEffect() { dispose(); }
    ReactiveEffect(const ReactiveEffect &) = delete;
    ReactiveEffect &operator=(const ReactiveEffect &) = delete;

    void dispose()
    {
        notifier_ = QPropertyNotifier();
        runs_.takeBinding();
        run_.reset();
    }

private:
    std::function<void()> read_;
    std::shared_ptr<std::function<void()>> run_;
    std::shared_ptr<bool> scheduled_ = std::make_shared<bool>(false);
    std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
    QProperty<std::uint64_t> runs_{0};
    QPropertyNotifier notifier_;
    std::uint64_t count_ = 0;
};

} // namespace wendloper
