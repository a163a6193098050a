#pragma once

// The connection health screen's pure decisions: how its figure tiles flow, and what the field
// test's buttons and lines show.

#include <QString>

#include <cstdint>
#include <optional>

namespace wendloper {

class AppLocalizations;

// Two columns from this available width on.
inline constexpr double kDiagnosticsTwoColumnWidth = 700;
inline constexpr double kDiagnosticsTileGap = 12;
// The column is at most this wide, centred.
inline constexpr double kDiagnosticsMaxWidth = 900;

struct DiagnosticsTileLayout {
    bool twoColumns = false;
    double tileWidth = 0;
};

// `width`: the width available to the column.
DiagnosticsTileLayout decideDiagnosticsTiles(double width);

struct FieldTestInputs {
    bool running = false;
    bool exporting = false;
    int rowCount = 0;
    std::int64_t bytesSent = 0;
    std::int64_t bytesReceived = 0;
    std::int64_t delivered = 0;
    std::optional<std::int64_t> medianMilliseconds;
    // The platform discovery bridge's battery level, when it is registered and reports one.
    std::optional<int> bridgeBattery;
};

struct FieldTestView {
    // "play" or "stop".
    QString toggleIcon;
    QString toggleText;
    bool toggleEnabled = true;
    bool exportEnabled = false;
    bool exportBusy = false;
    bool resetEnabled = false;
    QString bytesLine;
    QString deliveryLine;
    QString batteryLine;
};

FieldTestView decideFieldTest(const FieldTestInputs &inputs, const AppLocalizations &texts);

// The number in the locale's decimal pattern, with grouping separators.
QString formatDiagnosticNumber(std::int64_t value, const QString &localeName);

} // namespace wendloper
