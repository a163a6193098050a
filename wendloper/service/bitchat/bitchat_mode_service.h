#pragma once

// One account's stored Bitchat choices: whether Bitchat is on, whether the information notice was
// acknowledged, and the nickname Bitchat users see. The record is read once; changes are saved
// one at a time under a claimed user gesture and committed only while they are still wanted.

#include "service/core/app_lifecycle.h"
#include "service/social/social_profile_action.h"
#include "service/storage/feature_store.h"

#include "bitchat/bitchat_guard_kit.h"
#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class BitchatModeService final : public AppComponent, public std::enable_shared_from_this<BitchatModeService> {
    Q_OBJECT

public:
    using Check = std::function<bool()>;
    using PolicyToken = std::function<wendl::BitchatToken()>;

    static constexpr qsizetype kMaxRecordLength = 65536;
    static constexpr qsizetype kMaxNicknameBytes = 25;

    // A choice as stored or as a save wants it; never changed once built.
    struct Choice {
        bool enabled = true;
        bool informationSeen = false;
        // Saving it replaces the choice token, and `enabled` answers false while it is pending.
        bool revokes = true;
        // It sets a nickname, which needs eligibility even when Bitchat stays off.
        bool renames = false;
        std::optional<QString> nickname;

        // The choice of an account without a stored record: Bitchat on, kept as the feature
        // defines it; the gates still need eligibility before anything is read or shown.
        static Choice initial() { return Choice(); }
        // FormatError "Oversized local Bitchat choice" over 65536 characters, "Unavailable local
        // Bitchat choice" for any other content than a version 1 record of `owner`; malformed
        // JSON fails with the parser's error.
        static Choice decode(const QString &text, const QString &owner);
        // The record text, keys in their stored order, "nickname" only when set.
        QString encode(const QString &owner) const;
    };
    using ChoicePtr = std::shared_ptr<const Choice>;

    // ArgumentError "Invalid Bitchat choice owner" unless `owner` is 64 lowercase hex digits.
    BitchatModeService(Check ownerCheck, Check eligibility, QString owner, PolicyToken policyToken,
                       AppServices &services, FeatureStore store);
    ~BitchatModeService() override;

    static bool validNickname(const QString &text);

    QString nameSpace() const { return QStringLiteral("bitchat_mode_v1:") + owner_; }
    const QString &owner() const { return owner_; }
    const FeatureStore &store() const { return store_; }

    bool known();
    std::optional<QString> nickname();
    // Known, stored as on with no revoking change pending, and eligible.
    bool enabled();
    bool informationPending();

    // What the screens show.
    const ChoicePtr &storedChoice() const { return storedChoice_; }
    const ChoicePtr &pendingChoice() const { return pendingChoice_; }
    bool loadInFlight() const { return loadResult_.has_value(); }
    std::exception_ptr lastFailure() const { return lastFailure_; }
    bool loaded() const { return loaded_; }
    const wendl::BitchatToken &choiceToken() const { return choiceToken_; }
    bool retired() const { return retired_; }

    // The one load of the stored record, in a later turn; FeatureAdmissionCancelled when the
    // account is no longer current.
    wendl::Future<void> ready();
    // Each yields the committed choice's `enabled`; FeatureAdmissionCancelled when the save is
    // refused or overtaken.
    wendl::Future<bool> setEnabled(bool enabled, SocialProfileActionPtr action);
    wendl::Future<bool> acknowledgeInformation(SocialProfileActionPtr action);
    // FormatError "Invalid Bitchat nickname" unless validNickname holds.
    wendl::Future<bool> setNickname(QString nickname, SocialProfileActionPtr action);
    // Loads again; StateError "A Bitchat choice is still owned" while a load runs or a choice is
    // pending.
    wendl::Future<void> retryRead();
    // True while `enabled` stays true under the choice and policy of now; false for good after.
    wendl::BitchatGuard captureEnabled();

    void retire();
    // Retires, then waits for the load and the saves; the same result every call.
    QCoro::Task<> onClose() override;

private:
    bool account();
    void notify() { update(); }
    wendl::Future<bool> save(ChoicePtr choice, SocialProfileActionPtr action);
    QCoro::Task<> load();
    QCoro::Task<> runLoad(wendl::Completer<void> result);
    QCoro::Task<bool> persist(ChoicePtr choice, wendl::BitchatToken policy, SocialProfileActionPtr action);
    QCoro::Task<> runClose();

    Check ownerCheck_;
    Check eligibility_;
    const QString owner_;
    PolicyToken policyToken_;
    FeatureStore store_;
    ChoicePtr storedChoice_ = std::make_shared<const Choice>(Choice::initial());
    ChoicePtr pendingChoice_;
    bool loaded_ = false;
    bool retired_ = false;
    wendl::BitchatToken choiceToken_ = wendl::newBitchatToken();
    std::optional<wendl::Future<void>> loadResult_;
    std::optional<wendl::Future<void>> closeResult_;
    wendl::SerialChain saveChain_;
    std::exception_ptr lastFailure_;
};

} // namespace wendloper
