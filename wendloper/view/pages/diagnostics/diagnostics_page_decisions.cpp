/*
 * Computes what a diagnostics page shows, from plain inputs and without keeping state: the tile
 * widths for a given page width, and the texts and button states of the field test. Numbers in
 * those texts pass through one formatter, so they follow the locale of the texts.
 */
#include "view/pages/diagnostics/diagnostics_page_decisions.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

namespace wendloper {

// A width equal to the limit already gives two columns. The gap is taken off before halving: with
// a gap of 10, a width of 810 gives tiles of 400.
DiagnosticsTileLayout decideDiagnosticsTiles(double width)
{
    DiagnosticsTileLayout layout;
    layout.twoColumns = width >= kDiagnosticsTwoColumnWidth;
    layout.tileWidth = layout.twoColumns ? (width - kDiagnosticsTileGap) / 2 : width;
    return layout;
}

QString formatDiagnosticNumber(std::int64_t value, const QString &localeName)
{
    // The formatter takes a double, which holds whole numbers exactly up to 2^53; beyond that the
    // last digits may be rounded.
    return LocaleFormat::formatDecimal(double(value), localeName, 0);
}

FieldTestView decideFieldTest(const FieldTestInputs &inputs, const AppLocalizations &texts)
{
    const QString &locale = texts.localeName();
    FieldTestView view;
    view.toggleIcon = inputs.running ? QStringLiteral("stop") : QStringLiteral("play");
    view.toggleText = inputs.running ? texts.fieldTestStop() : texts.fieldTestStart();
    view.toggleEnabled = !inputs.exporting;
    view.exportBusy = inputs.exporting;
    // Export needs at least one row and no export under way; reset below follows the same rule, so
    // rows cannot be cleared from here during an export.
    view.exportEnabled = !inputs.exporting && inputs.rowCount > 0;
    view.resetEnabled = view.exportEnabled;
    view.bytesLine = texts.fieldTestBytes(formatDiagnosticNumber(inputs.bytesSent, locale),
                                          formatDiagnosticNumber(inputs.bytesReceived, locale));
    // Tests whether a median exists, not its value, so a median of 0 still gives the delivery
    // line.
    view.deliveryLine = inputs.medianMilliseconds
                            ? texts.fieldTestDelivery(formatDiagnosticNumber(inputs.delivered, locale),
                                                      formatDiagnosticNumber(*inputs.medianMilliseconds, locale))
                            : texts.fieldTestEmpty();
    // A battery value of 0 is likewise shown as 0; only a missing one reads as unavailable.
    view.batteryLine = inputs.bridgeBattery
                           ? texts.fieldTestBattery(formatDiagnosticNumber(*inputs.bridgeBattery, locale))
                           : texts.fieldTestUnavailable();
    return view;
}

} // namespace wendloper
