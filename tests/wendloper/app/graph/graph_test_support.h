#pragma once

// What a test hands the service graph in place of the bootstrap: the registry with the preference
// store and the UI state registered first, and a base over the test's folder whose attachment
// files stay inside it.

#include "app/graph/service_graph.h"
#include "platform/application_state.h"
#include "platform/preference_store.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "testing/fake_battery_plugin.h"

#include "core/time_source.h"

#include <QDir>

#include <memory>

namespace wendloper::test {

class GraphHost {
public:
    // The registry as the bootstrap leaves it before the graph's own steps.
    std::unique_ptr<AppServices> registry(std::shared_ptr<PreferenceStore> preferences)
    {
        auto services = std::make_unique<AppServices>();
        services->add<PreferenceStore>(std::move(preferences));
        services->add(std::make_shared<AppUi>(application));
        return services;
    }

    static ServiceGraphBase base(const QString &folder, std::shared_ptr<PreferenceStore> preferences,
                                 wendl::TimeSource &time)
    {
        ServiceGraphBase base;
        base.preferences = std::move(preferences);
        base.databaseDirectory = [folder]() -> QCoro::Task<QString> { co_return folder; };
        base.time = &time;
        // The machine's battery stays out of the tests.
        base.batteryPlugin = [] { return std::make_unique<platform::FakeBatteryPlugin>(); };
        const QString files = QDir(folder).filePath(QStringLiteral("WendloperFiles"));
        const QString legacy = QDir(folder).filePath(QStringLiteral("documents/WendloperFiles"));
        base.attachmentDirectories = [files, legacy]() -> QCoro::Task<AttachmentDirectories> {
            co_return AttachmentDirectories{files, legacy};
        };
        return base;
    }

    ApplicationState application;
};

} // namespace wendloper::test
