#pragma once

// Gives the chat page the pairing dialog of its request cards and the in-person verification
// offer, from the page's own QML.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

class ChatPageModel;

class ChatPairingHooks : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *chat READ chat WRITE setChat NOTIFY chatChanged)

public:
    explicit ChatPairingHooks(QQuickItem *parent = nullptr);

    QObject *chat() const;
    void setChat(QObject *chat);

Q_SIGNALS:
    void chatChanged();

private:
    QPointer<ChatPageModel> chat_;
};

} // namespace wendloper
