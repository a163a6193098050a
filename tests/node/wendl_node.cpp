// A headless node for tests that drive whole programs: `wendl_node <dir> <name> [address]`. It runs
// one TestNode on the real clock with its stores in <dir>, its LAN host on 127.0.0.1 (and on
// <address>, where its invitations are hosted), no Bluetooth and no DNS-SD, and speaks JSON lines:
// events and answers on stdout, commands on stdin, logs on stderr.

#include "node/archive_sharing_content.h"
#include "platform/settings_preference_store.h"
#include "service/account/age_gate_service.h"
#include "transport/features/app_invitation_operation.h"
#include "testing/test_node.h"
#include "service/finding/finding_lost_session.h"
#include "service/finding/finding_permission_queries.h"
#include "service/finding/finding_remote_permissions.h"
#include "service/finding/finding_ring_outbox.h"
#include "service/finding/finding_runtime.h"
#include "service/finding/finding_search_client.h"
#include "testing/fake_finding_engine.h"
#include "testing/fake_finding_ring_tone.h"
#include "testing/fake_location_source.h"
#include "transport/ports/peer_connection_request.h"
#include "model/application_envelope.h"
#include "transport/local/local_sessions.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/time_source.h"
#include "crypto/crypto.h"
#include "crypto/random.h"
#include "safety/shared_location.h"
#include "features/finding/finding_control.h"
#include "features/social/social_profile_control.h"
#include "lan/app_invitation_record.h"
#include "lan/app_invitation_text.h"
#include "lan/lan_invitation_host.h"
#include "platform/secure_store.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>

namespace wendloper {
namespace {

// Runs one TestNode inside a Qt event loop and lets a driver control it through lines of JSON.
// Once the node has started, a notifier on stdin collects bytes, cuts them into lines and starts a
// detached coroutine for each command, which looks the command up, awaits the work and writes one
// reply. Commands can therefore overlap and finish in another order than they came, and the driver
// pairs replies by id. Finding commands share a runtime that the first of them opens, with maps
// that carry questions, rings and searches from one command to the next. Shutdown closes the
// invitation, stops the node and ends the loop.
constexpr const char *kDeviceIdKey = "test_node_device_id";
// A command line longer than this is refused whole.
constexpr qsizetype kMaxCommandLine = 64 * 1024;

// The secure store of this program only: one JSON file, readable by its owner alone.
class FileSecureStore final : public wendl::SecureStore {
public:
    // Loads the whole file into memory once; later reads do not touch the disk. A missing file
    // gives an empty store, values that are not strings are skipped, and a parse error is logged
    // and leaves the store empty instead of ending the program.
    explicit FileSecureStore(QString path) : path_(std::move(path))
    {
        QFile file(path_);
        if (file.open(QIODevice::ReadOnly)) {
            try {
                const wendl::Json stored = wendl::json::parse(file.readAll());
                for (const auto &[key, value] : stored.items()) {
                    if (value.is_string()) {
                        entries_.insert(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
                    }
                }
            } catch (const std::exception &error) {
                std::fprintf(stderr, "Secure store unreadable: %s\n", error.what());
            }
        }
    }
    // An absent key gives nullopt, which stays distinct from a key stored with an empty string.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (!entries_.contains(key)) {
            co_return std::nullopt;
        }
        co_return entries_.value(key);
    }
    // The entry changes in memory first and the file is then rewritten before the task completes;
    // a failed save reaches the caller as a StateError.
    QCoro::Task<void> write(QString key, QString value) override
    {
        entries_.insert(key, value);
        save();
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        entries_.remove(key);
        save();
        co_return;
    }

private:
    // Rewrites all entries on each change. QSaveFile collects the bytes in a temporary file and
    // replaces the real one on commit, so a failure part way leaves the previous contents in
    // place.
    void save()
    {
        wendl::Json out = wendl::Json::object();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            out[it.key().toStdString()] = it.value().toStdString();
        }
        QSaveFile file(path_);
        if (!file.open(QIODevice::WriteOnly)) {
            wendl::raise<wendl::StateError>("Secure store unavailable");
        }
        // Set before the bytes are written, so that the narrow permissions are already in place
        // when the secrets reach the disk.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(QByteArray::fromStdString(out.dump()));
        // Commit also fails when an earlier write on the same QSaveFile failed, which is why the
        // result of write is not tested on its own.
        if (!file.commit()) {
            wendl::raise<wendl::StateError>("Secure store unavailable");
        }
    }

    QString path_;
    QHash<QString, QString> entries_;
};

// Dumping without an indent escapes line breaks inside strings, so one value stays one line. The
// flush is needed because stdout is buffered when it is a pipe, and a driver waiting for the
// answer would not see it.
void emitLine(const wendl::Json &line)
{
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string text(const QString &value)
{
    return value.toStdString();
}

// Detached coroutines and signal handlers keep a plain pointer to this object, so it has to
// outlive the event loop; main owns it for that whole time.
class NodeProgram {
public:
    NodeProgram(QString dir, QString name, QString address)
        : dir_(std::move(dir)), name_(std::move(name)), address_(std::move(address))
    {
    }

    // Brings things up in the order they depend on each other: folder, stores, device id, node,
    // ready line, and last the reading of commands. An exception leaves through the task and is
    // handled in main.
    QCoro::Task<> start()
    {
        QDir().mkpath(dir_);
        preferences_ = std::make_unique<SettingsPreferenceStore>(QDir(dir_).filePath(QStringLiteral("preferences.ini")));
        secureStore_ = std::make_unique<FileSecureStore>(QDir(dir_).filePath(QStringLiteral("secure-store.json")));
        QString deviceId = preferences_->getString(QString::fromLatin1(kDeviceIdKey)).value_or(QString());
        // The first run in a folder makes an id from 6 random bytes, which is 12 hex characters,
        // and saves it before the node is created. Later runs in the same folder read it back and
        // keep their identity.
        if (deviceId.isEmpty()) {
            deviceId = QString::fromLatin1(wendl::crypto::randomBytes(6).toHex());
            QCoro::Task<bool> saving = preferences_->setString(QString::fromLatin1(kDeviceIdKey), deviceId);
            co_await saving;
        }
        TestNodeSetup setup;
        setup.folder = dir_;
        setup.name = name_;
        setup.deviceId = deviceId;
        setup.time = &clock_;
        setup.secureStore = secureStore_.get();
        setup.preferences = preferences_.get();
        // Without an address the setup keeps its default, and the invite command refuses to run.
        if (!address_.isEmpty()) {
            setup.interfaceAddresses = {address_};
        }
        setup.log = [](const QString &entry) { std::fprintf(stderr, "%s\n", qUtf8Printable(entry)); };
        QCoro::Task<std::unique_ptr<TestNode>> creating = TestNode::create(setup);
        node_ = co_await creating;
        // Connected before the node starts, so events raised during the start are reported too;
        // they can come ahead of the ready line.
        node_->onEvent = emitLine;
        QCoro::Task<> starting = node_->start();
        co_await starting;
        // Emitted after the start has completed, since the port in it is the one the driver
        // connects to.
        emitLine({{"event", "ready"},
                  {"port", node_->lanPort()},
                  {"alias", text(node_->alias())},
                  {"contactId", text(node_->contactIdOfSelf())},
                  {"fingerprint", text(node_->fingerprint())},
                  {"deviceId", text(deviceId)},
                  {"signingKey", text(node_->signingKey())}});
        // Commands written before the ready line are not lost: they wait in the pipe until this
        // notifier exists.
        input_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(input_.get(), &QSocketNotifier::activated, [this] { readInput(); });
    }

private:
    // Takes one read per activation. A read may end in the middle of a line or hold several lines,
    // so the bytes go through pending_ and complete lines alone are handed on.
    void readInput()
    {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // Zero is the end of input and a negative count is a read error; both count as a departed
        // driver. The notifier is switched off because a closed pipe stays readable and would fire
        // again and again.
        if (got <= 0) {
            // The driver went away: leave as a shutdown would.
            input_->setEnabled(false);
            // The object comes in as a parameter and not as a capture: parameters are copied into
            // the coroutine's frame, while captures live in the lambda, which is gone once this
            // block returns.
            const auto leave = [](NodeProgram *self) -> QCoro::Task<> {
                QCoro::Task<> stopping = self->shutdown();
                co_await stopping;
                QCoreApplication::exit(0);
            };
            wendl::runDetached(leave(this), QStringLiteral("Node shutdown"));
            return;
        }
        pending_.append(chunk, got);
        // With two commands of which the second is cut off, the first is answered now and the rest
        // stays in pending_ until a later read brings its line break.
        for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
            const QByteArray line = pending_.left(end);
            pending_.remove(0, end + 1);
            // A blank line gets no reply, so a driver must not wait for one.
            if (!line.trimmed().isEmpty()) {
                wendl::runDetached(answer(line), QStringLiteral("Node command"));
            }
        }
        // Runs after the complete lines were taken out, so it measures the unfinished tail. The
        // reply has a null id because the command was not parsed and its id is unknown.
        if (pending_.size() > kMaxCommandLine) {
            pending_.clear();
            emitLine({{"id", nullptr}, {"ok", false}, {"error", "Command too long"}});
        }
    }

    // Reads a required text field. The exception it raises becomes the error of the command's
    // reply, so the branches of perform need no checks of their own.
    static QString field(const wendl::Json &command, const char *name)
    {
        const std::optional<QString> value = wendl::json::textField(command, name);
        if (!value) {
            wendl::raise<wendl::ArgumentError>(QStringLiteral("Missing field: %1").arg(QString::fromLatin1(name)));
        }
        return *value;
    }

    // Finds the connection request for the command's peerId and fails when there is none. The
    // commands code, accept and confirm depend on one being there.
    PeerConnectionRequest requestOf(const wendl::Json &command) const
    {
        const std::optional<PeerConnectionRequest> request = node_->request(field(command, "peerId"));
        if (!request) {
            wendl::raise<wendl::StateError>("No such request");
        }
        return *request;
    }

    // Translates the driver's peerId into the contact id that the node's services work with, and
    // fails for a peer the node has no contact for.
    QString contactOf(const wendl::Json &command) const
    {
        const std::optional<QString> contact = node_->contactId(field(command, "peerId"));
        if (!contact) {
            wendl::raise<wendl::StateError>("Unknown peer");
        }
        return *contact;
    }

    // Gives one reply per command, whether it succeeds or throws. The line is taken by value
    // because the coroutine can outlast the loop in readInput that cut it out.
    QCoro::Task<> answer(QByteArray line)
    {
        wendl::Json reply = wendl::Json::object();
        // Set first, so that a line which is not valid JSON still gets a reply with an id key.
        reply["id"] = nullptr;
        try {
            wendl::Json command;
            try {
                command = wendl::json::parse(line);
            } catch (const std::exception &) {
                // Replaces the parser's own message with a fixed text that a driver can compare.
                wendl::raise<wendl::FormatError>("Invalid JSON");
            }
            if (!command.is_object()) {
                wendl::raise<wendl::FormatError>("Invalid JSON");
            }
            // Copied before the command runs, so failures carry it too. The value is returned as
            // it came, whether number, string or another JSON type.
            if (command.contains("id")) {
                reply["id"] = command.at("id");
            }
            QCoro::Task<wendl::Json> performing = perform(command);
            wendl::Json result = co_await performing;
            reply["ok"] = true;
            // Result fields are placed beside id and ok: a connect with id 7 answers with id 7, ok
            // true and connected true. A result must not use the names id or ok, since it would
            // overwrite them.
            for (const auto &[key, value] : result.items()) {
                reply[key] = value;
            }
        } catch (...) {
            // Whatever was thrown ends here, from a missing field to a failed transport call, so
            // one bad command does not stop the program.
            reply["ok"] = false;
            reply["error"] = text(wendl::exceptionMessage(std::current_exception()));
        }
        emitLine(reply);
        // Tested after the reply is out, so the driver gets the answer to its shutdown. Another
        // command that finishes once the node has stopped takes this path as well.
        if (stopped_) {
            QCoreApplication::exit(0);
        }
    }

    // Tries the command names in turn; the branch that matches returns the fields to merge into
    // the reply, or an empty object when ok says enough. The command is taken by value so that the
    // coroutine's frame has its own copy across each await.
    QCoro::Task<wendl::Json> perform(wendl::Json command)
    {
        const QString cmd = field(command, "cmd");
        // Stands ahead of the check for a running node, so that shutdown is accepted even when the
        // node no longer runs.
        if (cmd == QLatin1String("shutdown")) {
            QCoro::Task<> stopping = shutdown();
            co_await stopping;
            co_return wendl::Json::object();
        }
        if (!node_ || !node_->running()) {
            wendl::raise<wendl::StateError>("Node stopped");
        }
        TransportService &service = node_->service();
        if (cmd == QLatin1String("connect")) {
            QCoro::Task<bool> connecting = service.connect(field(command, "url"));
            const bool connected = co_await connecting;
            // A false result is still a command that worked: the reply has ok true and connected
            // false.
            co_return wendl::Json{{"connected", connected}};
        }
        if (cmd == QLatin1String("requests")) {
            wendl::Json list = wendl::Json::array();
            for (const PeerConnectionRequest &request : node_->service().bindableConnectionRequests().value()) {
                list.push_back({{"peerId", text(request.peerId())},
                                {"name", text(request.name())},
                                {"code", text(request.code())},
                                {"requiresCodeComparison", request.requiresCodeComparison()},
                                {"inPerson", request.inPerson()},
                                {"outgoing", request.outgoing()}});
            }
            co_return wendl::Json{{"requests", list}};
        }
        if (cmd == QLatin1String("code")) {
            co_return wendl::Json{{"code", text(requestOf(command).code())}};
        }
        if (cmd == QLatin1String("accept") || cmd == QLatin1String("confirm")) {
            // The request is held in the coroutine's frame while the action runs, and failed is
            // read after the await so that it tells how the action ended.
            PeerConnectionRequest request = requestOf(command);
            QCoro::Task<> acting = cmd == QLatin1String("accept") ? request.accept() : request.confirmVerification();
            co_await acting;
            co_return wendl::Json{{"failed", request.failed()}};
        }
        // An open connection request takes precedence. Without one the peer must be a contact,
        // which is then blacklisted or has its pairing reset, and the reply carries no failed
        // field.
        if (cmd == QLatin1String("block") || cmd == QLatin1String("reset")) {
            const QString peerId = field(command, "peerId");
            if (std::optional<PeerConnectionRequest> request = node_->request(peerId)) {
                QCoro::Task<> acting = cmd == QLatin1String("block") ? request->block() : request->reset();
                co_await acting;
                co_return wendl::Json{{"failed", request->failed()}};
            }
            const QString contact = contactOf(command);
            QCoro::Task<> acting =
                cmd == QLatin1String("block") ? node_->blacklist.add(contact) : service.resetPairing(contact);
            co_await acting;
            co_return wendl::Json::object();
        }
        if (cmd == QLatin1String("requestPeer")) {
            QCoro::Task<> asking = service.requestPeer(field(command, "peerId"));
            co_await asking;
            co_return wendl::Json::object();
        }
        if (cmd == QLatin1String("requestVerification")) {
            QCoro::Task<> asking = service.requestVerification(contactOf(command));
            co_await asking;
            co_return wendl::Json::object();
        }
        if (cmd == QLatin1String("send")) {
            const bool wait = command.value("waitForReceipt", false) == true;
            // The required fields are read before anything is sent, so a missing one fails the
            // command with nothing on the wire.
            const QString peerId = field(command, "peerId");
            const QString uniqueId = field(command, "uniqueId");
            const QString body = field(command, "text");
            QCoro::Task<> sending = node_->send(peerId, uniqueId, body, wait);
            co_await sending;
            co_return wendl::Json::object();
        }
        if (cmd == QLatin1String("received")) {
            // Reading does not empty the list; a driver that polls gets the earlier entries again
            // and has to skip them itself.
            wendl::Json list = wendl::Json::array();
            for (const TestNode::Received &entry : node_->received) {
                list.push_back({{"from", text(entry.from)},
                                {"type", text(entry.type)},
                                {"uniqueId", text(entry.uniqueId)},
                                {"text", text(entry.text)}});
            }
            co_return wendl::Json{{"received", list}};
        }
        if (cmd == QLatin1String("state")) {
            co_return wendl::Json{{"state", node_->state()}};
        }
        if (cmd == QLatin1String("invite")) {
            const QString language = wendl::json::textField(command, "language").value_or(QStringLiteral("en"));
            QCoro::Task<wendl::Json> inviting = invite(field(command, "archive"), language);
            co_return co_await inviting;
        }
        if (cmd == QLatin1String("message")) {
            QCoro::Task<std::optional<Message>> reading =
                node_->repository().getMessageByUniqueId(field(command, "uniqueId"));
            const std::optional<Message> message = co_await reading;
            // An unknown id is answered with ok true and a null message, so a driver can poll
            // until the message is there. The read command treats the same case as an error.
            if (!message) {
                co_return wendl::Json{{"message", nullptr}};
            }
            co_return wendl::Json{{"message",
                                   {{"from", text(message->fromDeviceId)},
                                    {"to", text(message->toDeviceId)},
                                    {"sent", message->sent},
                                    {"text", text(message->message.value_or(QString()))},
                                    {"status", text(messageStatusName(message->status))},
                                    {"isRead", message->isRead}}}};
        }
        if (cmd == QLatin1String("sos")) {
            // A public SOS of this node, as its SOS sender publishes one, with an optional position.
            std::optional<wendl::SharedLocation> location;
            // A position needs both keys; with one of them alone the SOS goes out without a
            // location.
            if (command.contains("latitude") && command.contains("longitude")) {
                location = wendl::SharedLocation{command.value("latitude", std::int64_t(0)),
                                                 command.value("longitude", std::int64_t(0)), 10};
            }
            // 18 bytes are 144 bits, which make 24 base64 characters of 6 bits with no padding
            // left over.
            const QString sosId = QString::fromLatin1(
                wendl::crypto::randomBytes(18).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            SafetyTransport &safety = service.safety();
            QCoro::Task<wendl::AreaPost> publishing =
                safety.publishSos(wendl::json::textField(command, "text").value_or(QStringLiteral("SOS\nI need help.")),
                                  service.publicSosAlias(), clock_.now(), sosId, node_->setup.name, location);
            const wendl::AreaPost post = co_await publishing;
            co_return wendl::Json{{"postId", text(post.id())}};
        }
        if (cmd == QLatin1String("heartbeats")) {
            wendl::Json list = wendl::Json::array();
            for (const auto &[device, heartbeat] : node_->health.heartbeats) {
                list.push_back({{"from", text(device)}, {"heartbeat", heartbeat}});
            }
            co_return wendl::Json{{"heartbeats", list}};
        }
        if (cmd == QLatin1String("read")) {
            QCoro::Task<> reading = markRead(field(command, "uniqueId"));
            co_await reading;
            co_return wendl::Json::object();
        }
        if (cmd == QLatin1String("envelope")) {
            // Any text, as the peer's messaging would send it: as an envelope, or as raw bytes.
            const QString peerId = field(command, "peerId");
            const QString body = field(command, "text");
            // The raw path sends the text's UTF-8 bytes unparsed, so malformed text can be
            // delivered to the peer. The other path parses first, and malformed text fails on this
            // side.
            if (command.value("raw", false) == true) {
                const std::optional<QString> endpoint = node_->connections().getEndpointId(peerId);
                if (!endpoint) {
                    wendl::raise<wendl::StateError>("Unknown peer");
                }
                QCoro::Task<> sending = service.sendBytes(*endpoint, body.toUtf8());
                co_await sending;
            } else {
                ApplicationEnvelope envelope =
                    ApplicationEnvelope::fromMap(wendl::json::parse(body, QStringLiteral("Invalid message envelope")));
                QCoro::Task<> sending = service.sendEnvelope(peerId, std::move(envelope), {});
                co_await sending;
            }
            co_return wendl::Json::object();
        }
        if (cmd == QLatin1String("monitorSend")) {
            // One monitor signal through the contact's port for the session: the method's wire
            // index, the sequence and, where the method takes them, its state and text.
            const QString session = field(command, "session");
            const std::optional<std::int64_t> method = wendl::json::intField(command, "method");
            const std::optional<std::int64_t> sequence = wendl::json::intField(command, "sequence");
            // The number is cast to an enum below, so it has to be checked against 0 up to the
            // method count less one before that. A missing method or sequence is refused here as
            // well.
            if (!method || *method < 0 || *method >= wendl::babyMonitorMethodCount || !sequence) {
                wendl::raise<wendl::ArgumentError>("Invalid monitor signal command");
            }
            wendl::BabyMonitorSignal::Options options;
            if (command.contains("state")) {
                options.state = command.at("state");
            }
            options.text = wendl::json::textField(command, "text");
            const wendl::BabyMonitorSignal signal(wendl::BabyMonitorMethod(*method), *sequence, session,
                                                  std::move(options));
            QCoro::Task<> sending = node_->monitorPort(contactOf(command), session).send(signal, [] { return true; });
            co_await sending;
            co_return wendl::Json::object();
        }
        if (cmd == QLatin1String("monitorSignals")) {
            // What the contact's port for the session heard; the first call starts it listening.
            const QString peerId = contactOf(command);
            const QString session = field(command, "session");
            const BabyMonitorPort &port = node_->monitorPort(peerId, session);
            wendl::Json list = wendl::Json::array();
            for (const TestNode::MonitorHeard &heard : node_->monitorSignals) {
                // The node keeps the signals from its ports in one list, so peer and session must
                // both match to keep two sessions with the same contact apart.
                if (heard.from == peerId && heard.signal.session() == session) {
                    wendl::Json entry{{"method", int(heard.signal.method())}, {"sequence", heard.signal.sequence()}};
                    if (heard.signal.state()) {
                        entry["state"] = *heard.signal.state();
                    }
                    list.push_back(entry);
                }
            }
            co_return wendl::Json{{"signals", list}, {"allowed", port.allowed()}, {"localRoute", port.localRoute()}};
        }
        if (cmd == QLatin1String("strangerFinding")) {
            QCoro::Task<wendl::Json> sending = strangerFinding(field(command, "alias"), field(command, "method"));
            co_return co_await sending;
        }
        // The names in findingCommands pass through here together, so a finding command has to be
        // listed there as well as handled in performFinding.
        if (findingCommands().contains(cmd)) {
            QCoro::Task<wendl::Json> finding = performFinding(cmd, command);
            co_return co_await finding;
        }
        wendl::raise<wendl::ArgumentError>(QStringLiteral("Unknown command: ") + cmd);
    }

    // Device finding over the node's own engine, opened and readied by the first finding command
    // ("finding" does nothing else).
    // Every engine call is reported as a "findingEngine" event, every change of the outbox, the
    // cached grants, the questions and the searches as a "finding" event with its part.
    static const QStringList &findingCommands()
    {
        // The last part of performFinding handles "lost" without testing the name, so a name added
        // here without a branch of its own would start lost mode.
        static const QStringList commands{QStringLiteral("finding"), QStringLiteral("grant"), QStringLiteral("ring"),
                                          QStringLiteral("stopRing"), QStringLiteral("query"),
                                          QStringLiteral("search"), QStringLiteral("stopSearch"),
                                          QStringLiteral("lost")};
        return commands;
    }

    // Opens the runtime if needed, waits until it is ready and connects its signals. Finding
    // commands go through here first, so it has to give the same result however often it is
    // called.
    QCoro::Task<FindingRuntime *> finding()
    {
        // The call sink and the ring tone are attached before the runtime opens, so the engine
        // calls made during opening are reported too.
        if (!node_->findingRuntime()) {
            node_->findingEngine().setCallSink([](const FakeFindingEngine::Call &call) {
                emitLine({{"event", "findingEngine"}, {"method", call.method}});
            });
            // The engine's loudspeaker: a ring sounds on the default output of PULSE_SERVER.
            tone_ = std::make_unique<FakeFindingRingTone>(node_->findingEngine());
        }
        FindingRuntime &runtime = node_->openFinding();
        const wendl::Future<void> ready = runtime.ready();
        co_await ready;
        // Two commands may both wait for ready and resume one after the other. The flag is tested
        // and set with no await in between, so the signals are connected once and events are not
        // emitted twice.
        if (!findingWatched_) {
            findingWatched_ = true;
            QObject::connect(runtime.outbox().get(), &FindingRingOutbox::changed, [this] {
                // Asks the node for the runtime again when the signal fires, instead of holding on
                // to the reference from when it was connected, because the runtime may be closed
                // by then.
                if (FindingRuntime *open = node_->findingRuntime(); open && open->outbox()) {
                    emitLine({{"event", "finding"}, {"part", "outbox"}, {"pending", open->outbox()->pending().size()}});
                }
            });
            QObject::connect(runtime.remoteGrants().get(), &FindingRemotePermissions::changed,
                             [] { emitLine({{"event", "finding"}, {"part", "remoteGrants"}}); });
            QObject::connect(runtime.queries().get(), &FindingPermissionQueries::changed, [this] { reportAnswers(); });
            QObject::connect(runtime.searchClient().get(), &FindingSearchClient::changed, [this] { reportSearches(); });
        }
        co_return &runtime;
    }

    // The searches started here, as a "finding" event of the part "searches": each with whether the
    // contact acknowledged it (searchAck true) and why it ended (searchAck false: "denied").
    void reportSearches()
    {
        wendl::Json list = wendl::Json::array();
        for (const auto &[peer, session] : searches_) {
            // A negative acknowledged value means no acknowledgement yet. The denied key is
            // missing while the search has no end reason, true when the contact denied it, and
            // false when it ended for another reason.
            wendl::Json entry{{"peerId", text(peer)}, {"acknowledged", session->acknowledged() >= 0}};
            if (const std::optional<FindingSeekerEnd> reason = session->reason()) {
                entry["denied"] = *reason == FindingSeekerEnd::denied;
            }
            list.push_back(entry);
        }
        emitLine({{"event", "finding"}, {"part", "searches"}, {"searches", list}});
    }

    // The answers of the kept questions not reported yet, as "findingStatus" events.
    void reportAnswers()
    {
        // The loop advances by hand because answered questions are erased on the way; erase
        // returns the next position, and the increment is done for the unanswered ones alone.
        for (auto it = questions_.begin(); it != questions_.end();) {
            const std::optional<wendl::FindingControl> answer = it->second->answer();
            if (!answer) {
                ++it;
                continue;
            }
            // An answer without a state is reported as false. The ticket field tells whether the
            // answer brought a grant, without showing the grant itself.
            emitLine({{"event", "findingStatus"},
                      {"peerId", text(it->first)},
                      {"state", answer->state().value_or(false)},
                      {"ticket", answer->grant().has_value()}});
            // Kept before the erase makes the iterator unusable. It replaces an older answered
            // question of the same peer, and ring and search take their question from here.
            answered_[it->first] = it->second;
            it = questions_.erase(it);
        }
    }

    QCoro::Task<wendl::Json> performFinding(QString cmd, wendl::Json command)
    {
        const bool contactless = cmd == QLatin1String("lost") || cmd == QLatin1String("finding");
        // The contact is resolved before the runtime is opened, so an unknown peer fails without
        // touching the engine. The commands lost and finding need no peerId.
        const QString peer = contactless ? QString() : contactOf(command);
        QCoro::Task<FindingRuntime *> opening = finding();
        FindingRuntime &runtime = *co_await opening;
        const auto always = [] { return true; };
        if (cmd == QLatin1String("finding")) {
            co_return wendl::Json{{"available", runtime.available()}};
        }
        if (cmd == QLatin1String("grant")) {
            // Leaving out allowed means granting, and false withdraws. A value that is not a
            // boolean makes the conversion throw and the command fail.
            const bool allowed = !command.contains("allowed") || command.at("allowed").get<bool>();
            QCoro::Task<FindingRuntime::Grant> granting = runtime.setAllowed(peer, allowed, always);
            const FindingRuntime::Grant record = co_await granting;
            co_return wendl::Json{{"state", record->state()}, {"revision", record->revision()}};
        }
        if (cmd == QLatin1String("ring")) {
            // Over the contact's answered question when there is one, else its cached grant.
            const auto asked = answered_.find(peer);
            QCoro::Task<FindingRingOutbox::Entry> ringing =
                runtime.ring(peer, always, asked == answered_.end() ? nullptr : asked->second);
            // Kept so that stopRing can find the entry. A second ring to the same peer replaces
            // it, so stopRing then applies to the later one.
            rings_[peer] = co_await ringing;
            co_return wendl::Json{{"pending", runtime.outbox()->pending().size()}};
        }
        if (cmd == QLatin1String("stopRing")) {
            const auto ring = rings_.find(peer);
            if (ring == rings_.end()) {
                wendl::raise<wendl::StateError>("No ring to stop");
            }
            QCoro::Task<FindingRingOutbox::Entry> stopping = runtime.stop(ring->second, always);
            co_await stopping;
            // Removed after the stop has gone through; if it throws, the entry remains and the
            // driver can try again.
            rings_.erase(ring);
            co_return wendl::Json{{"pending", runtime.outbox()->pending().size()}};
        }
        if (cmd == QLatin1String("query")) {
            // The old answer is dropped first so that its ticket is not used while the new
            // question is open. Until the new answer comes, a ring falls back to the cached grant
            // and a search is refused. The answer arrives as a findingStatus event and not in this
            // reply.
            answered_.erase(peer);
            questions_[peer] = runtime.query(peer, always);
            co_return wendl::Json::object();
        }
        // Must come before the plain search branch, which tests the same name and would otherwise
        // take the command. This one needs no answered question.
        if (cmd == QLatin1String("search") && command.value("madeUp", false) == true) {
            // A search under a grant and ticket the contact never issued, as a stale or forged one.
            const FindingSearchClient::SessionPtr session = runtime.searchClient()->start(
                node_->service().finding().findingContactPort(peer), always, wendl::SocialProfileControl::newToken(), 1,
                wendl::SocialProfileControl::newToken());
            if (!session) {
                wendl::raise<wendl::StateError>("Search not started");
            }
            searches_[peer] = session;
            reportSearches();
            co_return wendl::Json{{"session", text(session->id())}};
        }
        if (cmd == QLatin1String("search")) {
            const auto asked = answered_.find(peer);
            // A driver has to send a query and wait for its findingStatus event before it can
            // search.
            if (asked == answered_.end()) {
                wendl::raise<wendl::StateError>("No answered question");
            }
            const FindingSearchClient::SessionPtr session = runtime.startSearch(asked->second, always);
            if (!session) {
                wendl::raise<wendl::StateError>("Search not started");
            }
            // A change signalled while the search was being started would be reported without this
            // session, because it was not in the map yet. The report is therefore repeated once it
            // is stored.
            searches_[peer] = session;
            reportSearches();
            co_return wendl::Json{{"session", text(session->id())}};
        }
        if (cmd == QLatin1String("stopSearch")) {
            const auto search = searches_.find(peer);
            if (search == searches_.end()) {
                wendl::raise<wendl::StateError>("No search to stop");
            }
            // The search is still in the map while it is stopped, so a change signalled by the
            // stop can list its end. Events after the erase no longer mention it.
            runtime.searchClient()->stop(search->second);
            searches_.erase(search);
            co_return wendl::Json::object();
        }
        // "lost": lost mode for the named contacts, with the alert text.
        QStringList recipients;
        // Without a recipients array the list stays empty. One entry that is not a string or not a
        // known peer fails the whole command before lost mode is opened.
        if (command.contains("recipients") && command.at("recipients").is_array()) {
            for (const wendl::Json &entry : command.at("recipients")) {
                if (!entry.is_string()) {
                    wendl::raise<wendl::ArgumentError>("Invalid recipients");
                }
                const std::optional<QString> contact = node_->contactId(QString::fromStdString(entry.get<std::string>()));
                if (!contact) {
                    wendl::raise<wendl::StateError>("Unknown peer");
                }
                recipients.append(*contact);
            }
        }
        // The location source is allowed before it is handed over, so that lost mode finds its
        // permission already granted.
        positions_.allowed = true;
        lost_ = runtime.startLost(field(command, "text"), always, &node_->repository().historyGuards(), &positions_,
                                  QStringLiteral("Location"), recipients, &node_->sos());
        if (!lost_) {
            wendl::raise<wendl::StateError>("Lost mode not opened");
        }
        // Awaited so that the started field describes the finished start and not one still under
        // way.
        const wendl::Future<SosBatch> starting = lost_->starting();
        co_await starting;
        co_return wendl::Json{{"started", lost_->started()}};
    }

    // Test command: a finding control ("ring", "query" or "search") written straight onto this
    // node's LAN session with the peer showing `alias`, as a stranger would try it: no contact, no
    // grant, no finding runtime of its own.
    QCoro::Task<wendl::Json> strangerFinding(QString alias, QString method)
    {
        using wendl::FindingControl;
        using wendl::FindingMethod;
        const QString id = wendl::SocialProfileControl::newToken();
        const QString grant = wendl::SocialProfileControl::newToken();
        // The control can be built once the method is known, hence the optional. An unknown method
        // raises before a session is looked for.
        std::optional<FindingControl> control;
        if (method == QLatin1String("ring")) {
            control.emplace(id, FindingMethod::ring, 1, FindingControl::Options{.sequence = 1, .grant = grant});
        } else if (method == QLatin1String("query")) {
            control.emplace(id, FindingMethod::query, 0);
        } else if (method == QLatin1String("search")) {
            control.emplace(id, FindingMethod::search, 1, FindingControl::Options{.grant = grant});
        } else {
            wendl::raise<wendl::ArgumentError>("Unknown finding method");
        }
        SessionPtr session;
        // The loop does not stop at a match, so with several sessions to the same alias the last
        // one in the list is used.
        for (const SessionPtr &candidate : node_->localSessions().sessions()) {
            if (candidate && candidate->peerProfile().id == alias) {
                session = candidate;
            }
        }
        if (!session) {
            wendl::raise<wendl::StateError>("No session with that peer");
        }
        // Written to the session itself, past the finding service that would ask for a contact
        // port. The reply says that the send completed, not that the peer accepted the control.
        QCoro::Task<> sending = session->send(ApplicationEnvelope(ApplicationType::finding, control->toJson()).encode());
        co_await sending;
        co_return wendl::Json{{"sent", true}};
    }

    // Opens one app invitation over the client archive at `archive`, on this node's address; a
    // later one replaces it. The age decision is settled first, as after the age gate.
    QCoro::Task<wendl::Json> invite(QString archive, QString language)
    {
        if (address_.isEmpty()) {
            wendl::raise<wendl::StateError>("No interface address");
        }
        // A decision that is already settled is left alone, so a second invitation does not submit
        // a birth date again.
        if (!node_->ageGate().decisionSettled()) {
            QCoro::Task<> submitting = node_->ageGate().submit(QDate(1990, 1, 1));
            co_await submitting;
        }
        auto client = std::make_shared<OfflineWebClient>(std::make_shared<test::ArchiveFileAssets>(std::move(archive)));
        QCoro::Task<std::shared_ptr<AppSharingContent>> creating = test::archiveSharingContent(client, language);
        std::shared_ptr<AppSharingContent> content = co_await creating;
        QCoro::Task<std::shared_ptr<AppInvitationOperation>> opening =
            node_->service().hosting().openAppInvitation(content, QSet<QString>{address_}, nullptr, {}, {});
        // Held in the member because shutdown has to close it before the node stops.
        invitation_ = co_await opening;
        wendl::LanInvitationHost *host = invitation_->host();
        // The host gives out its invitation under a general type; the cast yields null for another
        // kind of record, and that is reported together with a missing port.
        const auto record = std::dynamic_pointer_cast<wendl::AppInvitationRecord>(host->invitation());
        if (!record || !host->port()) {
            wendl::raise<wendl::StateError>("Local invitation unavailable");
        }
        // Built after opening because the port comes from the host, and the invitation text has to
        // name the port that is really in use.
        const QUrl origin(QStringLiteral("http://%1:%2").arg(address_).arg(*host->port()));
        co_return wendl::Json{{"text", text(record->textAt(origin)->encode())},
                              {"token", text(record->token())},
                              {"port", *host->port()},
                              {"client", content->clientPresent()}};
    }

    // Marks a received message read and sends its read receipt, as the chat page does.
    QCoro::Task<> markRead(QString uniqueId)
    {
        QCoro::Task<std::optional<Message>> reading = node_->repository().getMessageByUniqueId(uniqueId);
        const std::optional<Message> message = co_await reading;
        // A message this node sent itself is refused, since a read receipt goes from the receiver
        // to the sender.
        if (!message || message->sent) {
            wendl::raise<wendl::StateError>("No such received message");
        }
        QCoro::Task<> marking = node_->repository().markPrivateMessagesRead({uniqueId});
        co_await marking;
        // Read again so that the receipt is made from the message as stored after marking, not
        // from the copy taken before it. A message that has disappeared in between ends the
        // command.
        QCoro::Task<std::optional<Message>> rereading = node_->repository().getMessageByUniqueId(uniqueId);
        const std::optional<Message> read = co_await rereading;
        if (!read) {
            wendl::raise<wendl::StateError>("No such received message");
        }
        QCoro::Task<> acking = node_->services().read<AckService>().sendReadAck(*read);
        co_await acking;
    }

    // Stops the node once; the program leaves after the answer.
    QCoro::Task<> shutdown()
    {
        // A second call returns at once and does not wait for the first to finish.
        if (stopping_) {
            co_return;
        }
        stopping_ = true;
        // No further commands are read from here on, while those already running carry on.
        if (input_) {
            input_->setEnabled(false);
        }
        if (node_) {
            try {
                // The member is emptied before the coroutine suspends, so nothing else that runs
                // meanwhile can close the same invitation twice. It is closed ahead of the node,
                // whose service hosts it.
                if (const std::shared_ptr<AppInvitationOperation> invitation = std::exchange(invitation_, nullptr)) {
                    co_await invitation->close().settled();
                }
                QCoro::Task<> stopping = node_->stop();
                co_await stopping;
            } catch (const std::exception &error) {
                std::fprintf(stderr, "Shutdown failed: %s\n", error.what());
            }
        }
        // Set after a logged failure too; answer relies on it to end the program, which would
        // otherwise keep running with its input switched off.
        stopped_ = true;
    }

    const QString dir_;
    const QString name_;
    const QString address_;
    std::shared_ptr<AppInvitationOperation> invitation_;
    // The clock and the two stores stand before node_ because the node gets plain pointers to
    // them: members are destroyed in reverse order, so the node goes first.
    wendl::RealTimeSource clock_;
    std::unique_ptr<SettingsPreferenceStore> preferences_;
    std::unique_ptr<FileSecureStore> secureStore_;
    std::unique_ptr<TestNode> node_;
    // Built on the node's finding engine, so it stands after node_ and is destroyed before it.
    std::unique_ptr<FakeFindingRingTone> tone_;
    std::unique_ptr<QSocketNotifier> input_;
    // Bytes read from stdin since the last complete line.
    QByteArray pending_;
    // Device finding: the questions waiting for their answer, the answered ones, the rings and
    // searches started here, the lost session and its location source.
    std::map<QString, std::shared_ptr<FindingPermissionQuery>> questions_;
    std::map<QString, std::shared_ptr<FindingPermissionQuery>> answered_;
    std::map<QString, FindingRingOutbox::Entry> rings_;
    std::map<QString, FindingSearchClient::SessionPtr> searches_;
    std::shared_ptr<FindingLostSession> lost_;
    FakeLocationSource positions_;
    bool findingWatched_ = false;
    // Set when a shutdown begins and blocks a second one, while stopped_ is set at its end and
    // lets answer leave the event loop.
    bool stopping_ = false;
    bool stopped_ = false;
};

} // namespace
} // namespace wendloper

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The program's own name counts as an argument, so these are two or three given by the caller.
    if (args.size() != 3 && args.size() != 4) {
        std::fprintf(stderr, "usage: wendl_node <dir> <name> [address]\n");
        return 2;
    }
    // Created after the application object and so destroyed before it, as the Qt objects inside it
    // require.
    wendloper::NodeProgram program(args.at(1), args.at(2), args.size() == 4 ? args.at(3) : QString());
    bool failed = false;
    // Pointers are passed as parameters so that they are kept in the coroutine's frame. The
    // failure is caught inside, because nobody awaits this task.
    auto starting = [](wendloper::NodeProgram *program, bool *failed) -> QCoro::Task<> {
        try {
            QCoro::Task<> start = program->start();
            co_await start;
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Node failed to start: %s\n", error.what());
            *failed = true;
            QCoreApplication::exit(1);
        }
    };
    // Started inside the loop, so that a failure can end it.
    std::optional<QCoro::Task<>> started;
    // Fires on the first turn of the loop. The task is stored in a variable of main so that it
    // lasts until the program ends.
    QTimer::singleShot(0, &app, [&] { started.emplace(starting(&program, &failed)); });
    const int code = app.exec();
    return failed ? 1 : code;
}
