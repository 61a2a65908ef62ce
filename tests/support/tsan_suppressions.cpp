/* The thread sanitizer's suppressions for what the tests and tools load, linked
 * into every test and tool of a -DQV_SANITIZE=thread build (cmake/Quaverly.cmake),
 * never into the product.
 *
 * libdbus takes its global bus lock and then a connection's lock when it opens
 * a private connection (as the DNS-SD client does), and the other way round
 * when that connection is closed. Opening and closing never overlap for one
 * connection, but the sanitizer's lock graph joins the two and reports an
 * inversion inside libdbus. Weak, so a program that lists its own
 * suppressions keeps them. */
extern "C" __attribute__((weak, visibility("default"))) const char *__tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}
