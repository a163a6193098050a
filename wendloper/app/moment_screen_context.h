#pragma once

// What the moment and wave screens read of the registry once, when a page is built: the
// lifecycle, the foreground focus, the haptics and the texts of the opener's engine.

#include <QPointer>

#include <functional>
#include <memory>

class QObject;

namespace wendloper {

class AppLocalizations;
class AppServices;
class ApplicationState;
class ForegroundGate;
class Haptics;

struct MomentScreenContext {
    ApplicationState *lifecycle = nullptr;
    ForegroundGate *foreground = nullptr;
    std::shared_ptr<Haptics> haptics;
    std::shared_ptr<const AppLocalizations> texts;

    // The texts of `context`'s engine (English outside one).
    static MomentScreenContext of(const AppServices &services, const QObject *context);
    // appHasForegroundFocus; true without a gate.
    bool focused() const;
    // A selection click; failures are ignored.
    void click() const;
};

} // namespace wendloper
