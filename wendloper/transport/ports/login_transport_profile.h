/*
 * Forwards the transport's account questions to a login controller and keeps no copy of the
 * answers. A getter asks the controller anew on every call, so a login change shows at the next
 * read. Code that must react to a change binds to the matching bindable instead of polling.
 */
#pragma once

#include "service/account/login_controller.h"
#include "transport/ports/transport_ports.h"

namespace wendloper {

// The login controller as the transport reads it; the controller must outlive the adapter.
class LoginTransportProfile final : public TransportLogin {
public:
    explicit LoginTransportProfile(LoginController &login) : login_(login) {}
    QString deviceId() const override { return login_.deviceId(); }
    QString nickname() const override { return login_.nickname(); }
    bool communicationAllowed() const override { return login_.communicationAllowed(); }
    QString gender() const override { return login_.gender(); }
    bool shareGender() const override { return login_.shareGender(); }
    bool discoverable() const override { return login_.discoverable(); }
    bool isUserInfoComplete() const override { return login_.isUserInfoComplete(); }
    AgeGateService *ageGate() const override { return login_.ageGate(); }
    // This and the bindables below are handed on as the controller gives them, so no second
    // property has to be kept in step here.
    QBindable<bool> bindableCommunicationAllowed() const override { return login_.bindableCommunicationAllowed(); }
    QBindable<QString> bindableUsername() const override { return login_.bindableUsername(); }
    QBindable<QString> bindableGender() const override { return login_.bindableGender(); }
    QBindable<bool> bindableDiscoverable() const override { return login_.bindableDiscoverable(); }
    QBindable<bool> bindableShareGender() const override { return login_.bindableShareGender(); }

private:
    // Being a reference, it can't be null or pointed at another controller later.
    LoginController &login_;
};

} // namespace wendloper
