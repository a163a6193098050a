// A crowd of whole nodes on a random geometric graph (mean degree about 6, connected) over paced
// Bluetooth links, at 10, 100 and (with --crowd) 1,000 devices: private texts between random
// pairs, each answered by its receipt, a burst of up to 100 senders in one second, a public post
// and one SOS. Reports delivery within 7 hops and beyond, delivery times in virtual seconds, the
// flood's frames against one frame per device in reach, Bluetooth bytes, retries, the largest
// queue and seen table of any device, resident memory per device and CPU per relayed envelope,
// as a table and as CSV (--csv=PATH, default mesh_scale.csv beside the program). Exits 1 when a
// delivery target fails or a cost figure misses. The smallest crowd, the cost figures' base, runs
// three times and its median run is its row, with the first run's memory.
//
// With --trace, each text missed within 7 hops is followed along its shortest paths.
//
// One process holds the whole crowd, so the program starts itself again with its heap on
// transparent huge pages (where the system grants them on request); --small-pages keeps 4 KiB pages.
//
//     mesh_scale_bench [--crowd] [--sizes=10,100] [--seed=N] [--csv=PATH] [--trace] [--small-pages]

#include "testing/mesh_scale_run.h"

#include "bench_app.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace wendloper;

namespace {

constexpr int kBaseRuns = 3;

// A thousand devices' tables in one heap of about 2 GB: over 4 KiB pages, each device's lookups pay
// page walks that one device alone, with its few MB, would not. The allocator reads its page setting
// only at start-up, so the program sets it and starts again. Returns when it cannot.
#if defined(WENDL_MIMALLOC)
// mimalloc asks for transparent huge pages on the memory it maps (madvise) when it cannot have
// reserved ones.
constexpr const char *kHugePageVariable = "MIMALLOC_LARGE_OS_PAGES";

void restartOnHugePages(char **argv)
{
    if (std::getenv(kHugePageVariable) != nullptr) {
        return;
    }
    ::setenv(kHugePageVariable, "1", 1);
    ::execv("/proc/self/exe", argv);
    ::unsetenv(kHugePageVariable);
}

// The heap's page setting as this run has it, for the output.
std::string heapPages()
{
    const char *value = std::getenv(kHugePageVariable);
    if (value == nullptr || std::strcmp(value, "0") == 0) {
        return "4 KiB pages";
    }
    return std::string("huge pages asked for (") + kHugePageVariable + "=" + value + ")";
}
#else
constexpr const char *kHugePageTunable = "glibc.malloc.hugetlb";

void restartOnHugePages(char **argv)
{
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, kHugePageTunable) != nullptr) {
        return;
    }
    std::string value = std::string(kHugePageTunable) + "=1";
    if (tunables != nullptr && *tunables != '\0') {
        value = std::string(tunables) + ":" + value;
    }
    ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    ::unsetenv("GLIBC_TUNABLES");
    if (tunables != nullptr) {
        ::setenv("GLIBC_TUNABLES", tunables, 1);
    }
}

std::string heapPages()
{
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables == nullptr || std::strstr(tunables, kHugePageTunable) == nullptr) {
        return "4 KiB pages";
    }
    return std::string("transparent huge pages asked for (") + tunables + ")";
}
#endif

} // namespace

int main(int argc, char **argv)
{
    bool smallPages = false;
    for (int i = 1; i < argc; ++i) {
        smallPages = smallPages || std::strcmp(argv[i], "--small-pages") == 0;
    }
    if (!smallPages) {
        restartOnHugePages(argv);
    }
    std::vector<int> sizes{10, 100};
    std::uint32_t seed = 1;
    std::optional<std::string> csv;
    bool trace = false;
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QStringLiteral("--crowd")) {
            sizes = {10, 100, 1000};
        } else if (argument.startsWith(QStringLiteral("--sizes="))) {
            sizes.clear();
            for (const QString &size : argument.mid(8).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                sizes.push_back(size.toInt());
            }
        } else if (argument == QStringLiteral("--trace")) {
            trace = true;
        } else if (argument.startsWith(QStringLiteral("--seed="))) {
            seed = argument.mid(7).toUInt();
        } else if (argument.startsWith(QStringLiteral("--csv="))) {
            csv = argument.mid(6).toStdString();
        } else if (argument == QStringLiteral("--small-pages")) {
            continue;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = int(rest.size());
    wendl::bench::BenchApp app(restCount, rest.data());
    if (!csv) {
        csv = (QCoreApplication::applicationDirPath() + QStringLiteral("/mesh_scale.csv")).toStdString();
    }

    std::printf("heap: %s\n", heapPages().c_str());
    std::vector<MeshScaleRow> rows;
    for (int devices : sizes) {
        if (devices < 2) {
            std::fprintf(stderr, "a crowd needs at least 2 devices\n");
            return 2;
        }
        // The smallest crowd, the base of the cost figures, runs in about a second: one run of it
        // swings by a quarter with what else the machine's caches hold, so it runs three times and
        // the run with the median CPU per envelope is its row.
        const int runs = rows.empty() && sizes.size() > 1 ? kBaseRuns : 1;
        std::vector<MeshScaleRow> tries;
        for (int run = 0; run < runs; ++run) {
            std::printf("running %d devices%s...\n", devices,
                        runs > 1 ? (" (" + std::to_string(run + 1) + " of " + std::to_string(runs) + ")").c_str() : "");
            std::fflush(stdout);
            tries.push_back(runMeshScale(devices, seed, trace));
        }
        // Later runs reuse the heap the first one freed, so memory is the first run's.
        const double resident = tries.front().residentPerDevice;
        std::sort(tries.begin(), tries.end(), [](const MeshScaleRow &a, const MeshScaleRow &b) {
            return a.cpuMicrosPerEnvelope < b.cpuMicrosPerEnvelope;
        });
        if (runs > 1) {
            std::printf("%d devices: CPU per envelope %.1f / %.1f / %.1f us in its %d runs; the median is the base\n",
                        devices, tries.front().cpuMicrosPerEnvelope, tries[tries.size() / 2].cpuMicrosPerEnvelope,
                        tries.back().cpuMicrosPerEnvelope, runs);
        }
        rows.push_back(tries[tries.size() / 2]);
        rows.back().residentPerDevice = resident;
        // Written after each size, so that a long crowd stopped before its end keeps the rows before it.
        writeMeshScaleCsv(rows, *csv);
    }
    printMeshScaleTable(rows);
    const bool delivered = checkMeshScale(rows);
    wendl::bench::Figures figures;
    if (rows.size() > 1) {
        const MeshScaleRow &small = rows.front();
        const MeshScaleRow &large = rows.back();
        const std::string sizes = std::to_string(large.devices) + " vs " + std::to_string(small.devices) + " devices";
        const auto over = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
        figures.atMost("CPU per envelope at " + sizes, over(large.cpuMicrosPerEnvelope, small.cpuMicrosPerEnvelope),
                       1.5);
        figures.atMost("memory per device at " + sizes, over(large.residentPerDevice, small.residentPerDevice), 1.5);
    }
    return delivered ? figures.exitCode() : 1;
}
