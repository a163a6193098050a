#pragma once

#include "service/shell/appearance_service.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <variant>

namespace wendloper {

class AppLocalizations;

// A choice of the appearance sheet: a theme mode or the enhanced-contrast switch.
using AppearanceChoice = std::variant<ThemeMode, bool>;

// The sheet's mode rows, in the order automatic, light, dark: {key, mode, label, selected}.
// `current` is the mode in force, none while no service is bound.
QVariantList appearanceModeRows(const AppLocalizations &texts, std::optional<ThemeMode> current);

// A choice that could not be stored gets the retry notice only while it is still in effect; a
// later choice replaced it otherwise.
bool failedChoiceNeedsNotice(const AppearanceChoice &failed, ThemeMode currentMode, bool currentContrast);

// What the appearance row of the settings page shows and does: its title and the current
// mode's label, the choice sheet's rows, and the retry notice when a choice could not be
// stored. In QML it finds the service in the application's scope and the texts of the UI's
// locale when it is created.
class AppearanceTileController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString modeName READ modeName NOTIFY changed)
    Q_PROPERTY(QVariantList modeOptions READ modeOptions NOTIFY changed)
    Q_PROPERTY(bool contrastOffered READ contrastOffered NOTIFY changed)
    Q_PROPERTY(bool contrast READ contrast NOTIFY changed)
    Q_PROPERTY(QString contrastLabel READ contrastLabel NOTIFY changed)
    Q_PROPERTY(bool noticeVisible READ noticeVisible NOTIFY noticeChanged)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)
    Q_PROPERTY(QString noticeActionText READ noticeActionText NOTIFY changed)

public:
    explicit AppearanceTileController(QObject *parent = nullptr);
    ~AppearanceTileController() override;

    void bind(AppearanceService *service, std::shared_ptr<const AppLocalizations> texts);

    QString title() const;
    QString subtitle() const;
    QString modeName() const;
    // One row per mode, in the order automatic, light, dark: {key, mode, label, selected}.
    QVariantList modeOptions() const;
    bool contrastOffered() const;
    bool contrast() const;
    QString contrastLabel() const;
    bool noticeVisible() const { return noticeVisible_; }
    QString noticeText() const;
    QString noticeActionText() const;

    // The sheet's choices: the sheet closes first, then the choice is applied.
    Q_INVOKABLE void chooseMode(const QString &name);
    Q_INVOKABLE void chooseContrast(bool value);
    // Repeats the choice that could not be stored.
    Q_INVOKABLE void retry();
    Q_INVOKABLE void dismissNotice();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    void noticeChanged();

private:
    using Choice = AppearanceChoice;
    static QCoro::Task<> apply(QPointer<AppearanceTileController> tile, QPointer<AppearanceService> service,
                               Choice choice);
    void showNotice(Choice choice);

    QPointer<AppearanceService> service_;
    QMetaObject::Connection serviceConnection_;
    std::shared_ptr<const AppLocalizations> texts_;
    bool noticeVisible_ = false;
    std::optional<Choice> failedChoice_;
};

} // namespace wendloper
