// The router's half of the self test: signed probes and replies, their checks on arrival, and
// the events it publishes for the session on top.

#include "mesh/mesh_router.h"

#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"

#include <QPointer>
#include <QRegularExpression>

namespace wendl {
namespace {

constexpr std::int64_t selfTestLifetimeMs = 30'000;
constexpr std::size_t maxSelfTests = 512;
// Limits for the keys of one rate table: own sends share "local", while arrivals are counted once
// by sender and once by link.
constexpr int localClaims = 4;
constexpr int aliasClaims = 4;
constexpr int linkClaims = 8;

// An entry whose deadline equals the current time already counts as expired: at time 100, deadline
// 100 goes and 101 stays. The iterator comes from erase() or std::next(), so removal during the
// walk is valid.
void pruneExpired(TextMap<Timestamp> &table, Timestamp time)
{
    for (auto it = table.begin(); it != table.end();) {
        it = it->second <= time ? table.erase(it) : std::next(it);
    }
}

// Both bounds are inclusive and a missing value fails, so callers may dereference the optional
// once this has returned true.
bool inRange(const std::optional<std::int64_t> &value, std::int64_t low, std::int64_t high)
{
    return value && *value >= low && *value <= high;
}

bool isPublicId(const QString &value)
{
    // Static, so the pattern is built on the first call and reused afterwards.
    static const QRegularExpression shape(QStringLiteral("^[0-9a-f]{64}$"));
    return shape.match(value).hasMatch();
}

} // namespace

// Bad arguments raise ArgumentError through the task. False means that nothing was flooded: the
// router is disposed, no link suits the medium, the id is still remembered, or the local rate is
// used up. True means the flood was awaited, not that a peer answered.
QCoro::Task<bool> MeshRouter::sendSelfTest(int capabilities, SelfTestMedium medium, bool twoHop,
                                           std::int64_t sequence, QString token,
                                           std::optional<MeshSelfTestEvent> responseTo)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    // A mixed test needs two hops; _receiveSelfTest applies the same rule, so a one-hop mixed
    // probe would be dropped on arrival anyway.
    if (!MeshSelfTestPolicy::validToken(token) || !inRange(sequence, 0, MeshSelfTestPolicy::maxSequence) ||
        !inRange(capabilities, 0, MeshSelfTestPolicy::maxCapabilities) ||
        (medium == SelfTestMedium::mixed && !twoHop)) {
        raise<ArgumentError>("Invalid self-test probe");
    }
    // A response must repeat the probe's token, sequence and medium. Refusing to answer a reply
    // keeps two peers from answering each other endlessly.
    if (responseTo && (responseTo->reply || responseTo->token != token || responseTo->sequence != sequence ||
                       responseTo->medium != medium)) {
        raise<ArgumentError>("Invalid self-test response");
    }
    // One link is enough, but it must have a writer as well as a medium that the test permits.
    const bool usable = std::any_of(s._media.begin(), s._media.end(), [&](const auto &entry) {
        return s._writers.contains(entry.first) && MeshSelfTestPolicy::permits(medium, entry.second);
    });
    if (s._disposed || !usable) {
        co_return false;
    }
    const bool reply = responseTo.has_value();
    // The id is derived from the contents, so repeating a test gives the same id, while a probe
    // and its reply differ. The receiver recomputes it.
    const QString id = MeshSelfTestPolicy::packetId(identity_->id(), token, sequence, medium, reply);
    pruneExpired(s._selfTests, now());
    // The duplicate test comes first, so a repeated call does not use up a local claim.
    if (s._selfTests.contains(id) || !_claimRate(s._selfTestRates, QStringLiteral("local"), false, localClaims)) {
        co_return false;
    }
    const MeshIdentity &signer = *identity_;
    Json profile = Json::object();
    profile["id"] = json::fromString(signer.id());
    profile["name"] = "Wendloper";
    profile["identity"] = signer.publicKeys();
    Json test = Json::object();
    test["token"] = json::fromString(token);
    test["sequence"] = sequence;
    test["medium"] = MeshSelfTestPolicy::mask(medium);
    test["reply"] = reply;
    test["capabilities"] = capabilities;
    if (reply) {
        // Tells the prober how its probe arrived here. A path that did not hold up is sent as 0.
        test["probeHops"] = responseTo->hops;
        test["probePath"] = responseTo->testPath ? MeshSelfTestPolicy::mask(*responseTo->testPath) : 0;
    }
    const std::int64_t testHops = twoHop ? 2 : 1;
    Json body = Json::object();
    body["version"] = 4;
    body["kind"] = "selfTest";
    body["id"] = json::fromString(id);
    body["profile"] = std::move(profile);
    body["lifetimeMs"] = selfTestLifetimeMs;
    body["testHops"] = testHops;
    if (reply) {
        body["to"] = json::fromString(responseTo->senderId);
    }
    body["selfTest"] = std::move(test);
    Json frame = co_await MeshWire::sign(json::writeString(body), signer);
    // The router may have been destroyed while signing was suspended. `s` refers into it, so
    // `self` must be tested first.
    if (!self || s._disposed) {
        co_return false;
    }
    // These fields are added to the envelope after signing, so the signature does not cover them.
    // The signed body carries testHops as well, which lets a receiver refuse a raised hopLimit.
    frame["hopLimit"] = testHops;
    frame["testPath"] = 0;
    frame["testSteps"] = 0;
    // Recorded before the flood, so that a copy of this packet coming back meets the duplicate
    // check in _receiveSelfTest.
    const Timestamp deadline = now().plusMicros(selfTestLifetimeMs * 1000);
    s._deadlines.insert_or_assign(id, deadline);
    s._selfTests.insert_or_assign(id, deadline);
    MeshFloodOptions options;
    options.waitForAllLinks = false;
    co_await _flood(std::move(frame), std::move(options));
    co_return true;
}

QCoro::Task<bool> MeshRouter::replyToSelfTest(MeshSelfTestEvent event, int capabilities)
{
    // Copied out first: the order in which arguments are initialised is unspecified, so reading
    // `event` in the same call that moves it could see an emptied token.
    const QString token = event.token;
    const std::int64_t sequence = event.sequence;
    const SelfTestMedium medium = event.medium;
    const bool twoHop = event.testHops > 1;
    co_return co_await sendSelfTest(capabilities, medium, twoHop, sequence, token, std::move(event));
}

// Drops a bad packet silently. Format checks run first, then the duplicate and rate checks that
// change state, and only then is the event published and the packet relayed.
QCoro::Task<> MeshRouter::_receiveSelfTest(QString linkId, Json envelope, Json body, QString senderId,
                                           std::int64_t hops, std::int64_t hopLimit)
{
    RouterState &s = state_;
    const Json *test = json::field(body, "selfTest");
    const std::optional<std::int64_t> testHops = json::intField(body, "testHops");
    // The envelope may not allow more hops than the signed body: testHops 1 with hopLimit 2 is
    // dropped.
    if (!test || !test->is_object() || !inRange(testHops, 1, 2) || *testHops < hopLimit) {
        co_return;
    }
    const std::optional<SelfTestMedium> medium =
        MeshSelfTestPolicy::fromMask(json::intField(*test, "medium").value_or(0));
    const auto linkMedium = s._media.find(linkId);
    if (!medium || linkMedium == s._media.end() || !MeshSelfTestPolicy::permits(*medium, linkMedium->second)) {
        co_return;
    }
    const QString token = json::textField(*test, "token").value_or(QString());
    const std::optional<std::int64_t> sequence = json::intField(*test, "sequence");
    const std::optional<bool> reply = json::boolField(*test, "reply");
    const std::optional<std::int64_t> capabilities = json::intField(*test, "capabilities");
    if (!MeshSelfTestPolicy::validToken(token) || !inRange(sequence, 0, MeshSelfTestPolicy::maxSequence) || !reply ||
        !inRange(capabilities, 0, MeshSelfTestPolicy::maxCapabilities) ||
        (*medium == SelfTestMedium::mixed && *testHops != 2)) {
        co_return;
    }
    const std::optional<QString> to = json::textField(body, "to");
    const std::optional<std::int64_t> probeHops = json::intField(*test, "probeHops");
    // A reply needs an addressee and a probeHops between 1 and testHops. A probe may not have "to"
    // at all; even a null member counts as present.
    if (*reply ? !inRange(probeHops, 1, *testHops) || !to || !isPublicId(*to) : json::field(body, "to") != nullptr) {
        co_return;
    }
    // Recomputing the id ties it to sender and contents, so the same test cannot return under a
    // second id and pass the duplicate check.
    const QString id = MeshSelfTestPolicy::packetId(senderId, token, *sequence, *medium, *reply);
    if (json::textField(body, "id") != id) {
        co_return;
    }
    pruneExpired(s._selfTests, now());
    // A duplicate costs no claim, and a sender over its limit is refused before the link is
    // charged.
    if (s._selfTests.contains(id) ||
        !_claimRate(s._selfTestRates, QStringLiteral("alias:") + senderId, false, aliasClaims) ||
        !_claimRate(s._selfTestRates, QStringLiteral("link:") + linkId, false, linkClaims)) {
        co_return;
    }
    // The caller must already have stored a deadline for this id, since at() throws when there is
    // none.
    s._selfTests.insert_or_assign(id, s._deadlines.at(id));
    while (s._selfTests.size() > maxSelfTests) {
        s._selfTests.erase(s._selfTests.begin());
    }

    // `hops` does not yet include the link the packet just came over: a direct neighbour's packet
    // has 0 and counts as 1 here.
    const std::int64_t crossed = hops + 1;
    const std::optional<SelfTestMedium> path =
        MeshSelfTestPolicy::fromMask(json::intField(envelope, "testPath").value_or(0));
    const std::int64_t arrivalBit = selfTestPathBit(linkMedium->second);
    // The reported path holds if its step count equals the links crossed, it includes the medium
    // of the arrival link, and it names no medium outside the test. A failure only empties
    // testPath in the event; the packet is still used.
    const bool pathHolds = json::intField(envelope, "testSteps") == crossed && path &&
                           (MeshSelfTestPolicy::mask(*path) & arrivalBit) != 0 &&
                           (MeshSelfTestPolicy::mask(*path) & ~MeshSelfTestPolicy::mask(*medium)) == 0;
    // Probes are published by each node that accepts them, replies only by their addressee.
    // Relaying below does not depend on this.
    if (!*reply || *to == identity_->id() || (deps_.ownRecipient && deps_.ownRecipient(*to))) {
        MeshSelfTestEvent event;
        event.senderId = senderId;
        event.token = token;
        event.sequence = *sequence;
        event.medium = *medium;
        event.reply = *reply;
        event.hops = crossed;
        event.testHops = *testHops;
        event.testPath = pathHolds ? path : std::nullopt;
        event.capabilities = int(*capabilities);
        if (*reply) {
            event.probeHops = probeHops;
            event.probePath = MeshSelfTestPolicy::fromMask(json::intField(*test, "probePath").value_or(0));
        }
        Q_EMIT selfTestEvent(event);
    }
    // With hopLimit 2 the first receiver has crossed 1 and relays with hops 1; the next has
    // crossed 2 and stops.
    if (crossed < hopLimit) {
        Json copy = std::move(envelope);
        copy["hops"] = crossed;
        MeshFloodOptions options;
        options.except = linkId;
        options.waitForAllLinks = false;
        runDetached(_flood(std::move(copy), std::move(options)), QStringLiteral("mesh self-test relay"));
    }
}

} // namespace wendl
