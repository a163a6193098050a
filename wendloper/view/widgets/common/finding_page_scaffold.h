#pragma once

// The page frame of the finding screens, which other pages borrow: a title in the app bar and the
// children in a scrolling list at most 760 wide (FindingPageScaffold.qml). The list's area is a
// FindingViewport, whose size the children read through FindingPageScaffold::viewportOf.

#include <QQuickItem>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace wendloper {

class FindingViewport : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QSizeF viewport READ viewport NOTIFY viewportChanged)

public:
    explicit FindingViewport(QQuickItem *parent = nullptr);
    QSizeF viewport() const { return size(); }

Q_SIGNALS:
    void viewportChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
};

class FindingPageScaffold {
public:
    static constexpr qreal maxListWidth = 760;
    // The viewport of the nearest enclosing finding page frame; none outside such a page.
    static std::optional<QSizeF> viewportOf(const QQuickItem *item);
    static FindingViewport *viewportItemOf(const QQuickItem *item);
};

} // namespace wendloper
