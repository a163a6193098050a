#pragma once

// The private consent records' read and commit functions over the shared namespaced record store.

#include "bitchat/bitchat_private_consent.h"

namespace wendloper {

class FeatureStore;

struct BitchatConsentStore {
    // Both hold the store by reference: it must outlive the records that use them.
    static wendl::BitchatPrivateConsent::ReadFunction reader(FeatureStore &store);
    // A guarded commit: a false canCommit cancels the transaction, and nothing is written.
    static wendl::BitchatPrivateConsent::CommitFunction committer(FeatureStore &store);
};

} // namespace wendloper
