#pragma once

// The routines that open a push-to-talk screen from another screen. Each first removes a stale
// controller of its kind, then refuses with a snack bar while the microphone is taken (a chat
// voice message in review, or capture unavailable), and otherwise pushes the screen and waits
// until it is closed. `context` is any object of the calling screen.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

namespace wendloper {

inline constexpr const char *kTalkiePageUrl = "qrc:/Wendloper/qml/pages/talkie/TalkiePage.qml";

QCoro::Task<> showGroupTalkie(QPointer<QObject> context, QString groupId, QString groupName);
QCoro::Task<> showPrivateTalkie(QPointer<QObject> context, QString peerName, QString peerId);
// Does nothing without the area voice service or while area voice is not permitted.
QCoro::Task<> showPublicTalkie(QPointer<QObject> context);

} // namespace wendloper
