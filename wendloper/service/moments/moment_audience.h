#pragma once

// Choosing who receives a moment: the contacts that may be chosen, the chosen set that drops any
// contact that stops being allowed, and the plan a confirmed choice becomes. Selections and plans
// are made and closed by their owners (screens, the composer), not registered.

#include "service/core/app_lifecycle.h"

#include "moments/signed_moment.h"

#include <QMetaObject>
#include <QObject>
#include <QPropertyNotifier>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class MomentTransport;
class SociableFeatureRuntime;

// Joins change notifications to one queued run of a callback: a burst of changes costs one run,
// and the run happens after the notification that caused it, outside any property update.
class MomentChangeRelay : public QObject {
    Q_OBJECT
public:
    explicit MomentChangeRelay(std::function<void()> run);

    template<typename Sender, typename Signal>
    void watch(Sender *sender, Signal signal)
    {
        connections_.push_back(QObject::connect(sender, signal, this, [this] { schedule(); }));
    }
    template<typename T>
    void watch(QBindable<T> bindable)
    {
        notifiers_.push_back(bindable.addNotifier([this] { schedule(); }));
    }
    // Keeps a watch that calls `schedule` until `stop`.
    void hold(std::shared_ptr<void> watch);
    // Posts one run unless one is posted already.
    void schedule();
    // No run after this.
    void stop();

private:
    std::function<void()> run_;
    std::vector<QMetaObject::Connection> connections_;
    std::vector<QPropertyNotifier> notifiers_;
    std::vector<std::shared_ptr<void>> watches_;
    bool posted_ = false;
    bool stopped_ = false;
};

// One contact that may be chosen.
class MomentAudienceChoice {
public:
    MomentAudienceChoice(const void *token, wendl::MomentAudience audience, QString label, std::function<bool()> valid)
        : token_(token), audience_(std::move(audience)), label_(std::move(label)), valid_(std::move(valid))
    {
    }

    const void *token() const { return token_; }
    const wendl::MomentAudience &audience() const { return audience_; }
    const QString &label() const { return label_; }
    // False for good once a validity test failed.
    bool current() const;

private:
    const void *token_;
    wendl::MomentAudience audience_;
    QString label_;
    std::function<bool()> valid_;
    mutable bool retired_ = false;
};

using MomentAudienceChoicePtr = std::shared_ptr<const MomentAudienceChoice>;

class MomentAudiencePlan;

class MomentAudienceSelection final : public AppLifecycle {
    Q_OBJECT

public:
    // ArgumentError "Moment audience requires the installed original owner" unless `runtime` is the
    // sociable runtime registered in its own registry.
    explicit MomentAudienceSelection(std::shared_ptr<SociableFeatureRuntime> runtime);
    ~MomentAudienceSelection() override;

    bool current() const;
    // The contacts that may be chosen now, in the order of the known contacts. FormatError
    // "Invalid moment contact" for a known contact whose id breaks the peer id rule.
    std::vector<MomentAudienceChoicePtr> candidates() const;
    // Chooses or unchooses; a foreign or stale choice, or one that is no candidate, changes nothing.
    void toggle(const MomentAudienceChoicePtr &choice);
    // In the order of choosing.
    std::vector<MomentAudienceChoicePtr> chosen() const;
    bool isChosen(const wendl::MomentAudience &audience) const;
    int revision() const { return revision_; }
    // None unless current, something is chosen and every chosen contact is still allowed.
    std::shared_ptr<MomentAudiencePlan> confirm() const;

    QCoro::Task<> onClose() override;

private:
    bool owner() const;
    void prune();
    void retire();

    std::shared_ptr<SociableFeatureRuntime> runtime_;
    MomentTransport *transport_ = nullptr;
    std::function<bool()> ownerCheck_;
    std::vector<MomentAudienceChoicePtr> chosen_;
    int revision_ = 0;
    std::unique_ptr<MomentChangeRelay> relay_;
    mutable bool retired_ = false;
    bool closing_ = false;

    friend class MomentAudiencePlan;
};

class MomentAudiencePlan final : public AppLifecycle {
    Q_OBJECT

public:
    MomentAudiencePlan(std::shared_ptr<SociableFeatureRuntime> runtime, std::function<bool()> owner,
                       std::vector<MomentAudienceChoicePtr> choices);
    ~MomentAudiencePlan() override;

    const SociableFeatureRuntime *runtime() const { return runtime_.get(); }
    const std::vector<MomentAudienceChoicePtr> &choices() const { return choices_; }
    // False for good once retired; listeners hear once when it retires.
    bool current() const;

    QCoro::Task<> onClose() override;

private:
    void check();

    std::shared_ptr<SociableFeatureRuntime> runtime_;
    std::function<bool()> owner_;
    std::vector<MomentAudienceChoicePtr> choices_;
    std::unique_ptr<MomentChangeRelay> relay_;
    mutable bool retired_ = false;
    bool notified_ = false;
    bool closing_ = false;
};

} // namespace wendloper
