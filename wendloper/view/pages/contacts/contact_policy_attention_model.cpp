/*
 * Mirrors the contact access service's storage failure and drives its retry. The failure flag is
 * read live, while a notifier tells QML when to read it again. A retry runs detached and sets its
 * own flag around a single await.
 */
#include "view/pages/contacts/contact_policy_attention_model.h"

#include "controller/app_service_context.h"
#include "service/account/contact_access_service.h"
#include "service/core/app_services.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

ContactPolicyAttentionModel::ContactPolicyAttentionModel(QObject *parent) : QObject(parent) {}

ContactPolicyAttentionModel::~ContactPolicyAttentionModel() = default;

void ContactPolicyAttentionModel::attach(AppServices &services)
{
    // Without the service the notice is never shown and a retry returns at once.
    access_ = services.contains<ContactAccessService>() ? &services.read<ContactAccessService>() : nullptr;
    observers_.clear();
    if (access_) {
        observers_.push_back(access_->bindableStorageFailed().addNotifier([this] { Q_EMIT changed(); }));
    }
    Q_EMIT changed();
}

void ContactPolicyAttentionModel::begin()
{
    PageModel::attach(this, lcPages, "Failed to attach the storage notice to its services:",
                      [&](AppServices &services) { attach(services); });
}

bool ContactPolicyAttentionModel::shown() const
{
    return access_ && access_->storageFailed();
}

void ContactPolicyAttentionModel::retry()
{
    wendl::runDetached(retryNow(), QStringLiteral("Retrying the contact policy storage"));
}

QCoro::Task<> ContactPolicyAttentionModel::retryNow()
{
    if (retrying_ || !access_) {
        co_return;
    }
    // Nothing suspends between the test above and this line, so a second tap finds the flag set
    // and returns.
    retrying_ = true;
    Q_EMIT changed();
    // The watch is taken before the await because the model may be destroyed during it; afterwards
    // members may be touched only while it reports alive.
    const wendl::Liveness::Watch alive = alive_.watch();
    std::exception_ptr failure;
    try {
        co_await access_->retryStorage();
    } catch (...) {
        // Keeping the exception lets the flag be cleared on success and failure alike before it is
        // thrown on to the caller.
        failure = std::current_exception();
    }
    if (alive.alive()) {
        retrying_ = false;
        Q_EMIT changed();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace wendloper
