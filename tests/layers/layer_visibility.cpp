// Compiled once per layer with that layer's include root: the headers of its own and lower layers
// are found, those of higher layers are not.

#if defined(WENDL_LAYER_wendl_app_model)
#if !__has_include("model/message.h")
#error "not visible: model/message.h"
#endif
#if __has_include("repository/sqlite_connection.h")
#error "visible from below: repository/sqlite_connection.h"
#endif
#if __has_include("l10n/app_locale.h")
#error "visible from below: l10n/app_locale.h"
#endif
#elif defined(WENDL_LAYER_wendl_app_repository)
#if !__has_include("repository/sqlite_connection.h")
#error "not visible: repository/sqlite_connection.h"
#endif
#if !__has_include("model/message.h")
#error "not visible: model/message.h"
#endif
#if !__has_include("l10n/app_locale.h")
#error "not visible: l10n/app_locale.h"
#endif
#if __has_include("platform/preference_store.h")
#error "visible from below: platform/preference_store.h"
#endif
#if __has_include("service/storage/database_service.h")
#error "visible from below: service/storage/database_service.h"
#endif
#elif defined(WENDL_LAYER_wendl_app_platform)
#if !__has_include("platform/preference_store.h")
#error "not visible: platform/preference_store.h"
#endif
#if !__has_include("repository/sqlite_connection.h")
#error "not visible: repository/sqlite_connection.h"
#endif
#if __has_include("service/core/app_services.h")
#error "visible from below: service/core/app_services.h"
#endif
#if __has_include("media/attachment_file.h")
#error "visible from below: media/attachment_file.h"
#endif
#elif defined(WENDL_LAYER_wendl_app_media)
#if !__has_include("media/attachment_file.h")
#error "not visible: media/attachment_file.h"
#endif
#if !__has_include("platform/preference_store.h")
#error "not visible: platform/preference_store.h"
#endif
#if __has_include("service/core/app_services.h")
#error "visible from below: service/core/app_services.h"
#endif
#elif defined(WENDL_LAYER_wendl_app_service)
#if __has_include("transport/hub/transport_service.h")
#error "visible from below: transport/hub/transport_service.h"
#endif
#if !__has_include("service/core/app_services.h")
#error "not visible: service/core/app_services.h"
#endif
#if !__has_include("media/attachment_file.h")
#error "not visible: media/attachment_file.h"
#endif
#if !__has_include("platform/preference_store.h")
#error "not visible: platform/preference_store.h"
#endif
#if __has_include("controller/loading_controller.h")
#error "visible from below: controller/loading_controller.h"
#endif
#if __has_include("view/pages/root/root_router.h")
#error "visible from below: view/pages/root/root_router.h"
#endif
#if __has_include("app/graph/service_graph.h")
#error "visible from below: app/graph/service_graph.h"
#endif
#if __has_include("testing/fake_preference_store.h")
#error "visible from below: testing/fake_preference_store.h"
#endif
#elif defined(WENDL_LAYER_wendl_app_transport)
#if !__has_include("transport/hub/transport_service.h")
#error "not visible: transport/hub/transport_service.h"
#endif
#if !__has_include("service/core/app_services.h")
#error "not visible: service/core/app_services.h"
#endif
#if __has_include("controller/loading_controller.h")
#error "visible from below: controller/loading_controller.h"
#endif
#elif defined(WENDL_LAYER_wendl_app_view)
#if !__has_include("transport/hub/transport_service.h")
#error "not visible: transport/hub/transport_service.h"
#endif
#if !__has_include("controller/loading_controller.h")
#error "not visible: controller/loading_controller.h"
#endif
#if !__has_include("view/pages/root/root_router.h")
#error "not visible: view/pages/root/root_router.h"
#endif
#if !__has_include("view/widgets/custom_scroll_behavior.h")
#error "not visible: view/widgets/custom_scroll_behavior.h"
#endif
#if !__has_include("service/core/app_services.h")
#error "not visible: service/core/app_services.h"
#endif
#if __has_include("app/graph/service_graph.h")
#error "visible from below: app/graph/service_graph.h"
#endif
#if __has_include("testing/fake_preference_store.h")
#error "visible from below: testing/fake_preference_store.h"
#endif
#elif defined(WENDL_LAYER_wendl_app_shell)
#if !__has_include("app/graph/service_graph.h")
#error "not visible: app/graph/service_graph.h"
#endif
#if !__has_include("app/shell/app_shell.h")
#error "not visible: app/shell/app_shell.h"
#endif
#if !__has_include("app/notifications/notification_controller.h")
#error "not visible: app/notifications/notification_controller.h"
#endif
#if !__has_include("app/host/app_host.h")
#error "not visible: app/host/app_host.h"
#endif
#if !__has_include("controller/loading_controller.h")
#error "not visible: controller/loading_controller.h"
#endif
#if !__has_include("model/message.h")
#error "not visible: model/message.h"
#endif
#if __has_include("testing/fake_preference_store.h")
#error "visible from below: testing/fake_preference_store.h"
#endif
#else
#error "no layer given"
#endif
