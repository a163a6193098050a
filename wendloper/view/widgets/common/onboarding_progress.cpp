/*
 * Builds the translated step line of an onboarding screen and lets QML bind to it. The texts are
 * English until completion, when the locale controller's catalogue replaces them; a locale change
 * fetches the catalogue again, and changed makes QML read the text anew.
 */
#include "view/widgets/common/onboarding_progress.h"

#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "view/widgets/property_update.h"

namespace wendloper {

QString onboardingProgressText(const AppLocalizations &texts, int step)
{
    return texts.onboardingStep(step, kOnboardingSteps);
}

OnboardingProgressModel::OnboardingProgressModel(QObject *parent)
    : QObject(parent), texts_(lookupAppLocalizations(AppLocale(u"en")))
{
}

OnboardingProgressModel::~OnboardingProgressModel() = default;

void OnboardingProgressModel::setTexts(std::shared_ptr<const AppLocalizations> texts)
{
    texts_ = std::move(texts);
    Q_EMIT changed();
}

void OnboardingProgressModel::setStep(int step)
{
    updateProperty(this, step_, step, &OnboardingProgressModel::changed);
}

// texts_ must not be null here; the constructor's English catalogue covers the time before
// completion.
QString OnboardingProgressModel::text() const
{
    return onboardingProgressText(*texts_, step_);
}

void OnboardingProgressModel::componentComplete()
{
    if (LocaleController *locale = LocaleController::of(this)) {
        setTexts(locale->catalogue());
        connect(locale, &LocaleController::localeChanged, this, [this, locale] { setTexts(locale->catalogue()); });
    }
}

} // namespace wendloper
