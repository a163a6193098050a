#pragma once

// The stored sociable mode choice of one account: a record in feature_records read once per
// account, written under a claimed user gesture, with every write re-checked against the
// account, the gesture and the gates before and after its transaction.

#include "service/social/sociable_runtime.h"
#include "service/storage/feature_store.h"

#include "core/async.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class SociableModeStore final : public SociableModeService, public std::enable_shared_from_this<SociableModeStore> {
    Q_OBJECT

public:
    using Check = std::function<bool()>;
    using Generation = std::shared_ptr<const void>;

    static constexpr qsizetype maxRecordLength = 65536;

    struct Callbacks {
        // The runtime's `current`.
        Check account;
        // Whether the runtime has an eligible band, the switch aside.
        Check eligibility;
        // The runtime's policy generation, replaced whenever a gate changes.
        std::function<Generation()> policy;
    };

    // ArgumentError "Invalid sociable choice owner" unless `owner` is 64 lowercase hex digits.
    SociableModeStore(FeatureStore store, QString owner, Callbacks callbacks);
    ~SociableModeStore() override;

    QString nameSpace() const { return QStringLiteral("sociable_mode_v1:") + owner_; }
    const QString &owner() const { return owner_; }
    const FeatureStore &store() const { return store_; }

    bool loaded() const { return loaded_; }
    bool known() const override;
    bool readInFlight() const override { return load_.has_value(); }
    bool changePending() const override { return pendingChoice_ != nullptr; }
    bool hasFailure() const override { return failure_ != nullptr; }
    std::exception_ptr lastFailure() const { return failure_; }
    bool enabled() const override;
    bool eligible() override;
    std::optional<bool> shownChoice() const override;
    std::shared_ptr<const void> changeGeneration() const override { return changeGeneration_; }
    // The committed choice's token while enabled.
    std::optional<QString> committedChoiceToken() const;
    bool retired() const { return retired_; }

    QCoro::Task<> ready() override;
    QCoro::Task<> retryRead() override;
    QCoro::Task<bool> setEnabled(bool enabled, SocialProfileActionPtr action) override;
    void retire();
    // Retires, waits for the running load and the write chain, and stops notifying; the same
    // completion every call.
    wendl::Future<void> close();

    // The record text of a choice, keys in the stored order.
    static QString encode(const QString &owner, bool enabled, const QString &token);

private:
    struct Choice {
        bool enabled = false;
        QString token;
    };
    using ChoicePtr = std::shared_ptr<const Choice>;

    bool accountCheck() const;
    void notify();
    void renewGeneration() { changeGeneration_ = std::make_shared<const int>(0); }
    wendl::Future<void> startLoad();
    QCoro::Task<> load();
    QCoro::Task<bool> persist(ChoicePtr choice, Generation policy, SocialProfileActionPtr action);
    ChoicePtr decode(const QString &text) const;

    FeatureStore store_;
    const QString owner_;
    Callbacks callbacks_;
    bool loaded_ = false;
    ChoicePtr committed_;
    ChoicePtr pendingChoice_;
    std::exception_ptr failure_;
    bool retired_ = false;
    bool closed_ = false;
    Generation changeGeneration_ = std::make_shared<const int>(0);
    std::optional<wendl::Future<void>> load_;
    wendl::SerialChain writes_;
    std::optional<wendl::Future<void>> closing_;
};

} // namespace wendloper
