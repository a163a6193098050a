#include "bitchat/bitchat_ingress.h"

namespace wendl {

namespace {

void increment(std::int32_t &counter)
{
    if (counter < BitchatIngressDiagnostics::counterLimit) {
        ++counter;
    }
}

} // namespace

void reportBitchatIngressRejection(const BitchatRejectionCallback &onRejected, BitchatIngressRejection reason)
{
    if (!onRejected) {
        return;
    }
    try {
        onRejected(reason);
    } catch (...) {
        // A refusal is only a report; the reporting component goes on without it.
    }
}

void BitchatIngressDiagnostics::frame(int type)
{
    if (closed_) {
        return;
    }
    increment(frames_);
    if (type == 32) {
        increment(fragments_);
    }
}

void BitchatIngressDiagnostics::accepted()
{
    if (!closed_) {
        increment(accepted_);
    }
}

void BitchatIngressDiagnostics::file()
{
    if (!closed_) {
        increment(files_);
    }
}

void BitchatIngressDiagnostics::reject(BitchatIngressRejection reason, const FragmentDetails &)
{
    if (!closed_ && !firstRejection_) {
        firstRejection_ = reason;
    }
}

void BitchatIngressDiagnostics::audioHeader(QByteArrayView bytes)
{
    if (closed_) {
        return;
    }
    // ADTS (first byte 0xFF, second masked with 0xF6 is 0xF0) or MP4 ("ftyp" at offset 4); which
    // of them a count or a refusal should come of is not settled, so neither is recorded.
    const bool adts = bytes.size() >= 2 && std::uint8_t(bytes[0]) == 0xFF && (std::uint8_t(bytes[1]) & 0xF6) == 0xF0;
    const bool mp4 = bytes.size() >= 8 && bytes.sliced(4, 4) == QByteArrayView("ftyp");
    Q_UNUSED(adts);
    Q_UNUSED(mp4);
}

void BitchatIngressDiagnostics::close()
{
    closed_ = true;
    firstRejection_.reset();
    frames_ = 0;
    fragments_ = 0;
    files_ = 0;
    accepted_ = 0;
}

} // namespace wendl
