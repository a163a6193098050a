#pragma once

// "I'm safe" on screen: the flow that chooses groups and sends, the notice of an earlier send and
// the card that announces it, and the rules they follow.

#include "service/safety/safety_status_service.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppUi;

// The answer of the pending dialog: 1 retry, 2 abandon, anything else none.
enum class PendingChoice { retry, abandon };
std::optional<PendingChoice> pendingChoiceFromAnswer(int answer);

// The plain notice after a send or a retry.
QString safetyResultText(const AppLocalizations &texts, bool noticeSet, bool pending, int count);
// The notice dialog's lines: the expiry, then the issue with one line per named group (cleaned
// and isolated).
QStringList safetyNoticeLines(const AppLocalizations &texts, const SafetyNotice &notice);
// The card's text.
QString safetyNoticeCardText(const AppLocalizations &texts, const SafetyNotice &notice);
// The chosen ids that are available now, in the order of the available groups.
QStringList availableSelection(const QStringList &selection, const QList<SafetyGroup> &available);
// Whether some chosen group is still available: a choice of stale ids alone cannot be saved.
bool safetyChooserEnabled(const QStringList &selection, const QList<SafetyGroup> &available);

// The chooser's working selection over the available groups.
class SafetyChooserModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showSafetyStatus")
    // One row per available group: "id", "name", "members", "checked".
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool confirmEnabled READ confirmEnabled NOTIFY changed)
    Q_PROPERTY(bool configureOnly READ configureOnly CONSTANT)

public:
    SafetyChooserModel(QList<SafetyGroup> available, QStringList selection, bool configureOnly,
                       QObject *parent = nullptr);

    QVariantList rows() const;
    bool confirmEnabled() const { return safetyChooserEnabled(selection_, available_); }
    bool configureOnly() const { return configureOnly_; }

    Q_INVOKABLE void toggle(int row);
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void cancel();
    wendl::Future<std::optional<QStringList>> result() const { return result_.future(); }

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    QList<SafetyGroup> available_;
    QStringList selection_;
    bool configureOnly_;
    wendl::Completer<std::optional<QStringList>> result_;
};

// The whole "I'm safe" flow from `context`, an item of the mounted application. With
// `configureOnly` it only chooses the groups, unless a pending send is retried. Never raises.
QCoro::Task<> showSafetyStatus(QObject *context, bool configureOnly = false);
// The notice of an earlier send: true when there is none or the user closed it with its button
// (it is then dismissed); false when the dialog was dismissed otherwise.
QCoro::Task<bool> showSafetyNotice(QObject *context);

// The card that announces the notice; empty without one.
class SafetyStatusNoticeModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)

public:
    explicit SafetyStatusNoticeModel(QObject *parent = nullptr);
    ~SafetyStatusNoticeModel() override;
    void classBegin() override {}
    void componentComplete() override;
    void attach(std::shared_ptr<SafetyStatusService> service, std::shared_ptr<AppUi> ui,
                std::shared_ptr<const AppLocalizations> texts);

    bool shown() const { return notice_ != nullptr; }
    QString text() const;
    // The chevron: the notice dialog over the card's window.
    Q_INVOKABLE void review();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<SafetyStatusService> service_;
    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<const AppLocalizations> texts_;
    SafetyNoticeRef notice_;
    QPropertyNotifier observer_;
};

} // namespace wendloper
