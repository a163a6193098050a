#pragma once

// The page on which the user ticks the contacts who will receive a new moment. It owns its
// selection and gives it up for good once it loses the foreground; a confirmed plan is handed to
// whoever opened it.

#include "view/pages/moments/moment_screen_context.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <QCoro/QCoroTask>

#include <memory>

namespace wendloper {

class MomentAudiencePlan;
class MomentAudienceSelection;
class SociableFeatureRuntime;

class MomentAudiencePickerPageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool searchOpen READ searchOpen NOTIFY changed)
    Q_PROPERTY(QString searchText READ searchText NOTIFY changed)
    Q_PROPERTY(bool confirmEnabled READ confirmEnabled NOTIFY changed)
    Q_PROPERTY(QString confirmHint READ confirmHint NOTIFY changed)

public:
    // ArgumentError "Moment audience requires the installed original owner" (from the selection)
    // unless `runtime` is the installed one. `close` pops the page.
    MomentAudiencePickerPageModel(std::shared_ptr<SociableFeatureRuntime> runtime, MomentScreenContext screen,
                                  std::function<void()> close, QObject *parent = nullptr);
    ~MomentAudiencePickerPageModel() override;

    QString heading() const;
    QString notice() const;
    QVariantList items() const;
    bool enabled() const;
    bool searchOpen() const { return searchOpen_; }
    QString searchText() const { return searchText_; }
    bool confirmEnabled() const;
    QString confirmHint() const;
    bool done() const { return done_; }
    bool selectionCurrent() const;
    // The confirmed plan, taken once by the opener.
    std::shared_ptr<MomentAudiencePlan> takePlan() { return std::move(plan_); }

    Q_INVOKABLE void toggle(const QString &key);
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void setSearchOpen(bool open);
    Q_INVOKABLE void setSearchText(const QString &text);
    Q_INVOKABLE void setRouteCurrent(bool current) { state_->setRouteCurrent(current); }
    // The page is gone: the selection closes for good.
    Q_INVOKABLE void closePage();

Q_SIGNALS:
    void changed();

private:
    bool gesture();
    void giveUp();
    struct Look;
    Look look() const;

    std::shared_ptr<SociableFeatureRuntime> owner_;
    // Its account is the selection's currency.
    MomentScreenState *state_;
    const MomentScreenContext &screen_;
    std::function<void()> close_;
    std::shared_ptr<MomentAudienceSelection> selection_;
    std::shared_ptr<MomentAudiencePlan> plan_;
    bool done_ = false;
    bool searchOpen_ = false;
    QString searchText_;
};

// Pushes the picker for `runtime`; the confirmed plan, or none when the user went back.
QCoro::Task<std::shared_ptr<MomentAudiencePlan>> showMomentAudiencePicker(QObject *context,
                                                                          std::shared_ptr<SociableFeatureRuntime> runtime);

} // namespace wendloper
