// One link's BleReassembler driven by a script of packets, expected link ids and clock steps.
// Only the reader's own errors may come out, and after every step it holds no more than a
// neighbour may make it hold: 8 assemblies of at most 23552 payload bytes, 256 completed ids.
//
// Script: a sequence of steps, each an opcode byte and its operands (big-endian):
//   0  raw packet        u16 length (mod 513), that many bytes
//   1  raw packet        u32 expected link id, u16 length (mod 513), that many bytes
//   2  clock step        u16 milliseconds times 4 (up to about 262 s)
//   3  expire
//   4  made fragment     u8 kind byte, u8 link id, u8 frame id, u16 index word, u16 payload length
//                        (mod 502), u8 fill byte; sent with the expected link 7 when the opcode's
//                        bit 7 is set

#include "core/errors.h"
#include "transport/ble/ble_reassembler.h"

#include <QByteArray>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

using wendloper::BleFrame;
using wendloper::BleFraming;
using wendloper::BleReassembler;

struct Script {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;

    bool has(std::size_t n) const { return size - at >= n; }
    std::uint8_t u8() { return data[at++]; }
    std::uint16_t u16()
    {
        const auto value = qFromBigEndian<quint16>(data + at);
        at += 2;
        return value;
    }
    std::uint32_t u32()
    {
        const auto value = qFromBigEndian<quint32>(data + at);
        at += 4;
        return value;
    }
    QByteArray bytes(std::size_t n)
    {
        n = std::min(n, size - at);
        QByteArray out(reinterpret_cast<const char *>(data + at), qsizetype(n));
        at += n;
        return out;
    }
};

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void deliver(BleReassembler &reassembler, const QByteArray &packet, std::optional<std::uint32_t> expected)
{
    std::optional<BleFrame> frame;
    try {
        frame = reassembler.receive(packet, expected);
    } catch (const wendl::FormatError &) {
    } catch (const wendl::UpdateRequiredError &) {
    } catch (const wendl::StateError &error) {
        check(error.message() == QLatin1String("BLE reassembly limit"));
        check(reassembler.assemblyCount() == BleReassembler::maxAssemblies);
    }
    if (frame) {
        check(!frame->bytes.isEmpty() && frame->bytes.size() <= BleFraming::maxFrameLength);
        check(int(frame->kind) >= 1 && int(frame->kind) <= 3);
        check(frame->linkId != 0 && (!expected || *expected == frame->linkId));
        check(frame->age >= wendl::Micros(0) && frame->age < BleReassembler::lifetime);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::int64_t now = 1'700'000'000'000'000;
    BleReassembler reassembler([&now] { return wendl::Timestamp::fromMicros(now); });
    Script script{data, size};
    while (script.has(1)) {
        const std::uint8_t op = script.u8();
        switch (op & 0x7F) {
        case 0:
            if (!script.has(2)) {
                return 0;
            }
            deliver(reassembler, script.bytes(script.u16() % 513), std::nullopt);
            break;
        case 1: {
            if (!script.has(6)) {
                return 0;
            }
            const std::uint32_t expected = script.u32();
            deliver(reassembler, script.bytes(script.u16() % 513), expected);
            break;
        }
        case 2:
            if (!script.has(2)) {
                return 0;
            }
            now += std::int64_t(script.u16()) * 4000;
            break;
        case 3:
            reassembler.expire();
            break;
        case 4: {
            if (!script.has(8)) {
                return 0;
            }
            QByteArray packet(11, Qt::Uninitialized);
            auto *out = reinterpret_cast<uchar *>(packet.data());
            out[0] = script.u8();
            qToBigEndian<quint32>(script.u8(), out + 1);
            qToBigEndian<quint32>(script.u8(), out + 5);
            qToBigEndian<quint16>(script.u16(), out + 9);
            const int length = script.u16() % 502;
            packet.append(QByteArray(length, char(script.u8())));
            deliver(reassembler, packet, (op & 0x80) ? std::optional<std::uint32_t>(7) : std::nullopt);
            break;
        }
        default:
            break;
        }
        check(reassembler.assemblyCount() <= BleReassembler::maxAssemblies);
        check(reassembler.completedCount() <= BleReassembler::maxCompleted);
        check(reassembler.heldBytes() <= BleReassembler::maxAssemblies * BleFraming::maxFrameLength);
    }
    return 0;
}
