/*
 * Runs a messaging device in a process of its own, so that a test can end it abruptly. In the
 * parent, start() passes id and directory through the environment, feeds the child's standard
 * output into a MessagingPipe and lets the pipe write to the child's input. In the child,
 * serveMessagingChild() opens a device, connects a second pipe to the inherited descriptors and
 * runs queued steps and events until its input ends. Test commands arrive over the same pipe and
 * are handled by command().
 */
#include "testing/messaging_child.h"

#include "media/attachment_file.h"
#include "platform/database_platform.h"
#include "service/transfers/large_file_inbox.h"
#include "testing/drive.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "crypto/crypto.h"
#include "support/real_work.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProperty>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <cstring>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace wendloper {

namespace {

// The routes both ends of the pipe offer: a secure session with a direct fast route.
void connectDirectly(FakeMessagingTransport &transport)
{
    transport.diskResume = true;
    transport.fastRoute = true;
    transport.directFastRoute = true;
}

} // namespace

// Both processes can make the same bytes from size and seed, so a test can compare content without
// sending it along.
QByteArray MessagingChild::content(qint64 size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    // A state of zero would stay zero under the shifts below. The upper half of the constant is
    // neither all zeros nor all ones, so no int seed, negative ones included, cancels it.
    quint64 state = 0x9E3779B97F4A7C15ull ^ quint64(seed);
    for (qint64 i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The last block may be short: for size 20 the rounds copy 8, 8 and 4 bytes.
        std::memcpy(out.data() + i, &state, std::size_t(std::min<qint64>(8, size - i)));
    }
    return out;
}

MessagingChild::MessagingChild(MessagingDevice &local, QString childId, QString folder, QString program,
                               QStringList arguments)
    : id(std::move(childId)), directory(std::move(folder)), program_(std::move(program)),
      arguments_(std::move(arguments)), pipe_(local, nullptr)
{
    // The pipe starts without a writer, so calls made before start() fail with the timeout error.
    connectDirectly(local.transport);
}

// Closing the write channel gives the child an end of input, which ends its loop and lets it close
// its database. It has 30 seconds for that before it is killed.
MessagingChild::~MessagingChild()
{
    pipe_.disconnect();
    if (process_) {
        process_->closeWriteChannel();
        if (!process_->waitForFinished(30'000)) {
            process_->kill();
            process_->waitForFinished();
        }
    }
}

bool MessagingChild::start()
{
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kIdVariable), id);
    environment.insert(QString::fromLatin1(kDirectoryVariable), directory);
    process_->setProcessEnvironment(environment);
    // The child's error stream goes straight to the parent's, which keeps it apart from the
    // protocol lines read from standard output.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcess *process = process_.get();
    QObject::connect(process, &QProcess::readyReadStandardOutput,
                     [this, process]() { pipe_.feed(process->readAllStandardOutput()); });
    process_->start(program_, arguments_);
    if (!process_->waitForStarted()) {
        return false;
    }
    // The writer is set after the process has started. It holds a raw pointer, which kill() and
    // the destructor drop through disconnect() before they end the process.
    pipe_.reconnect([process](const QByteArray &line) { process->write(line); });
    return true;
}

void MessagingChild::kill()
{
    pipe_.disconnect();
    if (process_) {
        process_->kill();
        process_->waitForFinished();
    }
}

bool MessagingChild::running() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

QCoro::Task<std::optional<wendl::Json>> MessagingChild::call(QString method, wendl::Json body)
{
    return pipe_.call(std::move(method), std::move(body));
}

// ---- the child's side ----------------------------------------------------------------------

namespace {

// write() may take fewer bytes than offered: if 6 of 10 go out, the next round offers the
// remaining 4. An error ends the loop with the rest unsent.
void writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, std::size_t(bytes.size() - written));
        if (n <= 0) {
            return;
        }
        written += n;
    }
}

QString uniqueIdIn(const wendl::Json &body)
{
    return wendl::json::toQString(body.value("uniqueId", wendl::Json("")));
}

// The references must outlive the coroutine, while method and body are held by value so that they
// survive its suspensions.
QCoro::Task<std::optional<wendl::Json>> command(MessagingDevice &device, wendl::ManualTimeSource &time,
                                                std::vector<QPropertyNotifier> &watches, QString method,
                                                wendl::Json body)
{
    if (method == QLatin1String("dieWhenFinished")) {
        const QString uniqueId = uniqueIdIn(body);
        QBindable<MessageFiles::FlagMap> accepted = device.files().largeFileAccepted();
        const auto acceptedNow = [accepted, uniqueId] {
            const MessageFiles::FlagMap flags = accepted.value();
            const auto found = flags.find(uniqueId);
            return found != flags.end() && found->second;
        };
        // Starts from the present state, so a file accepted before this command is covered too.
        // The change from false to true merely updates the flag; the change back ends the process.
        auto wasAccepted = std::make_shared<bool>(acceptedNow());
        // The notifier stays registered as long as its object lives, hence the list owned by the
        // caller.
        watches.push_back(accepted.addNotifier([acceptedNow, wasAccepted] {
            const bool now = acceptedNow();
            if (*wasAccepted && !now) {
                ::kill(::getpid(), SIGKILL);
            }
            *wasAccepted = now;
        }));
        co_return wendl::Json::object();
    }
    if (method == QLatin1String("accept")) {
        co_await device.files().acceptLargeFile(uniqueIdIn(body));
        co_return wendl::Json::object();
    }
    if (method == QLatin1String("stat")) {
        const std::optional<Message> row = co_await device.repository().getMessageByUniqueId(uniqueIdIn(body));
        // A status of -1 means there is no such message. The hash stays empty when the row has no
        // path or the file cannot be opened.
        wendl::Json answer{{"status", row ? int(row->status) : -1}, {"sha256", ""}};
        QFile file(row ? row->filePath.value_or(QString()) : QString());
        if (row && row->filePath && file.open(QIODevice::ReadOnly)) {
            answer["sha256"] = wendl::json::fromString(wendl::hexEncode(wendl::crypto::sha256(file.readAll())));
        }
        co_return answer;
    }
    if (method == QLatin1String("send")) {
        const QByteArray bytes = MessagingChild::content(body.value("size", qint64(0)), body.value("seed", 0));
        const AttachmentFilePtr file = std::make_shared<NamedMemoryFile>(
            bytes, wendl::json::toQString(body.value("name", wendl::Json("data.bin"))));
        PortableFileOptions options;
        options.waitForTransmission = false;
        const QString peer = wendl::json::toQString(body.value("to", wendl::Json("")));
        // The upper-cased id matches the name MessagingDevice gives its own profile, for example
        // "A" for "a".
        const Message sent = co_await device.files().sendPortableFile(file, peer, peer.toUpper(), options);
        co_return wendl::Json{{"uniqueId", wendl::json::fromString(sent.uniqueId)}};
    }
    if (method == QLatin1String("advance")) {
        const int seconds = body.value("seconds", 0);
        // Whole seconds are taken one at a time, so work set off by one second gets a turn before
        // the next. A missing or zero count moves nothing.
        for (int i = 0; i < seconds; ++i) {
            time.advance(std::chrono::seconds(1));
            wendl::MicrotaskQueue::drain();
            QCoreApplication::processEvents();
        }
        co_return wendl::Json::object();
    }
    // No value tells MessagingPipe::answer() to try the method as a file control call.
    co_return std::nullopt;
}

} // namespace

int serveMessagingChild(QString id, QString directory)
{
    // Protocol lines go to the original output; anything else printed goes to the error stream.
    const int out = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    wendl::ManualTimeSource time;
    wendl::test::waitForRealWork(time);
    const std::shared_ptr<const DatabaseFactory> factory = *drive(initializeDatabasePlatform()).value;
    {
        MessagingDevice device(id, directory, time);
        connectDirectly(device.transport);
        device.open(factory);
        // Nothing reads standard input yet, so lines the parent has already sent wait there until
        // the messages are restored.
        drive([](wendl::Future<void> restored) -> QCoro::Task<> { co_await restored; }(device.messages().ready()));
        MessagingPipe pipe(device, [out](const QByteArray &line) { writeAll(out, line); });
        std::vector<QPropertyNotifier> watches;
        pipe.commands = [&device, &time, &watches](QString method, wendl::Json body) {
            return command(device, time, watches, method, body);
        };
        bool ended = false;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&]() {
            char buffer[65'536];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                ended = true;
                // An input at its end stays readable, so the notifier would keep firing if it were
                // left on.
                input.setEnabled(false);
                return;
            }
            pipe.feed(QByteArray(buffer, n));
        });
        while (!ended) {
            // The loop sleeps for events when no step was run; otherwise it drains again, since a
            // step may have queued another.
            if (wendl::MicrotaskQueue::drain() == 0) {
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            }
        }
        pipe.disconnect();
        // The watches go before the device closes, so a flag that changes during the close cannot
        // kill the process.
        watches.clear();
        drive(device.close());
    }
    ::close(out);
    return 0;
}

} // namespace wendloper
