#pragma once

// The one owner of contact moments for the account: its moment store, publishing and withdrawing
// own moments, settling outcomes the store could not tell, offering the account's unexpired
// moments to a contact whenever a channel to it opens, asking for a session when a contact with
// pending moments comes within reach, admitting moments received from contacts, and giving way to
// message-history erasure. It lives only as long as the sociable runtime it was installed with.

#include "service/core/app_lifecycle.h"
#include "service/messaging/message_history_guards.h"
#include "service/moments/moment_database_store.h"
#include "service/moments/moment_transport.h"
#include "service/social/social_profile_action.h"

#include "core/async.h"
#include "core/errors.h"
#include "moments/signed_moment.h"

#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace wendloper {

class AppServices;
class ContactMomentAuthor;
class ContactMomentEndpoint;
class ContactMomentPort;
class ContactMomentReceipt;
class MomentAudiencePlan;
class SociableFeatureRuntime;

// A withdrawal that may or may not have been stored. Carries nothing.
class MomentWithdrawalUncertain : public wendl::WendlError {
public:
    MomentWithdrawalUncertain() : WendlError(QString()) {}
    const char *typeName() const noexcept override { return "MomentWithdrawalUncertain"; }
};

class ContactMomentRuntime final : public AppLifecycle {
    Q_OBJECT

public:
    using ErrorCallback = std::function<void(std::exception_ptr error)>;
    using Check = std::function<bool()>;

    static constexpr std::int64_t kMomentLifetimeSeconds = 86'400;

    // ArgumentError "Moments require the original account graph" unless the registry is the
    // sociable runtime's own and holds it, its database is the registered one and the guards are
    // the registered message repository's.
    ContactMomentRuntime(MessageHistoryGuards &guards, ErrorCallback onError, AppServices &services,
                         std::shared_ptr<SociableFeatureRuntime> sociable);
    ~ContactMomentRuntime() override;

    void onInit() override;
    // The same result on every call.
    QCoro::Task<> onClose() override;
    // Cached while it succeeds; a failure lets the next call try again.
    QCoro::Task<> ready();

    bool current() const;
    bool busy() const { return busy_; }
    std::optional<MomentPendingKind> pending() const;
    // Names the pending operation: a new value for every one recorded; 0 while none.
    std::uint64_t pendingId() const { return pending_ ? pending_->id : 0; }
    MomentDatabaseStore &store() const { return *store_; }
    const std::shared_ptr<ContactMomentEndpoint> &endpoint() const { return endpoint_; }
    SociableFeatureRuntime &sociable() const { return *sociable_; }
    AppServices &services() const { return services_; }
    MomentTransport &transport() const { return *transport_; }

    // False, doing nothing, when refused before starting; MomentOperationCancelled and the
    // store's errors (MomentPublicationUncertain after recording it) pass on.
    QCoro::Task<bool> publish(SocialProfileActionPtr action, std::shared_ptr<MomentAudiencePlan> plan, QString text);
    // MomentWithdrawalUncertain when the outcome could not be checked.
    QCoro::Task<bool> withdraw(StoredMoment moment, SocialProfileActionPtr action);
    QCoro::Task<bool> reconcilePublication(SocialProfileActionPtr action);
    QCoro::Task<bool> reconcileWithdrawal(SocialProfileActionPtr action);

    // Called by the transport through the endpoint.
    QCoro::Task<> _receive(std::shared_ptr<ContactMomentReceipt> receipt);
    QCoro::Task<> _synchronize(std::shared_ptr<ContactMomentPort> port);
    QCoro::Task<> _resumeReadyPeer(QString peerId);
    QCoro::Task<> _sendAdmitted(std::shared_ptr<ContactMomentAuthor> author, bool synchronizeConnected = true);

    int runningOperations() const { return int(operations_.size()); }

private:
    struct Operation {
        QStringList peers;
        bool cancelled = false;
        wendl::Completer<void> done;
    };
    struct Pending {
        std::variant<MomentPublicationUncertain, StoredMoment> record;
        std::vector<std::shared_ptr<ContactMomentAuthor>> authors;
        std::uint64_t id = 0;
        MomentPendingKind kind() const
        {
            return std::holds_alternative<StoredMoment>(record) ? MomentPendingKind::withdrawal
                                                                : MomentPendingKind::publication;
        }
    };
    using Body = std::function<QCoro::Task<>(Check allowed)>;

    wendl::Timestamp now() const;
    QCoro::Task<> runFor(QStringList peers, Body body);
    QCoro::Task<> run(QString peerId, Body body);
    QCoro::Task<> runReady();
    QCoro::Task<> runClose();
    QCoro::Task<> eraseHistory(MessageHistoryScope scope, MessageHistoryNext next);
    QCoro::Task<bool> reconcilePending(MomentPendingKind kind, SocialProfileActionPtr action);
    void startSendAdmitted(std::shared_ptr<ContactMomentAuthor> author, bool synchronizeConnected = true);
    void setBusy(bool busy);
    void undoStart();

    MessageHistoryGuards &guards_;
    ErrorCallback onError_;
    AppServices &services_;
    std::shared_ptr<SociableFeatureRuntime> sociable_;
    MomentTransport *transport_ = nullptr;
    QString accountId_;

    std::unique_ptr<MomentDatabaseStore> store_;
    std::shared_ptr<ContactMomentEndpoint> endpoint_;
    std::set<std::shared_ptr<Operation>> operations_;
    bool busy_ = false;
    std::optional<Pending> pending_;
    std::uint64_t nextPending_ = 0;
    bool closing_ = false;
    std::optional<wendl::Future<void>> ready_;
    std::uint64_t readyAttempt_ = 0;
    std::optional<wendl::Future<void>> closed_;
    std::function<void()> unregisterGuard_;
    std::function<void()> ownerDetach_;
    MomentTransport::AsyncRelease transportDetach_;
    QMetaObject::Connection connectionEvents_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Reads the registered sociable runtime and the message repository's guards, constructs the
// runtime and registers it (which runs onInit). Only the sociable features installer calls it.
std::shared_ptr<ContactMomentRuntime> installContactMomentFeature(AppServices &services,
                                                                  ContactMomentRuntime::ErrorCallback onError);

} // namespace wendloper
