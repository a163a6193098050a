/*
 * Exercises `DiscoveryIdentity`, which shows strangers a changing alias while contacts can
 * recognise it by tags made from a shared secret and that alias. Each test builds its own
 * `DiscoveryFixture`, which supplies the identity, a clock moved by `f.time.advance`, a count of
 * persists and the owner's metadata. Answers are checked through the methods and, where storage
 * matters, through the `discovery` section of that metadata. `f.restart()` loads that section
 * again, so tests that plant stored state edit the JSON first and restart afterwards.
 */
#include "core/bytes.h"
#include "support/discovery_fixture.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using namespace std::chrono_literals;
using test::DiscoveryFixture;
using test::run;

const DiscoveryIdentity::ContactFilter everyone = [](const QString &) { return true; };

// Two windows run from the same restart: the old alias has left `recentlyRetired` by 91 s but
// stays a `recipient` far longer. The second advance is 86'490 - 91 = 86'399 s, which puts the
// clock at exactly 86'490 s; that still counts, and one second more ends it.
TEST(DiscoveryIdentity, PreviousRunsAliasStaysARecipientFor86490Seconds)
{
    DiscoveryFixture f;
    const QString previous = f.discovery->current().id();
    f.restart();
    EXPECT_NE(f.discovery->current().id(), previous);
    EXPECT_TRUE(f.discovery->owns(previous));
    ASSERT_EQ(f.discovery->recentlyRetired().size(), 1u);
    EXPECT_EQ(f.discovery->recentlyRetired().front()->id(), previous);

    f.time.advance(91s);
    EXPECT_TRUE(f.discovery->recentlyRetired().empty());
    f.time.advance(86'490s - 91s);
    ASSERT_NE(f.discovery->recipient(previous), nullptr);
    EXPECT_EQ(f.discovery->recipient(previous)->id(), previous);
    f.time.advance(1s);
    EXPECT_EQ(f.discovery->recipient(previous), nullptr);
    EXPECT_NE(f.discovery->recipient(f.discovery->current().id()), nullptr);
}

// The wait includes its end: 899 s is refused, 899 + 1 = 900 s is accepted. The refused call must
// not restart the wait, or the call one second later would be refused as well.
TEST(DiscoveryIdentity, UnforcedRotationWaitsNineHundredSeconds)
{
    DiscoveryFixture f;
    const QString first = f.discovery->current().id();
    f.time.advance(899s);
    EXPECT_FALSE(run(f.discovery->rotate()));
    EXPECT_EQ(f.discovery->current().id(), first);
    f.time.advance(1s);
    EXPECT_TRUE(run(f.discovery->rotate()));
    EXPECT_NE(f.discovery->current().id(), first);
    EXPECT_EQ(f.discovery->recentlyRetired().front()->id(), first);
}

// The first identity plus 101 forced rotations make 102, and 100 are kept, so the two oldest go.
// Time is not advanced here, so the count, not the age, drops `first`. Passing `true` skips the
// 900 s wait. The generation counts identities made rather than kept, hence 102.
TEST(DiscoveryIdentity, KeepsAtMostOneHundredIdentitiesWithTheCurrentOne)
{
    DiscoveryFixture f;
    const QString first = f.discovery->current().id();
    for (int i = 0; i < 101; ++i) {
        ASSERT_TRUE(run(f.discovery->rotate(true)));
    }
    EXPECT_FALSE(f.discovery->owns(first));
    EXPECT_TRUE(f.discovery->owns(f.discovery->current().id()));
    EXPECT_EQ(f.owner->metadata()["discovery"]["keys"].size(), 100u);
    EXPECT_EQ(f.owner->metadata()["discovery"]["generation"], 102);
}

TEST(DiscoveryIdentity, PublicProfileShowsSixteenTagsAndMovesOnEveryThirtySeconds)
{
    DiscoveryFixture f;
    std::vector<DiscoveryFixture::Contact> contacts;
    for (int i = 0; i < 20; ++i) {
        contacts.push_back(f.addContact(QStringLiteral("c%1").arg(i)));
    }
    const QString alias = f.discovery->current().id();
    // Wraps the index so that callers can pass `start + i` beyond the last contact. Tags depend on
    // the alias too, so `alias` must still be current when the profile is built; this test never
    // rotates.
    const auto tagOf = [&](std::size_t i) {
        return DiscoveryIdentity::recognitionTag(contacts[i % 20].secret, alias);
    };
    PeerProfile own;
    own.name = QStringLiteral("Me");

    // Integer division numbers the thirty-second slot, and each slot moves the window on by 16
    // contacts. Slot 7 starts at 112 % 20 = 12 and covers contacts 12 to 19, then 0 to 7. Slot 8
    // starts at 128 % 20 = 8, so contacts 8 to 11, left out before, come first.
    const auto startOf = [&] {
        return std::size_t(((f.clock.now().millis() / 30'000) * 16) % 20);
    };
    const PeerProfile shown = f.discovery->publicProfile(own, everyone);
    ASSERT_EQ(shown.recognition.size(), 16);
    const std::size_t start = startOf();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(shown.recognition[i], tagOf(start + std::size_t(i))) << i;
        EXPECT_EQ(shown.recognition[i].size(), 24);
    }

    // An advance of exactly one slot length crosses one slot border wherever in the slot the clock
    // stood, so the start moves by 16 and not by 0 or 32.
    f.time.advance(30s);
    const PeerProfile later = f.discovery->publicProfile(own, everyone);
    EXPECT_EQ(startOf(), (start + 16) % 20);
    EXPECT_EQ(later.recognition.front(), tagOf(start + 16));

    // The filter narrows the eligible contacts.
    const QString only = contacts[3].profile.id;
    const PeerProfile filtered =
        f.discovery->publicProfile(own, [&only](const QString &id) { return id == only; });
    // A single eligible contact gives a single tag; the list is not filled up to sixteen.
    EXPECT_EQ(filtered.recognition, QStringList{tagOf(3)});
}

TEST(DiscoveryIdentity, HiddenProfileIsAnonymousButCarriesTags)
{
    DiscoveryFixture f;
    f.addContact(QStringLiteral("a"));
    PeerProfile own;
    own.name = QStringLiteral("Real name");
    own.age = 30;
    own.hasAge = true;
    own.gender = QStringLiteral("female");
    own.supportsSocialProfile = true;

    const PeerProfile visible = f.discovery->publicProfile(own, everyone);
    EXPECT_EQ(visible.name, own.name);
    EXPECT_EQ(visible.age, 30);
    EXPECT_EQ(visible.identity, f.discovery->current().publicKeys());

    // Only `visible` changes, so each difference below comes from hiding. The tag has to survive
    // it, since that is how a contact can still recognise the device behind the neutral name.
    own.visible = false;
    const PeerProfile hidden = f.discovery->publicProfile(own, everyone);
    EXPECT_EQ(hidden.name, QStringLiteral("Wendloper"));
    EXPECT_EQ(hidden.age, 0);
    EXPECT_FALSE(hidden.hasAge);
    EXPECT_EQ(hidden.gender, QStringLiteral("unspecified"));
    EXPECT_FALSE(hidden.supportsSocialProfile);
    EXPECT_EQ(hidden.recognition.size(), 1);

    // Being visible does not guarantee that the age is shown: 30 was passed on above, 17 is
    // reported as 0.
    own.visible = true;
    own.age = 17;
    EXPECT_EQ(f.discovery->publicProfile(own, everyone).age, 0);
}

TEST(DiscoveryIdentity, UnverifiedContactsAreRecognisableForADayAfterTheLastOutbound)
{
    DiscoveryFixture f;
    const auto unverified = f.addContact(QStringLiteral("u"), false);
    const auto verified = f.addContact(QStringLiteral("v"), true);
    const QString id = unverified.profile.id;
    EXPECT_FALSE(f.discovery->allowsRecognition(id));
    EXPECT_TRUE(f.discovery->allowsRecognition(verified.profile.id));
    EXPECT_FALSE(f.discovery->allowsRecognition(QStringLiteral("unknown")));

    const Timestamp sent = f.clock.now();
    run(f.discovery->recordOutbound(id, sent));
    EXPECT_EQ(f.discovery->recognitionDeadline(id), sent.plusMicros(Micros(24h).count()));
    // The deadline is exclusive: recognition holds at 23 h 59 min and has ended at exactly `sent`
    // + 24 h. Alias and binding lifetimes in these tests differ, as their last second still
    // counts.
    f.time.advance(23h + 59min);
    EXPECT_TRUE(f.discovery->allowsRecognition(id));
    f.time.advance(1min);
    EXPECT_FALSE(f.discovery->allowsRecognition(id));
    EXPECT_TRUE(f.discovery->allowsRecognition(verified.profile.id));

    // The switch outranks verification, so a verified contact can be muted.
    run(f.discovery->setRecognition(verified.profile.id, false));
    EXPECT_FALSE(f.discovery->allowsRecognition(verified.profile.id));
}

TEST(DiscoveryIdentity, RecognizeFindsTheContactAndCachesUntilContactsChange)
{
    DiscoveryFixture f;
    // Built but not bound, so the identity does not hold its secret yet and the first `recognize`
    // has to miss.
    const auto contact = DiscoveryFixture::makeContact(QStringLiteral("peer"));
    // What the contact's device would show under its alias.
    PeerProfile seen = contact.aliasProfile;
    seen.recognition = {DiscoveryIdentity::recognitionTag(contact.secret, seen.id)};
    EXPECT_EQ(f.discovery->recognize(seen), std::nullopt);
    // A cached miss still answers nothing until the contacts change.
    run(f.discovery->bind(f.bindingOf(contact)));
    // The same `seen` now matches, so `bind` must have dropped the remembered miss; keeping it
    // would hide a newly added contact.
    const auto found = f.discovery->recognize(seen);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, contact.profile.id);

    // Forgetting has to clear two things: the remembered hit for this profile and the alias
    // binding that `authenticated` looks up.
    run(f.discovery->forget(contact.profile.id));
    EXPECT_EQ(f.discovery->recognize(seen), std::nullopt);
    EXPECT_EQ(f.discovery->authenticated(seen.id), std::nullopt);

    PeerProfile stranger = seen;
    stranger.recognition = {DiscoveryIdentity::recognitionTag(crypto::randomBytes(32), seen.id)};
    EXPECT_EQ(f.discovery->recognize(stranger), std::nullopt);
}

TEST(DiscoveryIdentity, RememberRecognizedBindsTheNewAlias)
{
    DiscoveryFixture f;
    const auto contact = f.addContact(QStringLiteral("peer"));
    // A fresh identity plays the contact's next alias. Only the tag, made from the secret already
    // shared, ties it to the contact, and the tag alone does not authenticate: that takes the
    // binding made by `rememberRecognized`.
    const auto next = run(MeshIdentity::create());
    PeerProfile seen = DiscoveryFixture::profileOf(*next, QStringLiteral("alias"));
    seen.recognition = {DiscoveryIdentity::recognitionTag(contact.secret, seen.id)};
    EXPECT_EQ(f.discovery->authenticated(seen.id), std::nullopt);

    run(f.discovery->rememberRecognized(seen));
    EXPECT_TRUE(f.discovery->isCurrentAlias(seen.id, contact.profile.id));
    EXPECT_EQ(f.discovery->currentPublicProfile(contact.profile.id), seen);
    ASSERT_TRUE(f.discovery->authenticated(seen.id));
    EXPECT_EQ(f.discovery->authenticated(seen.id)->id, contact.profile.id);

    // The binding still holds at exactly 87'390 s and lapses one second later.
    f.time.advance(87'390s);
    EXPECT_TRUE(f.discovery->authenticated(seen.id));
    f.time.advance(1s);
    EXPECT_EQ(f.discovery->authenticated(seen.id), std::nullopt);
}

TEST(DiscoveryIdentity, BindRefusesAChangedKeyAndInPersonWithoutVerification)
{
    DiscoveryFixture f;
    auto contact = f.addContact(QStringLiteral("peer"));
    // Read after the fixture's own bind, so the comparison at the end shows that neither refused
    // call wrote anything.
    const int persists = f.persists;

    auto inPerson = f.bindingOf(contact, false);
    inPerson.inPerson = true;
    test::expectError<ArgumentError>([&] { run(f.discovery->bind(inPerson)); },
                                     QStringLiteral("In-person authorization requires code verification"));

    const auto impostor = run(MeshIdentity::create());
    auto changed = f.bindingOf(contact);
    // Only the keys are swapped while the contact id stays: a known id must not take on another
    // identity.
    changed.contact.identity = impostor->publicKeys();
    test::expectError<StateError>([&] { run(f.discovery->bind(changed)); },
                                  QStringLiteral("Peer identity changed"));
    EXPECT_EQ(f.persists, persists);
    EXPECT_EQ(f.discovery->contactKeys().at(contact.profile.id), contact.identity->id());
}

// A lower generation counts as late news. The profile and current alias of generation 5 stand
// against generation 4, while verification, in-person authorization, the refreshed secret and a
// binding for the late alias are still taken over.
TEST(DiscoveryIdentity, OlderGenerationKeepsProfileAndAliasButRefreshesBindings)
{
    DiscoveryFixture f;
    auto contact = DiscoveryFixture::makeContact(QStringLiteral("first"));
    auto binding = f.bindingOf(contact, false);
    binding.generation = 5;
    run(f.discovery->bind(binding));

    const auto older = run(MeshIdentity::create());
    // Copied from the first binding so that the peer's keys stay the same; other keys would be
    // refused as a changed identity before the generation rule could show.
    auto stale = binding;
    stale.generation = 4;
    stale.alias = DiscoveryFixture::profileOf(*older, QStringLiteral("old alias"));
    stale.contact.name = QStringLiteral("renamed");
    stale.verified = true;
    stale.inPerson = true;
    stale.refreshSecret = true;
    stale.secret = crypto::randomBytes(32);
    run(f.discovery->bind(stale));

    const QString id = contact.profile.id;
    EXPECT_EQ(f.discovery->knownContacts().front().name, QStringLiteral("first"));
    EXPECT_TRUE(f.discovery->isCurrentAlias(contact.aliasProfile.id, id));
    EXPECT_TRUE(f.discovery->hasInPersonAuthorization(id));
    EXPECT_EQ(f.discovery->pins().at(id), contact.identity->id());
    // Being bound and being current are separate: the late alias authenticates although
    // `isCurrentAlias` still names the earlier one.
    ASSERT_TRUE(f.discovery->authenticated(stale.alias.id));
    // The refreshed secret is the one used from now on.
    EXPECT_EQ(f.owner->metadata()["discovery"]["contacts"][id.toStdString()]["secret"],
              base64Encode(stale.secret).toStdString());

    // In-person authorization needs verification, so clearing the latter must remove both it and
    // the pin.
    run(f.discovery->clearVerification(id));
    EXPECT_FALSE(f.discovery->hasInPersonAuthorization(id));
    EXPECT_TRUE(f.discovery->pins().empty());
}

TEST(DiscoveryIdentity, RecordOutboundIgnoresFutureTimesAndSavesEveryFiveMinutes)
{
    DiscoveryFixture f;
    const auto contact = f.addContact(QStringLiteral("peer"), false);
    const QString id = contact.profile.id;
    // Returns a copy of the stored value, so `saved` stays as it was when later calls write.
    const auto lastOutbound = [&] {
        return f.owner->metadata()["discovery"]["contacts"][id.toStdString()]["lastOutbound"];
    };

    run(f.discovery->recordOutbound(id, f.clock.now().plusMicros(Micros(10s).count())));
    EXPECT_FALSE(f.discovery->allowsRecognition(id));

    int persists = f.persists;
    run(f.discovery->recordOutbound(id, f.clock.now()));
    EXPECT_EQ(f.persists, ++persists);
    const auto saved = lastOutbound();
    // Saves are spaced by 300 s from the last save: at 100 s nothing is written, at 100 + 200 =
    // 300 s the next write happens. The unsaved call must not restart the interval, or only 200 s
    // would have passed.
    f.time.advance(100s);
    run(f.discovery->recordOutbound(id, f.clock.now()));
    EXPECT_EQ(f.persists, persists);
    EXPECT_EQ(lastOutbound(), saved);
    f.time.advance(200s);
    run(f.discovery->recordOutbound(id, f.clock.now()));
    EXPECT_EQ(f.persists, ++persists);
    EXPECT_EQ(lastOutbound(), f.clock.now().toIsoUtc().toStdString());

    // An earlier time never moves the stored value back.
    run(f.discovery->recordOutbound(id, f.clock.now().plusMicros(-Micros(1h).count())));
    // A time one hour ago would leave 23 h; the full 24 h shows that the later value was kept.
    EXPECT_EQ(f.discovery->recognitionDeadline(id), f.clock.now().plusMicros(Micros(24h).count()));
}

TEST(DiscoveryIdentity, StoredOutboundTimeInTheFutureIsReplacedByNow)
{
    DiscoveryFixture f;
    const auto contact = f.addContact(QStringLiteral("peer"), false);
    const std::string id = contact.profile.id.toStdString();
    // Planted in the JSON because `recordOutbound` ignores future times. Taken at face value, it
    // would keep recognition open for 5 + 24 = 29 h.
    f.owner->metadata()["discovery"]["contacts"][id]["lastOutbound"] =
        f.clock.now().plusMicros(Micros(5h).count()).toIsoUtc().toStdString();
    f.restart();
    EXPECT_FALSE(f.discovery->allowsRecognition(contact.profile.id));

    // The recorded time is one second old, yet the deadline lies a full 24 h ahead. The stored
    // future time is cut to now, and an earlier time does not move that back.
    run(f.discovery->recordOutbound(contact.profile.id, f.clock.now().plusMicros(-1'000'000)));
    EXPECT_TRUE(f.discovery->allowsRecognition(contact.profile.id));
    EXPECT_EQ(f.discovery->recognitionDeadline(contact.profile.id),
              f.clock.now().plusMicros(Micros(24h).count()));
}

TEST(DiscoveryIdentity, RestartRestoresContactsBindingsAndGeneration)
{
    DiscoveryFixture f;
    const auto contact = f.addContact(QStringLiteral("peer"));
    f.restart();
    EXPECT_EQ(f.discovery->knownContacts().size(), 1);
    EXPECT_TRUE(f.discovery->authenticated(contact.aliasProfile.id));
    // Each start makes a new identity and counts it: 1 at creation, 2 after the restart.
    EXPECT_EQ(f.owner->metadata()["discovery"]["generation"], 2);
}

TEST(DiscoveryIdentity, TrustedOnlyStateRestoresVerifiedContacts)
{
    DiscoveryFixture f;
    const auto contact = f.addContact(QStringLiteral("peer"), false);
    Json &state = f.owner->metadata()["discovery"];
    Json record = state["contacts"][contact.profile.id.toStdString()];
    // The contact was added unverified and the record now lacks the flag, so only its place under
    // `trusted` can make it count as verified.
    record.erase("verified");
    state.erase("contacts");
    state["trusted"] = Json::object({{contact.profile.id.toStdString(), record}});
    f.restart();
    EXPECT_TRUE(f.discovery->allowsRecognition(contact.profile.id));
    EXPECT_EQ(f.discovery->pins().size(), 1u);
}

// A store written before contacts were kept as typed records: every field as it stood on disk,
// including a record whose profile no longer parses and bindings past their lifetime.
TEST(DiscoveryIdentity, AStoreInTheEarlierFormLoadsAndAnswersAsBefore)
{
    DiscoveryFixture f;
    const auto inPerson = DiscoveryFixture::makeContact(QStringLiteral("in person"));
    const auto outbound = DiscoveryFixture::makeContact(QStringLiteral("outbound"));
    const auto muted = DiscoveryFixture::makeContact(QStringLiteral("muted"));
    const auto broken = DiscoveryFixture::makeContact(QStringLiteral("broken"));
    // Gets no contact record. It lends its profile to the `wireProfile` of `inPerson` and its
    // alias to a binding without a contact.
    const auto wire = DiscoveryFixture::makeContact(QStringLiteral("wire"));
    const Timestamp now = f.clock.now();
    const auto iso = [&](Micros before) { return now.plusMicros(-before.count()).toIsoUtc().toStdString(); };
    const auto id = [](const DiscoveryFixture::Contact &c) { return c.profile.id.toStdString(); };
    const auto secret = [](const DiscoveryFixture::Contact &c) { return base64Encode(c.secret).toStdString(); };

    Json contacts = Json::object();
    // `currentAlias` and `wireProfile` belong to different identities here, which shows which
    // field answers: `isCurrentAlias` follows the alias, `currentPublicProfile` the wire profile.
    contacts[id(inPerson)] = {{"verified", true},
                              {"inPersonAuthorized", true},
                              {"lastOutbound", nullptr},
                              {"recognitionDisabled", false},
                              {"profile", inPerson.profile.toJson()},
                              {"currentAlias", inPerson.aliasProfile.id.toStdString()},
                              {"wireProfile", wire.aliasProfile.toJson()},
                              {"generation", 3},
                              {"secret", secret(inPerson)}};
    // Unverified, with the last outbound 2 h ago, so 24 - 2 = 22 h of recognition remain. Its
    // `currentAlias` is null although a binding for its alias follows, and that binding alone must
    // not make the alias current.
    contacts[id(outbound)] = {{"verified", false},
                              {"lastOutbound", iso(std::chrono::hours(2))},
                              {"recognitionDisabled", false},
                              {"profile", outbound.profile.toJson()},
                              {"currentAlias", nullptr},
                              {"wireProfile", nullptr},
                              {"generation", nullptr},
                              {"secret", secret(outbound)}};
    // Verified, but the user turned recognition off; an older record without a generation.
    contacts[id(muted)] = {{"verified", true},
                           {"recognitionDisabled", true},
                           {"profile", muted.profile.toJson()},
                           {"secret", secret(muted)}};
    // Not a boolean "verified", and a profile that no longer parses.
    contacts[id(broken)] = {{"verified", "yes"},
                            {"lastOutbound", "not a time"},
                            {"profile", "not a profile"},
                            {"secret", secret(broken)}};
    // Keyed by alias id, with `verified` as the start of the 87'390 s lifetime: 1 h is 3'600 s and
    // holds, 25 h is 90'000 s and has lapsed.
    Json bindings = Json::object();
    bindings[inPerson.aliasProfile.id.toStdString()] = {{"profile", inPerson.profile.toJson()},
                                                        {"verified", iso(std::chrono::hours(1))}};
    bindings[outbound.aliasProfile.id.toStdString()] = {{"profile", outbound.profile.toJson()},
                                                        {"verified", iso(std::chrono::hours(25))}};
    // A binding of a contact that is no longer stored.
    bindings[wire.aliasProfile.id.toStdString()] = {{"profile", wire.profile.toJson()},
                                                    {"verified", iso(std::chrono::minutes(1))}};
    Json &state = f.owner->metadata()["discovery"];
    state["contacts"] = contacts;
    state["bindings"] = bindings;
    f.restart();

    // Runs on the planted store and again after a write and a restart, so it must leave the state
    // unchanged; its one `bind` is refused. `d` is fetched on each call because of the restart in
    // between.
    const auto answersAsBefore = [&] {
        DiscoveryIdentity &d = *f.discovery;
        QStringList known;
        for (const PeerProfile &profile : d.knownContacts()) {
            known.append(profile.id);
        }
        // `broken` is missing because its profile cannot be read, yet its record still answers by
        // id below.
        EXPECT_EQ(known, QStringList({inPerson.profile.id, outbound.profile.id, muted.profile.id}));
        EXPECT_EQ(d.knownContacts().front(), inPerson.profile);

        // Holds references, not copies, because the loop singles out `broken` by its address.
        const struct {
            const DiscoveryFixture::Contact &contact;
            bool recognition;
            bool inPersonAuthorized;
            bool pinned;
        } cases[] = {
            {inPerson, true, true, true},
            {outbound, true, false, false},
            {muted, false, false, true},
            {broken, false, false, false},
        };
        const OrderedMap<QString, QString> pins = d.pins();
        const OrderedMap<QString, QString> keys = d.contactKeys();
        // Pinning and recognition are separate: `muted` is pinned though switched off, and
        // `outbound` is allowed by its recent time without a pin. `broken` gets neither, as the
        // text "yes" is not the boolean true and its time cannot be read.
        for (const auto &c : cases) {
            const QString contactId = c.contact.profile.id;
            SCOPED_TRACE(contactId.toStdString());
            EXPECT_EQ(d.allowsRecognition(contactId), c.recognition);
            EXPECT_EQ(d.hasInPersonAuthorization(contactId), c.inPersonAuthorized);
            EXPECT_EQ(pins.contains(contactId), c.pinned);
            if (&c.contact != &broken) {
                EXPECT_EQ(keys.at(contactId), c.contact.identity->id());
            } else {
                EXPECT_FALSE(keys.contains(contactId));
            }
        }
        EXPECT_EQ(d.recognitionDeadline(outbound.profile.id),
                  now.plusMicros(Micros(std::chrono::hours(22)).count()));
        EXPECT_EQ(d.recognitionDeadline(inPerson.profile.id), std::nullopt);
        EXPECT_EQ(d.recognitionDeadline(broken.profile.id), std::nullopt);
        EXPECT_TRUE(d.isCurrentAlias(inPerson.aliasProfile.id, inPerson.profile.id));
        EXPECT_FALSE(d.isCurrentAlias(outbound.aliasProfile.id, outbound.profile.id));
        EXPECT_EQ(d.currentPublicProfile(inPerson.profile.id), wire.aliasProfile);
        EXPECT_EQ(d.currentPublicProfile(outbound.profile.id), std::nullopt);

        EXPECT_EQ(d.authenticated(inPerson.aliasProfile.id), inPerson.profile);
        EXPECT_EQ(d.authenticated(outbound.aliasProfile.id), std::nullopt); // past its lifetime
        EXPECT_EQ(d.authenticated(wire.aliasProfile.id), std::nullopt);     // its contact is gone

        // Recognition uses the stored secrets, muted contacts included; the public profile
        // carries the tags of the contacts that allow it.
        for (const auto *c : {&inPerson, &muted}) {
            PeerProfile seen = c->aliasProfile;
            seen.recognition = {DiscoveryIdentity::recognitionTag(c->secret, seen.id)};
            const std::optional<PeerProfile> found = d.recognize(seen);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->id, c->profile.id);
        }
        // Under the start rule of the sixteen-tag test, with two eligible contacts instead of
        // twenty, slot * 16 % 2 is 0 in every slot, so this order does not depend on the clock.
        const PeerProfile shown = d.publicProfile(PeerProfile{}, everyone);
        EXPECT_EQ(shown.recognition,
                  QStringList({DiscoveryIdentity::recognitionTag(inPerson.secret, shown.id),
                               DiscoveryIdentity::recognitionTag(outbound.secret, shown.id)}));
        test::expectError<StateError>(
            [&] {
                // Puts foreign keys under the id of a loaded contact: keys read from the store
                // must be held to as firmly as keys bound in the same run.
                auto changed = f.bindingOf(DiscoveryFixture::makeContact(QStringLiteral("x")));
                changed.contact.id = inPerson.profile.id;
                run(d.bind(changed));
            },
            QStringLiteral("Peer identity changed"));
    };
    answersAsBefore();

    // A write keeps every record as it was read, less the binding past its lifetime, and the next
    // start answers the same.
    run(f.discovery->rotate(true));
    Json written = f.owner->metadata()["discovery"];
    // Whole-record equality covers unreadable values too: `broken` keeps its odd strings, and
    // `muted` gains no generation or alias field.
    EXPECT_EQ(written["contacts"], contacts);
    // Turns the test's own JSON into the expected result. The binding for the `wire` alias stays,
    // being one minute old, although it authenticates nobody.
    bindings.erase(outbound.aliasProfile.id.toStdString());
    EXPECT_EQ(written["bindings"], bindings);
    // `trusted` repeats the records whose `verified` is the boolean true, so `broken` with its
    // "yes" is not among them.
    EXPECT_EQ(written["trusted"],
              Json::object({{id(inPerson), contacts[id(inPerson)]}, {id(muted), contacts[id(muted)]}}));
    f.restart();
    answersAsBefore();

    // Later changes reach both the answers and what is stored, so they hold across a restart.
    run(f.discovery->clearVerification(inPerson.profile.id));
    run(f.discovery->setRecognition(muted.profile.id, true));
    // An unreadable profile does not block the update: the new time replaces "not a time" and
    // opens recognition for 24 h.
    run(f.discovery->recordOutbound(broken.profile.id, now));
    const auto answersChanged = [&] {
        DiscoveryIdentity &d = *f.discovery;
        EXPECT_FALSE(d.hasInPersonAuthorization(inPerson.profile.id));
        // With verification gone, only an outbound time could allow recognition, and this record's
        // is null.
        EXPECT_FALSE(d.allowsRecognition(inPerson.profile.id));
        EXPECT_FALSE(d.pins().contains(inPerson.profile.id));
        EXPECT_TRUE(d.allowsRecognition(muted.profile.id));
        EXPECT_TRUE(d.allowsRecognition(broken.profile.id));
        EXPECT_EQ(d.recognitionDeadline(broken.profile.id), now.plusMicros(Micros(std::chrono::hours(24)).count()));
    };
    answersChanged();
    f.restart();
    answersChanged();
}

TEST(DiscoveryIdentity, UnrestorableKeyFailsCreation)
{
    DiscoveryFixture f;
    // A damaged key must stop the start with an error; quietly skipping it would lose an alias
    // that peers may still use.
    f.owner->metadata()["discovery"]["keys"][0]["key"] = "not a secret";
    test::expectError<FormatError>([&] { f.restart(); }, QStringLiteral("Invalid identity"));
}

TEST(DiscoveryIdentity, AFailedPersistReachesTheCallerAndTheNextPersistWritesAgain)
{
    DiscoveryFixture f;
    f.failPersist = true;
    const auto contact = DiscoveryFixture::makeContact(QStringLiteral("peer"));
    test::expectError<StateError>([&] { run(f.discovery->bind(f.bindingOf(contact))); },
                                  QStringLiteral("disk full"));
    // The failed bind is not rolled back: the contact is known in memory though its write failed,
    // so the error does not mean that nothing changed.
    EXPECT_EQ(f.discovery->knownContacts().size(), 1);
    f.failPersist = false;
    // This persist writes more than the switch: it also carries the contact from the failed bind,
    // so no second `bind` is needed.
    run(f.discovery->setRecognition(contact.profile.id, true));
    EXPECT_TRUE(f.owner->metadata()["discovery"]["contacts"].contains(contact.profile.id.toStdString()));
}

} // namespace
} // namespace wendl
