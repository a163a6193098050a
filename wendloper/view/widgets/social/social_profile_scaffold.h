#pragma once

// The title rule of the frame of every social screen: a title that would wrap or crowd the
// screen moves from the app bar into the scrolling body.

#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

struct ScaffoldTitleInput {
    // The title measured at the title width: its line count and height.
    int lines = 1;
    qreal measuredHeight = 0;
    qreal availableWidth = 0;
    qreal availableHeight = 0;
    // Top and bottom system padding together.
    qreal verticalPadding = 0;
};

struct ScaffoldTitleLayout {
    bool titleInBody = false;
    qreal toolbarHeight = 56;
};

// The width the title is measured at: the available width less 32, less 56 more with a back
// button, at least 1.
qreal scaffoldTitleWidth(qreal availableWidth, bool backButton);
ScaffoldTitleLayout decideScaffoldTitle(const ScaffoldTitleInput &input);

// The large title style at a text scale.
QFont scaffoldTitleFont(qreal textScale);

// Measures the title with the large title style and the text scale and decides the layout; the
// QML frame binds to it.
class SocialProfileScaffoldLayout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY inputChanged)
    Q_PROPERTY(qreal availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY inputChanged)
    Q_PROPERTY(qreal availableHeight READ availableHeight WRITE setAvailableHeight NOTIFY inputChanged)
    Q_PROPERTY(qreal verticalPadding READ verticalPadding WRITE setVerticalPadding NOTIFY inputChanged)
    Q_PROPERTY(bool backButton READ backButton WRITE setBackButton NOTIFY inputChanged)
    Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY inputChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft WRITE setRightToLeft NOTIFY inputChanged)
    Q_PROPERTY(bool titleInBody READ titleInBody NOTIFY inputChanged)
    Q_PROPERTY(qreal toolbarHeight READ toolbarHeight NOTIFY inputChanged)
    Q_PROPERTY(QFont titleFont READ titleFont NOTIFY inputChanged)

public:
    explicit SocialProfileScaffoldLayout(QObject *parent = nullptr) : QObject(parent) {}

    QString title() const { return title_; }
    void setTitle(const QString &value);
    qreal availableWidth() const { return width_; }
    void setAvailableWidth(qreal value);
    qreal availableHeight() const { return height_; }
    void setAvailableHeight(qreal value);
    qreal verticalPadding() const { return padding_; }
    void setVerticalPadding(qreal value);
    bool backButton() const { return back_; }
    void setBackButton(bool value);
    qreal textScale() const { return scale_; }
    void setTextScale(qreal value);
    bool rightToLeft() const { return rightToLeft_; }
    void setRightToLeft(bool value);

    bool titleInBody() const { return layout().titleInBody; }
    qreal toolbarHeight() const { return layout().toolbarHeight; }
    QFont titleFont() const { return scaffoldTitleFont(scale_); }

Q_SIGNALS:
    void inputChanged();

private:
    ScaffoldTitleLayout layout() const;
    template <typename T> void update(T &field, const T &value);

    QString title_;
    qreal width_ = 0;
    qreal height_ = 0;
    qreal padding_ = 0;
    bool back_ = false;
    qreal scale_ = 1.0;
    bool rightToLeft_ = false;
};

} // namespace wendloper
