#pragma once

// One run of a crowd on a random geometric graph (mean degree about 6, connected) over paced
// Bluetooth links: private texts between random pairs, each answered by its receipt, a burst of up
// to 100 senders in one second, a public post and one SOS. Its row holds delivery within 7 hops
// and beyond, delivery times in virtual seconds, the flood's frames against one frame per device
// in reach, Bluetooth bytes, retries, the largest queue and seen table of any device, resident
// memory per device and CPU per relayed envelope.

#include <QString>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wendloper {

struct MeshScaleRow {
    int devices = 0;
    std::uint32_t seed = 0;
    int links = 0;
    int textsWithin = 0;
    int deliveredOnceWithin = 0;
    int receiptsWithin = 0;
    int duplicates = 0;
    int textsBeyond = 0;
    int deliveredBeyond = 0;
    double medianSeconds = 0;
    double p95Seconds = 0;
    // Devices within 7 hops of a text's sender, on average: the ideal frames per text.
    double meanReach = 0;
    double dataFramesPerText = 0;
    double framesPerDelivered = 0;
    double framesPerDeliveredPerDevice = 0;
    std::int64_t frames = 0;
    std::int64_t bluetoothBytes = 0;
    std::int64_t retries = 0;
    int unresponsiveLinks = 0;
    std::size_t peakQueue = 0;
    std::size_t peakSeen = 0;
    int sosWithin = 0;
    int sosReached = 0;
    // Within 5 hops: public frames go no farther once a relay holds 6 links or more.
    int sosWithinPublicReach = 0;
    int sosReachedWithinPublicReach = 0;
    double residentPerDevice = 0;
    double cpuMicrosPerEnvelope = 0;
    double wallSeconds = 0;
    std::map<QString, std::int64_t> framesByKind;
};

// Runs a crowd of `devices` from layout seed `seed` (or the next that gives a connected graph).
// With `trace`, each text missed within 7 hops is followed along its shortest paths: what reached
// each device on them, with how many hops, and what it passed on.
MeshScaleRow runMeshScale(int devices, std::uint32_t seed, bool trace = false);
void printMeshScaleTable(const std::vector<MeshScaleRow> &rows);
void writeMeshScaleCsv(const std::vector<MeshScaleRow> &rows, const std::string &path);
// Prints PASS or FAIL for each target (full delivery within 7 hops, SOS reach within the public
// reach of 5 hops, none beyond,
// tables within bounds, cost at the largest crowd within 1.5x of the smallest); answers whether
// all passed.
bool checkMeshScale(const std::vector<MeshScaleRow> &rows);

} // namespace wendloper
