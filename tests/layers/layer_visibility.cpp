// Compiled once per layer with that layer's include root: the headers of its own and lower layers
// are found, those of higher layers are not.
#define WENDL_SEES(header) static_assert(__has_include(header), "not visible: " header);
#define WENDL_BLIND(header) static_assert(!__has_include(header), "visible from below: " header);

#if defined(WENDL_LAYER_wendl_app_model)
WENDL_SEES("model/message.h")
WENDL_BLIND("repository/sqlite_connection.h")
WENDL_BLIND("l10n/app_locale.h")
#elif defined(WENDL_LAYER_wendl_app_repository)
WENDL_SEES("repository/sqlite_connection.h")
WENDL_SEES("model/message.h")
WENDL_SEES("l10n/app_locale.h")
WENDL_BLIND("platform/preference_store.h")
WENDL_BLIND("service/database_service.h")
#elif defined(WENDL_LAYER_wendl_app_platform)
WENDL_SEES("platform/preference_store.h")
WENDL_SEES("repository/sqlite_connection.h")
WENDL_BLIND("service/app_services.h")
WENDL_BLIND("media/attachment_file.h")
#elif defined(WENDL_LAYER_wendl_app_service)
WENDL_SEES("service/app_services.h")
WENDL_SEES("media/attachment_file.h")
WENDL_SEES("platform/preference_store.h")
WENDL_BLIND("controller/loading_controller.h")
WENDL_BLIND("view/pages/root_router.h")
WENDL_BLIND("app/service_graph.h")
WENDL_BLIND("testing/fake_preference_store.h")
#elif defined(WENDL_LAYER_wendl_app_view)
WENDL_SEES("controller/loading_controller.h")
WENDL_SEES("view/pages/root_router.h")
WENDL_SEES("view/widgets/custom_scroll_behavior.h")
WENDL_SEES("service/app_services.h")
WENDL_BLIND("app/service_graph.h")
WENDL_BLIND("testing/fake_preference_store.h")
#elif defined(WENDL_LAYER_wendl_app_shell)
WENDL_SEES("app/service_graph.h")
WENDL_SEES("controller/loading_controller.h")
WENDL_SEES("model/message.h")
WENDL_BLIND("testing/fake_preference_store.h")
#else
#error "no layer given"
#endif
