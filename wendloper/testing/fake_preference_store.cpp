#include "platform/memory_preference_store.h"

namespace wendloper {

void MemoryPreferenceStore::hold()
{
    if (!gate_) {
        gate_.emplace();
    }
}

void MemoryPreferenceStore::release()
{
    if (gate_) {
        gate_->complete();
        gate_.reset();
    }
}

QCoro::Task<> MemoryPreferenceStore::waitIfHeld()
{
    while (gate_) {
        co_await gate_->future();
    }
}

QCoro::Task<bool> MemoryPreferenceStore::write(QString key, QVariant value)
{
    co_await waitIfHeld();
    writes_.append({key, value});
    if (failWrites_) {
        co_return false;
    }
    values_.insert(key, value);
    co_return true;
}

QCoro::Task<bool> MemoryPreferenceStore::remove(QString key)
{
    co_await waitIfHeld();
    if (failWrites_) {
        co_return false;
    }
    values_.remove(key);
    co_return true;
}

QCoro::Task<bool> MemoryPreferenceStore::reload()
{
    co_return true;
}

} // namespace wendloper
