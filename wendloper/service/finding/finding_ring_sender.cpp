/*
 * Decides when each entry of the outbox goes out and runs one send per peer at a time. A change of
 * the outbox, the end of a send, the resend timer and outside callers all lead to resume(), which
 * runs wake() passes one after another. wake() starts the sends that may go now and arms a single
 * timer for the nearest one that must wait; send() frees its peer's slot when it ends and calls
 * resume() again.
 */
#include "service/finding/finding_ring_sender.h"

#include "core/async.h"

#include <QSet>

namespace wendloper {

namespace {

// An empty test and one that throws both count as no.
bool asked(const std::function<bool(const QueuedFindingRing &)> &test, const QueuedFindingRing &entry)
{
    try {
        return test && test(entry);
    } catch (...) {
        return false;
    }
}

} // namespace

struct FindingRingSender::Transmission {
    bool active = true;
};

FindingRingSender::FindingRingSender(Contact contact, QueuedCurrent queuedCurrent, Report report,
                                     std::shared_ptr<FindingRingOutbox> outbox, wendl::TimeSource &time)
    : contact_(std::move(contact)), queuedCurrent_(std::move(queuedCurrent)), report_(std::move(report)),
      outbox_(std::move(outbox)), time_(time)
{
    connect(outbox_.get(), &FindingRingOutbox::changed, this, &FindingRingSender::resume);
}

FindingRingSender::~FindingRingSender() = default;

// Cancels no send that is running: its check reads closed_ and answers false from now on.
void FindingRingSender::close()
{
    closed_ = true;
    resend_.reset();
}

void FindingRingSender::report(std::exception_ptr error) const
{
    try {
        if (report_) {
            report_(std::move(error));
        }
    } catch (...) {
    }
}

void FindingRingSender::resume()
{
    // A send that ends at once, or a change notice raised by a check, asks again from inside a
    // pass; it runs as one more pass instead of nesting.
    if (running_) {
        again_ = true;
        return;
    }
    running_ = true;
    do {
        again_ = false;
        wake();
    } while (again_);
    running_ = false;
}

void FindingRingSender::wake()
{
    if (closed_ || !outbox_->available()) {
        armResend(std::nullopt);
        return;
    }
    const QList<Entry> pending = outbox_->pending();
    QSet<QString> peers;
    for (const Entry &entry : pending) {
        peers.insert(entry->peer());
    }
    // Only peers that still have an entry keep their last send, so the table cannot outgrow the
    // outbox.
    for (auto it = lastSends_.begin(); it != lastSends_.end();) {
        it = peers.contains(it.key()) ? std::next(it) : lastSends_.erase(it);
    }
    // The earliest moment an entry held back by the 30 seconds may go out again.
    std::optional<wendl::Timestamp> due;
    const std::weak_ptr<FindingRingSender> weak = weak_from_this();
    for (const Entry &entry : pending) {
        if (inFlight_.size() >= maxInFlight) {
            break;
        }
        const QString &peer = entry->peer();
        if (inFlight_.contains(peer)) {
            continue;
        }
        const wendl::Timestamp now = outbox_->now();
        const auto last = lastSends_.constFind(peer);
        // A ring sent at second 100 and looked at again at 110 gives next = 130, so it is skipped
        // and due becomes 130. A different operation for the same peer goes out without this wait.
        if (last != lastSends_.constEnd() && last->second->sameOperation(*entry)) {
            const wendl::Timestamp next = last->first.plusMicros(resendInterval.count());
            if (now < next) {
                if (!due || next < *due) {
                    due = next;
                }
                continue;
            }
        }
        std::optional<FindingContactPort> port;
        try {
            port = contact_(peer);
        } catch (...) {
            report(std::current_exception());
            continue;
        }
        if (!port || !outbox_->canSend(*entry, *port) || !asked(queuedCurrent_, *entry)) {
            continue;
        }
        auto transmission = std::make_shared<Transmission>();
        // Both tables are filled before send() starts, because it may finish and reach resume() at
        // once. A failed send counts as a send too, so it is retried after the interval and not in
        // a tight loop.
        inFlight_.insert(peer, transmission);
        lastSends_.insert(peer, {now, entry});
        auto guard = outbox_->sendingGuard(entry, *port);
        auto said = std::make_shared<bool>(true);
        std::function<bool()> check = [weak, guard = std::move(guard), said, entry, current = queuedCurrent_] {
            // Once the answer has been no, it stays no for this transmission, even if the
            // conditions hold again later.
            if (!*said) {
                return false;
            }
            const std::shared_ptr<FindingRingSender> self = weak.lock();
            *said = self && !self->closed_ && guard() && asked(current, *entry);
            return *said;
        };
        wendl::runDetached(send(entry, *port, std::move(check), transmission), QStringLiteral("finding ring send"));
    }
    armResend(due);
}

void FindingRingSender::armResend(std::optional<wendl::Timestamp> due)
{
    resend_.reset();
    if (!due || closed_) {
        return;
    }
    const std::weak_ptr<FindingRingSender> weak = weak_from_this();
    resend_ = time_.singleShot(wendl::Micros(due->micros() - outbox_->now().micros()), [weak] {
        if (const std::shared_ptr<FindingRingSender> self = weak.lock()) {
            self->resume();
        }
    });
}

QCoro::Task<> FindingRingSender::send(Entry entry, FindingContactPort port, std::function<bool()> check,
                                      std::shared_ptr<Transmission> transmission)
{
    const std::shared_ptr<FindingRingSender> self = shared_from_this();
    try {
        if (check()) {
            co_await port.send(entry->control(), [transmission, check] { return transmission->active && check(); });
        }
    } catch (...) {
        report(std::current_exception());
    }
    // A copy of the check kept by the port answers false after the send has ended.
    transmission->active = false;
    const auto it = inFlight_.constFind(entry->peer());
    if (it != inFlight_.constEnd() && it.value() == transmission) {
        inFlight_.remove(entry->peer());
    }
    resume();
}

} // namespace wendloper
