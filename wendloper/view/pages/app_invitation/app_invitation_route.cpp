/*
 * Builds the invitation page from its QML resource and hands it to the shell to open; the switch
 * over the intent has one value, which selects nothing further.
 */
#include "view/pages/app_invitation/app_invitation_route.h"

#include "view/pages/app_invitation/app_invitation_page_model.h"
#include "view/pages/root/qml_page_builder.h"

namespace wendloper {

wendl::Future<QVariant> openAppInvitationPage(AppUi &ui, AppInvitationIntent intent)
{
    switch (intent) {
    case AppInvitationIntent::share:
        break;
    }
    return ui.open(qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/app_invitation/AppInvitationPage.qml"),
                                  QStringLiteral("The app invitation page")));
}

} // namespace wendloper
