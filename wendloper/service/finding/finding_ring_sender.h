#pragma once

// Sends what the ring outbox holds: each queued ring or stop to its contact, again at most once
// per 30 seconds for the same operation, until it leaves the outbox.

#include "service/finding/finding_ring_outbox.h"
#include "service/finding/finding_transport.h"

#include "core/time_source.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace wendloper {

class FindingRingSender final : public QObject, public std::enable_shared_from_this<FindingRingSender> {
    Q_OBJECT

public:
    using Entry = FindingRingOutbox::Entry;
    // The contact's port, or none; may throw.
    using Contact = std::function<std::optional<FindingContactPort>(const QString &peer)>;
    // Whether the contact's latest grant announcement still backs a queued ring.
    using QueuedCurrent = std::function<bool(const QueuedFindingRing &entry)>;
    using Report = std::function<void(std::exception_ptr error)>;

    static constexpr qsizetype maxInFlight = 1000;
    static constexpr wendl::Micros resendInterval = std::chrono::seconds(30);

    // `time` arms the one wake-up for the earliest resend; the entries are measured by the
    // outbox's own clock, which reads the same protocol time.
    FindingRingSender(Contact contact, QueuedCurrent queuedCurrent, Report report,
                      std::shared_ptr<FindingRingOutbox> outbox, wendl::TimeSource &time);
    ~FindingRingSender() override;

    // Starts the sends that are due; raises nothing.
    void resume();
    void close();

    qsizetype inFlight() const { return inFlight_.size(); }

private:
    struct Transmission;

    void wake();
    void armResend(std::optional<wendl::Timestamp> due);
    void report(std::exception_ptr error) const;
    QCoro::Task<> send(Entry entry, FindingContactPort port, std::function<bool()> check,
                       std::shared_ptr<Transmission> transmission);

    Contact contact_;
    QueuedCurrent queuedCurrent_;
    Report report_;
    std::shared_ptr<FindingRingOutbox> outbox_;
    wendl::TimeSource &time_;
    QHash<QString, std::shared_ptr<Transmission>> inFlight_;
    QHash<QString, std::pair<wendl::Timestamp, Entry>> lastSends_;
    std::unique_ptr<wendl::Timer> resend_;
    bool running_ = false;
    bool again_ = false;
    bool closed_ = false;
};

} // namespace wendloper
