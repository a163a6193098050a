/*
 * Turns plain state into text keys, menu values and enum choices, without reading a service or
 * keeping state, so equal input gives equal output. The keys are not translated here: a caller
 * such as confirmContactReset looks them up in its catalogue and uses the accompanying flag to
 * pick the operation.
 */
#include "view/pages/contacts/contact_decisions.h"

namespace wendloper {

SavedContactRow decideSavedContactRow(const SavedContactState &contact)
{
    SavedContactRow row;
    row.id = contact.id;
    row.name = contact.name;
    row.stateKey = contact.verified ? QStringLiteral("verifiedContact") : QStringLiteral("unverifiedContact");
    row.showsSwitch = contact.verified;
    // Recognition counts only for a verified contact: with verified false and recognition true,
    // the switch is both hidden and off.
    row.switchOn = contact.verified && contact.recognition;
    row.actionKey = contact.verified ? QStringLiteral("untrust") : QStringLiteral("resetPairing");
    row.enabled = !contact.busy;
    return row;
}

ContactResetDialog decideContactResetDialog(bool verified)
{
    if (verified) {
        return {QStringLiteral("untrust"), QStringLiteral("untrustConfirmation"), QStringLiteral("untrust"), true};
    }
    return {QStringLiteral("resetPairing"), QStringLiteral("resetPairingConfirmation"), QStringLiteral("resetPairing"),
            false};
}

GenderMark genderMark(Gender gender, bool unspecifiedShown)
{
    // There is no default branch, so a compiler can warn when a new gender is left out. The
    // unspecified value leaves the switch and is settled by the caller's flag below.
    switch (gender) {
    case Gender::male:
        return GenderMark::Male;
    case Gender::female:
        return GenderMark::Female;
    case Gender::other:
        return GenderMark::Person;
    case Gender::unspecified:
        break;
    }
    return unspecifiedShown ? GenderMark::Person : GenderMark::None;
}

QString deviceStatusKey(DeviceStatus status, bool restricted, bool authorizedContact)
{
    // The restriction outranks the status: a restricted device that is online but not an
    // authorized contact reads contactNeedsInPerson, not filter_online.
    if (restricted && !authorizedContact) {
        return QStringLiteral("contactNeedsInPerson");
    }
    switch (status) {
    case DeviceStatus::online:
        return QStringLiteral("filter_online");
    case DeviceStatus::nearby:
        return QStringLiteral("filter_nearby");
    // The value all means no filter in statusFilterAfterChip; as a device's status it reads as
    // offline.
    case DeviceStatus::offline:
    case DeviceStatus::all:
        break;
    }
    return QStringLiteral("filter_offline");
}

QString deviceCardSubtitle(bool compact, const std::optional<QString> &preview, const QString &statusText)
{
    if (compact && preview && !preview->isEmpty()) {
        return *preview;
    }
    return statusText;
}

DeviceCardTap decideDeviceCardTap(bool hasHistory, DeviceStatus status)
{
    // History comes first, so an offline device with earlier messages still opens its chat.
    // Without history, a nearby device leads to a connection request and an offline one to the
    // offline notice.
    if (hasHistory || status == DeviceStatus::online) {
        return DeviceCardTap::openChat;
    }
    return status == DeviceStatus::nearby ? DeviceCardTap::requestConnection : DeviceCardTap::showOffline;
}

QStringList deviceCardMenu(const DeviceCardMenuInput &input)
{
    const bool online = input.status == DeviceStatus::online;
    const bool nearby = input.status == DeviceStatus::nearby;
    // The order of the appends is the order of the menu. A nearby, trusted device with no profile
    // and no consent gives report, connect, remove_messages, untrust, block. One status cannot be
    // both online and nearby, so connect and disconnect never appear together.
    QStringList entries;
    if (input.profileAvailable) {
        entries.append(QStringLiteral("profile"));
    }
    entries.append(QStringLiteral("report"));
    if (input.conversationConsent) {
        entries.append(QStringLiteral("reset_pairing"));
    }
    if (nearby) {
        entries.append(QStringLiteral("connect"));
    }
    if (online) {
        entries.append(QStringLiteral("disconnect"));
        entries.append(QStringLiteral("chat"));
    }
    entries.append(QStringLiteral("remove_messages"));
    if (input.trusted) {
        entries.append(QStringLiteral("untrust"));
    }
    entries.append(QStringLiteral("block"));
    return entries;
}

QString blockConfirmationKey(bool knownIdentity)
{
    return knownIdentity ? QStringLiteral("blockUserConfirm") : QStringLiteral("anonymousBlockHint");
}

DeviceStatus statusFilterAfterChip(DeviceStatus chip, bool selected)
{
    // Deselecting a chip widens the filter to all, whichever chip it was.
    return selected ? chip : DeviceStatus::all;
}

std::optional<DeviceType> typeFilterAfterChip(DeviceType chip, bool selected)
{
    // Unlike the status filter, deselecting a type yields no value, which tells the caller to
    // leave its filter as it is.
    if (!selected) {
        return std::nullopt;
    }
    return chip;
}

} // namespace wendloper
