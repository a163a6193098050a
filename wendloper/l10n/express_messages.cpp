/*
 * Finds the phrase for a quick message in the catalogue it is given. expressText first resolves
 * the received integer to an enumerator and passes a known one to LocalizedExpressMessage::text,
 * whose switch calls the matching getter; otherwise the fallback text comes back unchanged.
 */
#include "l10n/express_messages.h"

#include "l10n/generated/app_localizations.h"

namespace wendloper {

QString LocalizedExpressMessage::text(wendl::ExpressMessage value, const AppLocalizations &catalogue)
{
    using wendl::ExpressMessage;
    switch (value) {
    case ExpressMessage::safe:
        return catalogue.expressSafe();
    case ExpressMessage::help:
        return catalogue.expressHelp();
    case ExpressMessage::water:
        return catalogue.expressWater();
    case ExpressMessage::medical:
        return catalogue.expressMedical();
    case ExpressMessage::where:
        return catalogue.expressWhere();
    case ExpressMessage::stay:
        return catalogue.expressStay();
    case ExpressMessage::coming:
        return catalogue.expressComing();
    case ExpressMessage::exit:
        return catalogue.expressExit();
    case ExpressMessage::meeting:
        return catalogue.expressMeeting();
    case ExpressMessage::battery:
        return catalogue.expressBattery();
    case ExpressMessage::yes:
        return catalogue.expressYes();
    case ExpressMessage::no:
        return catalogue.expressNo();
    }
    // The switch has no default, so compiler switch warnings can reveal an enumerator without a
    // phrase; getting here is undefined behaviour in release builds.
    Q_UNREACHABLE();
}

QString expressText(const AppLocalizations &catalogue, std::optional<std::int64_t> code, const QString &fallback)
{
    // A missing code and an unrecognised one both end at the fallback.
    if (code) {
        if (const auto value = wendl::fromCode<wendl::ExpressMessage>(wendl::Json(*code))) {
            return LocalizedExpressMessage::text(*value, catalogue);
        }
    }
    return fallback;
}

} // namespace wendloper
