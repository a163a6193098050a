#pragma once

#include "controller/nickname_input_formatter.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class LoginController;

// The nickname check of the first profile form: the catalogue key of its error (empty for none)
// and whether the nickname may be saved.
struct NicknameCheck {
    QString errorKey;
    bool canSave = false;

    bool operator==(const NicknameCheck &) const = default;
};

NicknameCheck checkNickname(const QString &fieldText);

// One edit of a nickname field through `formatter`, with the caret collapsed at both ends: the
// field's new text and cursor as QML reads them.
QVariantMap formatNicknameEdit(NicknameInputFormatter &formatter, const QString &oldText, int oldCursor,
                               const QString &newText, int newCursor);

// The first profile form's state and actions (page `Login`). It edits the login controller's
// values and saves them; after a save, `completed` tells the flow that placed it, or, standing
// alone, `rootRequested` asks for the navigation stack to be replaced by the root.
class LoginPageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool hasCallback MEMBER hasCallback_ NOTIFY changed)
    Q_PROPERTY(QString initialNickname WRITE setInitialNickname READ nickname NOTIFY changed)
    Q_PROPERTY(QString initialGender WRITE setInitialGender READ gender NOTIFY changed)
    Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
    Q_PROPERTY(QString gender READ gender NOTIFY changed)
    Q_PROPERTY(QString errorKey READ errorKey NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool adjusted READ adjusted NOTIFY changed)
    Q_PROPERTY(bool adjustedHintShown READ adjustedHintShown NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool storageFailure READ storageFailure NOTIFY changed)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
    Q_PROPERTY(QString buttonKey READ buttonKey NOTIFY changed)
    Q_PROPERTY(bool communicationAllowed READ communicationAllowed NOTIFY changed)
    Q_PROPERTY(bool restricted READ restricted NOTIFY controllerChanged)
    Q_PROPERTY(bool visibleSwitchOn READ visibleSwitchOn NOTIFY controllerChanged)
    Q_PROPERTY(bool visibleSwitchEnabled READ visibleSwitchEnabled NOTIFY controllerChanged)
    Q_PROPERTY(bool shareGender READ shareGender NOTIFY controllerChanged)
    Q_PROPERTY(QVariantList genders READ genders CONSTANT)

public:
    static constexpr qsizetype kNicknameBudget = 40;

    explicit LoginPageModel(QObject *parent = nullptr);
    ~LoginPageModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // Works on `login` (the registered controller in QML); reads communicationAllowed once.
    void attach(std::shared_ptr<LoginController> login);

    // The page's inputs, read until the page is attached. The can-save flag starts from the
    // initial nickname.
    void setInitialNickname(const QString &nickname);
    void setInitialGender(const QString &gender);
    void setHasCallback(bool hasCallback) { hasCallback_ = hasCallback; }

    QString nickname() const { return nickname_; }
    QString gender() const { return gender_; }
    QString errorKey() const { return check_.errorKey; }
    bool canSave() const { return check_.canSave; }
    bool adjusted() const { return adjusted_; }
    bool adjustedHintShown() const { return check_.errorKey.isEmpty() && adjusted_; }
    bool saving() const { return saving_; }
    bool storageFailure() const { return storageFailure_; }
    bool buttonEnabled() const { return check_.canSave && !saving_; }
    QString buttonKey() const;
    bool communicationAllowed() const { return communicationAllowed_; }
    bool restricted() const { return restricted_.value(); }
    bool visibleSwitchOn() const { return discoverable_.value() && !restricted(); }
    bool visibleSwitchEnabled() const { return !restricted(); }
    bool shareGender() const { return shareGender_.value(); }
    static QVariantList genders();

    // A change of the field, passed through the nickname formatter; returns the field's new text
    // and cursor as {"text", "cursor"}.
    Q_INVOKABLE QVariantMap editNickname(const QString &oldText, int oldCursor, const QString &newText,
                                         int newCursor);
    // Selects a gender value and checks the nickname again; ignores none (undefined in QML).
    Q_INVOKABLE void setGender(const QVariant &gender);
    Q_INVOKABLE void setDiscoverable(bool discoverable);
    Q_INVOKABLE void setShareGender(bool share);
    Q_INVOKABLE void save();
    QCoro::Task<> saveNow();

Q_SIGNALS:
    void changed();
    void controllerChanged();
    void completed();
    void rootRequested();

private:
    void checkEnableStatus();

    std::shared_ptr<LoginController> login_;
    NicknameInputFormatter formatter_;
    bool hasCallback_ = false;
    QString nickname_;
    QString gender_;
    NicknameCheck check_;
    bool adjusted_ = false;
    bool saving_ = false;
    bool storageFailure_ = false;
    bool communicationAllowed_ = true;
    QProperty<bool> restricted_{false};
    QProperty<bool> discoverable_{true};
    QProperty<bool> shareGender_{false};
    QPropertyNotifier restrictedNotifier_;
    QPropertyNotifier discoverableNotifier_;
    QPropertyNotifier shareGenderNotifier_;
};

} // namespace wendloper
