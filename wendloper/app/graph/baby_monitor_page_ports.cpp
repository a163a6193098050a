/*
 * Fills a BabyMonitorPorts with callbacks and registers it, which gives the page a way to the
 * session installer, the recording preview and the media engine. The install and engine callbacks
 * share one engine holder, filled on the first request when the caller gave no engine. The clock
 * is looked up in the registry at each call and not when the port is built, so it may be
 * registered later, but it must be there before a session or a preview is started.
 */
#include "app/graph/baby_monitor_page_ports.h"

#include "app/graph/baby_monitor_availability.h"
#include "app/graph/baby_monitor_feature.h"
#include "app/graph/monitor_recording_feature.h"
#include "controller/baby_monitor_runtime.h"
#include "service/core/app_services.h"
#include "view/pages/monitor/baby_monitor_runtime_source.h"
#include "view/pages/monitor/monitor_ports.h"

#include "core/errors.h"
#include "core/time_source.h"

#ifdef Q_OS_WIN
#include "platform/media/unavailable_media_engine.h"
#else
#include "platform/media/gst_media_engine.h"
#endif

namespace wendloper {

namespace {

std::shared_ptr<platform::MediaEngine> platformEngine()
{
#ifdef Q_OS_WIN
    return std::make_shared<platform::UnavailableMediaEngine>();
#else
    return std::make_shared<platform::GstMediaEngine>();
#endif
}

// A field added to the indicator copy must be added here too, or the session sees its default.
BabyMonitorIndicatorCopy indicatorCopy(const BabyMonitorPageCopy &page)
{
    BabyMonitorIndicatorCopy copy;
    copy.title = page.title;
    copy.microphoneActive = page.microphoneActive;
    copy.listeningActive = page.listeningActive;
    copy.stopLabel = page.stopLabel;
    copy.stoppingLabel = page.stoppingLabel;
    copy.recordingLabel = page.recordingLabel;
    copy.cameraActive = page.cameraActive;
    copy.rtl = page.rtl;
    return copy;
}

} // namespace

void addBabyMonitorPagePorts(AppServices &services, std::shared_ptr<platform::MediaEngine> engine)
{
    // Made on first use, kept as long as the port.
    const auto held = std::make_shared<std::shared_ptr<platform::MediaEngine>>(std::move(engine));
    // Captures the outer pointer, so that every copy of this lambda fills and reads the same slot.
    const auto mediaEngine = [held]() -> platform::MediaEngine & {
        if (!*held)
            *held = platformEngine();
        return **held;
    };
    auto ports = std::make_shared<BabyMonitorPorts>();
    ports->entryAvailable = [](AppServices &registry, const QString &peerId) {
        return babyMonitorEntryAvailable(registry, peerId);
    };
    // A plain lambda and not a coroutine: the missing clock throws straight to the caller, before
    // an engine is made.
    ports->install = [mediaEngine](AppServices &registry, BabyMonitorInstall install) {
        if (!registry.contains<wendl::TimeSource>())
            wendl::raise<wendl::StateError>("Baby monitor unavailable");
        return installBabyMonitorFeature(registry, indicatorCopy(install.copy), std::move(install.closeVideoOutput),
                                         std::move(install.foreground), std::move(install.invitationCode),
                                         std::move(install.receivedTrack), std::move(install.peerId), install.role,
                                         mediaEngine(), registry.read<wendl::TimeSource>());
    };
    ports->engine = mediaEngine;
    ports->recordingPreview = [](AppServices &registry, std::function<bool()> visible) {
        if (!registry.contains<wendl::TimeSource>())
            wendl::raise<wendl::StateError>("Recording preview unavailable");
        return installRecordingPreview(registry, registry.read<wendl::TimeSource>(), std::move(visible));
    };
    ports->runtimeSource = std::make_shared<BabyMonitorRuntimeReader>();
    services.add(ports);
}

} // namespace wendloper
