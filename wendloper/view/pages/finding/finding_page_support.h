#pragma once

// What the finding pages share: the stores a Retry recovers, and loading a page's QML over its model.

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

class QObject;

namespace wendloper {

class FindingRuntime;

// Recovers, in order and each only while it is unavailable, the native revocation journal, the
// grants, the remote grants and the ring outbox. Throws what a recovery fails with.
QCoro::Task<> recoverFindingStores(std::shared_ptr<FindingRuntime> runtime);

// Puts `model` into `parent`'s QML context before it is attached, so that its texts come from the
// screens' catalogue from its first view on.
void adoptFindingContext(QObject *model, QObject *parent);

// Loads `qml` with `model` as its model under `parent` and hands the model to the page; on a
// failure deletes the model, logs it under `what` ("The finding … page") and answers null.
QObject *mountFindingPage(QObject *parent, QObject *model, const QString &qml, const char *what);

} // namespace wendloper
