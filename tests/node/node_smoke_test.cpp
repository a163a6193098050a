// Three headless nodes as processes on loopback, A–B and B–C: LAN pairing, verification, pairing
// A with C over the mesh and a routed chat; then C is killed, started again from its folder and
// reached by B again, and A's next chats reach it, each once and delivered. Two more nodes: a peer
// blocked after its pairing asks again and is refused, however and whenever it comes back. Two
// verified nodes exchange monitor signals through their ports, and find each other through their
// own finding engines.

#include "core/json.h"
#include "support/async_test_support.h"
#include "support/audio_output_monitor.h"
#include "support/private_audio_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using wendl::Json;

// A safety limit for each awaited event or answer: a loaded machine may take long to start a node.
constexpr int kWaitMs = 90'000;
// A send that waits for its receipt may first have to pair again; a safety limit only.
constexpr int kSendWaitMs = 180'000;

// Runs the event loop until `done` holds or `limitMs` pass.
bool waitFor(const std::function<bool()> &done, int limitMs = kWaitMs)
{
    return wendl::test::waitInEventLoop(done, limitMs, 50);
}

class NodeProcess {
public:
    NodeProcess(QString dir, QString name) : dir_(std::move(dir)), name_(std::move(name)) {}
    ~NodeProcess() { kill(); }

    // The node's sound goes to `audio`'s server.
    void playOn(const wendl::test::PrivateAudioServer &audio)
    {
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert(QStringLiteral("PULSE_SERVER"), audio.address());
        environment_.insert(QStringLiteral("PULSE_CLIENTCONFIG"), audio.file(QStringLiteral("client.conf")));
    }

    bool start()
    {
        events.clear();
        answers_.clear();
        ready = Json();
        QDir().mkpath(dir_);
        process_ = std::make_unique<QProcess>();
        process_->setProgram(QStringLiteral(WENDL_NODE_PROGRAM));
        process_->setArguments({dir_, name_});
        if (!environment_.isEmpty()) {
            process_->setProcessEnvironment(environment_);
        }
        process_->setStandardErrorFile(QDir(dir_).filePath(QStringLiteral("stderr.log")), QIODevice::Append);
        QObject::connect(process_.get(), &QProcess::readyReadStandardOutput, [this] { read(); });
        process_->start();
        if (!process_->waitForStarted(kWaitMs)) {
            return false;
        }
        return waitFor([this] { return ready.is_object(); });
    }

    void kill()
    {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(kWaitMs);
        }
    }

    // Sends a command and waits for its answer.
    Json command(Json body, int limitMs = kWaitMs)
    {
        const int id = ++nextId_;
        body["id"] = id;
        process_->write(QByteArray::fromStdString(body.dump() + "\n"));
        if (!waitFor([&] { return answers_.contains(id); }, limitMs)) {
            return Json{{"ok", false}, {"error", "no answer"}};
        }
        return answers_.take(id);
    }
    void writeRaw(const QByteArray &line) { process_->write(line); }

    // The first event of `kind` from the `since`th on for which `match` holds, waiting for it.
    std::optional<Json> event(const std::string &kind, std::size_t since,
                              const std::function<bool(const Json &)> &match = {})
    {
        std::optional<Json> found;
        waitFor([&] {
            for (std::size_t i = since; i < events.size(); ++i) {
                const Json &event = events[i];
                if (event.value("event", "") == kind && (!match || match(event))) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    bool exitsCleanly()
    {
        return waitFor([this] { return process_->state() == QProcess::NotRunning; }) &&
               process_->exitStatus() == QProcess::NormalExit && process_->exitCode() == 0;
    }

    QString url() const
    {
        return QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(ready.value("port", 0));
    }
    std::string field(const char *name) const { return ready.value(name, std::string()); }

    Json ready;
    std::vector<Json> events;

private:
    void read()
    {
        buffer_ += process_->readAllStandardOutput();
        for (qsizetype end = buffer_.indexOf('\n'); end >= 0; end = buffer_.indexOf('\n')) {
            const QByteArray line = buffer_.left(end);
            buffer_.remove(0, end + 1);
            Json parsed;
            try {
                parsed = wendl::json::parse(line);
            } catch (const std::exception &) {
                ADD_FAILURE() << "not a JSON line: " << line.toStdString();
                continue;
            }
            if (parsed.contains("event")) {
                if (parsed.at("event") == "ready") {
                    ready = parsed;
                }
                events.push_back(parsed);
            } else if (parsed.contains("id") && parsed.at("id").is_number_integer()) {
                answers_.insert(parsed.at("id").get<int>(), parsed);
            } else {
                events.push_back(parsed);
            }
        }
    }

    QString dir_;
    QString name_;
    QProcessEnvironment environment_;
    std::unique_ptr<QProcess> process_;
    QByteArray buffer_;
    QHash<int, Json> answers_;
    int nextId_ = 0;
};

int receivedCount(NodeProcess &node, const std::string &uniqueId)
{
    const Json answer = node.command({{"cmd", "received"}});
    int count = 0;
    for (const Json &entry : answer.value("received", Json::array())) {
        count += entry.value("uniqueId", "") == uniqueId ? 1 : 0;
    }
    return count;
}

Json stateOf(NodeProcess &node)
{
    return node.command({{"cmd", "state"}}).value("state", Json::object());
}

// `from` connects to `to`'s host; `to` accepts the request that shows (unless it already knows
// `from`), and both register the other.
void lanPair(NodeProcess &from, NodeProcess &to)
{
    const std::size_t fromMark = from.events.size();
    const std::size_t toMark = to.events.size();
    const std::string fromId = from.field("contactId");
    const std::string toId = to.field("contactId");
    // A peer `to` already knows shows no request, so only a new one is waited for.
    const bool known = stateOf(to).value("knownIdentities", Json::array()).contains(fromId);
    const Json connected = from.command({{"cmd", "connect"}, {"url", to.url().toStdString()}});
    ASSERT_EQ(connected.value("ok", false), true) << connected.dump();
    ASSERT_EQ(connected.value("connected", false), true) << connected.dump();
    if (!known) {
        const std::optional<Json> request = to.event("request", toMark);
        ASSERT_TRUE(request) << "no request at " << toId;
        const Json accepted = to.command({{"cmd", "accept"}, {"peerId", request->at("peerId")}});
        ASSERT_EQ(accepted.value("ok", false), true) << accepted.dump();
    }
    ASSERT_TRUE(from.event("connected", fromMark, [&](const Json &e) { return e.value("peerId", "") == toId; }));
    ASSERT_TRUE(to.event("connected", toMark, [&](const Json &e) { return e.value("peerId", "") == fromId; }));
}

TEST(NodeSmoke, ThreeNodesPairVerifyRouteAChatAndSurviveARestart)
{
    QTemporaryDir root;
    root.setAutoRemove(qEnvironmentVariableIsEmpty("WENDL_KEEP_NODE_DIRS"));
    NodeProcess a(QDir(root.path()).filePath(QStringLiteral("a")), QStringLiteral("Node-A"));
    NodeProcess b(QDir(root.path()).filePath(QStringLiteral("b")), QStringLiteral("Node-B"));
    NodeProcess c(QDir(root.path()).filePath(QStringLiteral("c")), QStringLiteral("Node-C"));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(c.start());
    EXPECT_EQ(a.field("deviceId").size(), 12u);

    // The boundary answers what it cannot read.
    a.writeRaw("{not json\n");
    a.writeRaw("[1,2]\n");
    EXPECT_EQ(a.command({{"cmd", "fly"}}).value("error", ""), "Unknown command: fly");
    EXPECT_EQ(a.command({{"cmd", "send"}}).value("error", ""), "Missing field: peerId");
    // Without an interface address there is nowhere to host an invitation; nothing to read or send to.
    const std::vector<std::pair<Json, std::string>> refused{
        {{{"cmd", "invite"}, {"archive", "client.zip"}}, "No interface address"},
        {{{"cmd", "read"}, {"uniqueId", "missing"}}, "No such received message"},
        {{{"cmd", "envelope"}, {"peerId", "0123456789ab"}, {"text", "{}"}, {"raw", true}}, "Unknown peer"},
        {{{"cmd", "message"}}, "Missing field: uniqueId"},
    };
    for (const auto &[command, error] : refused) {
        EXPECT_EQ(a.command(command).value("error", ""), error) << command.dump();
    }
    EXPECT_TRUE(a.command({{"cmd", "message"}, {"uniqueId", "missing"}}).at("message").is_null());

    ASSERT_NO_FATAL_FAILURE(lanPair(a, b));
    ASSERT_NO_FATAL_FAILURE(lanPair(b, c));

    // Verification A–B: one code on both sides, confirmed by both.
    const std::string bId = b.field("contactId");
    const std::string aId = a.field("contactId");
    std::size_t markA = a.events.size();
    std::size_t markB = b.events.size();
    const Json asked = a.command({{"cmd", "requestVerification"}, {"peerId", bId}});
    ASSERT_EQ(asked.value("ok", false), true) << asked.dump();
    const auto comparison = [](const Json &e) { return e.value("requiresCodeComparison", false); };
    const std::optional<Json> atA = a.event("request", markA, comparison);
    const std::optional<Json> atB = b.event("request", markB, comparison);
    ASSERT_TRUE(atA && atB);
    EXPECT_EQ(atA->at("code"), atB->at("code"));
    EXPECT_EQ(a.command({{"cmd", "confirm"}, {"peerId", atA->at("peerId")}}).value("ok", false), true);
    EXPECT_EQ(b.command({{"cmd", "confirm"}, {"peerId", atB->at("peerId")}}).value("ok", false), true);
    EXPECT_TRUE(waitFor([&] { return stateOf(a).at("verifiedIdentities").contains(bId); }));
    EXPECT_TRUE(waitFor([&] { return stateOf(b).at("verifiedIdentities").contains(aId); }));

    // Mesh pairing A–C through B, then a routed chat.
    const std::string cAlias = c.field("alias");
    const std::string cId = c.field("contactId");
    ASSERT_TRUE(waitFor([&] {
        const Json routed = stateOf(a).value("routed", Json::array());
        return std::find(routed.begin(), routed.end(), cAlias) != routed.end();
    }));
    const std::size_t markC = c.events.size();
    ASSERT_EQ(a.command({{"cmd", "requestPeer"}, {"peerId", cAlias}}).value("ok", false), true);
    const std::optional<Json> atC = c.event("request", markC);
    ASSERT_TRUE(atC);
    ASSERT_EQ(c.command({{"cmd", "accept"}, {"peerId", atC->at("peerId")}}).value("ok", false), true);
    // A private mesh session on each side for the other (A may hold one for B as well, from the
    // verification's pairing).
    const auto noiseWith = [](NodeProcess &node, const std::string &peer) {
        const Json peers = stateOf(node).value("meshNoisePeers", Json::array());
        return std::find(peers.begin(), peers.end(), peer) != peers.end();
    };
    ASSERT_TRUE(waitFor([&] { return noiseWith(a, cId); })) << stateOf(a).dump();
    ASSERT_TRUE(waitFor([&] { return noiseWith(c, aId); })) << stateOf(c).dump();
    EXPECT_EQ(stateOf(c).value("meshNoiseSessions", 0), 1);
    // Each side stores the other as a contact once the session is up; the chat needs that record.
    ASSERT_TRUE(waitFor([&] { return stateOf(a).at("knownIdentities").contains(cId); }));
    ASSERT_TRUE(waitFor([&] { return stateOf(c).at("knownIdentities").contains(aId); }));

    const Json sent = a.command(
        {{"cmd", "send"}, {"peerId", cId}, {"uniqueId", "s-1"}, {"text", "over B"}, {"waitForReceipt", true}});
    ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
    EXPECT_TRUE(waitFor([&] { return receivedCount(c, "s-1") == 1; }));
    EXPECT_EQ(receivedCount(b, "s-1"), 0);
    EXPECT_GT(stateOf(b).value("relayed", 0), 0);

    // C comes back from its folder as itself, on a new port.
    const std::string deviceId = c.field("deviceId");
    const std::string signingKey = c.field("signingKey");
    const Json fingerprints = stateOf(c).at("knownIdentities");
    c.kill();
    ASSERT_TRUE(c.start());
    EXPECT_EQ(c.field("deviceId"), deviceId);
    EXPECT_EQ(c.field("signingKey"), signingKey);
    EXPECT_EQ(c.field("contactId"), cId);
    EXPECT_EQ(stateOf(c).at("knownIdentities"), fingerprints);

    ASSERT_NO_FATAL_FAILURE(lanPair(b, c));
    // A's next chat reaches the restarted C exactly once and ends delivered at A, though A's
    // private session for C died with C. A further chat shows the route settled without a copy.
    const Json again = a.command({{"cmd", "send"},
                                  {"peerId", cId},
                                  {"uniqueId", "s-2"},
                                  {"text", "after the restart"},
                                  {"waitForReceipt", true}},
                                 kSendWaitMs);
    ASSERT_EQ(again.value("ok", false), true) << again.dump();
    EXPECT_TRUE(waitFor([&] { return receivedCount(c, "s-2") == 1; }));
    const Json next = a.command(
        {{"cmd", "send"}, {"peerId", cId}, {"uniqueId", "s-3"}, {"text", "and once more"}, {"waitForReceipt", true}},
        kSendWaitMs);
    ASSERT_EQ(next.value("ok", false), true) << next.dump();
    EXPECT_TRUE(waitFor([&] { return receivedCount(c, "s-3") == 1; }));
    EXPECT_EQ(receivedCount(c, "s-2"), 1);
    for (NodeProcess *node : {&a, &b, &c}) {
        EXPECT_EQ(node->command({{"cmd", "shutdown"}}).value("ok", false), true);
        EXPECT_TRUE(node->exitsCleanly());
    }
}

// Both sides confirm one verification code, asked for by `from`.
void verify(NodeProcess &from, NodeProcess &to)
{
    const std::size_t markFrom = from.events.size();
    const std::size_t markTo = to.events.size();
    const Json asked = from.command({{"cmd", "requestVerification"}, {"peerId", to.field("contactId")}});
    ASSERT_EQ(asked.value("ok", false), true) << asked.dump();
    const auto comparison = [](const Json &e) { return e.value("requiresCodeComparison", false); };
    const std::optional<Json> atFrom = from.event("request", markFrom, comparison);
    const std::optional<Json> atTo = to.event("request", markTo, comparison);
    ASSERT_TRUE(atFrom && atTo);
    ASSERT_EQ(from.command({{"cmd", "confirm"}, {"peerId", atFrom->at("peerId")}}).value("ok", false), true);
    ASSERT_EQ(to.command({{"cmd", "confirm"}, {"peerId", atTo->at("peerId")}}).value("ok", false), true);
    ASSERT_TRUE(waitFor([&] { return stateOf(from).at("verifiedIdentities").contains(to.field("contactId")); }));
    ASSERT_TRUE(waitFor([&] { return stateOf(to).at("verifiedIdentities").contains(from.field("contactId")); }));
}

TEST(NodeSmoke, AMonitorSignalSentByOneNodeIsReportedByTheOther)
{
    QTemporaryDir root;
    root.setAutoRemove(qEnvironmentVariableIsEmpty("WENDL_KEEP_NODE_DIRS"));
    NodeProcess a(QDir(root.path()).filePath(QStringLiteral("a")), QStringLiteral("Node-A"));
    NodeProcess b(QDir(root.path()).filePath(QStringLiteral("b")), QStringLiteral("Node-B"));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_NO_FATAL_FAILURE(lanPair(b, a));
    const std::string aId = a.field("contactId");
    const std::string bId = b.field("contactId");
    const std::string session = "monitorsessionmonitor000";

    // Before the verification the contact may not use the monitor.
    EXPECT_EQ(b.command({{"cmd", "monitorSend"}, {"peerId", aId}, {"session", "monitorsessionmonitor111"},
                         {"method", 0}, {"sequence", 0}})
                  .value("error", ""),
              "Monitor contact unavailable");
    EXPECT_EQ(b.command({{"cmd", "monitorSend"}, {"peerId", aId}, {"session", "short"}, {"method", 0},
                         {"sequence", 0}})
                  .value("error", ""),
              "Invalid inventory ID");
    ASSERT_NO_FATAL_FAILURE(verify(a, b));

    const Json listening = a.command({{"cmd", "monitorSignals"}, {"peerId", bId}, {"session", session}});
    ASSERT_EQ(listening.value("ok", false), true) << listening.dump();
    EXPECT_TRUE(listening.at("signals").empty());
    EXPECT_EQ(listening.value("allowed", false), true);
    EXPECT_EQ(listening.value("localRoute", false), true);

    const std::size_t mark = a.events.size();
    const Json join = b.command({{"cmd", "monitorSend"}, {"peerId", aId}, {"session", session}, {"method", 0},
                                 {"sequence", 0}});
    ASSERT_EQ(join.value("ok", false), true) << join.dump();
    const Json capabilities = b.command({{"cmd", "monitorSend"}, {"peerId", aId}, {"session", session},
                                         {"method", 11}, {"sequence", 1}, {"state", 1}});
    ASSERT_EQ(capabilities.value("ok", false), true) << capabilities.dump();
    const std::optional<Json> heard =
        a.event("monitorSignal", mark, [](const Json &e) { return e.value("method", -1) == 11; });
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->value("from", ""), bId);
    EXPECT_EQ(heard->value("session", ""), session);
    EXPECT_EQ(heard->value("state", 0), 1);
    const Json signals = a.command({{"cmd", "monitorSignals"}, {"peerId", bId}, {"session", session}}).at("signals");
    EXPECT_EQ(signals, (Json{{{"method", 0}, {"sequence", 0}}, {{"method", 11}, {"sequence", 1}, {"state", 1}}}));

    for (NodeProcess *node : {&a, &b}) {
        EXPECT_EQ(node->command({{"cmd", "shutdown"}}).value("ok", false), true);
        EXPECT_TRUE(node->exitsCleanly());
    }
}

// The engine call of `method` reported by `node` from the `since`th event on.
bool engineCalled(NodeProcess &node, std::size_t since, const std::string &method)
{
    return node
        .event("findingEngine", since, [&](const Json &e) { return e.value("method", "") == method; })
        .has_value();
}

// Whether anything plays into the server's outputs.
bool sinkInputs(const wendl::test::PrivateAudioServer &audio)
{
    QByteArray listed;
    audio.runTool(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")},
                  &listed);
    return !listed.trimmed().isEmpty();
}

// The searches `node` reported from the `since`th event on: the first report whose entry for
// `peer` satisfies `match`.
bool searchReported(NodeProcess &node, std::size_t since, const std::string &peer,
                    const std::function<bool(const Json &)> &match)
{
    return node
        .event("finding", since,
               [&](const Json &e) {
                   if (e.value("part", "") != "searches") {
                       return false;
                   }
                   for (const Json &entry : e.value("searches", Json::array())) {
                       if (entry.value("peerId", "") == peer && match(entry)) {
                           return true;
                       }
                   }
                   return false;
               })
        .has_value();
}

TEST(NodeSmoke, VerifiedNodesGrantRingQuerySearchAndOpenLostModeOverTheirLanSessions)
{
    QTemporaryDir root;
    root.setAutoRemove(qEnvironmentVariableIsEmpty("WENDL_KEEP_NODE_DIRS"));
    // Each node plays on a sound server of its own; A's is made last, so that the monitor, which
    // runs with this process's PULSE_SERVER, hears A's output.
    wendl::test::PrivateAudioServer audioC;
    wendl::test::PrivateAudioServer audioB;
    wendl::test::PrivateAudioServer audioA;
    for (const wendl::test::PrivateAudioServer *audio : {&audioA, &audioB, &audioC}) {
        ASSERT_TRUE(audio->failure().isEmpty()) << audio->failure().toStdString();
    }
    NodeProcess a(QDir(root.path()).filePath(QStringLiteral("a")), QStringLiteral("Node-A"));
    NodeProcess b(QDir(root.path()).filePath(QStringLiteral("b")), QStringLiteral("Node-B"));
    NodeProcess c(QDir(root.path()).filePath(QStringLiteral("c")), QStringLiteral("Node-C"));
    a.playOn(audioA);
    b.playOn(audioB);
    c.playOn(audioC);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_NO_FATAL_FAILURE(lanPair(b, a));
    ASSERT_NO_FATAL_FAILURE(verify(a, b));
    const std::string aId = a.field("contactId");
    const std::string bId = b.field("contactId");
    for (NodeProcess *node : {&a, &b}) {
        const Json opened = node->command({{"cmd", "finding"}});
        ASSERT_EQ(opened.value("available", false), true) << opened.dump();
    }
    // Without A's grant B's ring is refused before anything is sent.
    EXPECT_EQ(b.command({{"cmd", "ring"}, {"peerId", aId}}).value("ok", true), false);

    // A lets B find it; the announcement reaches B's cache.
    std::size_t markB = b.events.size();
    const Json granted = a.command({{"cmd", "grant"}, {"peerId", bId}});
    ASSERT_EQ(granted.value("state", false), true) << granted.dump();
    ASSERT_TRUE(b.event("finding", markB, [](const Json &e) { return e.value("part", "") == "remoteGrants"; }));

    // B rings A over the cached grant: A's engine sounds on A's server, and A's acknowledgement
    // empties B's outbox.
    QTemporaryDir heard;
    wendl::test::AudioOutputMonitor monitor(audioA, QDir(heard.path()).filePath(QStringLiteral("ring.wav")));
    EXPECT_FALSE(sinkInputs(audioA));
    std::size_t markA = a.events.size();
    markB = b.events.size();
    const Json rung = b.command({{"cmd", "ring"}, {"peerId", aId}});
    ASSERT_EQ(rung.value("ok", false), true) << rung.dump();
    EXPECT_TRUE(engineCalled(a, markA, "soundRing"));
    EXPECT_TRUE(b.event("finding", markB, [](const Json &e) {
        return e.value("part", "") == "outbox" && e.value("pending", -1) == 0;
    }));
    ASSERT_TRUE(waitFor([&] { return sinkInputs(audioA); })) << "nothing plays at A";
    // Heard for 2.5 s of its rise and hold.
    QElapsedTimer playing;
    playing.start();
    waitFor([&] { return playing.elapsed() >= 2500; });
    EXPECT_FALSE(sinkInputs(audioB)) << "B's own output stays silent";
    // B stops: A's ring ends and A's output falls silent; the stop leaves B's outbox acknowledged.
    markA = a.events.size();
    markB = b.events.size();
    const Json stopped = b.command({{"cmd", "stopRing"}, {"peerId", aId}});
    ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump();
    EXPECT_TRUE(a.event("findingEngine", markA, [](const Json &e) {
        return e.value("method", "") == "fenceRing" || e.value("method", "") == "closeRing";
    }));
    EXPECT_TRUE(b.event("finding", markB, [](const Json &e) {
        return e.value("part", "") == "outbox" && e.value("pending", -1) == 0;
    }));
    EXPECT_TRUE(waitFor([&] { return !sinkInputs(audioA); })) << "A still plays";
    monitor.stop();
    EXPECT_GT(monitor.rmsDbfs(), -20.0);
    EXPECT_NEAR(monitor.peakFrequency(), 440.0, 30.0);

    // B asks A, gets a positive answer with a ticket, and searches: A's engine shows the search.
    markB = b.events.size();
    ASSERT_EQ(b.command({{"cmd", "query"}, {"peerId", aId}}).value("ok", false), true);
    const std::optional<Json> status = b.event("findingStatus", markB);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("state", false), true);
    EXPECT_EQ(status->value("ticket", false), true);
    markA = a.events.size();
    markB = b.events.size();
    const Json searching = b.command({{"cmd", "search"}, {"peerId", aId}});
    ASSERT_EQ(searching.value("ok", false), true) << searching.dump();
    EXPECT_TRUE(engineCalled(a, markA, "prepareSearch"));
    // A's searchAck true; over LAN no probe leaves, so no reading comes.
    EXPECT_TRUE(searchReported(b, markB, aId, [](const Json &entry) { return entry.value("acknowledged", false); }));
    EXPECT_EQ(b.command({{"cmd", "stopSearch"}, {"peerId", aId}}).value("ok", false), true);

    // C, B's contact and a verified contact A never granted, cannot ring A and is told no when it
    // asks; a search under a made-up grant and ticket is refused by A.
    markA = a.events.size();
    ASSERT_TRUE(c.start());
    ASSERT_NO_FATAL_FAILURE(lanPair(c, b));
    ASSERT_NO_FATAL_FAILURE(lanPair(c, a));
    ASSERT_NO_FATAL_FAILURE(verify(a, c));
    ASSERT_EQ(c.command({{"cmd", "finding"}}).value("available", false), true);
    // A ring needs A's grant in C's cache or a positive answer: C's runtime refuses it at once.
    const Json cRing = c.command({{"cmd", "ring"}, {"peerId", aId}});
    EXPECT_EQ(cRing.value("ok", true), false);
    EXPECT_EQ(cRing.value("error", ""), "Feature admission cancelled") << cRing.dump();
    std::size_t markC = c.events.size();
    ASSERT_EQ(c.command({{"cmd", "query"}, {"peerId", aId}}).value("ok", false), true);
    const std::optional<Json> refused = c.event("findingStatus", markC);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("state", true), false);
    EXPECT_EQ(refused->value("ticket", true), false);
    EXPECT_EQ(c.command({{"cmd", "search"}, {"peerId", aId}}).value("ok", true), false);
    markC = c.events.size();
    const Json madeUp = c.command({{"cmd", "search"}, {"peerId", aId}, {"madeUp", true}});
    ASSERT_EQ(madeUp.value("ok", false), true) << madeUp.dump();
    EXPECT_TRUE(searchReported(c, markC, aId, [](const Json &entry) {
        return !entry.value("acknowledged", true) && entry.value("denied", false);
    })) << "no searchAck false";
    EXPECT_FALSE(sinkInputs(audioA)) << "A sounds for C";
    for (std::size_t i = markA; i < a.events.size(); ++i) {
        EXPECT_NE(a.events[i].value("method", ""), "soundRing") << "A rang for C";
        EXPECT_NE(a.events[i].value("method", ""), "prepareSearch") << "A searched for C";
    }

    // D, a stranger: its LAN session to A waits for A's answer, so it carries nothing; D's own
    // session refuses a finding control written straight onto it.
    NodeProcess d(QDir(root.path()).filePath(QStringLiteral("d")), QStringLiteral("Node-D"));
    ASSERT_TRUE(d.start());
    const std::string dId = d.field("contactId");
    markA = a.events.size();
    ASSERT_EQ(d.command({{"cmd", "connect"}, {"url", a.url().toStdString()}}).value("connected", false), true);
    ASSERT_TRUE(a.event("request", markA));
    const std::vector<std::string> methods{"ring", "query", "search"};
    for (const std::string &method : methods) {
        const Json sent = d.command({{"cmd", "strangerFinding"}, {"alias", a.field("alias")}, {"method", method}});
        EXPECT_EQ(sent.value("ok", true), false) << method;
        EXPECT_EQ(sent.value("error", ""), "Session is not connected") << method << ": " << sent.dump();
    }
    // Once A lets D talk, D is a consented but unverified peer: its controls reach A's dispatch,
    // which leaves them to no one. D's chat after them on the same session arrives after them.
    const std::optional<Json> request = a.event("request", markA);
    ASSERT_EQ(a.command({{"cmd", "accept"}, {"peerId", request->at("peerId")}}).value("ok", false), true);
    ASSERT_TRUE(a.event("connected", markA, [&](const Json &e) { return e.value("peerId", "") == dId; }));
    ASSERT_TRUE(d.event("connected", 0, [&](const Json &e) { return e.value("peerId", "") == aId; }));
    for (const std::string &method : methods) {
        const Json sent = d.command({{"cmd", "strangerFinding"}, {"alias", aId}, {"method", method}});
        EXPECT_EQ(sent.value("ok", false), true) << method << ": " << sent.dump();
    }
    ASSERT_EQ(d.command({{"cmd", "send"}, {"peerId", aId}, {"uniqueId", "after-finding-0001"}, {"text", "hello"}})
                  .value("ok", false),
              true);
    ASSERT_TRUE(a.event("received", markA, [&](const Json &e) { return e.value("from", "") == dId; }));
    EXPECT_FALSE(sinkInputs(audioA)) << "A sounds for D";
    for (std::size_t i = markA; i < a.events.size(); ++i) {
        EXPECT_NE(a.events[i].value("method", ""), "soundRing") << "A rang for D";
        EXPECT_NE(a.events[i].value("method", ""), "prepareSearch") << "A searched for D";
    }

    // A opens lost mode for B: B holds the SOS.
    markB = b.events.size();
    const Json lost = a.command({{"cmd", "lost"}, {"recipients", Json::array({bId})}, {"text", "I am lost"}});
    ASSERT_EQ(lost.value("ok", false), true) << lost.dump();
    EXPECT_TRUE(b.event("received", markB, [&](const Json &e) { return e.value("from", "") == aId; }));

    for (NodeProcess *node : {&a, &b, &c, &d}) {
        EXPECT_EQ(node->command({{"cmd", "shutdown"}}).value("ok", false), true);
        EXPECT_TRUE(node->exitsCleanly());
    }
}

// `from` connects to `to` again after `to` blocked it; answers the first of the events that tell
// how `to` took it: the request it showed, or the session it closed at the consent step.
std::optional<Json> askAgain(NodeProcess &from, NodeProcess &to)
{
    const std::size_t mark = to.events.size();
    from.command({{"cmd", "connect"}, {"url", to.url().toStdString()}});
    std::optional<Json> found;
    waitFor([&] {
        for (std::size_t i = mark; i < to.events.size(); ++i) {
            const Json &event = to.events[i];
            const std::string kind = event.value("event", "");
            if (kind == "request" || (kind == "closed" && event.value("reason", "") != "Blocked")) {
                found = event;
                return true;
            }
        }
        return false;
    });
    return found;
}

TEST(NodeSmoke, ABlockedPeerIsRefusedWithoutARequestUnderAnyAliasAndAfterARestart)
{
    QTemporaryDir root;
    root.setAutoRemove(qEnvironmentVariableIsEmpty("WENDL_KEEP_NODE_DIRS"));
    NodeProcess a(QDir(root.path()).filePath(QStringLiteral("a")), QStringLiteral("Node-A"));
    NodeProcess b(QDir(root.path()).filePath(QStringLiteral("b")), QStringLiteral("Node-B"));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_NO_FATAL_FAILURE(lanPair(b, a));

    const std::string bId = b.field("contactId");
    const std::size_t mark = a.events.size();
    const Json blocked = a.command({{"cmd", "block"}, {"peerId", bId}});
    ASSERT_EQ(blocked.value("ok", false), true) << blocked.dump();
    // The session A had with B ends with the block.
    ASSERT_TRUE(a.event("closed", mark, [](const Json &e) { return e.value("reason", "") == "Blocked"; }));

    const auto refused = [&](const char *when) {
        const std::optional<Json> answer = askAgain(b, a);
        ASSERT_TRUE(answer) << when;
        EXPECT_EQ(answer->value("event", ""), "closed") << when << ": " << answer->dump();
        EXPECT_EQ(answer->value("reason", ""), "Identity changed or blocked") << when << ": " << answer->dump();
        EXPECT_TRUE(a.command({{"cmd", "requests"}}).value("requests", Json::array()).empty()) << when;
    };
    refused("in the same run");

    EXPECT_EQ(a.command({{"cmd", "shutdown"}}).value("ok", false), true);
    ASSERT_TRUE(a.exitsCleanly());
    ASSERT_TRUE(a.start());
    refused("after A restarted");

    // B comes back under a new alias: A knows it only by its recognition tag.
    const std::string alias = b.field("alias");
    EXPECT_EQ(b.command({{"cmd", "shutdown"}}).value("ok", false), true);
    ASSERT_TRUE(b.exitsCleanly());
    ASSERT_TRUE(b.start());
    ASSERT_NE(b.field("alias"), alias);
    refused("under a new alias");

    for (NodeProcess *node : {&a, &b}) {
        EXPECT_EQ(node->command({{"cmd", "shutdown"}}).value("ok", false), true);
        EXPECT_TRUE(node->exitsCleanly());
    }
}

} // namespace
