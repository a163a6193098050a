#pragma once

// The one accessibility container of a message bubble. Qt Quick 6.4 gives QML no custom
// accessibility actions, so this item carries its own accessible interface, registered for it
// when it is made, whose show-menu action asks the bubble to open its action sheet.

#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

class MessageActionsContainer : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    // The action's label: the toolkit's localized show-menu tooltip.
    Q_PROPERTY(QString actionLabel READ actionLabel WRITE setActionLabel NOTIFY changed)
    // What the container reads as: the message's text.
    Q_PROPERTY(QString accessibleName READ accessibleName WRITE setAccessibleName NOTIFY changed)

public:
    explicit MessageActionsContainer(QQuickItem *parent = nullptr);

    QString actionLabel() const { return actionLabel_; }
    void setActionLabel(const QString &label);
    QString accessibleName() const { return accessibleName_; }
    void setAccessibleName(const QString &name);

protected:
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    // The accessibility action was triggered.
    void showMenuRequested();

private:
    // The accessibility cache keys an interface by the object's meta-object, which QML may replace
    // while it builds the item; the interface is registered again for the final one.
    void registerInterface();

    const QMetaObject *registeredFor_ = nullptr;
    QString actionLabel_;
    QString accessibleName_;
};

} // namespace wendloper
