#pragma once

#include "core/microtask_queue.h"

#include <QMetaObject>
#include <QObject>
#include <QProperty>
#include <QPropertyNotifier>

#include <functional>
#include <list>
#include <memory>

namespace wendloper {

// Runs `run` as a deferred step after any source it follows changes: bindable properties through
// a change notifier, objects through a signal. While a source notifies, the effect evaluates
// nothing and touches no binding; it only posts the run, so its reads (which may evaluate bindings
// of their own or reach objects that change meanwhile) always happen outside every property
// notification. Changes that come together run it once; what the run itself changes does not run
// it again. Destroying the effect (or dispose) stops it, also a run already posted.
class ReactiveEffect {
public:
    explicit ReactiveEffect(std::function<void()> run)
        : run_(std::make_shared<std::function<void()>>(std::move(run)))
    {
    }
    ~ReactiveEffect() { dispose(); }
    ReactiveEffect(const ReactiveEffect &) = delete;
    ReactiveEffect &operator=(const ReactiveEffect &) = delete;

    template<typename T>
    void follow(QBindable<T> source)
    {
        if (source.isValid() && run_) {
            notifiers_.push_back(source.addNotifier([this] { schedule(); }));
        }
    }
    template<typename Sender, typename Signal>
    void follow(const Sender *sender, Signal signal)
    {
        if (sender && run_) {
            connections_.push_back(QObject::connect(sender, signal, [this] { schedule(); }));
        }
    }

    // Posts a run, as a change of a source does.
    void schedule()
    {
        if (!run_ || *scheduled_ || *running_) {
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
    }

    void dispose()
    {
        for (const QMetaObject::Connection &connection : connections_) {
            QObject::disconnect(connection);
        }
        connections_.clear();
        notifiers_.clear();
        run_.reset();
    }

private:
    std::shared_ptr<std::function<void()>> run_;
    std::shared_ptr<bool> scheduled_ = std::make_shared<bool>(false);
    std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
    // A list, so a linked notifier never moves.
    std::list<QPropertyNotifier> notifiers_;
    std::list<QMetaObject::Connection> connections_;
};

} // namespace wendloper
