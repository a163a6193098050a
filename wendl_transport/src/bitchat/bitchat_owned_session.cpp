#include "bitchat/bitchat_owned_session.h"

#include "core/errors.h"

#include <algorithm>
#include <utility>

namespace wendl {

BitchatNoiseBudget::BitchatNoiseBudget(ProtocolNow clock, BitchatGuard ownerCurrent)
    : clock_(std::move(clock)), ownerCurrent_(std::move(ownerCurrent))
{
}

bool BitchatNoiseBudget::allowHandshake(const QByteArray &peerId)
{
    return allow(peerId, true);
}

bool BitchatNoiseBudget::allowMessage(const QByteArray &peerId)
{
    return allow(peerId, false);
}

void BitchatNoiseBudget::close()
{
    closed_ = true;
    handshakes_.clear();
    messages_.clear();
}

bool BitchatNoiseBudget::admitted()
{
    if (closed_ || !askBitchatGuard(ownerCurrent_)) {
        close();
        return false;
    }
    return true;
}

bool BitchatNoiseBudget::allow(const QByteArray &peerId, bool handshake)
{
    if (peerId.size() != peerIdLength) {
        raise<FormatError>("Invalid Bitchat budget peer ID");
    }
    if (closed_ || busy_) {
        return false;
    }
    busy_ = true;
    bool admit = false;
    try {
        if (admitted()) {
            const Timestamp now = clock_();
            if (admitted()) {
                if (lastTime_ && now < *lastTime_) {
                    close();
                } else {
                    lastTime_ = now;
                    std::deque<Record> &records = handshake ? handshakes_ : messages_;
                    const std::int64_t window = handshake ? handshakeWindowMicros : messageWindowMicros;
                    const Timestamp from = now.plusMicros(-window);
                    while (!records.empty() && !(records.front().at > from)) {
                        records.pop_front();
                    }
                    const QString peer = QString::fromLatin1(peerId.toHex());
                    const auto forPeer = std::count_if(records.begin(), records.end(),
                                                       [&peer](const Record &r) { return r.peer == peer; });
                    if (records.size() < std::size_t(handshake ? maxHandshakes : maxMessages) &&
                        forPeer < (handshake ? maxHandshakesPerPeer : maxMessagesPerPeer)) {
                        records.push_back(Record{now, peer});
                        admit = true;
                    }
                }
            }
        }
    } catch (...) {
        close();
        admit = false;
    }
    busy_ = false;
    return admit;
}

} // namespace wendl
