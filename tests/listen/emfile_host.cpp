// A host process for the test of accepts that fail for want of descriptors: it runs the proxy from
// the shared library and, on commands read from its standard input, uses up or frees descriptors
// and reports its CPU time and the status report, one answer line per command.
//
// Usage: emfile_host CONFIG_JSON
//   fill      opens descriptors until none is left             -> "filled N"
//   free N    closes N of them                                 -> "freed N"
//   cpu       user and system time of the whole process so far -> "cpu MS"
//   status    the status report                                -> one line of JSON
//   stop      proxy_stop and the time it took                  -> "stopped MS"
// The descriptor limit is lowered at the start, so that using them all up is quick.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "quorvel_proxy.h"
#include "support/clock.h"

namespace {

constexpr rlim_t DESCRIPTOR_LIMIT = 128;

double cpu_ms(void)
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    long long microseconds = (long long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
                             usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    return (double)microseconds / 1000.0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CONFIG_JSON\n", argv[0]);
        return 2;
    }
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > DESCRIPTOR_LIMIT) {
        limit.rlim_cur = DESCRIPTOR_LIMIT;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (proxy_start(argv[1]) != 0) {
        printf("start failed: %s\n", proxy_last_error());
        return 1;
    }
    printf("started\n");
    fflush(stdout);

    std::vector<int> spare;
    char line[256];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        if (strncmp(line, "fill", 4) == 0) {
            int count = 0;
            for (int fd; (fd = dup(STDERR_FILENO)) != -1; count++)
                spare.push_back(fd);
            printf("filled %d\n", count);
        } else if (strncmp(line, "free ", 5) == 0) {
            int count = 0;
            for (int wanted = atoi(line + 5); count < wanted && !spare.empty(); count++) {
                close(spare.back());
                spare.pop_back();
            }
            printf("freed %d\n", count);
        } else if (strncmp(line, "cpu", 3) == 0) {
            printf("cpu %.1f\n", cpu_ms());
        } else if (strncmp(line, "status", 6) == 0) {
            printf("%s\n", proxy_runtime_status());
        } else if (strncmp(line, "stop", 4) == 0) {
            long long started = now_ms();
            proxy_stop();
            printf("stopped %lld\n", now_ms() - started);
        } else {
            printf("unknown command\n");
        }
        fflush(stdout);
    }
    proxy_stop();
    return 0;
}
