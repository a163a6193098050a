#pragma once

// "New moment": the draft, its recipients from the audience picker, and sharing through the
// moment runtime, with Retry for a publication the store could not confirm. Every operation runs
// under an action that stops being current once the page loses the foreground, and a generation
// makes every control built before such a loss inert.

#include "view/pages/moments/moment_screen_context.h"
#include "service/social/social_profile_action.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace wendloper {

class ContactMomentRuntime;
class MomentAudiencePlan;

class MomentComposePageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool unavailable READ unavailable NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(bool interactive READ interactive NOTIFY changed)
    Q_PROPERTY(QStringList recipients READ recipients NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool shareEnabled READ shareEnabled NOTIFY changed)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)

public:
    // Opens the picker and gives its plan, or none.
    using Chooser = std::function<QCoro::Task<std::shared_ptr<MomentAudiencePlan>>()>;
    // StateError "Moment composer owner already assigned" is never raised here: the owner is
    // taken once, at construction. `close(true)` closes the page with its result.
    MomentComposePageModel(std::shared_ptr<ContactMomentRuntime> runtime, MomentScreenContext screen, Chooser choose,
                           std::function<void(bool)> close, QObject *parent = nullptr);
    ~MomentComposePageModel() override;

    void start();

    QString title() const;
    bool unavailable() const { return !state_->account(); }
    bool loading() const { return loading_; }
    QString text() const { return text_; }
    void setText(const QString &text);
    bool interactive() const;
    QStringList recipients() const;
    QString errorText() const { return error_.value_or(QString()); }
    QString status() const;
    bool shareEnabled() const;
    bool retryShown() const;
    bool retryEnabled() const;
    int generation() const { return state_->generation(); }
    bool busy() const { return busy_; }
    bool published() const { return published_; }
    const std::shared_ptr<MomentAudiencePlan> &plan() const { return plan_; }
    int outstandingActions() const { return state_->outstandingActions(); }

    // The controls, each with the generation they were built with.
    Q_INVOKABLE void chooseAudience(int generation);
    Q_INVOKABLE void share(int generation);
    Q_INVOKABLE void retry(int generation);
    Q_INVOKABLE void setRouteCurrent(bool current) { state_->setRouteCurrent(current); }
    Q_INVOKABLE void closePage();

Q_SIGNALS:
    void changed();

private:
    bool enabled() const;
    QString hint() const;
    QCoro::Task<> load();
    QCoro::Task<> runChoose(int generation);
    QCoro::Task<> perform(std::function<QCoro::Task<bool>(SocialProfileActionPtr)> operation, bool recovery);
    void takePlan(std::shared_ptr<MomentAudiencePlan> plan);
    void dropPlan();

    std::shared_ptr<ContactMomentRuntime> owner_;
    MomentScreenState *state_;
    const MomentScreenContext &screen_;
    Chooser choose_;
    std::function<void(bool)> close_;
    std::shared_ptr<MomentAudiencePlan> plan_;
    QMetaObject::Connection planListener_;
    QString text_;
    bool loading_ = true;
    bool busy_ = false;
    bool choosing_ = false;
    bool published_ = false;
    std::optional<QString> error_;
    std::uint64_t ownUncertain_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Pushes the composer for `runtime`; true when it closed itself after sharing.
QCoro::Task<bool> showMomentComposer(QObject *context, std::shared_ptr<ContactMomentRuntime> runtime);

} // namespace wendloper
