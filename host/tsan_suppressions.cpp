// ThreadSanitizer builds only: what it cannot judge in the packaged HTTP server library.
//
// Debian's libcpp-httplib is compiled without ThreadSanitizer, so the sanitizer sees its memory
// accesses only where they pass through intercepted calls (memcpy, memcmp) and misses the atomics
// it synchronises its worker threads with; it then reports races between two of its workers
// that never meet. The program's own code stays checked: only calls made from that library are
// left out.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is the sanitizer's own hook.
extern "C" const char *__tsan_default_suppressions(void)
{
    return "called_from_lib:libcpp-httplib.so\n"
           "race:libcpp-httplib.so\n";
}
