#pragma once

#include "safety/shared_location.h"

#include "core/errors.h"

#include <QCoro/QCoroTask>

namespace wendloper {

// Why the device's position cannot be read; openSettings takes it to show the matching settings.
enum class LocationIssue {
    unsupported,      // this device offers no position to the application
    permissionDenied, // the user has not allowed the application to read it
    serviceDisabled,  // the device's location service is off
};

// The position cannot be read now.
class LocationUnavailableError final : public wendl::StateError {
public:
    explicit LocationUnavailableError(LocationIssue issue)
        : StateError(QStringLiteral("Location unavailable")), issue_(issue)
    {
    }
    const char *typeName() const noexcept override { return "LocationUnavailableError"; }
    LocationIssue issue() const { return issue_; }

private:
    LocationIssue issue_;
};

// The source of the device's own position that screens read from the service registry.
class LocationSource {
public:
    virtual ~LocationSource() = default;

    // The current position with its accuracy and fix age filled from the fix;
    // LocationUnavailableError with the issue when there is none.
    virtual QCoro::Task<wendl::SharedLocation> currentLocation() = 0;
    // Asks the platform to open its location settings for the issue.
    virtual QCoro::Task<> openSettings(LocationIssue issue) = 0;
};

// A position source that also answers whether the device's position may be read at all.
class AuthorizedLocationSource : public LocationSource {
public:
    virtual QCoro::Task<bool> authorized() = 0;
};

// The desktop's position source. A desktop build reads no device position: it is never
// authorised, every read reports `unsupported`, and there are no settings to open. Stateless.
class DeviceLocationSource final : public AuthorizedLocationSource {
public:
    QCoro::Task<wendl::SharedLocation> currentLocation() override;
    QCoro::Task<> openSettings(LocationIssue issue) override;
    QCoro::Task<bool> authorized() override;
};

} // namespace wendloper
