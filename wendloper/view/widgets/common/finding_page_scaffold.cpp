#include "view/widgets/common/finding_page_scaffold.h"

namespace wendloper {

FindingViewport::FindingViewport(QQuickItem *parent) : QQuickItem(parent) {}

void FindingViewport::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        Q_EMIT viewportChanged();
    }
}

FindingViewport *FindingPageScaffold::viewportItemOf(const QQuickItem *item)
{
    for (QQuickItem *up = item ? item->parentItem() : nullptr; up; up = up->parentItem()) {
        if (auto *viewport = qobject_cast<FindingViewport *>(up)) {
            return viewport;
        }
    }
    return nullptr;
}

std::optional<QSizeF> FindingPageScaffold::viewportOf(const QQuickItem *item)
{
    if (const FindingViewport *viewport = viewportItemOf(item)) {
        return viewport->viewport();
    }
    return std::nullopt;
}

} // namespace wendloper
