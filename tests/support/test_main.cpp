// Entry point of every test program: one application object (offscreen, so screen tests run
// without a display), then GoogleTest.
#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <execinfo.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WENDL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(WENDL_TEST_ASAN)
#define WENDL_TEST_ASAN 1
#endif
#if defined(WENDL_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// GoogleTest has chosen this shard's tests by the time environments are set up; the variables
// then go, so that a child process a test starts from this program runs the test it names.
class ShardVariablesEnd : public ::testing::Environment {
public:
    void SetUp() override
    {
        qunsetenv("GTEST_TOTAL_SHARDS");
        qunsetenv("GTEST_SHARD_INDEX");
    }
};

std::atomic<int> stacksPrinted{0};

// Each thread prints its own stack when asked.
void printOwnStack(int)
{
    char line[64];
    const int length = std::snprintf(line, sizeof line, "--- thread %ld\n", static_cast<long>(syscall(SYS_gettid)));
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
#if defined(WENDL_TEST_ASAN)
    __sanitizer_print_stack_trace();
#else
    void *frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
#endif
    ++stacksPrinted;
}

// A test that runs far longer than any test should is stuck: every thread's stack goes to the
// log and the program ends, so the log says where it hung instead of only that it was killed.
// The watching thread outlives the listener (GoogleTest deletes listeners at exit), so what it
// reads is static.
std::atomic<long long> testStartedAt{0};

long long steadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void watchForStalls(long long limit)
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const long long started = testStartedAt;
        if (started == 0 || steadySeconds() - started < limit) {
            continue;
        }
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "\n%s.%s has run for %lld s; the stack of every thread follows\n",
                     test ? test->test_suite_name() : "?", test ? test->name() : "?", limit);
        const pid_t self = getpid();
        const pid_t watcher = static_cast<pid_t>(syscall(SYS_gettid));
        if (DIR *tasks = opendir("/proc/self/task")) {
            while (dirent *entry = readdir(tasks)) {
                const pid_t task = static_cast<pid_t>(std::atoi(entry->d_name));
                if (task <= 0 || task == watcher) {
                    continue;
                }
                // One stack at a time, so that they do not interleave.
                const int before = stacksPrinted;
                syscall(SYS_tgkill, self, task, SIGUSR2);
                for (int wait = 0; wait < 200 && stacksPrinted == before; ++wait) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            closedir(tasks);
        }
        std::fflush(stderr);
        std::_Exit(3);
    }
}

class StallWatch : public ::testing::EmptyTestEventListener {
public:
    explicit StallWatch(std::chrono::seconds limit)
    {
        std::signal(SIGUSR2, printOwnStack);
        std::thread(watchForStalls, static_cast<long long>(limit.count())).detach();
    }

    void OnTestStart(const ::testing::TestInfo &) override { testStartedAt = steadySeconds(); }
    void OnTestEnd(const ::testing::TestInfo &) override { testStartedAt = 0; }
};

#if defined(WENDL_TEST_ASAN)
// The running test, kept apart from GoogleTest: a report can come while the program exits, when
// GoogleTest's own state is gone.
std::atomic<const ::testing::TestInfo *> runningTest{nullptr};

class RunningTest : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &test) override { runningTest = &test; }
    void OnTestEnd(const ::testing::TestInfo &) override { runningTest = nullptr; }
};

// A sanitizer report ends the program; the test that was running goes last in the log, where a
// shortened log still shows it.
void nameTheRunningTest()
{
    const ::testing::TestInfo *test = runningTest;
    std::fprintf(stderr, "\nThe sanitizer report above ended %s.%s\n", test ? test->test_suite_name() : "?",
                 test ? test->name() : "(no test running)");
}
#endif

} // namespace

#if defined(WENDL_TEST_ASAN)
// This sanitizer runtime guesses the bounds of a dynamically loaded library's thread-local block
// from a header glibc no longer writes; when an allocation happens to start 16 bytes into a page,
// the guess is garbage and the leak check at exit crashes scanning it. Those blocks are ordinary
// heap allocations reached from the thread's own block, so the leak check still sees what they
// hold. ASAN_OPTIONS set at run time still override this.
extern "C" const char *__asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
#endif

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                     : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("WendloperTests"));
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ShardVariablesEnd);
    // WENDL_TEST_STALL_SECONDS sets the limit; 0 turns the watch off.
    const int stallSeconds = qEnvironmentVariableIsSet("WENDL_TEST_STALL_SECONDS")
                                 ? qEnvironmentVariableIntValue("WENDL_TEST_STALL_SECONDS")
                                 : 900;
    if (stallSeconds > 0) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new StallWatch(std::chrono::seconds(stallSeconds)));
    }
#if defined(WENDL_TEST_ASAN)
    ::testing::UnitTest::GetInstance()->listeners().Append(new RunningTest);
    __asan_set_death_callback(nameTheRunningTest);
#endif
    return RUN_ALL_TESTS();
}
