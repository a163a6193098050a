/*
 * Turns plain input structs into view structs for the profile setup pages, without side effects or
 * stored state, so equal inputs give equal results. The uses page reduces the ticked uses to the
 * effective ones; the settings page derives the visibility choice from those, and that choice in
 * turn steers the proposal, the sociable row and the finish step. The layout functions are
 * separate and work only on window and label sizes.
 */
#include "view/pages/onboarding/initial_profile_decisions.h"

#include <algorithm>

namespace wendloper {

namespace {

struct UseText {
    ProfileUse use;
    const char *labelKey;
    const char *hintKey;
};

// The table's order is the order of the rows on the page. An empty hint key means that the use has
// no hint.
constexpr UseText kUses[] = {
    {ProfileUse::closePeople, "setupClose", "setupCloseHint"},
    {ProfileUse::around, "setupAround", "setupAroundHint"},
    {ProfileUse::emergency, "setupEmergency", ""},
    {ProfileUse::quiet, "setupQuiet", ""},
};

// The measures of the setup pages' layout.
constexpr qreal kTopBarHeight = 56;
constexpr qreal kMaxContentWidth = 640;
constexpr qreal kSidePadding = 48;
constexpr qreal kButtonInset = 64;
constexpr qreal kButtonPadding = 32;
constexpr qreal kMinButtonHeight = 48;
constexpr qreal kActionAreaPadding = 32;
constexpr qreal kCompactMargin = 48;
constexpr qreal kTopSkipLabelInset = 104;
constexpr qreal kTopSkipInset = 72;

bool has(const ProfileUses &uses, ProfileUse use)
{
    return uses.count(use) > 0;
}

// Padding is added to the label before the minimum applies: a label of 10 gives 48, one of 20
// gives 52.
qreal buttonHeight(qreal labelHeight)
{
    return std::max(kMinButtonHeight, labelHeight + kButtonPadding);
}

} // namespace

UsesView decideUsesPage(const UsesInputs &in)
{
    UsesView view;
    view.offered = {ProfileUse::closePeople, ProfileUse::emergency};
    if (!in.restricted) {
        view.offered.insert(ProfileUse::quiet);
    }
    if (in.aroundAvailable) {
        view.offered.insert(ProfileUse::around);
    }
    // A ticked use that is no longer offered stays ticked and is ignored.
    for (ProfileUse use : in.chosen) {
        if (has(view.offered, use)) {
            view.effective.insert(use);
        }
    }
    for (const UseText &text : kUses) {
        if (has(view.offered, text.use)) {
            view.rows.append({text.use, QString::fromLatin1(text.labelKey), QString::fromLatin1(text.hintKey),
                              has(in.chosen, text.use)});
        }
    }
    // Only effective uses count: with quiet alone ticked and restricted contacts, effective is
    // empty and Continue finishes the flow.
    view.continueOpensSettings = !view.effective.empty();
    return view;
}

// A pick counts only while around and quiet are both effective. With just one of them an older
// pick is ignored, and with neither there is no choice.
std::optional<ProfileUse> decideVisibilityChoice(const ProfileUses &effective, std::optional<ProfileUse> picked)
{
    const bool around = has(effective, ProfileUse::around);
    const bool quiet = has(effective, ProfileUse::quiet);
    if (around && quiet) {
        return picked;
    }
    if (around) {
        return ProfileUse::around;
    }
    if (quiet) {
        return ProfileUse::quiet;
    }
    return std::nullopt;
}

// A visible profile with a runtime whose mode is not yet known counts as not editable, so the
// visibility cannot change on a guess.
bool visibilityEditable(bool discoverable, const SociableFacts &sociable)
{
    if (!discoverable || !sociable.present) {
        return true;
    }
    return sociable.known && !sociable.enabled && !sociable.unsettled();
}

ProfileProposal seedProposal(std::optional<ProfileUse> choice, bool aroundAvailable, bool photoPermitted)
{
    ProfileProposal proposal;
    // Otherwise mode stays unset rather than false, and the photo, which depends on the mode,
    // stays off as well.
    if (choice == ProfileUse::around && aroundAvailable) {
        proposal.mode = true;
    }
    proposal.photo = proposal.mode.value_or(false) && photoPermitted;
    return proposal;
}

bool proposedModeCounts(bool policyCurrent, bool discoverable, bool aroundAvailable, std::optional<bool> mode)
{
    return policyCurrent && discoverable && aroundAvailable && mode.value_or(false);
}

// Builds the row from outer to inner conditions: shown, usable, busy or failed, then what may be
// switched. Example: an idle, known, enabled mode on a live, usable row whose user is no longer
// eligible gives canTurnOff true and canTurnOn false; the switch stays enabled because its value
// is on, and locks once it is off.
SociableRowView decideSociableRow(const SociableRowInputs &in)
{
    const SociableFacts &s = in.sociable;
    SociableRowView row;
    if (!s.present) {
        return row;
    }
    // For a low profile the row stays while its change to off is being saved or has failed.
    row.shown = in.choice && s.current && !in.restricted &&
                (in.choice == ProfileUse::around || s.enabled || s.changePending || s.failure);
    row.onProposal = in.choice == ProfileUse::around;
    // A visible profile is needed unless the choice is quiet or the mode is already on, so that a
    // mode left on can still be turned off.
    row.usable = !in.applying && (in.choice == ProfileUse::quiet || in.discoverable || s.enabled);
    row.value = row.onProposal ? in.proposedMode : s.enabled;
    row.busy = in.loading || s.unsettled();
    row.saving = s.known && s.unsettled();
    // The row's own failed read stops mattering once the stored choice is known; a failure of the
    // service always shows.
    row.failed = s.failure || (in.loadFailed && !s.known);
    const bool eligible = s.current && s.eligible;
    // A failure takes precedence over unavailability, so at most one notice applies.
    row.unavailable = s.known && !row.failed && !eligible;
    const bool current = in.live && s.current && row.usable;
    // Turning the mode off stays possible for a user who may no longer turn it on.
    row.canTurnOff = current && s.known && !row.busy;
    row.canTurnOn = row.canTurnOff && eligible;
    row.switchEnabled = row.canTurnOff && (eligible || row.value);
    // A pending change that failed no longer counts as unsettled, which lets the retry appear; a
    // read in progress hides it again.
    row.retryShown = row.failed && !row.busy;
    row.retryEnabled = row.retryShown && current;
    if (row.failed) {
        row.noticeKey = QStringLiteral("storageUnavailableBody");
    } else if (row.unavailable) {
        row.noticeKey = QStringLiteral("sociableModeUnavailable");
    }
    return row;
}

SettingsView decideSettingsPage(const SettingsInputs &in)
{
    const SociableFacts &s = in.sociable;
    SettingsView view;
    view.choice = decideVisibilityChoice(in.effective, in.picked);
    view.closeAdvice = has(in.effective, ProfileUse::closePeople);
    // The baby monitor exists on every desktop platform.
    view.babyMonitorAdvice = view.closeAdvice && !in.restricted;
    view.visibilityRadio = has(in.effective, ProfileUse::around) && has(in.effective, ProfileUse::quiet);
    // The settings contradict the choice when around is chosen for a hidden profile, or quiet
    // while sociable mode is still on.
    const bool mismatch = (view.choice == ProfileUse::around && !in.discoverable) ||
                          (view.choice == ProfileUse::quiet && s.present && s.enabled);
    view.conflictAdvice = view.visibilityRadio || mismatch;
    view.visibilitySwitch = view.choice.has_value();
    view.photoChoice = view.choice == ProfileUse::around && in.proposedMode && in.photoPermitted;
    // A failure of the mode service itself is shown by the sociable row instead.
    view.failure = in.failed && view.choice && (!s.present || !s.failure);
    // The key is filled in even when failure is false, so it does not by itself signal an error.
    view.failureKey = in.photoFailed ? QStringLiteral("socialPublicPhotoFailure")
                                     : QStringLiteral("storageUnavailableBody");
    view.sosAdvice = has(in.effective, ProfileUse::emergency);
    view.backgroundSwitch = view.sosAdvice && in.bridgeSupported;
    return view;
}

FinishStep decideFinishStep(const FinishInputs &in)
{
    if (!in.ready) {
        return FinishStep::ignore;
    }
    // After a failure "Finish" leaves without a second attempt; "Retry" makes one.
    if (in.failed && !in.retry) {
        return FinishStep::finish;
    }
    // Only around has a proposal to apply. A missing condition lets the user leave without
    // applying it instead of holding them on the page.
    if (!in.runtime || in.choice != ProfileUse::around || !in.policyCurrent || !in.aroundAvailable ||
        !in.discoverable) {
        return FinishStep::finish;
    }
    return FinishStep::apply;
}

// A width of 400 gives 352; from 688 upwards the content stays at 640.
qreal setupContentWidth(qreal width)
{
    return std::min(width - kSidePadding, kMaxContentWidth);
}

// A width of 400 gives 352 - 64 = 288. The lower bound of 1 keeps the width positive in very
// narrow windows.
qreal setupLabelWidth(qreal width)
{
    return std::max<qreal>(1, setupContentWidth(width) - kButtonInset);
}

qreal setupTopSkipLabelWidth(qreal width)
{
    return std::max<qreal>(1, width - kTopSkipLabelInset);
}

SetupLayout decideSetupLayout(const SetupLayoutInputs &in)
{
    SetupLayout layout;
    layout.contentWidth = setupContentWidth(in.width);
    layout.mainButtonHeight = buttonHeight(in.mainLabelHeight);
    layout.skipButtonHeight = buttonHeight(in.skipLabelHeight);
    const qreal available = in.height - kTopBarHeight;
    const qreal skip = in.onSettings ? 0 : layout.skipButtonHeight;
    // Compares with the plain bar height, not the grown one below, so the result does not depend
    // on itself. With both labels at 20 the uses page needs 52 + 32 + 52 + 48 = 184: a height of
    // 260 leaves 204 and is roomy, 230 leaves 174 and is compact. The settings page needs only
    // 132.
    layout.compact = available < layout.mainButtonHeight + kActionAreaPadding + skip + kCompactMargin;
    layout.skipInTopBar = layout.compact && !in.onSettings;
    // The bar grows with the skip button it takes in: a label of 40 needs 72 instead of 56.
    layout.topBarHeight =
        layout.skipInTopBar ? std::max(kTopBarHeight, buttonHeight(in.topSkipLabelHeight)) : kTopBarHeight;
    layout.topSkipMaxWidth = in.width - kTopSkipInset;
    return layout;
}

// The result points to a string literal, so the caller must not free it; a use missing from the
// table gives an empty string.
const char *profileUseLabelKey(ProfileUse use)
{
    for (const UseText &text : kUses) {
        if (text.use == use) {
            return text.labelKey;
        }
    }
    return "";
}

} // namespace wendloper
