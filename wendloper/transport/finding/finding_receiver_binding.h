#pragma once

// The one receiver of incoming finding controls that the finding runtime attaches: it is called
// only while the binding is open and the contact's port allowed, and a receive whose port or
// binding retired meanwhile fails, so that the runtime can discard what it did.

#include "service/finding/finding_transport.h"

#include "core/async.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace wendloper {

class FindingReceiverBinding : public std::enable_shared_from_this<FindingReceiverBinding> {
public:
    explicit FindingReceiverBinding(FindingTransport::Receiver receiver);
    FindingReceiverBinding(const FindingReceiverBinding &) = delete;
    FindingReceiverBinding &operator=(const FindingReceiverBinding &) = delete;

    bool closed() const { return closed_; }
    int running() const { return int(running_.size()); }

    // StateError "Finding receiver retired" before the call, "Finding receive retired before
    // completion" after it; the receiver's own failure otherwise.
    QCoro::Task<> receive(FindingContactPort port, wendl::FindingControl control);
    // Waits for every running receive; every call gets the first call's completion.
    wendl::Future<void> close();

private:
    QCoro::Task<> closeNow();

    FindingTransport::Receiver receiver_;
    std::map<std::uint64_t, wendl::Future<void>> running_;
    std::uint64_t nextRun_ = 0;
    bool closed_ = false;
    std::optional<wendl::Future<void>> closing_;
};

} // namespace wendloper
