/*
 * Keeps at most one live search lease for one grant and revision, and remembers retired ids so
 * that a repeated or late search cannot reopen them. Receiving, stopping and querying first run
 * maintain(), which drops ids whose time is up and retires a lease that has expired, lost its peer
 * or outlived its generation. A lease refers back weakly to its state and asks it whether it is
 * still the current one. Closing is final.
 */
#include "features/finding/finding_search.h"

#include "core/errors.h"

namespace wendl {

FindingSearchLease::FindingSearchLease(std::weak_ptr<FindingSearchState> state, ProtocolNow now, QString id,
                                       QString grant, std::int64_t revision, std::int64_t sequence, Timestamp expiry)
    : state_(std::move(state)), now_(std::move(now)), id_(std::move(id)), grant_(std::move(grant)),
      revision_(revision), sequence_(sequence), expiry_(expiry)
{
}

bool FindingSearchLease::current()
{
    if (ended_) {
        return false;
    }
    const std::shared_ptr<FindingSearchState> state = state_.lock();
    // A retired lease answers without touching the state. Otherwise belongs() runs maintenance,
    // which may retire this very lease before the comparison.
    const bool holds = !retired_ && state && state->belongs(this);
    if (!holds) {
        ended_ = true;
    }
    return holds;
}

Micros FindingSearchLease::remaining()
{
    if (!current()) {
        return Micros(0);
    }
    const std::int64_t left = expiry_.micros() - now_().micros();
    // The clock is read afresh here, so the lease may have just run out. A clock set back also
    // gives zero: 21 s left is more than a lease can have.
    return left > 0 && left <= FindingSearchState::leaseMicros ? Micros(left) : Micros(0);
}

FindingSearchState::FindingSearchState(Generation generation, Active active, QString grant, ProtocolNow now,
                                       std::int64_t revision)
    : generation_(std::move(generation)), active_(std::move(active)), grant_(std::move(grant)), now_(std::move(now)),
      revision_(revision)
{
    FindingControl::Options options;
    options.state = true;
    // Built only for its constructor's checks of grant id and revision, then discarded.
    FindingControl(grant_, FindingMethod::permission, revision_, options);
    lastGeneration_ = generation_();
}

bool FindingSearchState::active() const
{
    try {
        return active_ && active_();
    } catch (...) {
        // A callback that throws counts as inactive, as does an empty one.
        return false;
    }
}

bool FindingSearchState::matches(const FindingControl &control) const
{
    // The control's grant is optional, and one without a grant never equals grant_.
    return !closed_ && active() && control.grant() == grant_ && control.revision() == revision_;
}

bool FindingSearchState::belongs(const FindingSearchLease *lease)
{
    maintain();
    return !closed_ && current_.get() == lease && active();
}

void FindingSearchState::retireAt(const LeasePtr &lease, Timestamp time)
{
    // Callers pass current_ itself, so lease may be a reference to it and turn null at the reset
    // below. Whatever reads lease has to come before that.
    lease->retired_ = true;
    lease->shown_ = false;
    retiredIds_.insert(lease->id_, time.plusMicros(replayLifetimeMicros));
    if (current_ == lease) {
        current_.reset();
    }
}

void FindingSearchState::maintain()
{
    if (closed_) {
        return;
    }
    const Timestamp now = now_();
    QVariant generation;
    bool generationRead = true;
    try {
        generation = generation_();
    } catch (...) {
        generationRead = false;
    }
    for (auto it = retiredIds_.begin(); it != retiredIds_.end();) {
        if (it.value() <= now) {
            it = retiredIds_.erase(it);
        } else {
            ++it;
        }
    }
    // A failed generation read also retires the lease. lastGeneration_ then keeps the last value
    // read, and the next successful read is compared with that.
    if (current_ && (!generationRead || generation != lastGeneration_ || !active() || current_->expiry_ <= now)) {
        retireAt(current_, now);
    }
    if (generationRead) {
        lastGeneration_ = generation;
    }
}

FindingSearchState::LeasePtr FindingSearchState::receive(const FindingControl &control)
{
    if (control.method() != FindingMethod::search) {
        raise<ArgumentError>("Not a finding search");
    }
    maintain();
    if (!matches(control) || retiredIds_.contains(control.id())) {
        return nullptr;
    }
    const Timestamp now = now_();
    if (current_ && current_->id_ == control.id()) {
        // Only a higher sequence renews: after 5, a repeated 5 or a late 4 gives none and leaves
        // the expiry alone, while 6 grants 20 s from now.
        if (control.sequence() <= current_->sequence_) {
            return nullptr;
        }
        current_->sequence_ = control.sequence();
        current_->expiry_ = now.plusMicros(leaseMicros);
        return current_;
    }
    // Refuses rather than evicting a retired id, which would let that id be replayed. Replacing a
    // lease adds one entry: 98 retired ids and a lease become 99 and a new lease, the full 100.
    if (retained() >= maxRetained) {
        return nullptr;
    }
    if (current_) {
        retireAt(current_, now);
    }
    // The constructor is private to this friend, so make_shared cannot be used. The weak reference
    // avoids an ownership cycle between state and lease.
    current_ = LeasePtr(new FindingSearchLease(weak_from_this(), now_, control.id(), grant_, revision_,
                                               control.sequence(), now.plusMicros(leaseMicros)));
    return current_;
}

bool FindingSearchState::stop(const FindingControl &control)
{
    if (control.method() != FindingMethod::stop) {
        raise<ArgumentError>("Not a finding stop");
    }
    maintain();
    if (!matches(control) || retiredIds_.contains(control.id())) {
        return false;
    }
    const Timestamp now = now_();
    if (current_ && current_->id_ == control.id()) {
        if (control.sequence() <= current_->sequence_) {
            return false;
        }
        retireAt(current_, now);
        return true;
    }
    if (retained() >= maxRetained) {
        return false;
    }
    // A stop for an id not seen before is remembered too, so a search that arrives after its own
    // stop is refused for 40 s.
    retiredIds_.insert(control.id(), now.plusMicros(replayLifetimeMicros));
    return true;
}

bool FindingSearchState::retire(const LeasePtr &lease)
{
    if (closed_ || !lease || lease != current_) {
        return false;
    }
    retireAt(lease, now_());
    return true;
}

FindingSearchState::LeasePtr FindingSearchState::current()
{
    maintain();
    return current_;
}

qsizetype FindingSearchState::retainedCount()
{
    maintain();
    return retained();
}

void FindingSearchState::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    // Leases still held elsewhere must learn of the closing through their own flags, since
    // current_ is about to let go of them.
    if (current_) {
        current_->retired_ = true;
        current_->shown_ = false;
    }
    current_.reset();
    retiredIds_.clear();
}

} // namespace wendl
