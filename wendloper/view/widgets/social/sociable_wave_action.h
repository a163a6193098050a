#pragma once

// The "Say hello" button the peer profile page shows when it offers a wave.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

struct SociableWaveActionLook {
    // Catalogue keys.
    QString textKey;
    bool enabled = false;
    // A disabled pending button keeps the normal text colour.
    bool normalTextColour = true;
    // Empty: no status line.
    QString statusKey;
};

SociableWaveActionLook decideSociableWaveAction(bool pending, bool reachable, bool canWave);

} // namespace wendloper
