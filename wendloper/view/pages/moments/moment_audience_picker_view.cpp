/*
 * Derives the picker's visible rows, texts and button state from its inputs alone, and builds the
 * key that leads from a tapped row back to its audience.
 */
#include "view/pages/moments/moment_audience_picker_view.h"

#include "l10n/generated/app_localizations.h"

namespace wendloper {

MomentAudiencePickerLook decideMomentAudiencePicker(const MomentAudiencePickerInputs &inputs,
                                                    const AppLocalizations &texts)
{
    MomentAudiencePickerLook look;
    // A blank search keeps all rows; " Ann " becomes "ann" and keeps "Joanna".
    const QString filter = inputs.searchOpen ? inputs.searchText.trimmed().toLower() : QString();
    for (int index = 0; index < int(inputs.items.size()); ++index) {
        const MomentAudienceItem &item = inputs.items[index];
        // Counted before the filter, so a ticked row hidden by the search still allows confirming.
        look.somethingChosen = look.somethingChosen || item.chosen;
        if (filter.isEmpty() || item.name.toLower().contains(filter)) {
            look.visible.push_back(index);
        }
    }
    look.heading = inputs.searchOpen ? texts.searchConversations() : texts.momentChooseAudience();
    if (!inputs.enabled) {
        look.notice = texts.sociableModeUnavailable();
    } else {
        look.notice = inputs.items.empty() ? texts.arrivalNoRecipients() : texts.momentLifetimeNotice();
    }
    look.confirmEnabled = inputs.enabled && look.somethingChosen;
    look.confirmHint = look.somethingChosen ? QString() : texts.momentAudienceRequired();
    return look;
}

// A contact "a1" gives "0|a1"; any other audience "g7" at epoch 3 gives "1|g7|3", with 0 for a
// missing epoch. The prefix keeps equal ids of the two sorts apart.
QString momentAudienceKey(const wendl::MomentAudience &audience)
{
    if (audience.isContact()) {
        return QStringLiteral("0|") + audience.id();
    }
    return QStringLiteral("1|") + audience.id() + QLatin1Char('|') + QString::number(audience.epoch().value_or(0));
}

} // namespace wendloper
