#pragma once

// Whether the logged-in account may use Bitchat now. Owns the account's stored choice and
// combines it with the login, contact access and age gate rules into gates, a nickname and
// guards that stay true only while nothing they were captured under has changed.

#include "service/bitchat/bitchat_mode_service.h"
#include "service/core/app_lifecycle.h"
#include "service/storage/feature_store.h"

#include "bitchat/bitchat_guard_kit.h"
#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QPropertyNotifier>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wendloper {

class AppServices;
class BitchatAccountTransport;
class ContactAccessService;
class LoginController;

class BitchatModeRuntime final : public AppLifecycle, public std::enable_shared_from_this<BitchatModeRuntime> {
    Q_OBJECT

public:
    using ErrorCallback = std::function<void(std::exception_ptr error)>;

    static constexpr int kMinimumAge = 16;
    static constexpr int kImagesAge = 18;
    static constexpr qsizetype kMaxNicknameBytes = BitchatModeService::kMaxNicknameBytes;

    // Reads the account key (the login's device id) and the account id (the transport's mesh
    // identity) once. ArgumentError "Bitchat requires the original account graph" unless the
    // login, contact access, transport and the store's database are those of `services` and the
    // login and contact access share one age gate. Build it with make_shared.
    BitchatModeRuntime(ContactAccessService &contacts, LoginController &login, ErrorCallback error,
                       AppServices &services, FeatureStore store, BitchatAccountTransport &transport);
    ~BitchatModeRuntime() override;

    // Still open and for the account it was built for; once false, false for good.
    bool current();
    wendl::Future<void> ready() { return mode_->ready(); }
    BitchatModeService &mode() const { return *mode_; }
    const QString &accountKey() const { return accountKey_; }
    const QString &accountId() const { return accountId_; }
    // The registry and transport it was built for.
    AppServices &services() const { return services_; }
    const BitchatAccountTransport &accountTransport() const { return transport_; }
    // Replaced on every policy change and on retirement.
    const wendl::BitchatToken &policyToken() const { return policyToken_; }
    bool retired() const { return retired_; }

    // Empty while not current or the choice is unknown; else the stored nickname, else the user
    // name cut to 25 UTF-8 bytes at a cluster boundary. It reaches strangers only through
    // canBeVisible, which also needs the login's discoverable flag.
    QString nickname();
    bool canRead();
    bool canBeVisible();
    // Every gate answers false on any failure of what it asks.
    bool eligible();
    bool canUseImages();

    // Where the gates read today's date (a birth date is known): the wall-clock span over which
    // that date stays, on wallNow(). None where no gate's answer depends on the date.
    std::optional<std::pair<wendl::Timestamp, wendl::Timestamp>> dateSpan() const;
    wendl::Timestamp wallNow() const;

    wendl::BitchatGuard captureRead() { return capture(false); }
    wendl::BitchatGuard captureVisibility() { return capture(true); }
    wendl::BitchatGuard captureImages();

    // Follows later changes of what the gates read.
    void onInit() override;
    // The same result every call.
    QCoro::Task<> onClose() override;

private:
    bool gate(bool visibility);
    wendl::BitchatGuard capture(bool visibility);
    void retire();
    void policyChanged();
    void closeForOtherAccount();
    QCoro::Task<> runClose();

    AppServices &services_;
    LoginController &login_;
    ContactAccessService &contacts_;
    BitchatAccountTransport &transport_;
    FeatureStore store_;
    ErrorCallback error_;
    QString accountKey_;
    QString accountId_;
    std::shared_ptr<BitchatModeService> mode_;
    std::vector<QPropertyNotifier> subscriptions_;
    QMetaObject::Connection modeListener_;
    wendl::BitchatToken policyToken_ = wendl::newBitchatToken();
    bool retired_ = false;
    bool initialised_ = false;
    bool checking_ = false;
    std::optional<wendl::Future<void>> closeResult_;
    // Cleared when the runtime goes, so that the mode service's callbacks answer false after.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
