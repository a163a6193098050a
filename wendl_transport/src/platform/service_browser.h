#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace wendl {

// A DNS-SD service as a browser reports it. The port is kept as reported, so that a record
// outside 1 to 65535 can be told apart from a valid one.
struct BrowsedService {
    QString instanceName;
    QString serviceType; // such as "_wendloper._tcp"
    int port = 0;
    QStringList addresses; // host addresses as text, in the reported order
    QMap<QString, QString> attributes; // the TXT record
};

struct ServiceBrowserEvent {
    enum class Kind { found, resolved, updated, lost, stopped, other };
    Kind kind = Kind::other;
    BrowsedService service;
};

// Browsing for one service type through the platform's mDNS/DNS-SD facility. Events reach the
// listeners on the event loop, one at a time.
class ServiceBrowser {
public:
    using Listener = std::function<void(const ServiceBrowserEvent &event)>;

    virtual ~ServiceBrowser() = default;
    // Connects to the platform facility. StateError when no mDNS service runs.
    virtual QCoro::Task<> initialize() = 0;
    // The returned callback ends the subscription.
    virtual std::function<void()> subscribe(Listener listener) = 0;
    virtual QCoro::Task<> start() = 0;
    // Asks for the addresses and TXT record of a found service; the answer arrives as a resolved
    // (or later an updated) event. Nothing happens while the browser is stopped.
    virtual void resolve(const BrowsedService &service) = 0;
    // Ends browsing; a stopped browser is not started again. Safe to call more than once.
    virtual QCoro::Task<> stop() = 0;
};

// The platform's DNS-SD browsing facility.
class ServiceBrowsing {
public:
    virtual ~ServiceBrowsing() = default;
    virtual std::unique_ptr<ServiceBrowser> browser(QString serviceType) = 0;
};

} // namespace wendl
