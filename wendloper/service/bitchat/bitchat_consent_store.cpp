/*
 * Binds a FeatureStore to the two callbacks that private consent records work with, one reading a
 * single record and one committing a batch under a guard.
 */
#include "service/bitchat/bitchat_consent_store.h"

#include "service/storage/feature_store.h"

namespace wendloper {

wendl::BitchatPrivateConsent::ReadFunction BitchatConsentStore::reader(FeatureStore &store)
{
    return [&store](QString nameSpace, QString id) { return store.read(std::move(nameSpace), std::move(id)); };
}

wendl::BitchatPrivateConsent::CommitFunction BitchatConsentStore::committer(FeatureStore &store)
{
    return [&store](QString nameSpace, wendl::BitchatPrivateConsent::Writes writes, QStringList evicted,
                    wendl::BitchatGuard canCommit) {
        FeatureStore::Records records;
        // If an id occurs twice in the batch, the later entry replaces the earlier one.
        for (auto &[id, data] : writes) {
            records.insert_or_assign(id, data);
        }
        return store.commitGuarded(std::move(nameSpace), std::move(records), std::move(evicted),
                                   std::move(canCommit));
    };
}

} // namespace wendloper
