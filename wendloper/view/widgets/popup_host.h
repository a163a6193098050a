#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class QObject;
class QQuickItem;

namespace wendloper {

// Opens the QML popup (a Popup or Dialog) at `url` over the window of `context`, an item of the
// mounted application, created in `context`'s QML context with `properties`. Completes once the
// popup has closed, with its "result" property as it was then, and deletes it. StateError when
// `context` belongs to no QML engine or the popup cannot be created. `prepare` sees the popup
// before it opens.
QCoro::Task<QVariant> showPopup(QObject *context, QUrl url, QVariantMap properties = {},
                                std::function<void(QObject *popup)> prepare = {});

// Whether the popup whose item is `popupItem` is the topmost open popup of its window: nothing
// else was opened above it.
bool isTopmostPopup(const QQuickItem *popupItem);

} // namespace wendloper
