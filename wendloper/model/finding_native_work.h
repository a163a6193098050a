#pragma once

// What the native finding bridge sees of a finding work (a search, ring or ranging work): its
// token, the keys it adds to the native binding, whether it is current, its remaining time and
// the one native resource bound to it.

#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <memory>

namespace wendloper {

class FindingNativeWork {
public:
    // The native resource bound to the work; compared by identity.
    using NativeResource = std::shared_ptr<const void>;

    virtual ~FindingNativeWork() = default;

    virtual QString token() const = 0;
    // Whether the work plays a `ring` control (only such works get a native ring).
    virtual bool ringControl() const { return false; }
    // The account whose grant the work runs under.
    virtual QString account() const = 0;
    // "id", "key" (the peer's fingerprint), "grant" and "revision".
    virtual QVariantMap bindingKeys() const = 0;
    // The sequence of the lease the work shows.
    virtual std::int64_t sequence() const = 0;
    // False for good once false.
    virtual bool current() = 0;
    virtual std::chrono::microseconds remaining() = 0;
    virtual void retire() = 0;
    // False when the work is not current or already has a resource.
    virtual bool bind(NativeResource resource) = 0;
    virtual void release(const NativeResource &resource) = 0;
};

} // namespace wendloper
