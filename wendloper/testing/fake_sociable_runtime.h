/*
 * Stands in for the sociable runtime and its mode switch in tests. The runtime owns the switch:
 * code under test reaches it through mode(), while the test steers the same object through fake().
 * Reads, writes and some of the setters end in the changed signal, so observers run inside the
 * call that altered the state. The runtime's own flags have no effect on the switch.
 */
#pragma once

#include "service/social/sociable_runtime.h"

#include "core/async.h"

#include <optional>
#include <vector>

namespace wendloper {

// A sociable mode switch whose state the test sets. Reads complete at once unless a gate is
// set; writes record their value and action and complete at once unless `failWrites` is set.
class FakeSociableModeService final : public SociableModeService {
public:
    bool known() const override { return known_; }
    bool readInFlight() const override { return readInFlight_; }
    bool changePending() const override { return changePending_; }
    bool hasFailure() const override { return failure_; }
    // Stricter than shownChoice(): with a known, stored true and a change pending, this answers
    // false while shownChoice() still answers true.
    bool enabled() const override { return known_ && !changePending_ && !failure_ && enabled_; }
    bool eligible() override
    {
        if (eligibilityThrows) {
            throw std::runtime_error("eligibility unavailable");
        }
        return eligible_;
    }

    std::optional<bool> shownChoice() const override { return known_ ? std::optional<bool>(enabled_) : std::nullopt; }
    std::shared_ptr<const void> changeGeneration() const override { return generation_; }
    // The pointer's identity is the generation; the value behind it is 0 each time. The new object
    // is allocated before the old one is let go, so the two addresses differ.
    void renewGeneration() { generation_ = std::make_shared<const int>(0); }

    QCoro::Task<> ready() override
    {
        // Counted before the gate, so a test can see that a read has begun while it still waits.
        ++readyCalls;
        if (readGate) {
            wendl::Future<void> gate = readGate->future();
            co_await gate;
        }
        // Reached only once the gate completes. known_ starts out true, so a test of the unread
        // state first calls set(false, ...).
        known_ = true;
        Q_EMIT changed();
    }
    QCoro::Task<> retryRead() override
    {
        // Does not look at readGate: a retry completes at once even while ready() is held.
        ++retryReads;
        known_ = true;
        failure_ = false;
        Q_EMIT changed();
        co_return;
    }
    QCoro::Task<bool> setEnabled(bool enabled, SocialProfileActionPtr action) override
    {
        // Recorded before the checks, so refused writes appear in the list too.
        writes.push_back(enabled);
        // The action is claimed before failWrites is looked at, so a write made to fail still uses
        // up its claim. A missing or unclaimable action throws without setting failure_; in both
        // cases enabled_ keeps its old value.
        if (!action || !action->claim() || failWrites) {
            if (failWrites) {
                failure_ = true;
                Q_EMIT changed();
            }
            throw std::runtime_error("sociable choice not stored");
        }
        enabled_ = enabled;
        failure_ = false;
        Q_EMIT changed();
        co_return enabled;
    }

    // Leaves failure_ and changePending_ alone: after setFailure(true), set(true, true) still
    // gives enabled() == false.
    void set(bool known, bool enabled)
    {
        known_ = known;
        enabled_ = enabled;
        Q_EMIT changed();
    }
    void setEligible(bool eligible) { eligible_ = eligible; }
    // Emits nothing, unlike setChangePending(); observers notice only at their next read or
    // signal.
    void setFailure(bool failure) { failure_ = failure; }
    void setChangePending(bool pending)
    {
        changePending_ = pending;
        Q_EMIT changed();
    }

    std::vector<bool> writes;
    int readyCalls = 0;
    int retryReads = 0;
    bool failWrites = false;
    bool eligibilityThrows = false;
    // While set, ready() waits for it.
    std::optional<wendl::Completer<void>> readGate;

private:
    bool known_ = true;
    bool enabled_ = false;
    bool readInFlight_ = false;
    bool changePending_ = false;
    bool failure_ = false;
    bool eligible_ = true;
    std::shared_ptr<const void> generation_ = std::make_shared<const int>(0);
};

class FakeSociableRuntime final : public SociableRuntime {
public:
    explicit FakeSociableRuntime(const LoginController *login) : login_(login) {}

    bool current() const override { return current_; }
    SociableModeService &mode() override { return mode_; }
    const LoginController *login() const override { return login_; }
    bool contactsRestricted() const override { return restricted_; }
    void setRestricted(bool restricted) { restricted_ = restricted; }

    FakeSociableModeService &fake() { return mode_; }
    void setCurrent(bool current) { current_ = current; }

private:
    // Not owned; handed back by login() exactly as given, null included.
    const LoginController *login_;
    bool current_ = true;
    bool restricted_ = false;
    FakeSociableModeService mode_;
};

} // namespace wendloper
