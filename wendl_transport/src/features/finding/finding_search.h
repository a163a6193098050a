#pragma once

// One granted seeker's searches on the target: the one current search lease and the search ids
// retired in the last 40 s, which a replay cannot reopen.

#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "core/timestamp.h"
#include "features/finding/finding_control.h"

#include <QHash>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>

namespace wendl {

class FindingSearchState;

class FindingSearchLease {
public:
    const QString &id() const { return id_; }
    const QString &grant() const { return grant_; }
    std::int64_t revision() const { return revision_; }
    std::int64_t sequence() const { return sequence_; }
    Timestamp expiry() const { return expiry_; }
    bool shown() const { return shown_; }
    void setShown(bool shown) { shown_ = shown; }
    bool retired() const { return retired_; }

    // False for good once false: retired, its state closed or holding another lease, or the peer
    // no longer active.
    bool current();
    // The time left while current and at most 20 s ahead; zero otherwise.
    Micros remaining();

private:
    friend class FindingSearchState;
    FindingSearchLease(std::weak_ptr<FindingSearchState> state, ProtocolNow now, QString id, QString grant,
                       std::int64_t revision, std::int64_t sequence, Timestamp expiry);

    std::weak_ptr<FindingSearchState> state_;
    ProtocolNow now_;
    QString id_;
    QString grant_;
    std::int64_t revision_;
    std::int64_t sequence_;
    Timestamp expiry_;
    bool shown_ = false;
    bool retired_ = false;
    bool ended_ = false;
};

// Held by a shared pointer: its leases refer back to it.
class FindingSearchState : public std::enable_shared_from_this<FindingSearchState> {
public:
    using Generation = std::function<QVariant()>;
    using Active = std::function<bool()>;
    using LeasePtr = std::shared_ptr<FindingSearchLease>;

    static constexpr std::int64_t leaseMicros = 20'000'000;
    static constexpr std::int64_t replayLifetimeMicros = 40'000'000;
    static constexpr qsizetype maxRetained = 100;

    // The control's FormatError for a malformed grant id or revision.
    FindingSearchState(Generation generation, Active active, QString grant, ProtocolNow now, std::int64_t revision);

    // The lease a search renews or opens, or none. ArgumentError "Not a finding search".
    LeasePtr receive(const FindingControl &control);
    // Whether the stop was accepted. ArgumentError "Not a finding stop".
    bool stop(const FindingControl &control);
    bool retire(const LeasePtr &lease);
    LeasePtr current();
    qsizetype retainedCount();
    void maintain();
    void close();
    bool closed() const { return closed_; }

private:
    friend class FindingSearchLease;

    bool active() const;
    bool matches(const FindingControl &control) const;
    bool belongs(const FindingSearchLease *lease);
    void retireAt(const LeasePtr &lease, Timestamp time);
    qsizetype retained() const { return retiredIds_.size() + (current_ ? 1 : 0); }

    Generation generation_;
    Active active_;
    QString grant_;
    ProtocolNow now_;
    std::int64_t revision_;
    QVariant lastGeneration_;
    QHash<QString, Timestamp> retiredIds_;
    LeasePtr current_;
    bool closed_ = false;
};

} // namespace wendl
