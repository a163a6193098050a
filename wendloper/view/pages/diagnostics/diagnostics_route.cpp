#include "view/pages/diagnostics/diagnostics_route.h"

#include "view/pages/root/qml_page_builder.h"

namespace wendloper {

PageBuilder diagnosticsPageBuilder()
{
    return qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/diagnostics/DiagnosticsPage.qml"),
                          QStringLiteral("The connection health page"));
}

wendl::Future<QVariant> openDiagnostics(AppUi &ui)
{
    return ui.open(diagnosticsPageBuilder());
}

} // namespace wendloper
