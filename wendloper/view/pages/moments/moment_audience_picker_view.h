#pragma once

// The list the audience picker shows: the rows the search keeps, the heading, the notice and the
// confirm button's state.

#include "moments/signed_moment.h"

#include <QString>
#include <QVariantList>

#include <vector>

namespace wendloper {

class AppLocalizations;

// One row as the list shows it.
struct MomentAudienceItem {
    wendl::MomentAudience audience;
    QString name;
    bool group = false;
    bool chosen = false;
};

struct MomentAudiencePickerInputs {
    std::vector<MomentAudienceItem> items;
    bool enabled = false;
    bool searchOpen = false;
    QString searchText;
};

struct MomentAudiencePickerLook {
    // Indexes into the items, in order.
    std::vector<int> visible;
    bool somethingChosen = false;
    QString heading;
    QString notice;
    bool confirmEnabled = false;
    // The accessibility hint of the confirm button; empty when something is chosen.
    QString confirmHint;
};

MomentAudiencePickerLook decideMomentAudiencePicker(const MomentAudiencePickerInputs &inputs,
                                                    const AppLocalizations &texts);

// A stable text key of an audience, for rows and toggles.
QString momentAudienceKey(const wendl::MomentAudience &audience);

} // namespace wendloper
