/*
 * Decides whether a finding page's title fits in the app bar or belongs in the content, and lets
 * nested items find the size of the list area around them. FindingScaffoldTitle measures the
 * wrapped title and hands line count and height to decideFindingTitle.
 */
#include "view/widgets/common/finding_page_scaffold.h"

#include "view/widgets/social/social_profile_scaffold.h"

#include <QTextLayout>
#include <QTextOption>

#include <algorithm>

namespace wendloper {

FindingViewport::FindingViewport(QQuickItem *parent) : QQuickItem(parent) {}

void FindingViewport::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A move without a resize leaves the viewport as it was, so bindings aren't woken.
    if (newGeometry.size() != oldGeometry.size()) {
        Q_EMIT viewportChanged();
    }
}

qreal findingTitleWidth(qreal pageWidth, bool backButton)
{
    return std::max<qreal>(1, pageWidth - (backButton ? 56 : 0) - 32);
}

FindingTitleLayout decideFindingTitle(const FindingTitleInput &input)
{
    constexpr qreal toolbar = 56;
    const qreal height = input.measuredHeight + 16;
    // A 28 high line gives 44; 48 + 44 + 32 = 124, so less than 124 of available height sends it
    // into the body.
    const bool inBody = input.forcedInBody || input.lines > 1 || 48 + height + 32 > input.availableHeight;
    if (inBody || height < toolbar) {
        return {inBody, toolbar};
    }
    return {false, height};
}

QFont FindingScaffoldTitle::titleFont() const { return scaffoldTitleFont(scale_); }

FindingTitleLayout FindingScaffoldTitle::layout() const
{
    QTextLayout text(title_, titleFont());
    QTextOption option;
    // A single word wider than the line is broken too, and then counts as wrapped.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(rightToLeft_ ? Qt::RightToLeft : Qt::LeftToRight);
    text.setTextOption(option);
    const qreal width = findingTitleWidth(width_, back_);
    text.beginLayout();
    int lines = 0;
    qreal height = 0;
    for (QTextLine line = text.createLine(); line.isValid(); line = text.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
        ++lines;
    }
    text.endLayout();
    return decideFindingTitle({std::max(1, lines), height, height_, forced_});
}

FindingViewport *FindingPageScaffold::viewportItemOf(const QQuickItem *item)
{
    // Starts at the parent, so a viewport passed in never finds itself.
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
