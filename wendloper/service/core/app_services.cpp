/*
 * Registers services by type, looks them up and tears them down. Lifecycle services also stand in
 * a second list, which holds an object once even when it is registered under several types.
 * Removal and reset close a service through that list first and run its dispose callback
 * afterwards. Both suspend on service code, so after a wait they check that the registry still
 * exists and look entries up again.
 */
#include "service/core/app_services.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

namespace wendloper {

QString serviceTypeName(std::type_index type)
{
    int status = 0;
    // The demangler allocates the result with malloc, hence free() below, which also accepts the
    // null left by a failure. The raw type name is then used instead.
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = status == 0 && demangled ? QString::fromUtf8(demangled) : QString::fromUtf8(type.name());
    std::free(demangled);
    return name;
}

void AppServices::addRegistration(std::type_index type, Registration entry)
{
    if (registrations_.find(type) != registrations_.end()) {
        throw wendl::ArgumentError(QStringLiteral("Service already registered: ") + serviceTypeName(type));
    }
    // Copied out first, because the entry is moved into the map on the next line.
    std::shared_ptr<AppLifecycle> lifecycle = entry.lifecycle;
    registrations_.emplace(type, std::move(entry));
    if (lifecycle && std::find(lifecycles_.begin(), lifecycles_.end(), lifecycle) == lifecycles_.end()) {
        // Listed before onInit() runs, so a service that onInit() registers would come later in
        // the list and be closed earlier.
        lifecycles_.push_back(lifecycle);
        lifecycle->onInit();
    }
}

std::vector<std::type_index> AppServices::registeredTypes() const
{
    std::vector<std::type_index> types;
    types.reserve(registrations_.size());
    for (const auto &entry : registrations_) {
        types.push_back(entry.first);
    }
    return types;
}

std::shared_ptr<void> AppServices::find(std::type_index type) const
{
    auto it = registrations_.find(type);
    if (it == registrations_.end()) {
        throw wendl::StateError(QStringLiteral("Service not registered: ") + serviceTypeName(type));
    }
    return it->second.instance;
}

QCoro::Task<> AppServices::removeType(std::type_index type)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    auto it = registrations_.find(type);
    if (it == registrations_.end()) {
        co_return;
    }
    std::shared_ptr<AppLifecycle> service = it->second.lifecycle;
    // An object registered under two types is closed by the first removal; the second finds it
    // unlisted and only unregisters and disposes.
    if (service && std::find(lifecycles_.begin(), lifecycles_.end(), service) != lifecycles_.end()) {
        co_await service->onClose();
        alive.ensure(kGoneMessage);
        lifecycles_.erase(std::remove(lifecycles_.begin(), lifecycles_.end(), service), lifecycles_.end());
    }
    // The map may have changed during the wait, so the earlier iterator cannot be reused.
    it = registrations_.find(type);
    if (it == registrations_.end()) {
        co_return;
    }
    // Taken out and unregistered before the wait, so an overlapping removal cannot run the
    // callback again.
    std::function<QCoro::Task<>()> dispose = std::move(it.value().dispose);
    registrations_.erase(it);
    if (dispose) {
        co_await dispose();
    }
}

wendl::Future<void> AppServices::reset()
{
    return reset_.run([this] { return runReset(); });
}

// A registry destroyed while its reset waits on a service ends the reset with a StateError at the
// next step: the services it had not reached yet went with it, and its awaiters learn that the
// teardown did not finish.
QCoro::Task<> AppServices::runReset()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // A reversed copy, since the list shrinks during the loop. Services registered as A, B, C
    // close as C, B, A, and their callbacks then run in that order too.
    const std::vector<std::shared_ptr<AppLifecycle>> snapshot(lifecycles_.rbegin(), lifecycles_.rend());
    for (const std::shared_ptr<AppLifecycle> &service : snapshot) {
        co_await service->onClose();
        alive.ensure(kGoneMessage);
        auto first = std::find(lifecycles_.begin(), lifecycles_.end(), service);
        if (first != lifecycles_.end()) {
            lifecycles_.erase(first);
        }
    }
    std::vector<std::type_index> types;
    types.reserve(registrations_.size());
    for (const auto &[type, entry] : registrations_) {
        types.push_back(type);
    }
    // A registration leaves as soon as its dispose callback has run, so a reset that stops
    // part-way never disposes the same service twice when it is run again.
    for (auto type = types.rbegin(); type != types.rend(); ++type) {
        auto it = registrations_.find(*type);
        if (it == registrations_.end()) {
            continue;
        }
        // The local copy keeps the callback and the instance it captured alive while it runs. If
        // it throws, the registration stays for the next reset.
        std::function<QCoro::Task<>()> dispose = it->second.dispose;
        if (dispose) {
            co_await dispose();
            alive.ensure(kGoneMessage);
        }
        registrations_.erase(*type);
    }
}

} // namespace wendloper
