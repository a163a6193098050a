#pragma once

class QQmlEngine;

namespace wendloper {

// Makes the application's QML module "Wendloper" importable in `engine` (its qmldir lives at
// qrc:/Wendloper) and loads it, so that its C++ types and singletons are registered before any
// page is created. Safe to call more than once.
void ensureAppQmlModule(QQmlEngine &engine);

} // namespace wendloper
