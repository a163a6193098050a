/*
 * Fills the text records of the finding pages from one catalogue. The access and lost records are
 * plain copies of its texts, while the search copy also carries a function that formats distances
 * later and so keeps the catalogue alive. The records are filled by position, which ties the order
 * of the values here to the order of the fields in the header.
 */
#include "view/pages/finding/finding_page_texts.h"

#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

#include <memory>

namespace wendloper {

FindingAccessStrings findingAccessStrings(const AppLocalizations &t)
{
    // All fields are strings, so two swapped values would still compile and show the wrong text.
    return {t.findingAccessTitle(),  t.findingAccessSummary(), t.findingNoVerified(),    t.inPersonAddTitle(),
            t.findingCanFind(),      t.findingNotAllowed(),    t.findingPreciseTitle(),  t.findingPreciseHint(),
            t.findingExperimental(), t.findingWorking(),       t.retryAction(),          t.cancel(),
            t.outdoorSafetyTitle(),  t.outdoorSafetySummary(), t.outdoorSafetyDetails()};
}

QString findingDistanceNumber(double metres, const QString &localeName)
{
    // The last argument is the number of fraction digits: 1500 metres reads "1,500.0" in English.
    return LocaleFormat::formatGroupedFixed(metres, localeName, 1);
}

FindingSearchCopy findingSearchCopy(const AppLocalizations &t)
{
    // Runs here because the distance function made below formats numbers later without installing
    // the formats itself.
    ensureFallbackFormatting();
    // Start and stop use catalogue entries that are not named for finding, so editing those
    // entries changes this page as well.
    FindingSearchStrings strings{t.findingSearchTitle(),
                                 t.search_active_users(),
                                 t.babyMonitorStop(),
                                 t.findingRingAction(),
                                 t.findingStopRingAction(),
                                 t.findingKeepOpen(),
                                 t.bluetoothLabel(),
                                 t.findingSearchWaiting(),
                                 t.findingSignalCold(),
                                 t.findingSignalWarm(),
                                 t.findingSignalHot(),
                                 t.findingSignalStrengthening(),
                                 t.findingSignalWeakening(),
                                 t.findingSignalSteady(),
                                 t.findingSound(),
                                 t.findingHaptic(),
                                 t.findingFeedbackTitle(),
                                 t.findingFeedbackHint(),
                                 t.findingPreciseTitle(),
                                 t.findingExperimental(),
                                 t.retryAction(),
                                 t.outdoorSafetyTitle(),
                                 t.outdoorSafetySummary(),
                                 t.outdoorSafetyDetails()};
    // The distance texts outlive the build that made them: they keep their catalogue.
    std::shared_ptr<const AppLocalizations> held = t.shared_from_this();
    // Captures the shared pointer, since `t` is only a reference borrowed for this call. The
    // catalogue must already be owned by a shared_ptr, or shared_from_this throws
    // std::bad_weak_ptr.
    auto distance = [held](double metres) {
        return held->findingDistanceMeters(findingDistanceNumber(metres, held->localeName()));
    };
    return {std::move(strings), t.findingSearchDenied(), t.findingNoResponse(), t.findingSearchStopped(),
            std::move(distance)};
}

FindingLostCopy findingLostCopy(const AppLocalizations &t)
{
    FindingLostStrings strings{t.findingLostTitle(),     t.findingLostAudience(),  t.findingLostChoose(),
                               t.findingLostNoAllowed(), t.findingAccessTitle(),   t.findingLostPointHint(),
                               t.findingLostStart(),     t.cancel(),               t.babyMonitorStop(),
                               t.sosEndAction(),         t.findingLostResendPoint(), t.retryAction(),
                               t.outdoorSafetyTitle(),   t.outdoorSafetySummary(), t.outdoorSafetyDetails()};
    // The alert and the plain message come from the same catalogue entry and differ only in the
    // "SOS" line put in front.
    return {std::move(strings), QStringLiteral("SOS\n") + t.findingLostMessage(), t.findingLostMessage(),
            t.findingLostStopped(), t.findingUnavailable()};
}

} // namespace wendloper
