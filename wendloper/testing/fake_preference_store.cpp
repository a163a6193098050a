/*
 * Passes each write and removal through one gate, then through the failure switches, and only then
 * touches the values, so a failed call returns false and leaves them as they were.
 */
#include "testing/fake_preference_store.h"

namespace wendloper {

void FakePreferenceStore::hold()
{
    if (!gate_) {
        gate_.emplace();
    }
}

void FakePreferenceStore::release()
{
    if (gate_) {
        gate_->complete();
        gate_.reset();
    }
}

QCoro::Task<> FakePreferenceStore::waitIfHeld()
{
    // Checked again after waking, since hold() may have set a new gate by then.
    while (gate_) {
        co_await gate_->future();
    }
}

QCoro::Task<bool> FakePreferenceStore::write(QString key, QVariant value)
{
    co_await waitIfHeld();
    // Recorded after the wait but before the failure check, so refused writes are listed too.
    writes_.append({key, value});
    if (failWrites_ || failingKey_ == key) {
        co_return false;
    }
    values_.insert(key, value);
    co_return true;
}

QCoro::Task<bool> FakePreferenceStore::remove(QString key)
{
    co_await waitIfHeld();
    if (failWrites_) {
        co_return false;
    }
    values_.remove(key);
    co_return true;
}

QCoro::Task<bool> FakePreferenceStore::reload()
{
    ++reloads_;
    co_return true;
}

} // namespace wendloper
