// The contact screens' decisions as tables: saved-contact rows, the device card's status, tap and
// menu, the filter chips, gender marks and the avatar of a device's social profile.
#include "view/pages/contacts/contact_decisions.h"
#include "view/widgets/social_avatar_helper.h"
#include "view/widgets/user_avatar_helper.h"

#include "core/json.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// The three flags in each state are verification, recognition and busy, in that order.
// Verification picks the text, the action and whether there is a switch; recognition sets the
// switch; busy only disables the row.
TEST(SavedContactRows, FollowVerificationRecognitionAndBusy)
{
    struct Case {
        const char *name;
        SavedContactState state;
        const char *stateKey;
        bool showsSwitch;
        // False whenever there is no switch: the unverified row has recognition on and still
        // expects false here.
        bool switchOn;
        const char *actionKey;
        bool enabled;
    };
    const Case cases[] = {
        {"unverified: no switch, reset", {"p", "P", false, true, false}, "unverifiedContact", false, false,
         "resetPairing", true},
        {"verified with recognition", {"p", "P", true, true, false}, "verifiedContact", true, true, "untrust", true},
        {"verified, recognition off", {"p", "P", true, false, false}, "verifiedContact", true, false, "untrust", true},
        {"busy contact is disabled", {"p", "P", true, true, true}, "verifiedContact", true, true, "untrust", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SavedContactRow row = decideSavedContactRow(c.state);
        EXPECT_EQ(row.stateKey, QLatin1String(c.stateKey));
        EXPECT_EQ(row.showsSwitch, c.showsSwitch);
        EXPECT_EQ(row.switchOn, c.switchOn);
        EXPECT_EQ(row.actionKey, QLatin1String(c.actionKey));
        // The busy row equals the verified one except for this value, so a contact being worked on
        // keeps its text and switch position.
        EXPECT_EQ(row.enabled, c.enabled);
    }
}

// The argument tells whether the contact is verified, matching the action of its row: "untrust"
// for a verified contact, "resetPairing" otherwise. Only the first dialog asks for the
// verification to be cleared.
TEST(ContactResetDialog, UntrustClearsVerificationAndResetForgetsThePairing)
{
    const ContactResetDialog untrust = decideContactResetDialog(true);
    EXPECT_EQ(untrust.titleKey, QLatin1String("untrust"));
    EXPECT_EQ(untrust.textKey, QLatin1String("untrustConfirmation"));
    EXPECT_TRUE(untrust.clearsVerification);
    const ContactResetDialog reset = decideContactResetDialog(false);
    EXPECT_EQ(reset.titleKey, QLatin1String("resetPairing"));
    EXPECT_EQ(reset.textKey, QLatin1String("resetPairingConfirmation"));
    EXPECT_FALSE(reset.clearsVerification);
}

// The in-person notice needs a restriction and a missing authorization together. An online peer
// that is restricted but authorized keeps "filter_online"; without the authorization it reads
// "contactNeedsInPerson", just as an offline one does.
TEST(DeviceCardStatus, RestrictedPeersNotAddedInPersonSaySoWhateverTheirStatus)
{
    struct Case {
        DeviceStatus status;
        bool restricted;
        bool authorized;
        const char *key;
    };
    const Case cases[] = {
        {DeviceStatus::online, false, false, "filter_online"},
        {DeviceStatus::nearby, false, false, "filter_nearby"},
        {DeviceStatus::offline, false, false, "filter_offline"},
        {DeviceStatus::online, true, false, "contactNeedsInPerson"},
        {DeviceStatus::offline, true, false, "contactNeedsInPerson"},
        {DeviceStatus::online, true, true, "filter_online"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(deviceStatusKey(c.status, c.restricted, c.authorized), QLatin1String(c.key));
    }
}

// A missing preview and an empty one are treated alike, and both fall back to the status text. The
// full form ignores the preview even when there is one.
TEST(DeviceCardSubtitle, OnlyTheCompactFormShowsANonEmptyPreview)
{
    EXPECT_EQ(deviceCardSubtitle(true, QStringLiteral("hi"), QStringLiteral("Online")), QStringLiteral("hi"));
    EXPECT_EQ(deviceCardSubtitle(true, QString(), QStringLiteral("Online")), QStringLiteral("Online"));
    EXPECT_EQ(deviceCardSubtitle(true, std::nullopt, QStringLiteral("Online")), QStringLiteral("Online"));
    EXPECT_EQ(deviceCardSubtitle(false, QStringLiteral("hi"), QStringLiteral("Online")), QStringLiteral("Online"));
}

// The first argument says whether there is history, and it wins over the status: an offline device
// with history opens its chat. Without history the status decides, and only nearby leads to a
// connection request.
TEST(DeviceCardTap, HistoryOrOnlineOpensTheChatNearbyAsksOtherwiseOffline)
{
    EXPECT_EQ(decideDeviceCardTap(false, DeviceStatus::offline), DeviceCardTap::showOffline);
    EXPECT_EQ(decideDeviceCardTap(false, DeviceStatus::nearby), DeviceCardTap::requestConnection);
    EXPECT_EQ(decideDeviceCardTap(true, DeviceStatus::offline), DeviceCardTap::openChat);
    EXPECT_EQ(decideDeviceCardTap(true, DeviceStatus::nearby), DeviceCardTap::openChat);
    EXPECT_EQ(decideDeviceCardTap(false, DeviceStatus::online), DeviceCardTap::openChat);
}

// After the status come the flags for a profile, for consent and for trust. The lists are compared
// whole, so the order of the entries is checked too: "profile" comes first when present, and
// "block" stays last.
TEST(DeviceCardMenu, EntriesFollowStatusConsentTrustAndProfile)
{
    struct Case {
        const char *name;
        DeviceCardMenuInput input;
        QStringList entries;
    };
    // The status fills the place after "report": online gives "disconnect" and "chat", nearby
    // gives "connect", offline gives nothing.
    const Case cases[] = {
        {"online", {DeviceStatus::online, false, false, false},
         {"report", "disconnect", "chat", "remove_messages", "block"}},
        {"nearby", {DeviceStatus::nearby, false, false, false}, {"report", "connect", "remove_messages", "block"}},
        {"offline", {DeviceStatus::offline, false, false, false}, {"report", "remove_messages", "block"}},
        {"consented and trusted", {DeviceStatus::offline, false, true, true},
         {"report", "reset_pairing", "remove_messages", "untrust", "block"}},
        {"profile first", {DeviceStatus::offline, true, false, false},
         {"profile", "report", "remove_messages", "block"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deviceCardMenu(c.input), c.entries);
    }
    // The block question is chosen apart from the menu, by a single flag.
    EXPECT_EQ(blockConfirmationKey(true), QLatin1String("blockUserConfirm"));
    EXPECT_EQ(blockConfirmationKey(false), QLatin1String("anonymousBlockHint"));
}

// The second argument is the chip's new selected state. Status has a value for no filter, so
// deselecting online or nearby yields all. For the type, nullopt means that the current filter
// stays, which a caller must not take for a cleared filter.
TEST(FilterChips, DeselectingStatusGivesAllAndDeselectingTypeChangesNothing)
{
    EXPECT_EQ(statusFilterAfterChip(DeviceStatus::online, true), DeviceStatus::online);
    EXPECT_EQ(statusFilterAfterChip(DeviceStatus::online, false), DeviceStatus::all);
    EXPECT_EQ(statusFilterAfterChip(DeviceStatus::nearby, false), DeviceStatus::all);
    EXPECT_EQ(typeFilterAfterChip(DeviceType::trusted, true), DeviceType::trusted);
    EXPECT_EQ(typeFilterAfterChip(DeviceType::trusted, false), std::nullopt);
}

// The second argument matters for unspecified: it turns no mark into the person, the same mark
// that other gets without it.
TEST(GenderMarks, OtherIsTheGreyPersonAndUnspecifiedOnlyWhereShown)
{
    EXPECT_EQ(genderMark(Gender::male, false), GenderMark::Male);
    EXPECT_EQ(genderMark(Gender::female, false), GenderMark::Female);
    EXPECT_EQ(genderMark(Gender::other, false), GenderMark::Person);
    EXPECT_EQ(genderMark(Gender::unspecified, false), GenderMark::None);
    EXPECT_EQ(genderMark(Gender::unspecified, true), GenderMark::Person);
}

// Builds a nearby device whose profile is read from its array form, with the given avatar pair of
// colour number and symbol in second place. The read can come back empty, so callers assert on
// socialProfile before using the result.
Device withProfile(const wendl::Json &avatar)
{
    Device device = Device::fromNearby(20, QString(), Gender::unspecified, QStringLiteral("p"), false, QString(),
                                       QStringLiteral("Zoë"));
    // [version, avatar, about, availability, interests, photo hint, remaining]
    device.socialProfile = wendl::SocialProfileAnnouncement::read(
        wendl::Json::array({1, avatar, nullptr, 1, wendl::Json::array({3}), nullptr, nullptr}));
    return device;
}

TEST(UserAvatar, PersonIconOnlyForASocialProfileWithoutAComposedAvatar)
{
    // This device has no social profile at all, so it gets neither the person icon nor an avatar.
    const Device plain = Device::fromNearby(0, QString(), Gender::unspecified, QStringLiteral("p"), false,
                                            QString(), QStringLiteral("Zoë"));
    const UserAvatarLook none = decideUserAvatar(plain);
    EXPECT_FALSE(none.personIcon);
    EXPECT_FALSE(none.avatar);

    // Colour 0 with a null symbol is still a readable profile, but it holds no composed avatar,
    // and that is the one case that asks for the person icon.
    const Device hidden = withProfile(wendl::Json::array({0, nullptr}));
    ASSERT_TRUE(hidden.socialProfile);
    EXPECT_TRUE(decideUserAvatar(hidden).personIcon);

    // Colour number 4 reads as violet. With a symbol beside it the avatar is composed, so the icon
    // gives way to it.
    const Device violet = withProfile(wendl::Json::array({4, "\u2605"}));
    ASSERT_TRUE(violet.socialProfile);
    const UserAvatarLook look = decideUserAvatar(violet);
    EXPECT_FALSE(look.personIcon);
    ASSERT_TRUE(look.avatar);
    EXPECT_EQ(look.avatar->color(), wendl::ProfileAvatarColor::violet);
}

// One helper goes through both states in turn. With only a name set, "Zoë" gives "Z" on the blue
// background.
TEST(SocialAvatar, WithoutAComposedAvatarTheNameGivesTheSymbolInBlue)
{
    SocialAvatarHelper helper;
    helper.setName(QStringLiteral("Zoë"));
    EXPECT_EQ(helper.symbol(), QStringLiteral("Z"));
    EXPECT_EQ(helper.background(), socialAvatarColors(wendl::ProfileAvatarColor::blue).background);
    // The name stays set while colour and symbol are added, so the star in place of "Z" shows that
    // a composed symbol wins over the initial. The colour is handed over as the enum's number.
    helper.setAvatarColor(int(wendl::ProfileAvatarColor::teal));
    helper.setAvatarSymbol(QStringLiteral("\u2605"));
    EXPECT_EQ(helper.symbol(), QStringLiteral("\u2605"));
    EXPECT_EQ(helper.foreground(), socialAvatarColors(wendl::ProfileAvatarColor::teal).foreground);
}

} // namespace
