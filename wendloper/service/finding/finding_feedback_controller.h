#pragma once

// Search feedback: the one selection of a seeker session that gets sound or vibration, and the
// single native feedback output driven to follow the session's signal band.

#include "service/finding/finding_search_client.h"

#include "core/async.h"
#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "features/finding/finding_signal.h"

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// A snapshot of what the output should render: the band and how long that stays valid.
struct FindingFeedbackState {
    wendl::FindingSignalBand band = wendl::FindingSignalBand::cold;
    wendl::Micros remaining{0};

    bool operator==(const FindingFeedbackState &) const = default;
};

// What one seeker session's feedback runs under. Current while the session is current and
// acknowledged and its time left is between 1 microsecond and 20 s.
class FindingFeedbackWork {
public:
    using NativeResource = std::shared_ptr<const void>;
    using ReadingSource = std::function<std::optional<wendl::FindingSignalReading>()>;
    using RemainingSource = std::function<wendl::Micros()>;

    // ArgumentError "Invalid finding feedback owner" for a malformed account, key or peer or with
    // neither output chosen; the search control's errors for malformed ids.
    FindingFeedbackWork(std::function<bool()> live, QString key, QString grant, bool haptic, QString id,
                        QString account, QString peer, ReadingSource reading, RemainingSource remaining,
                        std::int64_t revision, bool sound);

    const QString &account() const { return account_; }
    const QString &peer() const { return peer_; }
    const QString &key() const { return key_; }
    const QString &id() const { return id_; }
    const QString &grant() const { return grant_; }
    std::int64_t revision() const { return revision_; }
    const QString &token() const { return token_; }
    bool sound() const { return sound_; }
    bool haptic() const { return haptic_; }
    bool retired() const { return retired_; }
    // Whether a native output is bound to the work.
    bool owned() const { return bound_; }

    bool current();
    std::optional<FindingFeedbackState> snapshot();
    void retire();
    bool bindNative(NativeResource native, std::function<void()> retire);
    // StateError "Foreign finding feedback owner" for another native output.
    void release(const NativeResource &native);

private:
    std::function<bool()> live_;
    QString key_;
    QString grant_;
    bool haptic_;
    QString id_;
    QString account_;
    QString peer_;
    ReadingSource reading_;
    RemainingSource remaining_;
    std::int64_t revision_;
    bool sound_;
    QString token_;
    bool retired_ = false;
    // Weak: the native output holds the work it plays, and its owner and host hold it.
    std::weak_ptr<const void> native_;
    std::function<void()> retireNative_;
    bool bound_ = false;
};

// The native feedback output reserved for one work: the bridge's handle behind a small interface.
class FindingFeedbackOutput {
public:
    virtual ~FindingFeedbackOutput() = default;
    // Sends the work's snapshot (prepared first, updated later); gives the band sent, none
    // without a snapshot.
    virtual QCoro::Task<std::optional<wendl::FindingSignalBand>> update() = 0;
    virtual void retire() = 0;
    virtual QCoro::Task<> close() = 0;
    virtual bool released() const = 0;
};

class FindingFeedbackSelection {
public:
    const FindingSearchClient::SessionPtr &session() const { return session_; }
    bool sound() const { return sound_; }
    bool haptic() const { return haptic_; }
    bool stopped() const { return stopped_; }
    bool current() { return !stopped_ && session_->current(); }

private:
    friend class FindingFeedbackController;
    FindingFeedbackSelection(FindingSearchClient::SessionPtr session, bool sound, bool haptic)
        : session_(std::move(session)), sound_(sound), haptic_(haptic)
    {
    }

    FindingSearchClient::SessionPtr session_;
    bool sound_;
    bool haptic_;
    bool stopped_ = false;
};

class FindingFeedbackController final : public QObject,
                                        public std::enable_shared_from_this<FindingFeedbackController> {
    Q_OBJECT

public:
    using SelectionPtr = std::shared_ptr<FindingFeedbackSelection>;
    using OutputPtr = std::shared_ptr<FindingFeedbackOutput>;
    // Reserves the single native feedback output for a work; `stop` runs when the engine ended it.
    using Reserve = std::function<OutputPtr(std::shared_ptr<FindingFeedbackWork> work, std::function<void()> stop)>;

    static constexpr std::int64_t renewMicros = 10'000'000;

    FindingFeedbackController(std::function<bool()> available, std::shared_ptr<FindingSearchClient> client,
                              Reserve reserve, wendl::ProtocolNow now, std::function<void(std::exception_ptr)> report,
                              std::function<QCoro::Task<bool>()> refreshNative);

    // FeatureAdmissionCancelled; ArgumentError "No feedback selected"; UnsupportedOperation
    // "Finding feedback unavailable".
    SelectionPtr start(FindingSearchClient::SessionPtr session, bool haptic, bool sound);
    QCoro::Task<> stop(SelectionPtr selection);
    QCoro::Task<> retryCleanup();
    QCoro::Task<> retrySelectionCleanup(SelectionPtr selection);
    bool blocked() const { return blocked_; }

private:
    struct Output {
        SelectionPtr selection;
        std::shared_ptr<FindingFeedbackWork> work;
        OutputPtr native;
        std::optional<wendl::Timestamp> confirmedAt;
        std::optional<wendl::FindingSignalBand> confirmedBand;
    };
    using ActivePtr = std::shared_ptr<Output>;

    void observe();
    void nativeEnded(const std::weak_ptr<Output> &output);
    void retireActive();
    QCoro::Task<> closeActive();
    wendl::Future<void> pump();
    QCoro::Task<> pumpLoop();
    QCoro::Task<> pass();
    void report(std::exception_ptr error) const;

    std::function<bool()> available_;
    std::shared_ptr<FindingSearchClient> client_;
    Reserve reserve_;
    wendl::ProtocolNow now_;
    std::function<void(std::exception_ptr)> report_;
    std::function<QCoro::Task<bool>()> refreshNative_;
    SelectionPtr selection_;
    ActivePtr active_;
    std::optional<wendl::Future<void>> pumping_;
    SelectionPtr opening_;
    bool dirty_ = false;
    bool blocked_ = false;
    std::exception_ptr cleanupFailure_;
    bool closed_ = false;
};

} // namespace wendloper
