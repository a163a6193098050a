/*
 * Keeps a process-wide map from messenger handle to recording permission and hands strong
 * references out through a C export. The map holds weak references, so an entry does not keep its
 * permission alive. Registering, withdrawing and notifying have no effect outside the permission's
 * owner thread. The mutex covers the map only; withdrawals run after it is released.
 */
#include "recording_permission.h"

#include <atomic>
#include <map>
#include <mutex>

namespace wendloper::runner {

namespace {

using PermissionSlot = std::shared_ptr<WindowsRecordingPermission>;
static_assert(sizeof(PermissionSlot) == 16, "the slot layout is the shared pointer's");

struct Registry {
    std::mutex mutex;
    std::map<const void *, std::weak_ptr<WindowsRecordingPermission>> entries;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

std::uint32_t currentThreadId()
{
    static std::atomic<std::uint32_t> next{1};
    thread_local const std::uint32_t id = next++;
    return id;
}

bool WindowsRecordingPermission::busy() const
{
    // The thread test comes first, so the unsynchronised flags are read on the owner thread only.
    return currentThreadId() != ownerThread || (recordingStarted && !recordingFinished);
}

void WindowsRecordingPermission::notify()
{
    if (currentThreadId() != ownerThread) {
        return;
    }
    // The callback may replace `changed` while it runs; the copy keeps the running function alive.
    const std::function<void()> copy = changed;
    if (!copy) {
        return;
    }
    try {
        copy();
    } catch (...) {
        // The plug-in's failure is its own.
    }
}

void WindowsRecordingPermission::withdraw()
{
    if (currentThreadId() != ownerThread) {
        return;
    }
    available = false;
    notify();
}

void registerRecordingPermission(const void *messenger, const std::shared_ptr<WindowsRecordingPermission> &permission)
{
    if (!messenger || !permission || currentThreadId() != permission->ownerThread) {
        return;
    }
    std::shared_ptr<WindowsRecordingPermission> replaced;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        auto &entry = r.entries[messenger];
        replaced = entry.lock();
        if (replaced == permission) {
            return;
        }
        // A live permission of another thread keeps its entry, because it could not be withdrawn
        // from here. An expired one locks to null and is overwritten.
        if (replaced && replaced->ownerThread != permission->ownerThread) {
            return;
        }
        entry = permission;
    }
    // `withdraw` runs the `changed` callback, which may come back to this registry; under the
    // non-recursive mutex that would deadlock.
    if (replaced) {
        replaced->withdraw();
    }
}

void unregisterRecordingPermission(const void *messenger, const std::shared_ptr<WindowsRecordingPermission> &permission)
{
    if (!permission || currentThreadId() != permission->ownerThread) {
        return;
    }
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.entries.find(messenger);
        if (it == r.entries.end()) {
            return;
        }
        // A permission that has since been replaced must not remove its successor's entry.
        if (it->second.lock() != permission) {
            return;
        }
        r.entries.erase(it);
    }
    permission->withdraw();
}

} // namespace wendloper::runner

extern "C" void wendl_windows_recording_permission_v1(const void *messenger, void *out, std::size_t outSize)
{
    using wendloper::runner::PermissionSlot;
    if (!out || outSize != sizeof(PermissionSlot)) {
        return;
    }
    auto *slot = static_cast<PermissionSlot *>(out);
    // The slot must already hold a constructed shared pointer, as `reset` releases what it held.
    slot->reset();
    if (!messenger) {
        return;
    }
    auto &r = wendloper::runner::registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(messenger);
    if (it != r.entries.end()) {
        *slot = it->second.lock();
    }
}
