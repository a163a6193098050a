#pragma once

// The dialog about the temporary Wi-Fi network a large file may use: the approval for one file
// with a contact, the help when Windows blocks Wi-Fi access, and the help when Windows has not
// confirmed the network's public profile. It withdraws itself when the application is paused.

#include "transport/ports/hotspot_network_dialog.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppUi;

struct HotspotNetworkDialogOptions {
    // Withdraws the dialog when it completes, with a value or an error.
    std::optional<wendl::Future<void>> cancelled;
    QString name;
    QString size;
    bool permissionHelp = false;
    // Takes precedence over permissionHelp.
    bool publicNetworkHelp = false;
};

// The texts of one variant; an empty label leaves its button out.
struct HotspotNetworkDialogContent {
    QString title;
    QString message;
    QString cancelLabel;
    QString acceptLabel;
    QString closeLabel;
};

HotspotNetworkDialogContent hotspotNetworkDialogContent(const AppLocalizations &texts,
                                                        const HotspotNetworkDialogOptions &options);

// True only when the user confirmed while `context` stayed alive and `stillWanted` held; false
// without showing anything when either fails first. A failure to show is passed on.
QCoro::Task<bool> showHotspotNetworkDialog(QPointer<QObject> context, std::function<bool()> stillWanted,
                                           HotspotNetworkDialogOptions options = {});

// The transport's hotspot dialog, shown over the mounted application.
class HotspotNetworkDialogHost final : public HotspotNetworkDialog {
public:
    explicit HotspotNetworkDialogHost(AppUi &ui) : ui_(&ui) {}
    QCoro::Task<bool> show(HotspotNetworkDialogRequest request) override;

private:
    QPointer<AppUi> ui_;
};

} // namespace wendloper
