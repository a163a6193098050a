#pragma once

// The seeker's side of a search: one session per searched contact that renews its search every
// 10 s, lives 20 s past each acknowledged sequence, probes once per acknowledged sequence and,
// after the probe's reply over a direct Bluetooth link, reads that link's signal. An ended
// session's stop is sent again every 10 s for up to 20 s.

#include "service/finding/finding_transport.h"

#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "features/finding/finding_control.h"
#include "features/finding/finding_signal.h"
#include "mesh/mesh_direct_ingress.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

enum class FindingSeekerEnd { local, denied, expired, revoked };

// "FindingSeekerEnd.local" and so on.
QString findingSeekerEndText(FindingSeekerEnd end);

// What the client holds of a direct link's signal capture (the transport's signal lease).
class FindingSignalHold {
public:
    virtual ~FindingSignalHold() = default;
    virtual std::optional<wendl::FindingSignalReading> reading() = 0;
    // Whether the capture follows the link `ingress` arrived on (and stays on it).
    virtual bool renew(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) = 0;
    virtual void close() = 0;
};

class FindingSearchClient;
class FindingFeedbackWork;

class FindingSeekerSession {
public:
    const FindingContactPort &port() const { return port_; }
    const QString &id() const { return id_; }
    const QString &grant() const { return grant_; }
    std::int64_t revision() const { return revision_; }
    std::int64_t sequence() const { return sequence_; }
    std::int64_t acknowledged() const { return acknowledged_; }
    std::optional<FindingSeekerEnd> reason() const { return reason_; }

    // False for good once false; ends the session `expired` or `revoked` when its time or its
    // live test ran out.
    bool current();
    std::optional<wendl::FindingSignalReading> reading();
    wendl::Micros remaining();
    // True for the first attempt of a current session; `release` runs once when it stops.
    bool claimUwbAttempt(std::function<void()> release);

private:
    friend class FindingSearchClient;
    FindingSeekerSession() = default;

    FindingContactPort port_;
    QString id_;
    QString grant_;
    std::int64_t revision_ = 0;
    wendl::ProtocolNow now_;
    std::function<bool()> live_;
    std::function<void(FindingSeekerEnd)> onEnd_;
    wendl::Timestamp opened_;
    wendl::Timestamp sequenceAt_;
    wendl::Timestamp until_;
    wendl::Timestamp nextRenew_;
    std::int64_t sequence_ = 0;
    std::int64_t acknowledged_ = -1;
    std::optional<wendl::FindingControl> searchControl_;
    std::optional<wendl::FindingControl> probeControl_;
    std::optional<QString> probeChallenge_;
    std::shared_ptr<FindingSignalHold> signal_;
    std::function<void()> scan_;
    std::function<void()> role_;
    bool roleOpened_ = false;
    std::optional<wendl::Timestamp> signalDeadline_;
    std::shared_ptr<FindingFeedbackWork> feedback_;
    bool ended_ = false;
    bool uwbClaimed_ = false;
    std::function<void()> uwbRelease_;
    std::optional<FindingSeekerEnd> reason_;
};

class FindingSearchClient final : public QObject, public std::enable_shared_from_this<FindingSearchClient> {
    Q_OBJECT

public:
    using SessionPtr = std::shared_ptr<FindingSeekerSession>;
    using Closer = std::function<void()>;

    struct Collaborators {
        std::function<QVariant(const QString &peer)> accessRevision;
        // The account still current and its profile ownership held.
        std::function<bool()> profileCurrent;
        // The signal capture on the port's direct Bluetooth link, or none.
        std::function<std::shared_ptr<FindingSignalHold>(const FindingContactPort &port,
                                                         std::function<bool()> authorized)>
            captureSignal;
        wendl::ProtocolNow now;
        // Runs the client's one timer.
        wendl::TimeSource *timers = nullptr;
        std::function<void(std::exception_ptr error)> report;
        std::function<void(const SessionPtr &session)> onStarted;
        // The seeker's Bluetooth finding role and scan; each gives its close action, empty for none.
        std::function<Closer(const FindingContactPort &port, std::function<bool()> valid)> openRole;
        std::function<Closer(std::function<bool()> valid)> openScan;
        QString account;
        // An object whose changed() signal fires when a Bluetooth signal reading changes, or none.
        QObject *signalChanges = nullptr;
    };

    static constexpr qsizetype maxEntries = 1000;
    static constexpr qsizetype maxStopsPerPeer = 100;
    static constexpr qsizetype maxSends = 1000;
    static constexpr std::int64_t renewMicros = 10'000'000;
    static constexpr std::int64_t lifetimeMicros = 20'000'000;

    // ArgumentError "Invalid finding seeker bounds" unless the account is 64 lower-case
    // hexadecimal characters.
    explicit FindingSearchClient(Collaborators collaborators);
    ~FindingSearchClient() override;

    // FeatureAdmissionCancelled; the search control's FormatError for malformed ids; StateError
    // "Finding searches full".
    SessionPtr start(FindingContactPort port, std::function<bool()> live, QString grant, std::int64_t revision,
                     QString id);
    // Whether the searchAck or probeReply was taken. ArgumentError "Not a finding search response".
    bool receive(const FindingContactPort &port, const wendl::FindingControl &control);
    void stop(const SessionPtr &session, FindingSeekerEnd reason = FindingSeekerEnd::local);
    void refresh();
    // The session's feedback work. FeatureAdmissionCancelled before the first positive searchAck
    // or for a session no longer current; StateError "Finding feedback still owned".
    std::shared_ptr<FindingFeedbackWork> feedback(const SessionPtr &session, bool haptic, bool sound);
    QList<SessionPtr> sessions() const { return sessions_.values(); }
    qsizetype pendingStops() const;

    void close() { closed_ = true; }

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void signalChanged();

private:
    struct SeekerStop {
        FindingContactPort port;
        wendl::FindingControl control;
        wendl::Timestamp expiry;
        std::optional<wendl::Timestamp> lastSent;
    };
    using StopPtr = std::shared_ptr<SeekerStop>;

    bool profileCurrent() const;
    bool stopCurrent(const SeekerStop &stop) const;
    void pump(const QString &peer);
    QCoro::Task<> send(QString peer, FindingContactPort port, wendl::FindingControl control,
                       std::function<bool()> valid, SessionPtr session, StopPtr stop);
    void arm();
    void report(std::exception_ptr error) const;

    Collaborators c_;
    QHash<QString, SessionPtr> sessions_;
    QHash<QString, QList<StopPtr>> stops_;
    QHash<QString, std::shared_ptr<const int>> sending_;
    std::unique_ptr<wendl::Timer> timer_;
    bool closed_ = false;
    bool final_ = false;
};

} // namespace wendloper
