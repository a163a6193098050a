#pragma once

#include "view/widgets/common/reflow_tile.h"

#include "core/time_source.h"
#include "safety/express_message.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AccessibilitySettings;
class AppLocalizations;
class ApplicationState;

// How long a chosen phrase waits for Cancel before it is sent by itself.
inline constexpr wendl::Micros kExpressUndoWindow = std::chrono::seconds(4);
// A phrase button's horizontal padding and the gap between rows and columns.
inline constexpr qreal kExpressButtonPadding = 32;
inline constexpr qreal kExpressGap = 8;

// The phrase's width in the picker's button style (body large at weight 600).
qreal expressPhraseWidth(const ReflowContext &context, const QString &phrase);
// Two buttons to a row once the widest phrase fits twice with its padding and the gap; else one.
int expressPickerColumns(qreal availableWidth, qreal widestPhrase);
// "Ready to send" unless the timer may still send the phrase.
QString expressStatusText(const AppLocalizations &texts, bool automatic, bool accessibleNavigation);

// The quick-message picker's decisions: the grid, the public confirmation, the chosen phrase with
// its undo window, and when the dialog closes with a phrase. QML lays it out and tells it what
// the user does; `finished` asks the dialog to close with a code (0: none).
class ExpressPickerModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool publicArea READ publicArea WRITE setPublicArea NOTIFY changed)
    Q_PROPERTY(QString recipient READ recipient WRITE setRecipient NOTIFY changed)
    Q_PROPERTY(QString recipientLine READ recipientLine NOTIFY changed)
    Q_PROPERTY(QStringList phrases READ phrases NOTIFY changed)
    Q_PROPERTY(QVariantList codes READ codes CONSTANT)
    Q_PROPERTY(qreal widestPhrase READ widestPhrase NOTIFY changed)
    Q_PROPERTY(qreal availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY changed)
    Q_PROPERTY(int columns READ columns NOTIFY changed)
    Q_PROPERTY(qreal buttonWidth READ buttonWidth NOTIFY changed)
    Q_PROPERTY(int chosen READ chosenCode NOTIFY changed)
    Q_PROPERTY(bool hasChoice READ hasChoice NOTIFY changed)
    Q_PROPERTY(QString chosenText READ chosenText NOTIFY changed)
    Q_PROPERTY(bool confirming READ confirming NOTIFY changed)
    Q_PROPERTY(bool automatic READ automatic NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool timerRunning READ timerRunning NOTIFY changed)

public:
    explicit ExpressPickerModel(QObject *parent = nullptr);
    ~ExpressPickerModel() override;

    void classBegin() override {}
    void componentComplete() override;

    // The seams; QML's model finds the engine's and the registry's on completion.
    void setTexts(std::shared_ptr<const AppLocalizations> texts);
    void setReflowContext(const ReflowContext &context);
    void setTime(wendl::TimeSource *time);
    void setApplicationState(ApplicationState *state);
    void setAccessibility(AccessibilitySettings *settings);
    // Runs its callback once the next frame has been drawn.
    void setAfterFrame(std::function<void(std::function<void()>)> afterFrame);
    // Whether the whole confirmation is visible without scrolling; none while not laid out.
    void setConfirmationFits(std::function<std::optional<bool>()> fits);
    // Whether the picker's dialog is still the topmost one.
    void setCurrentRoute(std::function<bool()> current);

    bool publicArea() const { return public_; }
    void setPublicArea(bool isPublic);
    QString recipient() const { return recipient_; }
    void setRecipient(const QString &recipient);
    QString recipientLine() const;
    QStringList phrases() const;
    QVariantList codes() const;
    qreal widestPhrase() const;
    qreal availableWidth() const { return availableWidth_; }
    void setAvailableWidth(qreal width);
    int columns() const { return expressPickerColumns(availableWidth_, widestPhrase()); }
    qreal buttonWidth() const;
    std::optional<wendl::ExpressMessage> chosen() const { return chosen_; }
    int chosenCode() const { return chosen_ ? wendl::code(*chosen_) : 0; }
    bool hasChoice() const { return chosen_.has_value(); }
    QString chosenText() const;
    bool confirming() const { return confirming_; }
    bool automatic() const { return automatic_; }
    QString statusText() const;
    bool timerRunning() const { return timer_ && timer_->isActive(); }
    int generation() const { return generation_; }

    // `_choose`: a tap on a phrase.
    Q_INVOKABLE void choose(int code);
    // The public confirmation's answer.
    Q_INVOKABLE void answerConfirmation(bool send);
    // The Send button.
    Q_INVOKABLE void send() { sendChosen(false); }
    // `_cancel`: the Cancel button.
    Q_INVOKABLE void cancel();
    // The dialog closed in any way: nothing is sent any more.
    Q_INVOKABLE void dispose();
    // The two layout keys: the scroll area and the confirmation column.
    Q_INVOKABLE void setLayoutItems(QQuickItem *scrollArea, QQuickItem *column);

Q_SIGNALS:
    void changed();
    // The public confirmation is to be shown for this phrase.
    void confirmationRequested(const QString &phrase);
    // The dialog is to close with this code.
    void finished(int code);

private:
    // `_send`.
    void sendChosen(bool automatic);
    void accept(wendl::ExpressMessage message);
    void afterChoice(int generation);
    bool accessibleNavigation() const;
    bool resumed() const;
    void stopTimer();

    std::shared_ptr<const AppLocalizations> texts_;
    ReflowContext reflow_;
    wendl::TimeSource *time_ = nullptr;
    std::unique_ptr<wendl::TimeSource> ownTime_;
    QPointer<ApplicationState> state_;
    QPointer<AccessibilitySettings> accessibility_;
    std::function<void(std::function<void()>)> afterFrame_;
    std::function<std::optional<bool>()> fits_;
    std::function<bool()> currentRoute_;
    QPointer<QQuickItem> scrollArea_;
    QPointer<QQuickItem> column_;
    QMetaObject::Connection resumedConnection_;
    QMetaObject::Connection accessibilityConnection_;

    bool public_ = false;
    QString recipient_;
    qreal availableWidth_ = 0;
    std::optional<wendl::ExpressMessage> chosen_;
    std::optional<wendl::ExpressMessage> pendingConfirmation_;
    bool confirming_ = false;
    bool automatic_ = false;
    bool disposed_ = false;
    int generation_ = 0;
    std::unique_ptr<wendl::Timer> timer_;
};

// Opens the picker over the window of `context` (an item of the mounted application); a tap
// outside closes it. Completes with the chosen phrase, or none when the user closed it or
// cancelled. `isPublic`: the phrase goes to the public area and is confirmed first.
QCoro::Task<std::optional<wendl::ExpressMessage>> showExpressPicker(QObject *context, bool isPublic = false,
                                                                     std::optional<QString> recipient = std::nullopt);

} // namespace wendloper
