// Invitation texts, the inviter's record with its lifetime, and the one claim a joiner makes.

#include "core/bytes.h"
#include "identity/mesh_identity.h"
#include "lan/app_invitation_record.h"
#include "lan/lan_invitation_host.h"
#include "lan_node.h"
#include "wendl_transport/session/secure_session_fixture.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// Has the 24 characters a token needs; cutting it to 23 gives the invalid ID case further down.
const QString token = QStringLiteral("abcdefghijklmnopqrstuvwx");

// Repeats one byte 32 times, so different letters give different keys of the valid length.
QString keyText(char seed)
{
    return base64UrlEncode(QByteArray(32, seed), true);
}

// A null fragment or path selects the valid default, so a case replaces just the part it wants to
// break. A given path replaces the whole path, token included.
QString invitationText(const QString &origin, const QString &fragment = {}, const QString &path = {})
{
    return origin + (path.isNull() ? QStringLiteral("/wendl/invite/") + token : path) + QLatin1Char('#')
           + (fragment.isNull() ? QStringLiteral("v=1&signing=%1&recipient=%2").arg(keyText('s'), keyText('r'))
                                : fragment);
}

// Checks the error's type as well as its message. The handler for Error has to stand before the
// general one, which turns an exception of another type into a test failure that names it.
template<typename Error>
void expectError(const std::function<void()> &call, const QString &message)
{
    try {
        call();
        ADD_FAILURE() << "no error, expected " << message.toStdString();
    } catch (const Error &error) {
        EXPECT_EQ(error.message().toStdString(), message.toStdString());
    } catch (const std::exception &error) {
        ADD_FAILURE() << "unexpected error: " << error.what() << ", expected " << message.toStdString();
    }
}

// An identity with chosen seeds, so that two identities can share one key.
std::shared_ptr<MeshIdentity> identityOf(char signingSeed, char recipientSeed)
{
    Json secret = Json::object();
    secret["signing"] = json::fromString(base64Encode(QByteArray(32, signingSeed)));
    secret["recipient"] = json::fromString(base64Encode(QByteArray(32, recipientSeed)));
    secret["metadata"] = Json::object();
    std::shared_ptr<MeshIdentity> identity;
    // The restored identity is handed out through a pointer because the task itself is not
    // awaited. A QCoro task starts running at the call, so the pointer is set when fill returns,
    // provided restore completes without suspending. The text is taken by value so that the
    // coroutine owns its copy.
    auto fill = [](std::shared_ptr<MeshIdentity> *target, QString text) -> QCoro::Task<> {
        *target = co_await MeshIdentity::restore(std::move(text));
    };
    fill(&identity, json::writeString(secret));
    return identity;
}

TEST(AppInvitationTextTest, EncodeAndParseRoundTripWithItsAddresses)
{
    // One IPv4 and one bracketed IPv6 origin, since the brackets have to survive parsing and
    // encoding.
    for (const QString &origin : {QStringLiteral("http://192.168.1.20:5000"), QStringLiteral("http://[fd00::1]:8080")}) {
        SCOPED_TRACE(origin.toStdString());
        const QString text = invitationText(origin);
        std::shared_ptr<AppInvitationText> qr = AppInvitationQr::parse(text);
        EXPECT_EQ(qr->encode(), text);
        EXPECT_EQ(AppInvitationText::parse(qr->encode())->encode(), text);
        EXPECT_EQ(qr->token(), token);
        EXPECT_EQ(qr->keys().signing(), keyText('s'));
        EXPECT_EQ(qr->keys().recipient(), keyText('r'));
        // The page address ends at the token; the fragment with the keys is not part of it.
        EXPECT_EQ(qr->page().toString(), origin + QStringLiteral("/wendl/invite/") + token);
        QString ws = origin;
        ws.replace(0, 4, QStringLiteral("ws"));
        EXPECT_EQ(qr->socket().toString(), ws + QStringLiteral("/wendl/v1/") + token);
    }
}

TEST(AppInvitationTextTest, EverythingButTheCanonicalFormIsRefused)
{
    const QString origin = QStringLiteral("http://10.0.0.2:5000");
    const QString keys = QStringLiteral("signing=%1&recipient=%2").arg(keyText('s'), keyText('r'));
    const QString unsupported = QStringLiteral("Unsupported app invitation");
    const QString local = QStringLiteral("Local app invitation address required");
    const QString nonCanonical = QStringLiteral("Non-canonical app invitation");
    const QString badKey = QStringLiteral("Invalid invitation public key");
    // A 32-byte key takes 43 base64 characters, which carry 258 bits for 256, so the last
    // character has two spare bits. The B sets one of them: a lenient decoder would ignore it, and
    // one key would then have several spellings.
    QString unusedBits = keyText('\0');
    unusedBits.back() = QLatin1Char('B');
    // The expected message shows which check stops each text. Wrong parameters, paths or queries
    // are unsupported, and addresses outside the accepted local form are refused as such. A text
    // that can be read but would be encoded differently is non-canonical: port 05 is such a case,
    // because encoding writes 5. Changing the order of the checks can therefore change the message
    // and break a row.
    const std::vector<std::pair<QString, QString>> cases{
        {invitationText(origin, QStringLiteral("V=1&") + keys), unsupported},
        {invitationText(origin, QStringLiteral("v=2&") + keys), unsupported},
        {invitationText(origin, QStringLiteral("v=1&") + keys + QStringLiteral("&extra=1")), unsupported},
        {invitationText(origin, QStringLiteral("v=1&v=1&") + keys), unsupported},
        {invitationText(origin) + QLatin1Char(' '), unsupported},
        {origin + QStringLiteral("/wendl/invite/") + token + QStringLiteral("?v=1&") + keys, unsupported},
        {origin + QStringLiteral("/wendl/invite/") + token + QStringLiteral("?x=1#v=1&") + keys, unsupported},
        {origin + QStringLiteral("/wendl/invite/") + token, unsupported},
        {invitationText(origin, {}, QStringLiteral("/wendl/join/") + token), unsupported},
        {invitationText(origin, {}, QStringLiteral("/wendl/invite/") + token + QStringLiteral("/")), unsupported},
        // The order of the three parameters is part of the one canonical spelling.
        {invitationText(origin, QStringLiteral("v=1&recipient=%1&signing=%2").arg(keyText('r'), keyText('s'))),
         nonCanonical},
        {invitationText(QStringLiteral("http://10.0.0.2:80")), local},
        {invitationText(QStringLiteral("http://10.0.0.2")), local},
        {invitationText(QStringLiteral("http://8.8.8.8:5000")), local},
        {invitationText(QStringLiteral("http://wendl.local:5000")), local},
        {invitationText(QStringLiteral("http://[fe80::1%25eth0]:5000")), local},
        {invitationText(QStringLiteral("http://0x7f.1:5000")), local},
        {invitationText(QStringLiteral("https://10.0.0.2:5000")), local},
        {invitationText(QStringLiteral("http://user@10.0.0.2:5000")), local},
        {invitationText(QStringLiteral("http://10.0.0.2:65536")), local},
        {QStringLiteral("not an invitation"), local},
        {invitationText(QStringLiteral("http://[FD00::1]:5000")), nonCanonical},
        {invitationText(QStringLiteral("http://10.0.0.2:05")), nonCanonical},
        {invitationText(QStringLiteral("http://010.0.0.1:5000")), nonCanonical},
        {invitationText(QStringLiteral("HTTP://10.0.0.2:5000")), nonCanonical},
        {invitationText(origin, QStringLiteral("v=1&signing=%1&recipient=%2").arg(keyText('s'), QStringLiteral("%72") + keyText('r').mid(1))),
         nonCanonical},
        {invitationText(origin, QStringLiteral("v=1&signing=%1=&recipient=%2").arg(keyText('s'), keyText('r'))), badKey},
        {invitationText(origin, QStringLiteral("v=1&signing=%1&recipient=%2")
                                    .arg(base64UrlEncode(QByteArray(31, 's'), true), keyText('r'))),
         badKey},
        {invitationText(origin, QStringLiteral("v=1&signing=%1&recipient=%2").arg(keyText('s'), unusedBits)), badKey},
        {invitationText(origin, {}, QStringLiteral("/wendl/invite/") + token.left(23)),
         QStringLiteral("Invalid inventory ID")},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.first.toStdString());
        expectError<FormatError>([&] { AppInvitationText::parse(entry.first); }, entry.second);
    }
}

TEST(AppInvitationTextTest, TheSizeBoundCountsCodeUnitsAndUtf8Bytes)
{
    const QString oversized = QStringLiteral("Oversized app invitation");
    // At the bound the text goes on to the address test.
    expectError<FormatError>([] { AppInvitationText::parse(QString(65536, QLatin1Char('a'))); },
                             QStringLiteral("Local app invitation address required"));
    // One code unit over the bound of 65536 is refused for its size, before the address is looked
    // at.
    expectError<FormatError>([] { AppInvitationText::parse(QString(65537, QLatin1Char('a'))); }, oversized);
    // 40000 euro signs are within the bound as code units, but each takes three bytes in UTF-8,
    // which makes 120000 bytes.
    expectError<FormatError>([] { AppInvitationText::parse(QString(40000, QChar(0x20AC))); }, oversized);
}

TEST(InvitationKeysTest, IdentityMapsAndPeerProofs)
{
    expectError<FormatError>([] { InvitationKeys::fromIdentity(Json{{"signing", base64EncodeUtf8(QByteArray(32, 's'))}}); },
                             QStringLiteral("Missing invitation public key"));
    expectError<FormatError>(
        [] {
            // A key of the wrong type is reported the same way as an absent one.
            InvitationKeys::fromIdentity(Json{{"signing", base64EncodeUtf8(QByteArray(32, 's'))}, {"recipient", 7}});
        },
        QStringLiteral("Missing invitation public key"));
    std::shared_ptr<MeshIdentity> identity = identityOf('a', 'b');
    const InvitationKeys keys = InvitationKeys::fromIdentity(identity->publicKeys());
    // The invitation spells its keys in URL-safe base64, while an identity map uses the padded
    // standard form. Converting there and back must give the very same map, or comparisons with a
    // peer's identity would fail.
    EXPECT_EQ(keys.asIdentity(), identity->publicKeys());
    const PeerProfile proven = profileOf(*identity, QStringLiteral("Ada"));
    EXPECT_TRUE(keys.matches(proven));
    // A profile whose identity hashes to another id never matches.
    PeerProfile claimed = proven;
    // The keys in the profile are still the right ones; only the id no longer fits them. That is
    // enough for tryPeer to yield nothing, so matching keys under a false id don't count.
    claimed.id = identityOf('c', 'd')->id();
    EXPECT_FALSE(InvitationKeys::tryPeer(claimed));
    EXPECT_FALSE(keys.matches(claimed));
    PeerProfile bare = proven;
    // Without an identity map the profile offers no keys to compare, and a matching id alone is no
    // proof.
    bare.identity.reset();
    EXPECT_FALSE(keys.matches(bare));
    // These two share the signing key but not the recipient key; both have to agree.
    EXPECT_FALSE(keys.same(InvitationKeys::fromIdentity(identityOf('a', 'c')->publicKeys())));
    EXPECT_TRUE(keys.same(InvitationKeys::fromIdentity(identityOf('a', 'b')->publicKeys())));
}

// ---- the inviter's record ---------------------------------------------------------------------

struct RecordFixture {
    std::shared_ptr<MeshIdentity> account = identityOf('a', 'b');
    std::shared_ptr<MeshIdentity> discovery = identityOf('c', 'd');
    // Counted in microseconds, as the two-minute limit of 120'000'000 in the lifetime test shows.
    // It starts above zero so that the clock can also be moved.
    qint64 now = 1000;
    std::function<bool()> liveness = [] { return true; };

    // The callbacks read the fixture's fields at each call, so a test can change now or liveness
    // after the record exists. They hold a pointer to the fixture, which therefore has to outlive
    // the record.
    std::shared_ptr<AppInvitationRecord> make()
    {
        return AppInvitationRecord::create(account->id(), *account, [this] { return liveness(); }, *discovery,
                                           [this] { return now; });
    }
};

TEST(AppInvitationRecordTest, CreationNeedsAnAccountAndRotatingKeys)
{
    RecordFixture f;
    expectError<FormatError>([&] { AppInvitationRecord::create({}, *f.account, f.liveness, *f.discovery, [] { return 0; }); },
                             QStringLiteral("Missing account"));
    // The first shares just the signing key with the account, the second just the recipient key,
    // the third both. Any overlap is refused, since it would tie the discovery identity to the
    // account.
    for (const auto &shared : {identityOf('a', 'x'), identityOf('x', 'b'), f.account}) {
        expectError<FormatError>(
            [&] { AppInvitationRecord::create(f.account->id(), *f.account, f.liveness, *shared, [] { return 0; }); },
            QStringLiteral("Rotating discovery keys required"));
    }
    std::shared_ptr<AppInvitationRecord> invitation = f.make();
    EXPECT_TRUE(isToken(invitation->token()));
    // Two records made from the same identities still get different tokens.
    EXPECT_NE(invitation->token(), f.make()->token());
    EXPECT_EQ(invitation->socketPath(), QStringLiteral("/wendl/v1/") + invitation->token());
    EXPECT_TRUE(invitation->available());
}

TEST(AppInvitationRecordTest, TwoMinutesOnAClockThatNeverGoesBack)
{
    RecordFixture f;
    std::shared_ptr<AppInvitationRecord> invitation = f.make();
    // One microsecond before the limit the invitation is live; at exactly two minutes it is over.
    f.now = 1000 + 119'999'999;
    EXPECT_TRUE(invitation->live());
    f.now = 1000 + 120'000'000;
    EXPECT_FALSE(invitation->live());
    // By this reading the invitation would be just 1000 microseconds old, but its end is final and
    // setting the clock back doesn't revive it.
    f.now = 2000;
    EXPECT_FALSE(invitation->live());
    EXPECT_FALSE(invitation->available());

    std::shared_ptr<AppInvitationRecord> stepped = f.make();
    // This record was made at 2000, so 1999 lies before its creation. A clock that runs backwards
    // ends the invitation at once, and returning to 2000 doesn't help.
    f.now = 1999;
    EXPECT_FALSE(stepped->live());
    f.now = 2000;
    EXPECT_FALSE(stepped->live());
}

TEST(AppInvitationRecordTest, TheLivenessCallbackEndsItAndCannotReenter)
{
    RecordFixture f;
    f.liveness = [] { return false; };
    std::shared_ptr<AppInvitationRecord> refused = f.make();
    // Asking live is what consults the callback. One refusal ends the record for good, even if the
    // callback would agree later.
    EXPECT_FALSE(refused->live());
    f.liveness = [] { return true; };
    EXPECT_FALSE(refused->live());

    f.liveness = []() -> bool { throw StateError(QStringLiteral("Page gone")); };
    std::shared_ptr<AppInvitationRecord> thrown = f.make();
    // The callback's exception reaches the caller unchanged, yet it also ends the invitation, as
    // the next check shows.
    expectError<StateError>([&] { thrown->live(); }, QStringLiteral("Page gone"));
    f.liveness = [] { return true; };
    EXPECT_FALSE(thrown->live());

    std::shared_ptr<AppInvitationRecord> asked = f.make();
    std::vector<bool> inner;
    // Asks the record about itself from inside its own callback. Those inner questions get false
    // without calling the callback again, which would recurse without end, and they don't end the
    // invitation: the outer call still returns true.
    f.liveness = [&] {
        inner.push_back(asked->live());
        inner.push_back(asked->available());
        return true;
    };
    EXPECT_TRUE(asked->live());
    // Compared before the next call to live, because a further run of the callback would append to
    // the list.
    EXPECT_EQ(inner, (std::vector<bool>{false, false}));
    EXPECT_TRUE(asked->live());
}

TEST(AppInvitationRecordTest, QrsOnlyForLocalOriginsWhileOpen)
{
    RecordFixture f;
    std::shared_ptr<AppInvitationRecord> invitation = f.make();
    // A lone slash as the path still counts as an origin; a longer path or a query, as tried
    // below, does not.
    std::shared_ptr<AppInvitationText> qr = invitation->textAt(QUrl(QStringLiteral("http://10.0.0.2:5000/")));
    EXPECT_EQ(qr->token(), invitation->token());
    EXPECT_TRUE(qr->keys().same(InvitationKeys::fromIdentity(f.discovery->publicKeys())));
    EXPECT_EQ(AppInvitationText::parse(qr->encode())->encode(), qr->encode());
    // The text carries the rotating discovery keys, so it matches the discovery profile and not
    // the account that issued it.
    EXPECT_TRUE(*qr->matches(profileOf(*f.discovery, QStringLiteral("Ada nearby"))));
    EXPECT_FALSE(*qr->matches(profileOf(*f.account, QStringLiteral("Ada"))));
    expectError<FormatError>([&] { invitation->qrAt(QUrl(QStringLiteral("http://10.0.0.2:5000/x"))); },
                             QStringLiteral("Invalid invitation origin"));
    expectError<FormatError>([&] { invitation->qrAt(QUrl(QStringLiteral("http://10.0.0.2:5000?a=1"))); },
                             QStringLiteral("Invalid invitation origin"));
    expectError<FormatError>([&] { invitation->qrAt(QUrl(QStringLiteral("http://10.0.0.2:80"))); },
                             QStringLiteral("Local app invitation address required"));
    expectError<FormatError>([&] { invitation->qrAt(QUrl(QStringLiteral("http://1.1.1.1:5000"))); },
                             QStringLiteral("Local app invitation address required"));
    invitation->retire();
    // Retiring twice is allowed, and the second call changes nothing.
    invitation->retire();
    // The origin is a valid one, so the refusal comes from the ended state alone, and it is a
    // StateError where a bad origin gives a FormatError.
    expectError<StateError>([&] { invitation->qrAt(QUrl(QStringLiteral("http://10.0.0.2:5000"))); },
                            QStringLiteral("Invitation ended"));
}

// ---- claims over sessions ---------------------------------------------------------------------

// Bo (side 1) invites; Ada (side 0) joins. Each case changes one thing of the right joiner.
TEST(AppInvitationClaimTest, OnlyTheRightJoinerClaims)
{
    struct Case {
        const char *name;
        std::function<void(SecureSessionSetup &)> inviter;
        std::function<void(SecureSessionSetup &)> joiner;
        // The defaults describe a refused claim by the inviter's side with the full token, so a
        // row spells out only what departs from that.
        bool claimWithJoinerSide = false;
        int tokenCut = 0;
        bool claims = false;
        bool waving = false; // the joiner waves in the adults band
    };
    auto approval = [](SecureSessionSetup &setup) { setup.requireCodeApproval = true; };
    // Just the first row may claim. The others fail for one reason each: claiming on the side that
    // opened the session, a session for verification only, no code approval required, a token of
    // 23 characters, or a joiner who waves.
    const std::vector<Case> cases{
        {"right joiner", approval, {}, false, 0, true},
        {"initiator", approval, approval, true, 0, false},
        {"verification only", [](SecureSessionSetup &s) { s.requireCodeApproval = true; s.verificationOnly = true; },
         [](SecureSessionSetup &s) { s.verificationOnly = true; }, false, 0, false},
        {"no code approval", {}, {}, false, 0, false},
        {"token one short", approval, {}, false, 1, false},
        {"wave band",
         [](SecureSessionSetup &s) {
             s.requireCodeApproval = true;
             s.supportsSociable = true;
         },
         [](SecureSessionSetup &s) {
             s.supportsSociable = true;
             s.requestedByUser = true;
             s.localWaveBand = WaveAgeBand::adults;
         },
         false, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SecureSessionPair pair;
        if (c.waving) {
            pair.a.band = WaveAgeBand::adults;
            pair.b.band = WaveAgeBand::adults;
        }
        // The record is built from the identities of the side that claims. In the initiator row
        // the keys are therefore right, and the session's direction is what gets it refused.
        const SessionIdentities &own = c.claimWithJoinerSide ? pair.a.ids : pair.b.ids;
        std::shared_ptr<AppInvitationRecord> invitation = AppInvitationRecord::create(
            own.privateProfile.id, *own.privateIdentity, [] { return true; }, *own.publicIdentity, [] { return 0; });
        pair.make(0, c.joiner);
        pair.make(1, c.inviter);
        pair.start();
        SecureSession &session = c.claimWithJoinerSide ? *pair.sa : *pair.sb;
        // Claims are tried while the session is still pairing, before either side has approved the
        // code.
        ASSERT_EQ(session.state(), SessionState::pairing);
        const QString presented = invitation->token().left(invitation->token().size() - c.tokenCut);
        std::shared_ptr<AppInvitationClaim> claim = invitation->claim(session, presented);
        EXPECT_EQ(claim != nullptr, c.claims);
        // A refused claim must leave the invitation open for the right joiner; a successful one
        // takes it off offer at once.
        EXPECT_EQ(invitation->available(), !c.claims);
        if (!claim) {
            continue;
        }
        EXPECT_TRUE(claim->current());
        // The claim can't be repeated, not even by the same session with the full token.
        EXPECT_FALSE(invitation->claim(session, invitation->token()));
        expectError<StateError>([&] { invitation->qrAt(QUrl(QStringLiteral("http://10.0.0.2:5000"))); },
                                QStringLiteral("Invitation ended"));
        pair.sb->close();
        settle();
        // The order of these three checks matters. The record itself doesn't notice that the
        // session closed and still reports live; asking the claim whether it is current finds the
        // closed session and ends the invitation, so live is false afterwards.
        EXPECT_TRUE(invitation->live());
        EXPECT_FALSE(claim->current());
        EXPECT_FALSE(invitation->live());
    }
}

// The session a node opens towards an invitation, or nothing when the inviter refused it.
QPointer<SecureSession> joined(LanNode &node, std::shared_ptr<AppInvitationQr> qr)
{
    // A refusal may show up as an exception or as a session that closes later, so callers have to
    // handle both. The QPointer becomes null by itself if the session object is deleted while a
    // test is still waiting on it.
    try {
        return run(node.transport->connectInvitation(std::move(qr), [] { return true; }));
    } catch (const WendlError &) {
        return nullptr;
    }
}

// Bo hosts an invitation on 127.0.0.2; Ada on 127.0.0.3 reads its QR text and joins.
TEST(AppInvitationClaimTest, AJoinerReadsTheQrAndConnectsOnce)
{
    LanNode a(QStringLiteral("Bo"), QStringLiteral("127.0.0.2"));
    LanNode b(QStringLiteral("Ada"), QStringLiteral("127.0.0.3"));
    LanNode c(QStringLiteral("Cy"), QStringLiteral("127.0.0.4"));
    a.inPerson = b.inPerson = c.inPerson = true;
    // The clock is fixed at 0, so the invitation can't run out however long the test takes.
    std::shared_ptr<AppInvitationRecord> invitation =
        AppInvitationRecord::create(a.ids.privateProfile.id, *a.ids.privateIdentity, [] { return true; },
                                    *a.ids.publicIdentity, [] { return 0; });
    LanInvitationHost *host =
        run(a.transport->hostInvitation(invitation, QSet<QString>{QStringLiteral("127.0.0.2")}, {}, {}, {}));
    // The host lists no loopback address (no other device reaches it); this is the QR it would
    // give for one.
    EXPECT_TRUE(run(host->addresses()).empty());
    // The port is known once the host is up, so the text is made after hosting. A loopback address
    // passes as local here, although the host doesn't list it.
    const QString text = invitation->textAt(QUrl(QStringLiteral("http://127.0.0.2:%1").arg(*host->port())))->encode();

    // A text naming other keys is refused by the joiner before any code, and the invitation stays.
    const InvitationKeys other = InvitationKeys::fromIdentity(c.ids.publicIdentity->publicKeys());
    // Address, port and token are the real ones and just the keys belong to Cy, so the refusal can
    // come only from the joiner comparing keys.
    auto forged = std::make_shared<AppInvitationText>(QStringLiteral("127.0.0.2"), *host->port(), invitation->token(), other);
    QPointer<SecureSession> refused = joined(b, forged);
    if (refused) {
        // Tests the pointer before using it, because the session may be deleted between two rounds
        // of the event loop.
        spinUntil([&] { return !refused || refused->state() == SessionState::closed; });
        EXPECT_TRUE(!refused || !refused->verificationCode());
    }
    // The condition is never true, so this simply runs the event loop until the timeout. It gives
    // the inviter's side time to handle the broken attempt before the invitation is checked.
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(invitation->available());

    // Calls the transport directly instead of through joined, since here an error has to fail the
    // test.
    SecureSession *joiner = run(b.transport->connectInvitation(AppInvitationQr::parse(text), [] { return true; }));
    ASSERT_TRUE(joiner);
    // The claim is made on the inviter's side and may come after the joiner's call has returned,
    // so claimedSession is asked for only once the record says it is claimed.
    ASSERT_TRUE(spinUntil([&] { return invitation->claimed(); }));
    SecureSession *inviter = host->claimedSession();
    ASSERT_TRUE(inviter);
    // Each side gets its code in its own time; both must be there before they are dereferenced and
    // compared.
    ASSERT_TRUE(spinUntil([&] { return joiner->verificationCode() && inviter->verificationCode(); }));
    EXPECT_EQ(*joiner->verificationCode(), *inviter->verificationCode());
    EXPECT_EQ(joiner->verificationCode()->size(), 6);
    // Both approvals are started before either is waited for, so neither side holds up the other.
    // The array keeps the futures until the test ends.
    Future<void> approvals[2] = {share(joiner->approve()), share(inviter->approve())};
    ASSERT_TRUE(spinUntil([&] {
        return joiner->state() == SessionState::connected && inviter->state() == SessionState::connected;
    }));
    EXPECT_FALSE(invitation->available());
    expectError<StateError>([&] { invitation->qrAt(QUrl(QStringLiteral("http://127.0.0.2:%1").arg(*host->port()))); },
                            QStringLiteral("Invitation ended"));

    // A third node is not admitted.
    QPointer<SecureSession> third = joined(c, AppInvitationQr::parse(text));
    // A null pointer already means that Cy was refused. Otherwise the session gets time to close,
    // and the one outcome that counts as a failure is that it reaches connected.
    if (third) {
        spinUntil([&] { return !third || third->state() == SessionState::closed; });
        EXPECT_TRUE(!third || third->state() != SessionState::connected);
    }

    run(a.transport->dispose());
    run(b.transport->dispose());
    run(c.transport->dispose());
    // Keeps the event loop running after the transports are gone, so that work they had already
    // queued can finish while the nodes still exist.
    spinUntil([] { return false; }, 300);
    // Objects released with deleteLater wait for a posted event. Delivering those events here
    // destroys the objects before the nodes go out of scope.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
