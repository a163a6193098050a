#include "transport/ble/ble_bitchat_link.h"

#include "core/errors.h"
#include "transport/ble/ble_log.h"

namespace wendloper {

QCoro::Task<> BitchatWriteScope::awaitTurn()
{
    if (retired_) {
        wendl::raise<wendl::StateError>("Original Bitchat writer retired");
    }
    std::shared_ptr<BitchatSendQueue> queue = queue_;
    co_await queue->awaitTurn();
    if (retired_) {
        wendl::raise<wendl::StateError>("Original Bitchat writer retired");
    }
}

BitchatSendQueue::BitchatSendQueue(std::weak_ptr<BleBitchatHost> host, std::function<void()> onRelease)
    : host_(std::move(host)), onRelease_(std::move(onRelease))
{
    if (auto owner = host_.lock()) {
        listener_ = owner->addWritePriorityListener([this] { wake(); });
    }
}

BitchatSendQueue::~BitchatSendQueue()
{
    close();
    if (onRelease_) {
        onRelease_();
    }
}

std::shared_ptr<BitchatWriteScope> BitchatSendQueue::open()
{
    if (closed_) {
        wendl::raise<wendl::StateError>("Original foreign queue closed");
    }
    return std::make_shared<BitchatWriteScope>(shared_from_this());
}

void BitchatSendQueue::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    if (listener_) {
        if (auto owner = host_.lock()) {
            owner->removeWritePriorityListener(*listener_);
        }
        listener_.reset();
    }
    wake();
}

void BitchatSendQueue::wake()
{
    if (waiting_) {
        wendl::Completer<void> waiting = *waiting_;
        waiting_.reset();
        waiting.complete();
    }
}

QCoro::Task<> BitchatSendQueue::awaitTurn()
{
    std::shared_ptr<BitchatSendQueue> keep = shared_from_this();
    for (;;) {
        auto owner = host_.lock();
        if (closed_ || !owner || !owner->hasPendingWendlWrites()) {
            co_return;
        }
        owner.reset();
        if (!waiting_) {
            waiting_.emplace();
        }
        wendl::Future<void> woken = waiting_->future();
        co_await woken;
    }
}

BleBitchatLink::BleBitchatLink(std::weak_ptr<BleBitchatHost> host, QString device, BleRole role, Live live,
                               Operation open, Operation disconnect)
    : host_(std::move(host)), device_(std::move(device)), role_(role), live_(std::move(live)),
      open_(std::move(open)), disconnect_(std::move(disconnect))
{
    if (auto owner = host_.lock()) {
        writes_ = owner->_openBitchatWriter(device_, role_);
    }
}

QString BleBitchatLink::physicalKey() const
{
    return (role_ == BleRole::central ? QStringLiteral("c:") : QStringLiteral("p:")) + device_;
}

bool BleBitchatLink::current() const
{
    if (closing_ || (writes_ && writes_->isRetired())) {
        return false;
    }
    try {
        return !live_ || live_();
    } catch (...) {
        return false;
    }
}

void BleBitchatLink::start()
{
    if (started_) {
        return;
    }
    started_ = true;
    wendl::runDetached(opening(), QStringLiteral("Bitchat link opening"));
}

QCoro::Task<> BleBitchatLink::opening()
{
    std::shared_ptr<BleBitchatLink> keep = shared_from_this();
    std::exception_ptr failure;
    try {
        if (open_) {
            co_await open_();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    qCDebug(lcBle) << "Bitchat link failed to open:" << wendl::exceptionMessage(failure);
    wendl::Future<void> closed = close();
    co_await closed;
}

wendl::Future<void> BleBitchatLink::close()
{
    if (!close_) {
        close_ = wendl::share(closing());
    }
    return *close_;
}

wendl::Future<void> BleBitchatLink::retryClose()
{
    if (close_ && close_->isReady() && close_->hasError()) {
        close_.reset();
    }
    return close();
}

QCoro::Task<> BleBitchatLink::closing()
{
    std::shared_ptr<BleBitchatLink> keep = shared_from_this();
    closing_ = true;
    if (writes_) {
        writes_->retire();
    }
    if (disconnect_) {
        co_await disconnect_();
    }
    if (auto owner = host_.lock()) {
        owner->_forgetBitchatLink(*this);
    }
}

} // namespace wendloper
