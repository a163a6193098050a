/*
 * Runs a PulseAudio daemon out of a temporary folder and drives it with command line tools. The
 * constructor writes the client and server configuration, starts the daemon, points this process
 * at its socket and polls until it answers; the destructor undoes this in reverse. Tools and the
 * feed get the same address through their own environment, so they do not depend on the
 * process-wide variables. Audio files are generated into the same folder and can then be played by
 * the feed.
 */
#include "support/private_audio_server.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

namespace wendl::test {

namespace {

// Generous: on a loaded machine the daemon and the tools start late, never wrongly.
constexpr int kStartMs = 60'000;

} // namespace

PrivateAudioServer::PrivateAudioServer()
{
    // Taken before anything is changed, since the destructor restores from these on every path,
    // including a constructor that returned early.
    savedServer_ = qgetenv("PULSE_SERVER");
    savedConfig_ = qgetenv("PULSE_CLIENTCONFIG");
    QFile config(file(QStringLiteral("client.conf")));
    if (config.open(QIODevice::WriteOnly)) {
        // The client library must never start a server of its own.
        config.write("autospawn = no\n");
        config.close();
    }
    QFile script(file(QStringLiteral("server.pa")));
    if (script.open(QIODevice::WriteOnly)) {
        script.write(("load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                      file(QStringLiteral("native")) + "\n")
                         .toUtf8());
        // Mono sinks: a mono stream plays at its own level (a stereo sink would spread it at half).
        script.write("load-module module-null-sink sink_name=vspk channels=1\n"
                     "load-module module-null-sink sink_name=vout channels=1\n"
                     "load-module module-remap-source source_name=vmic master=vspk.monitor\n"
                     "set-default-source vmic\n"
                     "set-default-sink vout\n");
        script.close();
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Home and runtime folder both move into the temporary folder, so the daemon does not pick up
    // the user's own PulseAudio settings there. An inherited PULSE_SERVER would name some other
    // server, so it is removed.
    environment.insert(QStringLiteral("HOME"), folder_.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder_.path());
    environment.remove(QStringLiteral("PULSE_SERVER"));
    daemon_.setProcessEnvironment(environment);
    daemon_.setProcessChannelMode(QProcess::MergedChannels);
    // Goes to a file so that the failure text below can quote it, and so that no pipe has to be
    // drained while the daemon runs.
    daemon_.setStandardOutputFile(file(QStringLiteral("daemon.log")));
    // With -n the default startup script is skipped and server.pa alone decides what is loaded.
    // Staying in the foreground keeps the daemon a child whose state QProcess can follow, and the
    // idle time of -1 keeps it up while no client is connected.
    daemon_.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                   QStringLiteral("--disable-shm"), QStringLiteral("--use-pid-file=no"),
                   QStringLiteral("--log-target=stderr"), QStringLiteral("-F"), file(QStringLiteral("server.pa"))});
    if (!daemon_.waitForStarted(kStartMs)) {
        failure_ = QStringLiteral("pulseaudio did not start");
        return;
    }
    qputenv("PULSE_SERVER", address().toLocal8Bit());
    qputenv("PULSE_CLIENTCONFIG", file(QStringLiteral("client.conf")).toLocal8Bit());
    const QDeadlineTimer deadline(kStartMs);
    // A started process is not yet a listening one, so pactl is repeated until it exits with 0. If
    // the daemon dies meanwhile, the loop gives up at once instead of using up the whole time
    // limit.
    while (runTool(QStringLiteral("pactl"), {QStringLiteral("info")}) != 0) {
        if (deadline.hasExpired() || daemon_.state() != QProcess::Running) {
            QFile log(file(QStringLiteral("daemon.log")));
            log.open(QIODevice::ReadOnly);
            failure_ = QStringLiteral("pulseaudio does not answer: ") + QString::fromUtf8(log.readAll());
            return;
        }
        QThread::msleep(50);
    }
}

PrivateAudioServer::~PrivateAudioServer()
{
    // The feed is a client of the daemon, so it goes first.
    stopFeed();
    if (daemon_.state() != QProcess::NotRunning) {
        // The daemon this fixture started, by its process id.
        daemon_.terminate();
        if (!daemon_.waitForFinished(kStartMs)) {
            daemon_.kill();
            daemon_.waitForFinished(kStartMs);
        }
    }
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing; testing for null restores each case as it was.
    if (savedServer_.isNull()) {
        qunsetenv("PULSE_SERVER");
    } else {
        qputenv("PULSE_SERVER", savedServer_);
    }
    if (savedConfig_.isNull()) {
        qunsetenv("PULSE_CLIENTCONFIG");
    } else {
        qputenv("PULSE_CLIENTCONFIG", savedConfig_);
    }
}

QString PrivateAudioServer::address() const
{
    return QStringLiteral("unix:") + file(QStringLiteral("native"));
}

QString PrivateAudioServer::file(const QString &name) const
{
    return folder_.filePath(name);
}

QProcessEnvironment PrivateAudioServer::clientEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), address());
    environment.insert(QStringLiteral("PULSE_CLIENTCONFIG"), file(QStringLiteral("client.conf")));
    return environment;
}

int PrivateAudioServer::runTool(const QString &program, const QStringList &arguments, QByteArray *output) const
{
    QProcess tool;
    tool.setProcessEnvironment(clientEnvironment());
    tool.start(program, arguments);
    // Also false when the program could not be started, so -1 stands for a missing tool, a
    // time-out and, below, a crash. On this path `output` keeps what the caller had in it.
    if (!tool.waitForFinished(kStartMs)) {
        tool.kill();
        tool.waitForFinished();
        return -1;
    }
    if (output) {
        *output = tool.readAllStandardOutput();
    }
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

bool PrivateAudioServer::startFeed(const QString &wav)
{
    stopFeed();
    feed_ = std::make_unique<QProcess>();
    feed_->setProcessEnvironment(clientEnvironment());
    feed_->start(QStringLiteral("paplay"), {QStringLiteral("--device=vspk"), wav});
    if (!feed_->waitForStarted(kStartMs)) {
        return false;
    }
    const QDeadlineTimer deadline(kStartMs);
    QByteArray inputs;
    // paplay running does not mean that sound flows yet; the server lists a sink input once the
    // stream exists. The loop goes on only while pactl succeeds and lists nothing.
    while (runTool(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")},
                   &inputs) == 0 &&
           inputs.trimmed().isEmpty()) {
        if (deadline.hasExpired() || feed_->state() != QProcess::Running) {
            return false;
        }
        QThread::msleep(20);
    }
    // The loop also ends when pactl fails, and then the list is normally still empty, which gives
    // false.
    return !inputs.trimmed().isEmpty();
}

// Does nothing without a feed, so startFeed and the destructor call it unconditionally. A feed
// that already ended by itself is just released.
void PrivateAudioServer::stopFeed()
{
    if (!feed_) {
        return;
    }
    if (feed_->state() != QProcess::NotRunning) {
        feed_->kill();
        feed_->waitForFinished(kStartMs);
    }
    feed_.reset();
}

QString PrivateAudioServer::makeSpeech(const QString &name, const QString &words) const
{
    const QString spoken = file(name + QStringLiteral(".spoken.wav"));
    const QString path = file(name);
    // Speech takes two steps: espeak-ng writes its own format to a side file, and sox converts
    // that to 44100 Hz mono under the requested name.
    QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), spoken, words});
    QProcess::execute(QStringLiteral("sox"), {spoken, QStringLiteral("-r"), QStringLiteral("44100"),
                                              QStringLiteral("-c"), QStringLiteral("1"), path});
    // The tools' exit codes are not looked at; an empty string tells the caller that no file is
    // there.
    return QFile::exists(path) ? path : QString();
}

QString PrivateAudioServer::makeTone(const QString &name, double seconds, int hertz) const
{
    const QString path = file(name);
    QProcess::execute(QStringLiteral("sox"),
                      {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"), QStringLiteral("-c"),
                       QStringLiteral("1"), path, QStringLiteral("synth"), QString::number(seconds),
                       QStringLiteral("sine"), QString::number(hertz)});
    return QFile::exists(path) ? path : QString();
}

QString PrivateAudioServer::makeBurst(double silenceSeconds, double burstSeconds, int hertz, double dBFS) const
{
    // All four values go into the name, so bursts with different settings do not overwrite each
    // other: 0.5, 1, 440 and -6 give burst-0.5-1-440--6.wav.
    const QString path = file(QStringLiteral("burst-%1-%2-%3-%4.wav").arg(silenceSeconds).arg(burstSeconds).arg(hertz).arg(dBFS));
    // The peak is normalised to `dBFS`; the pad puts the silence first.
    QProcess::execute(QStringLiteral("sox"),
                      {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"), QStringLiteral("-c"),
                       QStringLiteral("1"), path, QStringLiteral("synth"), QString::number(burstSeconds),
                       QStringLiteral("sine"), QString::number(hertz), QStringLiteral("norm"), QString::number(dBFS),
                       QStringLiteral("pad"), QString::number(silenceSeconds), QStringLiteral("0")});
    return QFile::exists(path) ? path : QString();
}

} // namespace wendl::test
