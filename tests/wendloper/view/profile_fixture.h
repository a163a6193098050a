/*
 * Builds a service registry step by step, waiting for each asynchronous service to be ready before
 * the next one that may need it, and then wraps it in a scope for QML. `show` hands that scope to
 * the engine and creates a window, which `find`, `tap` and `shown` work on. Stored values are
 * written before the service that reads them is built. Teardown goes the other way: the window
 * first, then the registry.
 */
#pragma once

// A registry in which communication is allowed: an adult age gate, the current community terms,
// loaded contacts (restricted when the test says), the login controller over a preference store
// whose writes the test can make fail, and a QML scope over it.
#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "service/account/age_gate_service.h"
#include "service/core/app_services.h"
#include "service/account/community_policy_service.h"
#include "service/account/device_age_record_store.h"
#include "service/account/local_device_id.h"
#include "service/account/login_controller.h"
#include "testing/fake_contact_access.h"
#include "testing/fake_preference_store.h"

#include "wendloper/service/storage/database_test_support.h"

#include "support/async_test_support.h"
#include "support/quick_items.h"

#include <QDateTime>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace wendloper::test {

class SettableDeviceId final : public LocalDeviceId {
public:
    // Read at each call, so a test can change `id` while the services are running.
    QString deviceId() const override { return id; }
    QString id = QStringLiteral("device-1");
};

struct ProfileFixture : DatabaseFixture {
    explicit ProfileFixture(bool restricted = false)
    {
        services.add<PreferenceStore>(preferences);
        services.add(std::make_shared<LoggingService>(true, [](LogLevel, const QString &) {}));
        // The accepted terms version has to be in the store before the policy service is built and
        // awaited; the birth date below precedes the age gate in the same way.
        preferences->put(QString::fromLatin1(CommunityPolicyService::kTermsVersionKey),
                         CommunityPolicyService::kTermsVersion);
        auto policy = std::make_shared<CommunityPolicyService>(*preferences, FeatureStore(*service));
        services.add(policy);
        wendl::test::run(policy->ready());
        preferences->put(QString::fromLatin1(DeviceAgeRecordStore::kKey), QStringLiteral("1990-01-01"));
        ageGate = std::make_shared<AgeGateService>(DeviceAgeRecordStore(*preferences), clock);
        services.add(ageGate);
        wendl::test::run(ageGate->ready());
        // Set before the contact service is registered, so whatever is built from the registry
        // afterwards meets the chosen state from the start.
        contacts->setRestricted(restricted);
        services.add<ContactAccessService>(contacts);
        services.add<LocalDeviceId>(deviceId);
        login = std::make_shared<LoginController>(services);
        services.add(login);
        wendl::test::run(login->ready());
        scope = std::make_unique<AppServiceContext>(services);
    }
    ~ProfileFixture()
    {
        // The window's items use the scope and the services, so they go before the registry is
        // reset. The reset is asynchronous and is run to its end here, while the members it may
        // touch still exist.
        window.reset();
        wendl::test::run(services.reset());
    }

    // Shows `item` (QML inside an ApplicationWindow) with the scope and the texts of `locale`
    // (English unless set).
    QQuickItem *show(const QByteArray &item, int width = 600, int height = 800)
    {
        // Qt Quick Controls takes its style when the controls are first loaded, so it is set
        // before the component. Locale and scope are also in place first, because bindings are
        // evaluated during creation.
        QQuickStyle::setStyle(QStringLiteral("Material"));
        LocaleController::of(engine)->setLocale(AppLocale(locale));
        AppServiceContext::provide(*engine.rootContext(), scope.get());
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\nApplicationWindow { width: " +
                              QByteArray::number(width) + "; height: " + QByteArray::number(height) +
                              "; visible: true\n" + item + "\n}\n",
                          QUrl(QStringLiteral("qrc:/Wendloper/profile_fixture.qml")));
        // The new window is created before the old one is deleted, so a second call has both alive
        // for a moment.
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        EXPECT_NE(window, nullptr) << component.errorString().toStdString();
        if (!window) {
            return nullptr;
        }
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window->contentItem();
    }
    QQuickItem *find(const char *name) const
    {
        // Null without a window as well as without a match, so `shown` is simply false before
        // `show` was called.
        return window ? wendl::test::findItem(window->contentItem(), QString::fromLatin1(name)) : nullptr;
    }
    // A click at `point` of `item`, and the events it causes.
    void tap(QQuickItem *item, QPointF point)
    {
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, item->mapToScene(point).toPoint());
        wendl::test::settle();
    }
    bool shown(const char *name) const
    {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }

    std::shared_ptr<FakePreferenceStore> preferences = std::make_shared<FakePreferenceStore>();
    std::shared_ptr<FakeContactAccess> contacts = std::make_shared<FakeContactAccess>();
    std::shared_ptr<SettableDeviceId> deviceId = std::make_shared<SettableDeviceId>();
    // Time stands still at noon on 15 June 2025 until a test moves it; the stored birth date of 1
    // January 1990 makes the user 35.
    wendl::ManualTimeSource clock{wendl::Timestamp::fromDateTime(QDateTime(QDate(2025, 6, 15), QTime(12, 0)))};
    std::shared_ptr<AgeGateService> ageGate;
    std::shared_ptr<LoginController> login;
    AppServices services;
    std::unique_ptr<AppServiceContext> scope;
    // Declared after `scope`, so it is destroyed before it: its root context was given a bare
    // pointer to that scope.
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    // Read by `show`, so a test that wants another language sets it before that call.
    const char16_t *locale = u"en";
};

} // namespace wendloper::test
