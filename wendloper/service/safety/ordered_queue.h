#pragma once

#include "core/async.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace wendloper {

// The one queue through which a service changes its state: each body runs after every body queued
// before it, once the service's first load is ready; it fails with the service's closed text once
// the service is closed, reloads first while the state is not loaded, and a failing body never
// blocks the next one.
class OrderedQueue {
public:
    struct Hooks {
        std::function<wendl::Future<void>()> ready;
        std::function<bool()> closed;
        std::function<bool()> loaded;
        std::function<QCoro::Task<>()> load;
    };

    OrderedQueue(QString closedText, Hooks hooks) : closedText_(std::move(closedText)), hooks_(std::move(hooks)) {}

    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> body)
    {
        return wendl::toTask(chain_.run<T>([this, body = std::move(body)]() -> QCoro::Task<T> {
            co_await hooks_.ready();
            if (hooks_.closed()) {
                wendl::raise<wendl::StateError>(closedText_);
            }
            if (!hooks_.loaded()) {
                co_await hooks_.load();
            }
            co_return co_await body();
        }));
    }

    // Settles once every body queued so far has settled.
    wendl::Future<void> idle() const { return chain_.idle(); }

private:
    QString closedText_;
    Hooks hooks_;
    wendl::SerialChain chain_;
};

} // namespace wendloper
