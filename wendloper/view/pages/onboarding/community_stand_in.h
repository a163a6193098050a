#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProperty>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AppServices;
class CommunityPolicyService;
class ProfileGate;

// The community step until its own page exists: the rules and one button that accepts them.
// It tells whether the profile is still incomplete, so that the page shows the onboarding step.
class CommunityStandInModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool profileIncomplete READ profileIncomplete NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    explicit CommunityStandInModel(QObject *parent = nullptr);
    ~CommunityStandInModel() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices &services);

    bool profileIncomplete() const { return profileIncomplete_.value(); }
    bool busy() const { return busy_; }

    Q_INVOKABLE void agree();
    QCoro::Task<> agreeNow();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<CommunityPolicyService> policy_;
    std::shared_ptr<ProfileGate> profile_;
    QProperty<bool> profileIncomplete_{true};
    QPropertyNotifier notifier_;
    bool busy_ = false;
};

} // namespace wendloper
