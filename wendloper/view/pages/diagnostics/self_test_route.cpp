/*
 * Binds the self-test QML resource to a page builder, which showSelfTest hands to the given AppUi
 * to open.
 */
#include "view/pages/diagnostics/self_test_route.h"

#include "view/pages/root/qml_page_builder.h"

namespace wendloper {

PageBuilder selfTestPageBuilder()
{
    return qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/diagnostics/SelfTestPage.qml"),
                          QStringLiteral("The self-test page"));
}

wendl::Future<QVariant> showSelfTest(AppUi &ui)
{
    return ui.open(selfTestPageBuilder());
}

} // namespace wendloper
