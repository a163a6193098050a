// A private Bitchat thread of 10,000 messages as its chat page shows it, beside the bare query of
// the same rows, the two timed in turn in each iteration of one run: the page model opened on the thread's newest 256 rows and
// paged to the oldest with "Previous page", over a private port that reads the history store's
// thread pages (each in an operation of the store's chain with its checks and transaction), every
// shown page turned into the page's cards; and one prepared sqlite3 statement of the same rows.
// Ours must keep at least 0.2 times the bare rows per second, and resident memory must grow by
// less than 32 MB over the paging. The time to the first page's cards is reported, and so is the
// time from opening the private page itself (its QML, in an offscreen window) over the thread to
// its first frame drawn with the newest 256 rows.

#include "bench_app.h"
#include "support/event_pump.h"
#include "support/resident_memory.h"
#include "support/sqlite_history.h"

#include "app/graph/bitchat_private_port.h"
#include "controller/app_service_context.h"
#include "controller/qml_module.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/community_policy_service.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "view/pages/bitchat/bitchat_ports.h"
#include "view/pages/bitchat/bitchat_private_page.h"

#include "bitchat/bitchat_private_consent.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QStringList>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

using namespace wendloper;

namespace {

constexpr int kThreadRows = 10'000;
constexpr int kPageRows = 256;
constexpr double kFloor = 0.2;
constexpr double kGrowthMb = 32;

const QString kPersona = QStringLiteral("0123456789abcdef");
const QString kNoise = QString(64, QLatin1Char('a'));

using wendl::bench::checkSqlite;

// One thread of 10,000 rows both ways: texts of one to three lines, every 50th a photo and every
// 70th a voice clip.
void fill(const QString &file)
{
    sqlite3 *db = nullptr;
    checkSqlite(sqlite3_open(file.toUtf8().constData(), &db), db);
    checkSqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt *insert = nullptr;
    checkSqlite(sqlite3_prepare_v2(db,
                                   "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, "
                                   "outgoing, body, recorded_at, queued_at, attempts, state, message_type) "
                                   "VALUES ('thread', ?, ?, ?, ?, ?, ?, ?, 0, 2, ?)",
                                   -1, &insert, nullptr),
                db);
    const QByteArray persona = kPersona.toUtf8();
    const QByteArray noise = kNoise.toUtf8();
    for (int n = 0; n < kThreadRows; ++n) {
        const QByteArray id = QByteArray::number(n).rightJustified(64, '0');
        QByteArray body = QByteArray("A private message of a usual length, number ") + QByteArray::number(n);
        for (int line = 0; line < n % 3; ++line) {
            body += "\nand one more line of it";
        }
        const int type = n % 50 == 0 ? 2 : (n % 70 == 0 ? 1 : 0);
        sqlite3_bind_text(insert, 1, persona.constData(), int(persona.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, noise.constData(), int(noise.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 4, n % 2);
        sqlite3_bind_text(insert, 5, body.constData(), int(body.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 6, 1'000'000 + n);
        sqlite3_bind_int64(insert, 7, 1'000'000 + n);
        sqlite3_bind_int(insert, 8, type);
        checkSqlite(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    checkSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// Made in main and gone before the application object, whose loop its close drives.
std::unique_ptr<wendl::bench::SqliteHistory> filled;

const QString kPeer = QStringLiteral("0123456789abcdef");

// The page's port over the history store alone: thread pages as the application's port gives
// them (each row's fields); the peer has no live conversation, so the rest is idle.
class StorePort final : public BitchatPrivatePort {
public:
    explicit StorePort(BitchatHistoryStore &store) : store_(store) {}

    QMetaObject::Connection listen(QObject *, std::function<void()>) override { return {}; }
    BitchatPrivateSnapshot read(const QString &) override
    {
        BitchatPrivateSnapshot read;
        read.runtimeCurrent = true;
        read.running = true;
        read.canRead = true;
        read.activePersona = kPersona;
        read.account = QStringLiteral("thread");
        return read;
    }
    Guard captureRead() override { return [] { return true; }; }
    wendl::Future<std::vector<BitchatPrivateRow>> threadPage(std::optional<std::int64_t> before, Guard current,
                                                             QString persona, QString noise) override
    {
        return wendl::share(pageBody(store_, before, std::move(current), std::move(persona), std::move(noise)));
    }
    wendl::Future<std::optional<BitchatPrivateModeration>> moderation(QString) override
    {
        return wendl::Future<std::optional<BitchatPrivateModeration>>::ready(std::nullopt);
    }
    wendl::Future<void> moderate(QString, std::optional<bool>, std::optional<bool>, Action) override { return idle(); }
    wendl::Future<void> decide(QString, bool, Guard) override { return idle(); }
    wendl::Future<void> send(QString, wendl::BitchatTextPlan, Action) override { return idle(); }
    wendl::Future<void> start(QString, Action) override { return idle(); }
    wendl::Future<void> draft(QString, BitchatPrivateDraftKind, bool, Action) override { return idle(); }
    wendl::Future<void> retryMessage(QString, int, QString, Action) override { return idle(); }
    void withdrawNotices(QString) override {}
    std::shared_ptr<const void> receivedRevision(QString, QString) override { return nullptr; }
    wendl::Future<BitchatPrivateReadAnswer> read(QString, QString, Guard) override
    {
        return wendl::Future<BitchatPrivateReadAnswer>::ready(BitchatPrivateReadAnswer::refused);
    }
    QString contentId(const QString &account, const QString &persona, const QString &noise, bool outgoing,
                      const QString &messageId) override
    {
        return CommunityPolicyService::bitchatContentId(messageId, noise, outgoing, account, persona);
    }
    bool isHidden(const QString &) override { return false; }
    wendl::Future<void> hide(QString, bool) override { return idle(); }
    Guard captureMediaPurpose(QString, bool) override { return [] { return false; }; }
    wendl::Future<std::int64_t> mediaFrameBytes(QString, bool) override
    {
        return wendl::Future<std::int64_t>::ready(std::int64_t(0));
    }
    wendl::Future<void> sendImage(QString, std::shared_ptr<PreparedBitchatImage>, Action) override { return idle(); }
    wendl::Future<void> sendVoice(QString, std::shared_ptr<PreparedBitchatVoice>, Action) override { return idle(); }
    MediaOptimizationService *imageMedia() override { return nullptr; }
    QObject *mediaRuntime() override { return nullptr; }
    wendl::Future<std::optional<wendl::BitchatImageClip>> storedImage(QString, QString, bool, QString, Guard) override
    {
        return wendl::Future<std::optional<wendl::BitchatImageClip>>::ready(std::nullopt);
    }
    wendl::Future<std::optional<wendl::BitchatVoiceClip>> storedVoice(QString, QString, bool, QString, Guard) override
    {
        return wendl::Future<std::optional<wendl::BitchatVoiceClip>>::ready(std::nullopt);
    }
    std::shared_ptr<const void> receivedMediaRevision(QString, QString, bool) override { return nullptr; }
    wendl::Future<bool> readImage(QString, QString, Guard) override { return wendl::Future<bool>::ready(false); }

private:
    static wendl::Future<void> idle()
    {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Original private conversation unavailable"))));
    }
    static QCoro::Task<std::vector<BitchatPrivateRow>> pageBody(BitchatHistoryStore &store,
                                                                std::optional<std::int64_t> before, Guard current,
                                                                QString persona, QString noise)
    {
        const BitchatHistoryPage page =
            co_await wendl::toTask(store.privateThreadPage(before, persona, noise, std::move(current)));
        co_return bitchatPrivateThreadRows(page);
    }

    BitchatHistoryStore &store_;
};

struct Paged {
    int rows = 0;
    double firstPageMs = 0;
    double peakMb = 0;
};

void settle(const BitchatPrivatePage &page)
{
    while (page.loading()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

// The page opened on the newest page, then each older one as "Previous page" asks; the shown
// cards are those of the current page only.
Paged pageThrough(AppServices &services, const std::shared_ptr<StorePort> &port,
                  const std::shared_ptr<const AppLocalizations> &texts)
{
    Paged paged;
    QElapsedTimer clock;
    clock.start();
    BitchatPrivatePage page;
    page.setPeerId(kPeer);
    page.setPersona(kPersona);
    page.setNoise(kNoise);
    page.attach(services, port, texts);
    page.setRouteState(true);
    bool first = true;
    while (true) {
        settle(page);
        // What the page's QML binds to: the list model of the shown cards.
        benchmark::DoNotOptimize(page.cardModel().rowCount());
        if (first) {
            paged.firstPageMs = double(clock.nsecsElapsed()) / 1e6;
            first = false;
        }
        paged.rows += int(page.rows().size());
        paged.peakMb = std::max(paged.peakMb, wendl::bench::residentNowMb());
        if (!page.older()) {
            break;
        }
        page.previousPage();
    }
    page.dispose();
    return paged;
}

double firstPageMs = 0;
double growthMb = 0;

// The bare query's pass: one prepared sqlite3 statement of the same rows, each page's columns read
// as they are stored.
class BarePaging {
public:
    BarePaging()
    {
        checkSqlite(sqlite3_open(filled->file().toUtf8().constData(), &db_), db_);
        checkSqlite(sqlite3_prepare_v2(db_,
                                       "SELECT * FROM bitchat_private_messages WHERE account = 'thread' AND "
                                       "persona = ? AND noise = ? AND sequence < ? ORDER BY sequence DESC LIMIT 256",
                                       -1, &page_, nullptr),
                    db_);
    }
    ~BarePaging()
    {
        sqlite3_finalize(page_);
        sqlite3_close(db_);
    }
    BarePaging(const BarePaging &) = delete;
    BarePaging &operator=(const BarePaging &) = delete;

    int pass()
    {
        int rows = 0;
        std::int64_t before = std::numeric_limits<std::int64_t>::max();
        while (true) {
            sqlite3_bind_text(page_, 1, persona_.constData(), int(persona_.size()), SQLITE_STATIC);
            sqlite3_bind_text(page_, 2, noise_.constData(), int(noise_.size()), SQLITE_STATIC);
            sqlite3_bind_int64(page_, 3, before);
            int inPage = 0;
            while (sqlite3_step(page_) == SQLITE_ROW) {
                for (int column = 0; column < sqlite3_column_count(page_); ++column) {
                    if (sqlite3_column_type(page_, column) == SQLITE_TEXT) {
                        benchmark::DoNotOptimize(sqlite3_column_text(page_, column));
                    } else {
                        benchmark::DoNotOptimize(sqlite3_column_int64(page_, column));
                    }
                }
                before = sqlite3_column_int64(page_, 0);
                ++inPage;
            }
            sqlite3_reset(page_);
            rows += inPage;
            if (inPage < kPageRows) {
                break;
            }
        }
        return rows;
    }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *page_ = nullptr;
    const QByteArray persona_ = kPersona.toUtf8();
    const QByteArray noise_ = kNoise.toUtf8();
};

// Ours and the bare query paged through the thread in turn in each iteration, so that load on
// the machine falls on both alike: the time reported is ours, the "ratio" counter the median of
// our time over the bare query's.
void BM_PagePaging(benchmark::State &state)
{
    BitchatHistoryStore store(QStringLiteral("thread"), [] { return true; }, *filled->service, kPersona);
    AppServices services;
    const auto port = std::make_shared<StorePort>(store);
    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    BarePaging bare;
    const double before = wendl::bench::residentNowMb();
    const auto seconds = [](auto body) {
        QElapsedTimer timer;
        timer.start();
        body();
        return double(timer.nsecsElapsed()) / 1e9;
    };
    wendl::bench::inTurnTimed(
        state,
        [&] {
            Paged paged;
            const double taken = seconds([&] { paged = pageThrough(services, port, texts); });
            if (paged.rows != kThreadRows) {
                std::fprintf(stderr, "paged %d rows of %d\n", paged.rows, kThreadRows);
                std::abort();
            }
            firstPageMs = firstPageMs == 0 ? paged.firstPageMs : std::min(firstPageMs, paged.firstPageMs);
            growthMb = std::max(growthMb, paged.peakMb - before);
            state.SetIterationTime(taken);
            return taken;
        },
        [&] {
            int rows = 0;
            const double taken = seconds([&] { rows = bare.pass(); });
            if (rows != kThreadRows) {
                std::abort();
            }
            return taken;
        });
    QCoro::waitFor(wendl::toTask(store.close()));
    state.SetItemsProcessed(state.iterations() * kThreadRows);
    state.counters["first_page_ms"] = firstPageMs;
    state.counters["rss_growth_mb"] = growthMb;
}
BENCHMARK(BM_PagePaging)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

using wendl::bench::pumpUntil;

// The private page as the navigator builds it, in a window over the store's port: from the build
// to the first frame swapped once the model shows the newest 256 cards.
void BM_PageFirstFrame(benchmark::State &state)
{
    BitchatHistoryStore store(QStringLiteral("thread"), [] { return true; }, *filled->service, kPersona);
    AppServices services;
    services.add<BitchatPrivatePort>(std::make_shared<StorePort>(store));
    AppServiceContext scope(services);
    QQmlEngine engine;
    ensureAppQmlModule(engine);
    AppServiceContext::provide(*engine.rootContext(), &scope);
    QQmlComponent frame(&engine);
    frame.setData("import QtQuick\nWindow { width: 420; height: 760; visible: true\n"
                  "  Item { objectName: \"host\"; anchors.fill: parent } }\n",
                  QUrl(QStringLiteral("qrc:/Wendloper/bitchat_private_page_bench.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(frame.create()));
    QQuickItem *host = window ? window->findChild<QQuickItem *>(QStringLiteral("host")) : nullptr;
    if (!host) {
        state.SkipWithError(qPrintable(QStringLiteral("no window: ") + frame.errorString()));
        return;
    }
    int frames = 0;
    QObject::connect(window.get(), &QQuickWindow::frameSwapped, [&frames] { ++frames; });
    pumpUntil([&] { return window->isExposed() && frames > 0; });
    const PageBuilder build = bitchatPrivatePageBuilder({kPeer, QStringLiteral("Peer"), kPersona, kNoise});
    for (auto _ : state) {
        std::unique_ptr<QObject> page(build(host));
        auto *item = qobject_cast<QQuickItem *>(page.get());
        auto *model = item ? qobject_cast<BitchatPrivatePage *>(item->property("model").value<QObject *>()) : nullptr;
        if (!model) {
            state.SkipWithError("the private page did not load");
            return;
        }
        item->setParentItem(host);
        item->setSize(host->size());
        model->setRouteState(true);
        pumpUntil([&] { return !model->loading() && model->cardModel().rowCount() == kPageRows; });
        const int listed = frames;
        pumpUntil([&] { return frames > listed; });
        state.PauseTiming();
        page.reset();
        wendl::bench::drainEvents();
        state.ResumeTiming();
    }
    QCoro::waitFor(wendl::toTask(store.close()));
}
BENCHMARK(BM_PageFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));
    wendl::bench::BasicBenchApp<QGuiApplication> app(argc, argv);
    wendl::bench::TimeReporter reporter;
    filled = std::make_unique<wendl::bench::SqliteHistory>(fill);
    const int ran = app.run(&reporter);
    filled.reset();
    if (ran != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    const std::string ours = "BM_PagePaging/min_time:2.000/manual_time";
    const std::string frame = "BM_PageFirstFrame/iterations:5/real_time";
    if (reporter.ran(ours)) {
        // Rows per second of ours over the bare query's: the bare time over ours.
        const double slower = reporter.counter(ours, "ratio");
        figures.atLeast("private page paging vs bare sqlite3 rows/s", slower > 0 ? 1.0 / slower : 0.0, kFloor);
    }
    if (reporter.ran(ours)) {
        // Below the bound: a ratio of the growth over it.
        figures.atMost("private page paging resident growth vs 32 MB", std::max(growthMb, 0.01) / kGrowthMb, 1.0);
        std::printf("first page of 256 cards: %.2f ms\n", firstPageMs);
    }
    if (reporter.ran(frame)) {
        figures.reported("time to the private page's first frame with its newest 256 rows", reporter.times.at(frame),
                         "ms");
    }
    return figures.exitCode();
}
