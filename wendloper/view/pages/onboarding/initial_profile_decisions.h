#pragma once

// The first profile setup's decisions, free of any screen: which uses are offered and ticked, the
// visibility choice and the proposal a settings page opens with, the sociable mode row, the
// settings page, what Finish does, and the layout of the setup pages' action area.

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <set>

namespace wendloper {

// The uses the user can tick, in the order of their rows.
enum class ProfileUse { closePeople, around, emergency, quiet };
using ProfileUses = std::set<ProfileUse>;

// What the flow knows of the sociable runtime and its mode service at one moment; all off when
// there is no runtime.
struct SociableFacts {
    bool present = false;
    // Built for the flow's own controller.
    bool ownLogin = false;
    bool current = false;
    // The eligibility check answered true; an error counts as false.
    bool eligible = false;
    bool known = false;
    bool enabled = false;
    bool reading = false;
    bool changePending = false;
    bool failure = false;

    // A read runs or a change is pending without a failure.
    bool unsettled() const { return reading || (changePending && !failure); }
};

// The uses page: the offered uses (close people and emergency always, quiet with unrestricted
// contacts, around when available), the ticked ones among them, and one row for each offered use.
struct UsesInputs {
    bool restricted = true;
    // Current, unrestricted, with an eligible runtime of this controller.
    bool aroundAvailable = false;
    ProfileUses chosen;
};
struct UseRow {
    ProfileUse use;
    QString labelKey;
    QString hintKey;
    bool ticked = false;
};
struct UsesView {
    ProfileUses offered;
    ProfileUses effective;
    QList<UseRow> rows;
    // Continue opens the settings page; without an effective choice it finishes the flow.
    bool continueOpensSettings = false;
};
UsesView decideUsesPage(const UsesInputs &in);

// around and quiet both ticked: the radio's pick (none until made); otherwise the one ticked.
std::optional<ProfileUse> decideVisibilityChoice(const ProfileUses &effective, std::optional<ProfileUse> picked);

// Whether the visibility may be changed here: always for a hidden profile or without a runtime,
// otherwise only while sociable mode is known, off and settled.
bool visibilityEditable(bool discoverable, const SociableFacts &sociable);

// The proposal a settings page opens with: sociable mode for a user who chose around and may
// use it, and the public photo for such an adult.
struct ProfileProposal {
    std::optional<bool> mode;
    bool photo = false;
};
ProfileProposal seedProposal(std::optional<ProfileUse> choice, bool aroundAvailable, bool photoPermitted);

// The mode proposal as it counts: made under the current age decision, for a visible profile,
// with around available.
bool proposedModeCounts(bool policyCurrent, bool discoverable, bool aroundAvailable, std::optional<bool> mode);

// The sociable mode row. For around it works on the proposal, otherwise on the real setting.
struct SociableRowInputs {
    std::optional<ProfileUse> choice;
    SociableFacts sociable;
    bool restricted = true;
    bool discoverable = false;
    bool applying = false;
    bool proposedMode = false;
    // The row's own first read of the stored choice runs or failed.
    bool loading = false;
    bool loadFailed = false;
    // The settings page is shown and the flow is in the foreground.
    bool live = false;
};
struct SociableRowView {
    bool shown = false;
    bool onProposal = false;
    bool usable = false;
    bool value = false;
    bool busy = false;
    bool saving = false;
    bool failed = false;
    bool unavailable = false;
    // A change to off, and one to on, may be written now.
    bool canTurnOff = false;
    bool canTurnOn = false;
    bool switchEnabled = false;
    bool retryShown = false;
    bool retryEnabled = false;
    // The notice under the row: the storage failure, or that the user may not turn it on.
    QString noticeKey;
};
SociableRowView decideSociableRow(const SociableRowInputs &in);

// The settings page, built from the effective choice S.
struct SettingsInputs {
    ProfileUses effective;
    std::optional<ProfileUse> picked;
    bool restricted = true;
    bool discoverable = false;
    bool applying = false;
    bool failed = false;
    bool photoFailed = false;
    bool proposedMode = false;
    // The public-photo runtime exists and its owner permits the adult choice.
    bool photoPermitted = false;
    // The discovery bridge is registered and supported.
    bool bridgeSupported = false;
    SociableFacts sociable;
};
struct SettingsView {
    std::optional<ProfileUse> choice;
    bool closeAdvice = false;
    bool babyMonitorAdvice = false;
    bool visibilityRadio = false;
    // The conflict advice: the radio, or settings that disagree with the choice.
    bool conflictAdvice = false;
    bool visibilitySwitch = false;
    bool photoChoice = false;
    bool applyingBar = false;
    bool failure = false;
    QString failureKey;
    bool backgroundSwitch = false;
    bool sosAdvice = false;
};
SettingsView decideSettingsPage(const SettingsInputs &in);

// What "Finish" (or "Retry") does: nothing, leave the flow, or apply the proposal first.
enum class FinishStep { ignore, finish, apply };
struct FinishInputs {
    // The flow is current, on the settings page, idle, in the foreground, and its page check passes.
    bool ready = false;
    bool failed = false;
    bool retry = false;
    bool runtime = false;
    std::optional<ProfileUse> choice;
    bool policyCurrent = false;
    bool aroundAvailable = false;
    bool discoverable = false;
};
FinishStep decideFinishStep(const FinishInputs &in);

// The action area of the setup pages: its buttons keep their labels readable at any text size,
// and when the window is too short for them they scroll with the content, the uses page's skip
// button moving into the top bar. Label heights are measured at `labelWidth` (the main and
// skip labels) and at `topSkipLabelWidth` (the skip label in the top bar).
struct SetupLayoutInputs {
    qreal width = 0;
    qreal height = 0;
    bool onSettings = false;
    qreal mainLabelHeight = 0;
    qreal skipLabelHeight = 0;
    qreal topSkipLabelHeight = 0;
};
struct SetupLayout {
    qreal contentWidth = 0;
    qreal mainButtonHeight = 0;
    qreal skipButtonHeight = 0;
    bool compact = false;
    bool skipInTopBar = false;
    qreal topBarHeight = 0;
    qreal topSkipMaxWidth = 0;
};
qreal setupContentWidth(qreal width);
qreal setupLabelWidth(qreal width);
qreal setupTopSkipLabelWidth(qreal width);
SetupLayout decideSetupLayout(const SetupLayoutInputs &in);

// The row label key of a use ("setupClose", "setupAround", ...).
const char *profileUseLabelKey(ProfileUse use);

} // namespace wendloper
