#pragma once

// Observing and replacing reactive signals (bindable properties).

#include <QList>
#include <QProperty>

#include <functional>
#include <iterator>
#include <memory>

namespace wendloper {

// Calls `callback` with every later value of `signal` (never with the value it has now) and
// returns the function that ends the subscription. Qt runs property notifiers after the change,
// outside any binding evaluation, so what the callback reads is not tracked by a binding.
template<typename T>
std::function<void()> observe(QBindable<T> signal, std::function<void(const T &)> callback)
{
    auto notifier = std::make_shared<QPropertyNotifier>(
        signal.addNotifier([signal, callback = std::move(callback)] { callback(signal.value()); }));
    return [notifier]() mutable {
        if (notifier) {
            *notifier = QPropertyNotifier();
            notifier.reset();
        }
    };
}

// Replaces the list held by `signal` with the items of `items` in one assignment, so that
// observers are notified once.
template<typename T, typename Range>
void replaceWith(QBindable<QList<T>> signal, const Range &items)
{
    signal.setValue(QList<T>(std::begin(items), std::end(items)));
}

} // namespace wendloper
