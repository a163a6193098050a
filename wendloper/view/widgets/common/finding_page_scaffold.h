#pragma once

// The page frame of the finding screens, which other pages borrow: a title in the app bar and the
// children in a scrolling list at most 760 wide (FindingPageScaffold.qml). The list's area is a
// FindingViewport, whose size the children read through FindingPageScaffold::viewportOf.

#include <QFont>
#include <QQuickItem>
#include <QSizeF>
#include <QString>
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

struct FindingTitleInput {
    // The title measured at the title width: its line count and height.
    int lines = 1;
    qreal measuredHeight = 0;
    // The page's height less the top and bottom system insets.
    qreal availableHeight = 0;
    bool forcedInBody = false;
};

struct FindingTitleLayout {
    bool inBody = false;
    qreal toolbarHeight = 56;
};

// The width the title is measured at: the page width less 32, less 56 more with a back button,
// at least 1.
qreal findingTitleWidth(qreal pageWidth, bool backButton);
// The title moves into the content when forced, when it wraps, or when the bar would leave too
// little room; the bar grows to a one-line title taller than 56.
FindingTitleLayout decideFindingTitle(const FindingTitleInput &input);

// Measures the title in the large title style at the text scale and decides its place; the QML
// frame binds to it.
class FindingScaffoldTitle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY inputChanged)
    Q_PROPERTY(bool forcedInBody READ forcedInBody WRITE setForcedInBody NOTIFY inputChanged)
    Q_PROPERTY(qreal pageWidth READ pageWidth WRITE setPageWidth NOTIFY inputChanged)
    Q_PROPERTY(qreal availableHeight READ availableHeight WRITE setAvailableHeight NOTIFY inputChanged)
    Q_PROPERTY(bool backButton READ backButton WRITE setBackButton NOTIFY inputChanged)
    Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY inputChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft WRITE setRightToLeft NOTIFY inputChanged)
    Q_PROPERTY(bool inBody READ inBody NOTIFY inputChanged)
    Q_PROPERTY(qreal toolbarHeight READ toolbarHeight NOTIFY inputChanged)
    Q_PROPERTY(QFont titleFont READ titleFont NOTIFY inputChanged)

public:
    explicit FindingScaffoldTitle(QObject *parent = nullptr) : QObject(parent) {}

    QString title() const { return title_; }
    void setTitle(const QString &value) { update(title_, value); }
    bool forcedInBody() const { return forced_; }
    void setForcedInBody(bool value) { update(forced_, value); }
    qreal pageWidth() const { return width_; }
    void setPageWidth(qreal value) { update(width_, value); }
    qreal availableHeight() const { return height_; }
    void setAvailableHeight(qreal value) { update(height_, value); }
    bool backButton() const { return back_; }
    void setBackButton(bool value) { update(back_, value); }
    qreal textScale() const { return scale_; }
    void setTextScale(qreal value) { update(scale_, value); }
    bool rightToLeft() const { return rightToLeft_; }
    void setRightToLeft(bool value) { update(rightToLeft_, value); }

    bool inBody() const { return layout().inBody; }
    qreal toolbarHeight() const { return layout().toolbarHeight; }
    QFont titleFont() const;

Q_SIGNALS:
    void inputChanged();

private:
    FindingTitleLayout layout() const;
    template <typename T> void update(T &field, const T &value)
    {
        if (field != value) {
            field = value;
            Q_EMIT inputChanged();
        }
    }

    QString title_;
    bool forced_ = false;
    qreal width_ = 0;
    qreal height_ = 0;
    bool back_ = false;
    qreal scale_ = 1.0;
    bool rightToLeft_ = false;
};

class FindingPageScaffold {
public:
    static constexpr qreal maxListWidth = 760;
    // The viewport of the nearest enclosing finding page frame; none outside such a page.
    static std::optional<QSizeF> viewportOf(const QQuickItem *item);
    static FindingViewport *viewportItemOf(const QQuickItem *item);
};

} // namespace wendloper
