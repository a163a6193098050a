#pragma once

#include "view/pages/root/root_route.h"

#include <QObject>
#include <QProperty>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AgeAccessGate;
class AppServices;
class CommunityTermsGate;
class LoadingController;
class ProfileGate;

// The root screen's decisions, for Root.qml to follow: which page is shown, and the first
// profile flow's progress. Re-evaluated whenever anything it reads changes. It reads the
// registry of the scope it is created in; attach() does the same for a registry given directly.
class RootRouter : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(wendloper::RootPage::Route route READ route NOTIFY changed)
    Q_PROPERTY(bool onboarding READ onboarding NOTIFY changed)
    Q_PROPERTY(bool profileSaved READ profileSaved NOTIFY changed)
    // Changes whenever a new flow starts, so that the flow page is built afresh.
    Q_PROPERTY(int flowKey READ flowKey NOTIFY changed)

public:
    explicit RootRouter(QObject *parent = nullptr);
    ~RootRouter() override;

    void classBegin() override {}
    void componentComplete() override;

    // Throws StateError when one of the services it reads is not registered.
    void attach(AppServices &services);

    RootRoute route() const { return decision_.route; }
    bool onboarding() const { return decision_.onboarding; }
    bool profileSaved() const { return state_.profileSaved; }
    int flowKey() const { return flowKey_; }
    const RootState &state() const { return state_; }

    // The welcome page's continue action.
    Q_INVOKABLE void dismissWelcome();
    // The flow's callbacks: the profile was saved, back to the profile form, the flow ended.
    Q_INVOKABLE void markProfileSaved();
    Q_INVOKABLE void returnToProfileForm();
    Q_INVOKABLE void finishProfileFlow();

Q_SIGNALS:
    void changed();

private:
    RootInputs readInputs() const;
    void evaluate();
    // Publishes state_ after a change to it.
    void stateChanged();

    std::shared_ptr<LoadingController> loading_;
    std::shared_ptr<ProfileGate> login_;
    std::shared_ptr<AgeAccessGate> ageGate_;
    std::shared_ptr<CommunityTermsGate> terms_;
    QProperty<RootInputs> inputs_;
    QPropertyNotifier inputsNotifier_;
    RootState state_;
    RootDecision decision_;
    int flowKey_ = 0;
};

} // namespace wendloper
