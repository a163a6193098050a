/*
 * Carries one reserved radio link from opening to close. _start() runs the connect operation once
 * in a detached task, which settles opened_ and whenReady_; writes pass to the write scope only
 * while ready_ is set and current() still says yes. Validity is asked anew at each use, and a no
 * retires the link for good. Closing retires first, waits for the opening to settle, then
 * disconnects, closes the scope and has the host forget the link. Both tasks call
 * shared_from_this(), so a shared_ptr must own the link before either starts.
 */
#include "transport/ble/ble_bitchat_link.h"

#include "core/errors.h"
#include "transport/ble/ble_log.h"

namespace wendloper {

// --- link ----------------------------------------------------------------------------------------

BleBitchatLink::BleBitchatLink(std::weak_ptr<BleBitchatHost> host, QString device, BleRole role, Guard guard,
                               Operation connect, Operation disconnect)
    : host_(std::move(host)), device_(std::move(device)), role_(role),
      physicalKey_((role == BleRole::central ? QStringLiteral("c:") : QStringLiteral("p:")) + device_),
      guard_(std::move(guard)), connect_(std::move(connect)), disconnect_(std::move(disconnect))
{
    // With the host already gone these members stay null: _owned() answers no and no write gets
    // through.
    if (auto owner = host_.lock()) {
        hostAt_ = owner.get();
        ownershipAt_ = owner->_bitchatOwnershipEpoch();
        writes_ = owner->_openBitchatWriter(device_, role_);
    }
}

bool BleBitchatLink::_owned()
{
    // The host answers from its own tables without calling out, so it cannot go away during the
    // ask: a host that has not expired is asked in place, without a lock of its own (one thread).
    if (host_.expired()) {
        return false;
    }
    // A yes holds until the host's tables change; a no is never kept.
    if (ownershipAt_ && ownedAt_ != 0 && *ownershipAt_ == ownedAt_) {
        return true;
    }
    const bool owned = hostAt_->_ownsBitchatLink(*this);
    // A yes given at count 7 is reused until the count moves to 8. A count of 0 is never
    // remembered, since 0 stands for no yes.
    ownedAt_ = owned && ownershipAt_ ? *ownershipAt_ : 0;
    return owned;
}

void BleBitchatLink::retire()
{
    // ready_ keeps its value, so the write paths ask current() as well.
    retired_ = true;
    ++changes_;
    if (writes_) {
        writes_->retire();
    }
}

bool BleBitchatLink::current()
{
    if (retired_ || checking_) {
        return false;
    }
    checking_ = true;
    bool keep = false;
    try {
        // The guard is foreign code and may change the host's tables or end the host, so ownership
        // is asked again after it.
        keep = _owned() && (!guard_ || guard_()) && _owned();
    } catch (...) {
        keep = false;
    }
    if (!keep) {
        try {
            retire();
        } catch (...) {
            checking_ = false;
            throw;
        }
    }
    checking_ = false;
    // Not `keep`: the guard may have retired this link itself and still said yes.
    return !retired_;
}

void BleBitchatLink::_start()
{
    if (started_) {
        return;
    }
    started_ = true;
    wendl::runDetached(_opening(), QStringLiteral("Bitchat link opening"));
}

QCoro::Task<> BleBitchatLink::_opening()
{
    std::shared_ptr<BleBitchatLink> keep = shared_from_this();
    std::exception_ptr failure;
    try {
        if (!current()) {
            wendl::raise<wendl::StateError>("Foreign BLE purpose retired");
        }
        if (connect_) {
            co_await connect_();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // opened_ says that the connect step ended, whenReady_ that the link may be used. A link
        // retired during connect completes the first and fails the second; _closing() waits on the
        // first.
        opened_.complete();
        if (current()) {
            ready_ = true;
            ++changes_;
            whenReady_.complete();
        } else {
            whenReady_.fail(wendl::StateError(QStringLiteral("Foreign BLE opening retired")));
            close();
        }
        co_return;
    }
    qCDebug(lcBle) << "Bitchat link failed to open:" << wendl::exceptionMessage(failure);
    retire();
    opened_.fail(failure);
    whenReady_.fail(failure);
    close();
}

QCoro::Task<> BleBitchatLink::write(std::int64_t size, BitchatWriteAction action, wendl::TransmissionPriority priority)
{
    // ready_ comes first, so a write before the opening is done cannot retire the link through
    // current().
    if (!ready_ || !current() || !writes_) {
        wendl::raise<wendl::StateError>("Foreign BLE write target retired");
    }
    // The local copy holds the scope while the send is suspended, even if the link goes away.
    std::shared_ptr<BitchatWriteScope> writes = writes_;
    co_await writes->send(size, priority, std::move(action));
}

namespace {

QCoro::Task<bool> refused(std::exception_ptr failure)
{
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return false;
}

} // namespace

QCoro::Task<bool> BleBitchatLink::tryWrite(std::int64_t size, BitchatWriteAction action,
                                           wendl::TransmissionPriority priority)
{
    // The scope's own task holds the scope; a failed check still reaches the caller as the task's error.
    bool open = false;
    try {
        open = ready_ && current() && writes_;
    } catch (...) {
        return refused(std::current_exception());
    }
    if (!open) {
        return refused(nullptr);
    }
    return writes_->trySend(size, priority, std::move(action));
}

wendl::Future<void> BleBitchatLink::_close(bool retry)
{
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    wendl::Completer<void> result;
    // Set before retire() and the task, so a nested close() gets this same future.
    closing_ = result.future();
    closeFailed_ = false;
    retire();
    wendl::runDetached(_closing(result), QStringLiteral("Bitchat link close"));
    return *closing_;
}

QCoro::Task<> BleBitchatLink::_closing(wendl::Completer<void> result)
{
    std::shared_ptr<BleBitchatLink> keep = shared_from_this();
    std::exception_ptr failure;
    try {
        // Waits out a connect still under way, so that the disconnect does not overlap it.
        co_await opened_.future().settled();
        if (disconnect_) {
            co_await disconnect_();
        }
        if (writes_) {
            co_await writes_->close();
        }
        // Last, so a failed disconnect or scope close leaves the host's entry in place for a
        // retry, which repeats all steps.
        if (auto owner = host_.lock()) {
            owner->_forgetBitchatLink(*this);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Set before the failure is published, so a caller woken by it can use retryClose() at
        // once.
        closeFailed_ = true;
        result.fail(failure);
    } else {
        result.complete();
    }
}

} // namespace wendloper
