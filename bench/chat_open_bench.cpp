// Opening a conversation of 10,000 messages on the messages controller: the first page of 20, and
// the scroll through all 500 pages to the oldest message, each beside raw prepared sqlite3 reading
// every column of the same rows with the repository's query, in one run. Fails when ours makes
// fewer than 0.3 of the raw rows per second on either, or when resident memory grows by 64 MB or
// more over the scroll. It also reports the time from creating the chat page to its first frame
// that shows the first page, and the chat page's rows over the same scroll (each change reading the
// rows a view at the oldest end shows) per page against the controller's own page reads; it fails
// when a page with its rows costs more than twelve times the read (a page read by its key takes
// about 0.08 ms; the rows of a page, about 0.6). And in a conversation of 100,000
// messages, the repository's page 90,000 rows back against its newest page: within 1.5 times.

#include "bench_app.h"
#include "support/event_pump.h"
#include "support/resident_memory.h"
#include "support/sqlite_history.h"

#include "controller/app_service_context.h"
#include "controller/messages_controller.h"
#include "controller/qml_module.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/messaging/message_repository.h"
#include "service/shell/error_handler_service.h"
#include "service/storage/database_service.h"
#include "testing/conversation_history.h"
#include "testing/fake_messaging_peers.h"
#include "view/pages/chat/chat_page_model.h"
#include "view/pages/chat/chat_route.h"
#include "l10n/generated/app_localizations.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace wendloper;

namespace {

using wendl::bench::checkSqlite;
using wendl::bench::drainEvents;

constexpr int kMessages = 10'000;
constexpr int kPageSize = MessagesController::kPageSize;
constexpr double kRatioTarget = 0.3;
constexpr double kMemoryLimitMb = 64;
// A page with its rows over the page read alone.
constexpr double kRowsOverReadLimit = 12.0;
const QString kOwnId = QStringLiteral("0123456789ab");
const QString kPeerId = QStringLiteral("peer00000001");

// The repository's chat page queries: the newest page, and the page below a row's key.
constexpr const char *kNewestQuery =
    "SELECT * FROM messages WHERE conversationId IS NULL AND min(toDeviceId, fromDeviceId) = min(?1, ?2) AND "
    "max(toDeviceId, fromDeviceId) = max(?1, ?2) ORDER BY dateTime DESC, id DESC LIMIT ?3";
constexpr const char *kOlderQuery =
    "SELECT * FROM messages WHERE conversationId IS NULL AND min(toDeviceId, fromDeviceId) = min(?1, ?2) AND "
    "max(toDeviceId, fromDeviceId) = max(?1, ?2) AND (dateTime, id) < (?3, ?4) ORDER BY dateTime DESC, id DESC "
    "LIMIT ?5";
constexpr int kDeepMessages = 100'000;
constexpr int kDeepRowsBack = 90'000;
constexpr double kDeepOverNewestLimit = 1.5;

// One conversation: texts both ways, a minute apart, all read.
void fillHistory(const QString &path)
{
    QString error;
    if (!writeConversationHistory(path, {.ownId = kOwnId, .peerId = kPeerId, .count = kMessages}, &error)) {
        std::fprintf(stderr, "sqlite: %s\n", qPrintable(error));
        std::abort();
    }
}

using History = wendl::bench::SqliteHistory;

History *sharedHistory = nullptr;
double scrollGrowthMb = 0;
double scrollStartMb = 0;

// The controller over the history's registry, without messaging: it only pages.
struct Controller {
    Controller()
    {
        History &h = *sharedHistory;
        services.add(unowned(*h.service));
        services.add(unowned(logging));
        services.add(std::make_shared<ErrorHandlerService>(services, logging, h.time));
        services.add<LocalProfile>(std::make_shared<FakeLocalProfile>(kOwnId, QStringLiteral("Me")));
        services.add(std::make_shared<MessageRepository>(services));
        auto created = std::make_shared<MessagesController>(services, h.time, logging.createLogger(QStringLiteral("bench")));
        controller = &services.add(created);
    }
    ~Controller() { QCoro::waitFor(wendl::toTask(services.reset())); }

    LoggingService logging{false};
    AppServices services;
    MessagesController *controller = nullptr;
};

void BM_ControllerFirstPage(benchmark::State &state)
{
    Controller c;
    for (auto _ : state) {
        QCoro::waitFor(c.controller->openChatWith(kPeerId));
        drainEvents();
        if (c.controller->messages().size() != kPageSize) {
            state.SkipWithError("the first page does not hold 20 messages");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_ControllerFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ControllerScrollToOldest(benchmark::State &state)
{
    Controller c;
    for (auto _ : state) {
        QCoro::waitFor(c.controller->openChatWith(kPeerId));
        const double before = wendl::bench::residentNowMb();
        while (c.controller->hasMore()) {
            QCoro::waitFor(c.controller->loadMoreMessages());
        }
        drainEvents();
        if (const double growth = std::max(0.0, wendl::bench::residentNowMb() - before);
            scrollStartMb == 0 || growth > scrollGrowthMb) {
            scrollGrowthMb = growth;
            scrollStartMb = before;
        }
        if (c.controller->messages().size() != kMessages) {
            state.SkipWithError("the scroll did not list every message once");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ControllerScrollToOldest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chat page's model over the same scroll: each change reads the rows of the oldest end, where
// the view sits while it asks for older pages.
void BM_PageRowsScrollToOldest(benchmark::State &state)
{
    Controller c;
    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    for (auto _ : state) {
        ChatPageModel page;
        page.attach(c.services,
                    Device::fromNearby(0, QString(), Gender::unspecified, kPeerId, false, QString(),
                                       QStringLiteral("Peer")),
                    texts, QStringLiteral("en"));
        qsizetype shown = 0;
        QObject::connect(&page, &ChatPageModel::changed, &page, [&] {
            const int size = int(c.controller->messages().size());
            for (int i = std::max(0, size - kPageSize); i < size; ++i) {
                shown += page.row(i, page.revision()).value(QStringLiteral("shown")).toBool() ? 1 : 0;
            }
        });
        QCoro::waitFor(c.controller->openChatWith(kPeerId));
        while (c.controller->hasMore()) {
            QCoro::waitFor(c.controller->loadMoreMessages());
        }
        drainEvents();
        benchmark::DoNotOptimize(shown);
        if (c.controller->messages().size() != kMessages) {
            state.SkipWithError("the scroll did not list every message once");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_PageRowsScrollToOldest)->Unit(benchmark::kMillisecond)->UseRealTime();

using wendl::bench::pumpUntil;

// The chat page in a window over the controller, from its creation to the first frame drawn once
// the first page is listed.
void BM_PageFirstFrame(benchmark::State &state)
{
    Controller c;
    AppServiceContext scope(c.services);
    QQmlEngine engine;
    ensureAppQmlModule(engine);
    AppServiceContext::provide(*engine.rootContext(), &scope);
    QQmlComponent frame(&engine);
    frame.setData("import QtQuick\nWindow { width: 420; height: 760; visible: true\n"
                  "  Item { objectName: \"host\"; anchors.fill: parent } }\n",
                  QUrl(QStringLiteral("qrc:/Wendloper/chat_open_bench.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(frame.create()));
    if (!window) {
        state.SkipWithError(qPrintable(frame.errorString()));
        return;
    }
    QQuickItem *host = window->findChild<QQuickItem *>(QStringLiteral("host"));
    if (!host) {
        state.SkipWithError("the window has no host item");
        return;
    }
    int frames = 0;
    QObject::connect(window.get(), &QQuickWindow::frameSwapped, [&frames] { ++frames; });
    pumpUntil([&] { return window->isExposed() && frames > 0; });
    const PageBuilder build = chatPageBuilder(
        Device::fromNearby(0, QString(), Gender::unspecified, kPeerId, false, QString(), QStringLiteral("Peer")));
    for (auto _ : state) {
        std::unique_ptr<QObject> page(build(host));
        auto *item = qobject_cast<QQuickItem *>(page.get());
        if (!item) {
            state.SkipWithError("the chat page did not load");
            return;
        }
        item->setParentItem(host);
        item->setSize(host->size());
        pumpUntil([&] {
            return c.controller->currentDeviceId() == kPeerId && c.controller->messages().size() == kPageSize;
        });
        const int listed = frames;
        pumpUntil([&] { return frames > listed; });
        state.PauseTiming();
        page.reset();
        c.controller->closeChat();
        drainEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PageFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The key of the oldest row a page read: its time and row id.
struct RawKey {
    QByteArray dateTime;
    std::int64_t id = 0;
};

// Every column of one page of rows, below `key` when there is one; `key` becomes the page's last row.
std::int64_t readPage(sqlite3_stmt *newest, sqlite3_stmt *older, std::optional<RawKey> &key)
{
    sqlite3_stmt *query = key ? older : newest;
    const QByteArray own = kOwnId.toUtf8();
    const QByteArray peer = kPeerId.toUtf8();
    sqlite3_bind_text(query, 1, own.constData(), int(own.size()), SQLITE_STATIC);
    sqlite3_bind_text(query, 2, peer.constData(), int(peer.size()), SQLITE_STATIC);
    if (key) {
        sqlite3_bind_text(query, 3, key->dateTime.constData(), int(key->dateTime.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(query, 4, key->id);
    }
    sqlite3_bind_int64(query, key ? 5 : 3, kPageSize);
    std::int64_t rows = 0;
    std::int64_t seen = 0;
    const int idColumn = 0;
    int dateColumn = -1;
    for (int column = 0; column < sqlite3_column_count(query); ++column) {
        if (std::strcmp(sqlite3_column_name(query, column), "dateTime") == 0) {
            dateColumn = column;
        }
    }
    std::optional<RawKey> last;
    while (sqlite3_step(query) == SQLITE_ROW) {
        ++rows;
        last = RawKey{QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(query, dateColumn)),
                                 sqlite3_column_bytes(query, dateColumn)),
                      sqlite3_column_int64(query, idColumn)};
        for (int column = 0; column < sqlite3_column_count(query); ++column) {
            switch (sqlite3_column_type(query, column)) {
            case SQLITE_INTEGER:
                seen += sqlite3_column_int64(query, column);
                break;
            case SQLITE_NULL:
                break;
            default:
                seen += QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(query, column)),
                                          sqlite3_column_bytes(query, column))
                            .size();
                break;
            }
        }
    }
    sqlite3_reset(query);
    sqlite3_clear_bindings(query);
    key = last;
    benchmark::DoNotOptimize(seen);
    return rows;
}

struct RawQuery {
    RawQuery()
    {
        checkSqlite(sqlite3_open(sharedHistory->file().toUtf8().constData(), &db), db);
        checkSqlite(sqlite3_prepare_v2(db, kNewestQuery, -1, &newest, nullptr), db);
        checkSqlite(sqlite3_prepare_v2(db, kOlderQuery, -1, &older, nullptr), db);
    }
    ~RawQuery()
    {
        sqlite3_finalize(newest);
        sqlite3_finalize(older);
        sqlite3_close(db);
    }
    sqlite3 *db = nullptr;
    sqlite3_stmt *newest = nullptr;
    sqlite3_stmt *older = nullptr;
};

void BM_RawSqliteFirstPage(benchmark::State &state)
{
    RawQuery raw;
    for (auto _ : state) {
        std::optional<RawKey> key;
        benchmark::DoNotOptimize(readPage(raw.newest, raw.older, key));
    }
    state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_RawSqliteFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSqliteScrollToOldest(benchmark::State &state)
{
    RawQuery raw;
    for (auto _ : state) {
        std::int64_t rows = 0;
        std::optional<RawKey> key;
        for (int offset = 0; offset < kMessages; offset += kPageSize) {
            rows += readPage(raw.newest, raw.older, key);
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawSqliteScrollToOldest)->Unit(benchmark::kMillisecond)->UseRealTime();

// A conversation of 100,000 messages, and the key of the row 90,000 back from the newest.
struct DeepHistory {
    History history{[](const QString &path) {
        QString error;
        if (!writeConversationHistory(path, {.ownId = kOwnId, .peerId = kPeerId, .count = kDeepMessages}, &error)) {
            std::fprintf(stderr, "sqlite: %s\n", qPrintable(error));
            std::abort();
        }
    }};
    ChatPageKey deep = [this] {
        const std::vector<Message> newest =
            QCoro::waitFor(history.service->getMessagesForChat(kOwnId, kPeerId, kDeepRowsBack));
        if (newest.size() != std::size_t(kDeepRowsBack)) {
            std::abort();
        }
        return ChatPageKey{newest.back().dateTime, *newest.back().id};
    }();
};

DeepHistory *deepShared = nullptr;

// The repository's page read, newest or 90,000 rows back, in turn within each iteration so that
// load falls on both alike; the figure is the median of the iterations' ratios.
void BM_DeepPageAgainstNewestInTurn(benchmark::State &state)
{
    DeepHistory &deep = *deepShared;
    DatabaseService &service = *deep.history.service;
    const auto seconds = [&](std::optional<ChatPageKey> key) {
        QElapsedTimer timer;
        timer.start();
        const std::vector<Message> page = QCoro::waitFor(service.getMessagesForChat(kOwnId, kPeerId, kPageSize, key));
        const double taken = double(timer.nsecsElapsed()) / 1e9;
        if (page.size() != std::size_t(kPageSize)) {
            std::abort();
        }
        return taken;
    };
    wendl::bench::inTurnTimed(state, [&] { return seconds(deep.deep); }, [&] { return seconds(std::nullopt); });
}
BENCHMARK(BM_DeepPageAgainstNewestInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));
    wendl::bench::BasicBenchApp<QGuiApplication> app(argc, argv);
    wendl::bench::TimeReporter reporter;
    auto shared = std::make_unique<History>(fillHistory);
    sharedHistory = shared.get();
    auto deep = std::make_unique<DeepHistory>();
    deepShared = deep.get();
    const int ran = app.run(&reporter);
    QCoro::waitFor(wendl::toTask(deep->history.service->close()));
    deepShared = nullptr;
    deep.reset();
    QCoro::waitFor(wendl::toTask(shared->service->close()));
    sharedHistory = nullptr;
    shared.reset();
    if (ran != 0) {
        return 1;
    }
    if (const double frame = reporter.times.count("BM_PageFirstFrame/iterations:5/real_time")
                                 ? reporter.times.at("BM_PageFirstFrame/iterations:5/real_time")
                                 : 0;
        frame > 0) {
        std::printf("\nThe chat page's first frame with its first page: %.1f ms\n", frame);
    }
    // Rows per second, ours over raw, is raw time over ours.
    const double first = reporter.ratio("BM_RawSqliteFirstPage/real_time", "BM_ControllerFirstPage/real_time");
    const double scroll =
        reporter.ratio("BM_RawSqliteScrollToOldest/real_time", "BM_ControllerScrollToOldest/real_time");
    wendl::bench::Figures figures;
    if (const std::string deep = "BM_DeepPageAgainstNewestInTurn/iterations:200/real_time"; reporter.ran(deep)) {
        figures.atMost("a chat page 90,000 rows back vs the newest page", reporter.counter(deep, "ratio"),
                       kDeepOverNewestLimit);
    }
    if (!reporter.ran("BM_RawSqliteFirstPage/real_time") || !reporter.ran("BM_ControllerFirstPage/real_time") ||
        !reporter.ran("BM_RawSqliteScrollToOldest/real_time") ||
        !reporter.ran("BM_ControllerScrollToOldest/real_time")) {
        return figures.exitCode(); // a filter left one of them out
    }
    const double pages = kMessages / kPageSize;
    if (reporter.ran("BM_PageRowsScrollToOldest/real_time")) {
        const double read = reporter.times.at("BM_ControllerScrollToOldest/real_time") / pages;
        const double rows = reporter.times.at("BM_PageRowsScrollToOldest/real_time") / pages;
        std::printf("A page with its chat rows: %.3f ms, the page read alone: %.3f ms\n", rows, read);
        figures.atMost("a page with its chat rows vs the page read", reporter.ratio("BM_PageRowsScrollToOldest/real_time",
                                                                                 "BM_ControllerScrollToOldest/real_time"),
                       kRowsOverReadLimit);
    }
    figures.atLeast("first page rows/s vs raw sqlite3", first, kRatioTarget);
    figures.atLeast("scroll rows/s vs raw sqlite3", scroll, kRatioTarget);
    std::printf("Resident memory growth over the scroll: %.1f MB\n", scrollGrowthMb);
    // The peak against the start plus the bound: a ratio that stays positive when nothing grew.
    figures.atMost("resident peak over the scroll vs start + 64 MB",
                   scrollStartMb > 0 ? (scrollStartMb + scrollGrowthMb) / (scrollStartMb + kMemoryLimitMb) : 0.0,
                   1.0);
    return figures.exitCode();
}
