#pragma once

// What the contact screens show and what their taps do, as pure functions of what the services
// answer: the saved-contact rows, the blocked-user rows, the device card's status text, tap and
// menu, and the filter sheet's chip rules.

#include "model/device.h"
#include "view/widgets/contact_marks.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace wendloper {

// One known contact as the saved-contacts page reads it.
struct SavedContactState {
    QString id;
    QString name;
    bool verified = false;
    // Permitted, not turned off by the user and allowed by the discovery identity.
    bool recognition = false;
    // An action on the contact is in progress.
    bool busy = false;
};

struct SavedContactRow {
    QString id;
    QString name;
    QString stateKey;
    bool showsSwitch = false;
    bool switchOn = false;
    QString actionKey;
    bool enabled = true;
};

SavedContactRow decideSavedContactRow(const SavedContactState &contact);

// The confirmation of untrusting (verified) or resetting (not verified) a contact.
struct ContactResetDialog {
    QString titleKey;
    QString textKey;
    QString confirmKey;
    // Untrust clears the verification; otherwise the pairing is forgotten.
    bool clearsVerification = false;
};

ContactResetDialog decideContactResetDialog(bool verified);

using GenderMark = GenderSign::Mark;

GenderMark genderMark(Gender gender, bool unspecifiedShown);

// The device card's status line.
QString deviceStatusKey(DeviceStatus status, bool restricted, bool authorizedContact);

// The compact form shows a non-empty preview in place of the status; the full form never does.
QString deviceCardSubtitle(bool compact, const std::optional<QString> &preview, const QString &statusText);

enum class DeviceCardTap { openChat, requestConnection, showOffline };

DeviceCardTap decideDeviceCardTap(bool hasHistory, DeviceStatus status);

struct DeviceCardMenuInput {
    DeviceStatus status = DeviceStatus::offline;
    bool profileAvailable = false;
    bool conversationConsent = false;
    bool trusted = false;
};

// The values of the full form's actions menu, in their order.
QStringList deviceCardMenu(const DeviceCardMenuInput &input);

QString blockConfirmationKey(bool knownIdentity);

// The status filter after a tap on the chip of `chip` that leaves it `selected`.
DeviceStatus statusFilterAfterChip(DeviceStatus chip, bool selected);
// The type filter to apply after a tap on a type chip; none: unchanged.
std::optional<DeviceType> typeFilterAfterChip(DeviceType chip, bool selected);

} // namespace wendloper
