#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AppLocalizations;
class AppServices;
class LocalDataReset;
class ServiceReplacement;

// The dialog that offers to erase all local data and start over, so that another birth date can
// be entered: the reset is requested with the runtime's replacement of the services. A failed
// request shows the storage text; back is refused while the reset runs.
class BirthDateResetDialogModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool resetting READ resetting NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    explicit BirthDateResetDialogModel(QObject *parent = nullptr);
    ~BirthDateResetDialogModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // StateError when the registry has no reset or no service replacement.
    void attach(AppServices &services);
    void setTexts(std::shared_ptr<const AppLocalizations> texts) { texts_ = std::move(texts); }

    bool resetting() const { return resetting_; }
    const QString &errorText() const { return errorText_; }

    // Requests the reset unless one runs; a failure shows the storage text and goes no further.
    QCoro::Task<> reset();
    Q_INVOKABLE void startReset();

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> run(QPointer<BirthDateResetDialogModel> model, std::shared_ptr<LocalDataReset> reset,
                             std::shared_ptr<ServiceReplacement> replacement);
    void setState(bool resetting, const QString &errorText);

    std::shared_ptr<LocalDataReset> reset_;
    std::shared_ptr<ServiceReplacement> replacement_;
    std::shared_ptr<const AppLocalizations> texts_;
    bool resetting_ = false;
    QString errorText_;
};

} // namespace wendloper
