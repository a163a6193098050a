#pragma once

// UWB ranging for one account during a search: the seeker prepares its engine and sends a FiRa
// offer, the target prepares with it, starts and answers with its address, and the seeker starts
// with that address. One ranging operation at a time on either side; it must start within 20 s
// of its reservation, is renewed every 10 s, and after a failed release it stays in place
// (blocked) until a retry releases it.

#include "service/finding/finding_search_client.h"
#include "service/finding/finding_search_work.h"
#include "service/finding/finding_transport.h"

#include "core/async.h"
#include "core/protocol_clock.h"
#include "features/finding/finding_control.h"
#include "features/finding/finding_uwb.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

namespace platform {
class NativeFindingUwb;
}

class FindingNativeUwbWork;
class FindingUwbWork;

class FindingUwbCoordinator final : public QObject, public std::enable_shared_from_this<FindingUwbCoordinator> {
    Q_OBJECT

public:
    using SessionPtr = std::shared_ptr<FindingSeekerSession>;
    using SearchPtr = std::shared_ptr<FindingSearchWork>;
    using NativePtr = std::shared_ptr<platform::NativeFindingUwb>;

    // The native engine's UWB capability and the option revision it holds under.
    struct Capability {
        wendl::FindingUwbCapability capability;
        std::int64_t revision = 0;
    };

    struct Collaborators {
        QString account;
        std::shared_ptr<FindingSearchClient> client;
        wendl::ProtocolNow now;
        // The finding runtime's profile is still current.
        std::function<bool()> active;
        std::function<std::optional<Capability>()> capability;
        // The target-side search works active now.
        std::function<QList<SearchPtr>()> targetSearches;
        // The one native UWB operation for a work: the offer bytes and the precise text on the
        // target, none on the seeker.
        std::function<NativePtr(std::shared_ptr<FindingNativeUwbWork> work, std::optional<QByteArray> offer,
                                std::optional<QString> precise)>
            reserveNative;
        std::function<QString(const SearchPtr &work)> preciseText;
        std::function<void(std::exception_ptr error)> report;
    };

    static constexpr std::int64_t negotiationMicros = 20'000'000;
    static constexpr std::int64_t renewMicros = 10'000'000;
    static constexpr std::int64_t stopMicros = 20'000'000;

    // ArgumentError "Invalid finding UWB account" unless the account is 64 lower-case hexadecimal
    // characters. Every change of the search client runs `maintain`.
    explicit FindingUwbCoordinator(Collaborators collaborators);
    ~FindingUwbCoordinator() override;

    void admitSource(const SessionPtr &session);
    void admitTarget(const FindingContactPort &port, const SearchPtr &work);
    // Takes a uwbOffer, uwbAnswer or uwbStop; completes at once. ArgumentError "Not a finding UWB
    // control" for any other method.
    wendl::Future<void> receive(const FindingContactPort &port, const wendl::FindingControl &control);
    void maintain();
    // The distance for `session` while its ranging is live and started.
    std::optional<wendl::FindingUwbReading> reading(const SessionPtr &session);

    // A current operation whose release failed.
    bool blocked() const;
    // The seeker session of the current operation, if any.
    SessionPtr rangingSession() const;
    // Releases a retired current operation again; StateError "Finding UWB participant still
    // active" for one not retired.
    wendl::Future<void> retryCleanup();
    wendl::Future<void> retrySessionCleanup(const SessionPtr &session);
    // Retires the current operation and admits nothing more.
    void close();

    // Called with an operation's offer bytes and answer address once they are zero-filled and
    // before they are dropped.
    void _onWipe(std::function<void(const QByteArray &offerBytes, const QByteArray &answerAddress)> probe)
    {
        wipeProbe_ = std::move(probe);
    }

Q_SIGNALS:
    void changed();

private:
    struct Choice;
    struct Operation;
    using ChoicePtr = std::shared_ptr<Choice>;
    using OperationPtr = std::shared_ptr<Operation>;

    std::optional<Capability> localCapability() const;
    bool choiceCurrent(const ChoicePtr &choice);
    bool live(const OperationPtr &operation);
    bool nativeCurrent(const OperationPtr &operation) const;
    bool matches(const OperationPtr &operation, const FindingContactPort &port,
                 const wendl::FindingControl &control) const;
    OperationPtr reserve(const ChoicePtr &choice, std::int64_t sequence);
    NativePtr reserveNative(const OperationPtr &operation, std::optional<QByteArray> offer);
    wendl::FindingControl control(const OperationPtr &operation, wendl::FindingMethod method,
                                  std::optional<QByteArray> parameters) const;
    void startSource(const ChoicePtr &choice, const SessionPtr &session);
    void receiveStop(const FindingContactPort &port, const wendl::FindingControl &control);
    void receiveAnswer(const FindingContactPort &port, const wendl::FindingControl &control);
    void receiveOffer(const FindingContactPort &port, const wendl::FindingControl &control);
    QCoro::Task<> runStart(OperationPtr operation);
    QCoro::Task<> runAnswer(OperationPtr operation);
    QCoro::Task<> runRanging(OperationPtr operation);
    QCoro::Task<> runRenew(OperationPtr operation);
    QCoro::Task<> runStop(OperationPtr operation, wendl::Timestamp deadline);
    QCoro::Task<> runRelease(OperationPtr operation);
    void retire(const OperationPtr &operation, bool remote = false);
    void retireChoice(const ChoicePtr &choice);
    void failed(const OperationPtr &operation, std::exception_ptr error);
    wendl::Future<void> closeOperation(const OperationPtr &operation);
    void report(std::exception_ptr error) const;

    Collaborators c_;
    // Keyed by the session or search work; an entry whose owner is gone is dropped.
    struct SourceEntry {
        std::weak_ptr<FindingSeekerSession> session;
        ChoicePtr choice;
    };
    struct TargetEntry {
        std::weak_ptr<FindingSearchWork> work;
        ChoicePtr choice;
    };
    QHash<const void *, SourceEntry> sources_;
    QHash<const void *, TargetEntry> targets_;
    OperationPtr current_;
    std::function<void(const QByteArray &, const QByteArray &)> wipeProbe_;
    bool closing_ = false;
    bool closed_ = false;
};

} // namespace wendloper
