// Who may reach the user with a check-in: one table of origins and standings.
#include "service/safety/arrival_access_policy.h"

#include <gtest/gtest.h>

#include <map>

using namespace wendloper;

namespace {

// Checks the access policy by starting from facts under which a check-in is permitted and changing
// only what each table row names. Every row gets fresh facts and a new policy, which is asked both
// whether it permits the origin and whether the origin is revoked. The two answers fold into one
// of three decisions, and they must never both be true.
const QString kAuthor = QStringLiteral("author");
const QString kGroup = QStringLiteral("group-1");
const QString kMe = QStringLiteral("me");

// The defaults permit both a private and a group check-in, so a row's result comes from its own
// change. The overrides only read these fields and add no rules of their own.
struct Facts final : ArrivalAccessFacts {
    bool inPerson = false;
    QSet<QString> authorized{kAuthor};
    QSet<QString> blocked;
    QSet<QString> muted;
    QSet<QString> hidden;
    QSet<QString> known{kAuthor};
    bool available = true;
    QSet<QString> unreadable;
    std::map<QString, SafetyGroup> groups;
    bool restriction = false;
    QSet<QString> permitted{kGroup};
    bool alarms = true;

    Facts()
    {
        SafetyGroup g;
        g.id = kGroup;
        g.accepted = true;
        // The author comes first because one row calls removeFirst() to drop the author from the
        // members while leaving the author in joined.
        g.members = {wendl::PeerProfile{kAuthor, QStringLiteral("A")}, wendl::PeerProfile{kMe, QStringLiteral("Me")}};
        // Membership and joining are separate facts: rows remove either person from this set, or
        // the author from the list above, and each change alone revokes.
        g.joined = {kAuthor, kMe};
        groups[kGroup] = g;
    }

    bool inPersonOnly() const override { return inPerson; }
    bool isAuthorizedContact(const QString &p) const override { return authorized.contains(p); }
    bool isBlacklisted(const QString &p) const override { return blocked.contains(p); }
    // Inverted on purpose: the set lists muted people, while the policy asks whether a profile is
    // shown.
    bool showsProfile(const QString &p) const override { return !muted.contains(p); }
    bool isHidden(const QString &c) const override { return hidden.contains(c); }
    bool hasKnownIdentity(const QString &p) const override { return known.contains(p); }
    bool groupsAvailable() const override { return available; }
    QSet<QString> unreadableGroups() const override { return unreadable; }
    std::optional<SafetyGroup> group(const QString &id) const override
    {
        // A missing id gives an empty optional, which is how clearing the map turns the group into
        // an unknown one.
        const auto found = groups.find(id);
        return found == groups.end() ? std::nullopt : std::optional(found->second);
    }
    bool contactRestrictionSelected() const override { return restriction; }
    bool groupPermitted(const QString &id) const override { return permitted.contains(id); }
    QString localGroupMemberId() const override { return kMe; }
    bool canMaintainArrivalAlarms() const override { return alarms; }
};

// Undecided is not an answer from the policy; it stands for both permits and revoked being false.
enum class Decision { permitted, revoked, undecided };

// The flag chooses between a private and a group origin, and the change runs on that row's own
// facts before the policy is built.
struct Case {
    const char *name;
    bool group;
    std::function<void(Facts &)> change;
    Decision expected;
};

} // namespace

TEST(ArrivalAccessPolicyTest, DecidesEveryStanding)
{
    const std::vector<Case> cases = {
        {"private contact", false, [](Facts &) {}, Decision::permitted},
        {"group member", true, [](Facts &) {}, Decision::permitted},
        {"blocked author", false, [](Facts &f) { f.blocked.insert(kAuthor); }, Decision::revoked},
        {"blocked author in a group", true, [](Facts &f) { f.blocked.insert(kAuthor); }, Decision::revoked},
        {"muted author", false, [](Facts &f) { f.muted.insert(kAuthor); }, Decision::revoked},
        {"hidden content", false, [](Facts &f) { f.hidden.insert(QStringLiteral("m1")); }, Decision::revoked},
        {"not authorized under in-person-only", false,
         [](Facts &f) {
             // Both changes are needed: the mode alone still permits an authorized author, as the
             // next row shows.
             f.inPerson = true;
             f.authorized.clear();
         },
         Decision::revoked},
        {"authorized under in-person-only", false, [](Facts &f) { f.inPerson = true; }, Decision::permitted},
        {"private author no longer known", false, [](Facts &f) { f.known.clear(); }, Decision::revoked},
        {"group author need not be a known contact", true, [](Facts &f) { f.known.clear(); }, Decision::permitted},
        {"unknown group", true, [](Facts &f) { f.groups.clear(); }, Decision::revoked},
        {"declined group", true, [](Facts &f) { f.groups[kGroup].declined = true; }, Decision::revoked},
        {"group not accepted", true, [](Facts &f) { f.groups[kGroup].accepted = false; }, Decision::revoked},
        {"group left", true, [](Facts &f) { f.groups[kGroup].joined.remove(kMe); }, Decision::revoked},
        {"author left the group", true, [](Facts &f) { f.groups[kGroup].joined.remove(kAuthor); }, Decision::revoked},
        {"author joined but not in the manifest", true,
         [](Facts &f) { f.groups[kGroup].members.removeFirst(); }, Decision::revoked},
        {"group not permitted under a restriction", true,
         [](Facts &f) {
             // The restriction has to be selected as well, since the permitted set is about group
             // choice under a restriction.
             f.restriction = true;
             f.permitted.clear();
         },
         Decision::revoked},
        {"groups not yet available", true,
         [](Facts &f) {
             // A missing group would revoke by itself, as in the unknown group row. While groups
             // are not available, its absence proves nothing, so the result stays undecided.
             f.available = false;
             f.groups.clear();
         },
         Decision::undecided},
        {"group set aside as unreadable", true,
         [](Facts &f) {
             // The same distinction for a single group: it is missing from the map but listed as
             // unreadable, so it must not be taken for one that is gone.
             f.unreadable.insert(kGroup);
             f.groups.clear();
         },
         Decision::undecided},
        {"arrival alarms not allowed", false, [](Facts &f) { f.alarms = false; }, Decision::undecided},
        {"arrival alarms not allowed, blocked", false,
         [](Facts &f) {
             // Missing alarms alone leave the matter undecided, but a block must still revoke, so
             // the alarm check may not hide it.
             f.alarms = false;
             f.blocked.insert(kAuthor);
         },
         Decision::revoked},
    };
    for (const Case &c : cases) {
        Facts facts;
        c.change(facts);
        const ArrivalAccessPolicy policy(facts);
        // The group id and its name are set together or both left empty. The content id m1 has to
        // match the one the hidden content row inserts.
        const ArrivalOrigin origin{kAuthor, QStringLiteral("Author"), c.group ? std::optional(kGroup) : std::nullopt,
                                   c.group ? std::optional(QStringLiteral("Hikers")) : std::nullopt,
                                   QStringLiteral("m1")};
        const bool permits = policy.permits(origin);
        const bool revoked = policy.revoked(origin);
        // This order would hide a contradiction: with both answers true, a row expecting permitted
        // would still match. The separate check below catches that.
        const Decision got = permits ? Decision::permitted : revoked ? Decision::revoked : Decision::undecided;
        EXPECT_FALSE(permits && revoked) << c.name;
        EXPECT_EQ(got, c.expected) << c.name;
    }
}
