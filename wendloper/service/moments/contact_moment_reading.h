#pragma once

// The moments of the conversation with one contact, page by page: the contact's moments the
// account received and the account's own moments published to that contact. Every shown moment is
// a view that stays valid only while the contact may still be shown; the reading re-reads its page
// on every change of the store, the sociable runtime, the contacts, the community lists or the
// block list, and retires for good once the runtime stops being current.

#include "service/core/app_lifecycle.h"
#include "service/moments/moment_database_store.h"
#include "service/social/social_profile_action.h"

#include "core/async.h"
#include "core/timestamp.h"

#include <QMetaObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class ContactMomentReading;
class ContactMomentRuntime;
class MomentChangeRelay;
class MomentTransport;

class ContactMomentView {
public:
    ContactMomentView(const ContactMomentReading *reading, StoredMoment moment, std::shared_ptr<const void> generation,
                      std::function<bool()> audienceCurrent, QString displayName, bool own)
        : reading_(reading), moment_(std::move(moment)), generation_(std::move(generation)),
          audienceCurrent_(std::move(audienceCurrent)), displayName_(std::move(displayName)), own_(own)
    {
    }

    const ContactMomentReading *reading() const { return reading_; }
    const StoredMoment &moment() const { return moment_; }
    const QString &displayName() const { return displayName_; }
    bool own() const { return own_; }
    // False for good once false.
    bool current() const;
    bool audienceCurrent() const;

private:
    const ContactMomentReading *reading_;
    StoredMoment moment_;
    std::shared_ptr<const void> generation_;
    std::function<bool()> audienceCurrent_;
    QString displayName_;
    bool own_;
    mutable bool retired_ = false;
};

using ContactMomentViewPtr = std::shared_ptr<const ContactMomentView>;

// Undoes one hiding at most once.
class MomentHideUndo {
public:
    using Callback = std::function<QCoro::Task<bool>(SocialProfileActionPtr action)>;
    explicit MomentHideUndo(Callback callback) : callback_(std::move(callback)) {}

    QCoro::Task<bool> call(SocialProfileActionPtr action);
    void close() { callback_ = nullptr; }

private:
    Callback callback_;
};

class ContactMomentReading final : public AppLifecycle {
    Q_OBJECT

public:
    // ArgumentError "Moment reading requires its original runtime" unless `runtime` is the moment
    // runtime registered in its own registry.
    ContactMomentReading(std::shared_ptr<ContactMomentRuntime> runtime, QString peerId);
    ~ContactMomentReading() override;

    // Completes when the first load has settled.
    wendl::Future<void> ready() const { return ready_; }
    bool current() const;
    // The views of the current page that are still current.
    std::vector<ContactMomentViewPtr> items() const;
    bool hasNext() const;
    bool hasPrevious() const;
    bool loading() const { return loading_; }
    std::exception_ptr error() const { return error_; }
    const QString &peerId() const { return peerId_; }

    QCoro::Task<> nextPage();
    QCoro::Task<> previousPage();
    QCoro::Task<> refresh();

    QCoro::Task<bool> withdraw(ContactMomentViewPtr view, SocialProfileActionPtr action);
    // None for a stale, own or foreign view, a refused claim, or a report before the community
    // terms are accepted.
    QCoro::Task<std::shared_ptr<MomentHideUndo>> hide(ContactMomentViewPtr view, SocialProfileActionPtr action,
                                                      bool report);
    QCoro::Task<bool> block(ContactMomentViewPtr view, SocialProfileActionPtr action);

    QCoro::Task<> onClose() override;

    std::shared_ptr<const void> generation() const { return generation_; }
    // The community hides the content id "moment:" + key.
    bool hidesMoment(const QString &key) const;

private:
    void changed();
    void retire();
    QCoro::Task<> settle();
    QCoro::Task<> load(std::shared_ptr<const void> generation, std::optional<QString> cursor);
    ContactMomentViewPtr view(const StoredMoment &moment, const std::shared_ptr<const void> &generation) const;
    bool ownsView(const ContactMomentViewPtr &view) const;

    std::shared_ptr<ContactMomentRuntime> runtime_;
    MomentTransport *transport_ = nullptr;
    QString peerId_;
    std::function<bool()> policy_;
    std::unique_ptr<MomentChangeRelay> relay_;
    QMetaObject::Connection storeChanges_;
    QMetaObject::Connection storeEnded_;
    bool started_ = false;
    bool retired_ = false;
    std::shared_ptr<const void> generation_;
    std::vector<std::optional<QString>> back_;
    std::optional<QString> cursor_;
    std::optional<QString> next_;
    std::vector<ContactMomentViewPtr> items_;
    wendl::SerialChain chain_;
    std::uint64_t queued_ = 0;
    bool loading_ = false;
    std::exception_ptr error_;
    wendl::Future<void> ready_;
    std::optional<wendl::Future<void>> closing_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
