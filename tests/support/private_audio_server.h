#pragma once

// A PulseAudio daemon of the test's own, in a temporary runtime folder with its own socket: mono
// null sinks "vspk" (what the tests play into) and "vout" (the default output), and "vmic", a remap of
// "vspk.monitor" (Qt's device list leaves monitor sources out), as the default source. The test
// process talks to it through PULSE_SERVER until the server is gone.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace wendl::test {

class PrivateAudioServer {
public:
    PrivateAudioServer();
    ~PrivateAudioServer();
    PrivateAudioServer(const PrivateAudioServer &) = delete;
    PrivateAudioServer &operator=(const PrivateAudioServer &) = delete;

    // Empty once the server answers; else what went wrong.
    const QString &failure() const { return failure_; }
    // "unix:<socket>".
    QString address() const;
    QString file(const QString &name) const;

    // Plays `wav` into "vspk" and returns once the server plays it; a feed that starts together
    // with a recording loses its first second. Replaces a running feed.
    bool startFeed(const QString &wav);
    void stopFeed();

    // Runs a client tool against this server; its exit code.
    int runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr) const;

    // Files made for the feed: speech (espeak-ng) and a sine tone (sox), mono 44100 Hz.
    QString makeSpeech(const QString &name, const QString &words) const;
    QString makeTone(const QString &name, double seconds, int hertz) const;
    // `silenceSeconds` of digital silence, then a sine of `hertz` whose peak is `dBFS` for
    // `burstSeconds` (sox), mono 44100 Hz.
    QString makeBurst(double silenceSeconds, double burstSeconds, int hertz, double dBFS) const;

private:
    QProcessEnvironment clientEnvironment() const;

    QTemporaryDir folder_;
    QProcess daemon_;
    std::unique_ptr<QProcess> feed_;
    QString failure_;
    QByteArray savedServer_;
    QByteArray savedConfig_;
};

} // namespace wendl::test
