/*
 * Answers key lookups with a read that holds no key and a test that stays true, and drops private
 * frames unread.
 */
#include "transport/bitchat/discovery_generation_stand_ins.h"

namespace wendloper {

QCoro::Task<wendl::BitchatPublicKeyReadPtr> BitchatClosedPrivateSide::publicKeys(QByteArray)
{
    co_return std::make_shared<wendl::BitchatPublicKeyRead>(nullptr, [] { return true; });
}

QCoro::Task<> BitchatClosedPrivateSide::receive(wendl::BitchatFrame, DiscoveryGeneration &, wendl::BitchatGuard)
{
    co_return;
}

} // namespace wendloper
