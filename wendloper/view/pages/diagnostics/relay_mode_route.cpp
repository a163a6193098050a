#include "view/pages/diagnostics/relay_mode_route.h"

#include "view/pages/root/qml_page_builder.h"

namespace wendloper {

PageBuilder relayModePageBuilder()
{
    return qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/diagnostics/RelayModePage.qml"),
                          QStringLiteral("The relay mode page"));
}

wendl::Future<QVariant> openRelayModePage(AppUi &ui)
{
    return ui.open(relayModePageBuilder());
}

} // namespace wendloper
