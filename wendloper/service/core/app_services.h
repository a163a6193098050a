#pragma once

#include "service/core/app_lifecycle.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/liveness.h"
#include "core/ordered_map.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace wendloper {

// A shared pointer that does not own: for registering an object whose lifetime is held elsewhere
// (the runtime registers itself in every registry it builds).
template<typename T>
std::shared_ptr<T> unowned(T &object)
{
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

// The registry of long-lived services: one instance per registered type, each with an optional
// asynchronous dispose callback, plus the ordered list of registered lifecycle services.
// A registry is filled once, read, and reset once; it is not reused after a reset.
class AppServices {
public:
    template<typename T>
    using Dispose = std::function<QCoro::Task<>(T &)>;

    AppServices() = default;
    AppServices(const AppServices &) = delete;
    AppServices &operator=(const AppServices &) = delete;

    // Registers `instance` as the single instance of T. A type already registered throws
    // ArgumentError and changes nothing. A lifecycle service not yet listed is appended to the
    // lifecycle list and gets onInit(), which is not awaited.
    template<typename T>
    T &add(std::shared_ptr<T> instance, Dispose<T> dispose = {})
    {
        Q_ASSERT_X(instance, "AppServices::add", "an instance is required");
        Registration entry;
        entry.instance = instance;
        if (dispose) {
            entry.dispose = [dispose = std::move(dispose), instance]() { return dispose(*instance); };
        }
        if constexpr (std::is_base_of_v<AppLifecycle, T>) {
            entry.lifecycle = instance;
        } else if constexpr (std::is_polymorphic_v<T>) {
            entry.lifecycle = std::dynamic_pointer_cast<AppLifecycle>(instance);
        }
        addRegistration(std::type_index(typeid(T)), std::move(entry));
        return *instance;
    }

    // The registered instance of T; StateError when T is not registered.
    template<typename T>
    T &read() const
    {
        return *readShared<T>();
    }
    template<typename T>
    std::shared_ptr<T> readShared() const
    {
        return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
    }

    template<typename T>
    bool contains() const
    {
        return registrations_.find(std::type_index(typeid(T))) != registrations_.end();
    }

    // Closes T's instance when it is a lifecycle service, then unregisters T and awaits its
    // dispose callback. An unregistered T is ignored.
    template<typename T>
    QCoro::Task<> remove()
    {
        return removeType(std::type_index(typeid(T)));
    }

    // Tears the registry down: every onClose, latest registered first, and only then every
    // dispose callback, latest first. While a reset runs, every call joins it.
    wendl::Future<void> reset();
    bool resetting() const { return reset_.isPending(); }

    int lifecycleCount() const { return static_cast<int>(lifecycles_.size()); }
    // The registered types, in registration order.
    std::vector<std::type_index> registeredTypes() const;
    int size() const { return static_cast<int>(registrations_.size()); }

private:
    struct Registration {
        std::shared_ptr<void> instance;
        std::function<QCoro::Task<>()> dispose;
        std::shared_ptr<AppLifecycle> lifecycle;
    };

    static constexpr const char *kGoneMessage = "Service registry retired";

    void addRegistration(std::type_index type, Registration entry);
    std::shared_ptr<void> find(std::type_index type) const;
    QCoro::Task<> removeType(std::type_index type);
    QCoro::Task<> runReset();

    // Insertion order is registration order.
    wendl::OrderedMap<std::type_index, Registration> registrations_;
    std::vector<std::shared_ptr<AppLifecycle>> lifecycles_;
    wendl::SharedTask<void> reset_;
    wendl::Liveness alive_;
};

// Readable name of a registered type for error texts.
QString serviceTypeName(std::type_index type);

} // namespace wendloper
