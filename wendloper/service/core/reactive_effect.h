#pragma once

#include <QProperty>
#include <QPropertyNotifier>

#include <cstdint>
#include <functional>

namespace wendloper {

// Runs `run` whenever a bindable property that `read` reads changes. `read` is evaluated inside a
// property binding, so what it reads is tracked; `run` is called outside it and tracks nothing.
// Destroying the effect (or dispose) stops it.
class ReactiveEffect {
public:
    ReactiveEffect(std::function<void()> read, std::function<void()> run) : read_(std::move(read)), run_(std::move(run))
    {
        runs_.setBinding([this] {
            read_();
            return ++count_;
        });
        notifier_ = runs_.addNotifier([this] {
            (void)runs_.value();
            run_();
        });
    }
    ~ReactiveEffect() { dispose(); }
    ReactiveEffect(const ReactiveEffect &) = delete;
    ReactiveEffect &operator=(const ReactiveEffect &) = delete;

    void dispose()
    {
        notifier_ = QPropertyNotifier();
        runs_.takeBinding();
    }

private:
    std::function<void()> read_;
    std::function<void()> run_;
    QProperty<std::uint64_t> runs_{0};
    QPropertyNotifier notifier_;
    std::uint64_t count_ = 0;
};

} // namespace wendloper
