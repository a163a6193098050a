/*
 * Chooses the texts of one dialog variant, shows them in a popup and reduces the outcome to a
 * bool. The coroutine shares a ShownDialog with the cancel future and the window and application
 * state signals, which can each close the popup while it is open. HotspotNetworkDialogHost turns a
 * transport request into a call of the same coroutine.
 */
#include "view/widgets/common/hotspot_network_dialog.h"

#include "l10n/generated/app_localizations.h"
#include "service/shell/app_ui.h"
#include "view/widgets/nickname_text_helper.h"
#include "view/widgets/popup_host.h"
#include "view/widgets/toolkit_labels.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

namespace wendloper {

namespace {

constexpr char kDialogUrl[] = "qrc:/Wendloper/qml/widgets/common/HotspotNetworkDialog.qml";

// One shown dialog: open from before the push until it returns; cancel closes it without result.
struct ShownDialog {
    QPointer<QObject> popup;
    bool open = false;

    void cancel()
    {
        // Does nothing before the popup is set and visible, so a cancel arriving that early has to
        // be looked at again later. A destroyed popup reads as null here.
        if (open && popup && popup->property("visible").toBool()) {
            QMetaObject::invokeMethod(popup, "close");
        }
    }
};

bool pausedWindow(const QWindow *window)
{
    // No window counts as not paused; then the application state alone decides.
    return window && (!window->isVisible() || window->visibility() == QWindow::Minimized);
}

} // namespace

HotspotNetworkDialogContent hotspotNetworkDialogContent(const AppLocalizations &texts,
                                                        const HotspotNetworkDialogOptions &options)
{
    // Needed only for the toolkit's cancel label; a locale name that can't be parsed falls back to
    // English.
    const AppLocale locale = AppLocale::parse(texts.localeName()).value_or(AppLocale(u"en"));
    HotspotNetworkDialogContent content;
    if (options.publicNetworkHelp) {
        content.title = texts.error();
        content.message = texts.hotspotPublicNetworkMessage();
        content.closeLabel = texts.close();
    } else if (options.permissionHelp) {
        content.title = texts.hotspotPermissionTitle();
        content.message = texts.hotspotPermissionMessage();
        content.cancelLabel = ToolkitLabels::of(locale).cancel;
        content.acceptLabel = texts.settings();
    } else {
        content.title = texts.hotspotChangeTitle();
        content.message = texts.hotspotChangeMessage(isolatedNickname(options.name), options.size);
        content.cancelLabel = ToolkitLabels::of(locale).cancel;
        content.acceptLabel = texts.hotspotChangeAccept();
    }
    return content;
}

QCoro::Task<bool> showHotspotNetworkDialog(QPointer<QObject> context, std::function<bool()> stillWanted,
                                           HotspotNetworkDialogOptions options)
{
    // The test for an empty function comes before the call, which would otherwise throw.
    if (!context || !stillWanted || !stillWanted()) {
        co_return false;
    }
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
    if (!texts) {
        texts = lookupAppLocalizations(u"en");
    }
    const HotspotNetworkDialogContent content = hotspotNetworkDialogContent(*texts, options);
    const auto shown = std::make_shared<ShownDialog>();
    shown->open = true;
    if (options.cancelled) {
        // Holds the state weakly, so a future that settles long after the dialog has gone neither
        // keeps it alive nor touches it.
        options.cancelled->whenSettled([weak = std::weak_ptr<ShownDialog>(shown)](const wendl::Future<void> &) {
            if (const std::shared_ptr<ShownDialog> held = weak.lock()) {
                held->cancel();
            }
        });
    }
    const QVariantMap properties{{QStringLiteral("title"), content.title},
                                 {QStringLiteral("text"), content.message},
                                 {QStringLiteral("cancelLabel"), content.cancelLabel},
                                 {QStringLiteral("acceptLabel"), content.acceptLabel},
                                 {QStringLiteral("closeLabel"), content.closeLabel}};
    std::vector<QMetaObject::Connection> lifecycle;
    // Captures lifecycle by reference, so it must run while this coroutine's frame still exists.
    const auto prepare = [shown, &lifecycle, cancelled = options.cancelled](QObject *popup) {
        shown->popup = popup;
        // Paused or detached: the window hidden or minimised, or the application suspended.
        const auto follow = [shown](QWindow *window) {
            // An application that is merely inactive, for instance after losing focus, keeps its
            // dialog.
            if (pausedWindow(window) || QGuiApplication::applicationState() == Qt::ApplicationSuspended ||
                QGuiApplication::applicationState() == Qt::ApplicationHidden) {
                shown->cancel();
            }
        };
        auto *item = qobject_cast<QQuickItem *>(popup->property("parent").value<QObject *>());
        QQuickWindow *window = item ? item->window() : nullptr;
        QPointer<QWindow> watched(window);
        if (window) {
            // With the popup as context object, the connection also ends if the popup is destroyed
            // first.
            lifecycle.push_back(QObject::connect(window, &QWindow::visibilityChanged, popup,
                                                 [follow, watched] { follow(watched); }));
        }
        lifecycle.push_back(QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, popup,
                                             [follow, watched] { follow(watched); }));
        // A cancel that came before the dialog opened, or a window already paused.
        QMetaObject::invokeMethod(
            popup,
            [shown, follow, watched, cancelled] {
                // Queued to run from the event loop, since cancel ignores a popup that isn't
                // visible yet.
                if (cancelled && cancelled->isReady()) {
                    shown->cancel();
                    return;
                }
                follow(watched);
            },
            Qt::QueuedConnection);
    };
    // The exception is kept until the cleanup below has run, so success and failure both drop the
    // connections.
    std::exception_ptr failure;
    QVariant result;
    try {
        QCoro::Task<QVariant> showing = showPopup(context, QUrl(QString::fromLatin1(kDialogUrl)), properties, prepare);
        result = co_await std::move(showing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared first, so that a cancel from here on leaves the popup alone.
    shown->open = false;
    for (const QMetaObject::Connection &connection : lifecycle) {
        QObject::disconnect(connection);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Both conditions are tested again because they may have changed while the dialog was open. A
    // result without a value converts to false.
    co_return result.toBool() && context && stillWanted();
}

QCoro::Task<bool> HotspotNetworkDialogHost::show(HotspotNetworkDialogRequest request)
{
    // If the AppUi has been destroyed the context is null, and the call completes with false
    // without a dialog.
    QPointer<QObject> context = ui_ ? ui_->context() : nullptr;
    HotspotNetworkDialogOptions options;
    options.cancelled = request.cancelled;
    options.name = request.name;
    options.size = request.sizeText;
    options.permissionHelp = request.permissionHelp;
    options.publicNetworkHelp = request.publicNetworkHelp;
    QCoro::Task<bool> showing = showHotspotNetworkDialog(context, request.current, std::move(options));
    co_return co_await std::move(showing);
}

} // namespace wendloper
