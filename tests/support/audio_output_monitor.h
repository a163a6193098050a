#pragma once

// What a private audio server's default output ("vout") plays, heard on its monitor by parec,
// and sox's statistics of it.

#include "support/async_test_support.h"
#include "support/private_audio_server.h"

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace wendl::test {

// Records what the default output plays, until stop().
class AudioOutputMonitor {
public:
    AudioOutputMonitor(const PrivateAudioServer &server, QString path, int waitMs = 120'000)
        : server_(server), path_(std::move(path)), waitMs_(waitMs)
    {
        // The test process talks to the private server, and so does its child.
        // Short fragments, so that stopping it loses at most a tenth of a second of what it heard.
        process_.start(QStringLiteral("parec"), {QStringLiteral("--device=vout.monitor"),
                                                 QStringLiteral("--latency-msec=100"),
                                                 QStringLiteral("--file-format=wav"), path_});
        EXPECT_TRUE(process_.waitForStarted(waitMs_));
        // Hears nothing until the server has connected it: its own stream, not one that an
        // earlier monitor may still leave behind while the server takes it down.
        const QByteArray owner = "application.process.id = \"" + QByteArray::number(process_.processId()) + '"';
        EXPECT_TRUE(wendl::test::waitInEventLoop(
            [this, &owner] {
                QByteArray outputs;
                return server_.runTool(QStringLiteral("pactl"),
                                        {QStringLiteral("list"), QStringLiteral("source-outputs")},
                                        &outputs) == 0 &&
                       outputs.contains(owner);
            },
            waitMs_));
    }
    // The monitored sound with leading and trailing silence cut off, as sox's statistics.
    QString stop()
    {
        process_.terminate();
        EXPECT_TRUE(process_.waitForFinished(waitMs_));
        QProcess sox;
        sox.start(QStringLiteral("sox"), {path_, QStringLiteral("-n"), QStringLiteral("remix"), QStringLiteral("-"),
                                          QStringLiteral("silence"), QStringLiteral("1"), QStringLiteral("0.05"),
                                          QStringLiteral("1%"), QStringLiteral("reverse"), QStringLiteral("silence"),
                                          QStringLiteral("1"), QStringLiteral("0.05"), QStringLiteral("1%"),
                                          QStringLiteral("reverse"), QStringLiteral("stat")});
        EXPECT_TRUE(sox.waitForFinished(waitMs_));
        return QString::fromUtf8(sox.readAllStandardError());
    }

    // The strongest frequency of the monitored sound, summed over sox's 4096-point spectra: a late
    // start, a gap or a click on a busy machine moves a zero-crossing count, not the peak.
    double peakFrequency() const
    {
        QProcess sox;
        sox.start(QStringLiteral("sox"), {path_, QStringLiteral("-n"), QStringLiteral("remix"), QStringLiteral("-"),
                                          QStringLiteral("stat"), QStringLiteral("-freq")});
        EXPECT_TRUE(sox.waitForFinished(waitMs_));
        std::map<double, double> power;
        const QRegularExpression pair(QStringLiteral("^\\s*([0-9.]+)\\s+([0-9.eE+-]+)\\s*$"));
        for (const QString &row : QString::fromUtf8(sox.readAllStandardError()).split(u'\n')) {
            const QRegularExpressionMatch match = pair.match(row);
            if (match.hasMatch())
                power[match.captured(1).toDouble()] += match.captured(2).toDouble();
        }
        double peak = -1;
        double strongest = 0;
        for (const auto &[frequency, sum] : power) {
            if (sum > strongest) {
                strongest = sum;
                peak = frequency;
            }
        }
        return peak;
    }

    // After stop(): the RMS level in dBFS of what was played, leading and trailing silence cut off
    // (full scale is 0 dBFS, a full-scale sine -3 dBFS).
    double rmsDbfs() const
    {
        QProcess sox;
        sox.start(QStringLiteral("sox"), {path_, QStringLiteral("-n"), QStringLiteral("remix"), QStringLiteral("-"),
                                          QStringLiteral("silence"), QStringLiteral("1"), QStringLiteral("0.05"),
                                          QStringLiteral("1%"), QStringLiteral("reverse"), QStringLiteral("silence"),
                                          QStringLiteral("1"), QStringLiteral("0.05"), QStringLiteral("1%"),
                                          QStringLiteral("reverse"), QStringLiteral("stat")});
        EXPECT_TRUE(sox.waitForFinished(waitMs_));
        const QString stats = QString::fromUtf8(sox.readAllStandardError());
        const QRegularExpression line(QStringLiteral("RMS\\s+amplitude:\\s*([0-9.eE+-]+)"));
        const QRegularExpressionMatch match = line.match(stats);
        const double rms = match.hasMatch() ? match.captured(1).toDouble() : 0;
        return rms > 0 ? 20 * std::log10(rms) : -HUGE_VAL;
    }

    // After stop(): the seconds from the start of the monitoring to the first 10 ms whose RMS
    // level reaches `dBFS`; none when the level never does.
    std::optional<double> firstCrossing(double dBFS) const
    {
        constexpr int kRate = 16000;
        constexpr int kWindow = kRate / 100;
        QProcess sox;
        sox.start(QStringLiteral("sox"), {path_, QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-e"),
                                          QStringLiteral("floating-point"), QStringLiteral("-b"), QStringLiteral("32"),
                                          QStringLiteral("-r"), QString::number(kRate), QStringLiteral("-"),
                                          QStringLiteral("remix"), QStringLiteral("-")});
        EXPECT_TRUE(sox.waitForFinished(waitMs_));
        const QByteArray raw = sox.readAllStandardOutput();
        std::vector<float> samples(static_cast<std::size_t>(raw.size()) / sizeof(float));
        std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
        const double threshold = std::pow(10.0, dBFS / 20);
        for (std::size_t start = 0; start + kWindow <= samples.size(); start += kWindow) {
            double sum = 0;
            for (std::size_t i = start; i < start + kWindow; ++i) {
                sum += static_cast<double>(samples[i]) * samples[i];
            }
            if (std::sqrt(sum / kWindow) >= threshold) {
                return static_cast<double>(start) / kRate;
            }
        }
        return std::nullopt;
    }

private:
    const PrivateAudioServer &server_;
    QString path_;
    int waitMs_;
    QProcess process_;
};

// A named figure of sox's statistics; -1 when it is missing.
inline double soxStatistic(const QString &stats, const QString &name)
{
    const QRegularExpression line(QRegularExpression::escape(name) + QStringLiteral(":\\s*(-?[0-9.]+)"));
    const QRegularExpressionMatch match = line.match(stats);
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

} // namespace wendl::test
