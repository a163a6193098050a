#pragma once

// The dialog that asks the user to let a fast transfer use a temporary Wi-Fi network, or that
// explains which permission or network setting the hotspot needs.

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace wendloper {

struct HotspotNetworkDialogRequest {
    // The contact's name and the file's size text; both empty for the permission help.
    QString name;
    QString sizeText;
    bool permissionHelp = false;
    bool publicNetworkHelp = false;
    // Settles when the attempt that asked ends; the dialog then closes answering false.
    wendl::Future<void> cancelled = wendl::Completer<void>().future();
    // False once the answer no longer matters; the dialog then closes answering false.
    std::function<bool()> current;
};

class HotspotNetworkDialog {
public:
    virtual ~HotspotNetworkDialog() = default;
    // True when the user confirmed.
    virtual QCoro::Task<bool> show(HotspotNetworkDialogRequest request) = 0;
};

} // namespace wendloper
