/*
 * Opens the text preview as a page and turns the way it closes into a bool for the awaiting
 * caller. The handle carries the plan and two callbacks to the page; each callback calls the
 * page's finish with true or false, and that value comes back through the future of ui.open.
 * Failures are logged and count as not sent.
 */
#include "view/pages/bitchat/bitchat_text_preview_page.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/shell/app_ui.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/bitchat/bitchat_text_preview.h"

#include "core/errors.h"

#include <QMetaObject>
#include <QVariant>

#include <memory>

namespace wendloper {

QCoro::Task<bool> showBitchatTextPreview(QPointer<QObject> context, wendl::BitchatTextPlan plan,
                                         std::function<bool()> check)
{
    if (!context || !check || !check()) {
        co_return false;
    }
    // Stays null when the lookup itself throws, which sends the message below to the log category
    // instead of the LoggingService.
    AppServices *services = nullptr;
    try {
        services = &AppServiceContext::services(context);
        AppUi &ui = AppServiceContext::ui(context);
        // The handlers close the page through it; the page reads its result when popped.
        auto closer = std::make_shared<QPointer<QObject>>();
        const auto close = [closer](bool sent) {
            // The pointer is empty until the page is made and again once it is destroyed; a close
            // then does nothing.
            if (*closer) {
                QMetaObject::invokeMethod(closer->data(), "finish", Q_ARG(QVariant, sent));
            }
        };
        // The page property gets only a raw pointer, so this coroutine and the opener lambda share
        // ownership of the handle.
        const auto handle = std::make_shared<BitchatTextPreviewHandle>(
            std::move(plan), check, [close](const wendl::BitchatTextPlan &) { close(true); },
            [close] { close(false); });
        const PageBuilder page = qmlPageBuilder(
            QString::fromLatin1(kBitchatTextPreviewPageUrl), QStringLiteral("The Bitchat text preview page"),
            {{QStringLiteral("previewHandle"), QVariant::fromValue<QObject *>(handle.get())}});
        const wendl::Future<QVariant> closed = ui.open([page, handle, closer](QObject *parent) {
            QObject *made = page(parent);
            *closer = made;
            return made;
        });
        const QVariant result = co_await closed;
        // An invalid QVariant converts to false, so a page that closes without a result counts as
        // not sent.
        co_return result.toBool();
    } catch (...) {
        const QString text = QStringLiteral("The Bitchat text preview did not open: ") +
                             wendl::describeException(std::current_exception());
        const std::shared_ptr<LoggingService> logging = services ? services->contains<LoggingService>() ? services->readShared<LoggingService>() : nullptr : nullptr;
        if (logging) {
            logging->logger().error(text);
        } else {
            qCWarning(lcPages).noquote() << text;
        }
    }
    co_return false;
}

} // namespace wendloper
