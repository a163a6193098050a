// A stand-in for the notifications library: counts calls of its close export.
extern "C" __attribute__((visibility("default"))) int wendl_test_close_count = 0;

extern "C" __attribute__((visibility("default"))) void wendl_close_notification_callbacks()
{
    ++wendl_test_close_count;
}
