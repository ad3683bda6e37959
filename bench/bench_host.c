/* Benchmark host: runs the proxy with a configuration file until SIGTERM or SIGINT. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "quorvel_proxy.h"

/* Same bound as the largest configuration the harness writes, with room to spare. */
#define CONFIG_CAPACITY 65536

static int read_config(const char *path, char *text, size_t capacity)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        return -1;
    size_t length = fread(text, 1, capacity - 1, file);
    int complete = feof(file) && !ferror(file);
    fclose(file);
    text[length] = '\0';
    return complete ? 0 : -1;
}

int main(int argc, char **argv)
{
    static char config[CONFIG_CAPACITY];
    if (argc != 2) {
        fprintf(stderr, "usage: %s CONFIG.json\n", argv[0]);
        return 2;
    }
    if (read_config(argv[1], config, sizeof config) != 0) {
        fprintf(stderr, "bench_host: cannot read %s whole\n", argv[1]);
        return 2;
    }

    /* Blocked before the proxy's threads exist, so they inherit the mask and the stop signal
     * can only be taken by sigwait below, never interrupt a connection thread. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    /* SIGUSR1 prints the report and goes on: the harness reads the access log's drops so. */
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

    if (proxy_start(config) != 0) {
        fprintf(stderr, "bench_host: proxy_start failed: %s\n", proxy_last_error());
        return 1;
    }
    printf("bench_host: quorvel-proxy %s running\n", proxy_version());
    fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    while (received == SIGUSR1) {
        printf("bench_host: report: %s\n", proxy_runtime_status());
        fflush(stdout);
        sigwait(&stop_signals, &received);
    }
    printf("bench_host: before stop: %s\n", proxy_runtime_status());
    proxy_stop();
    printf("bench_host: stopped (signal %d, status %d)\n", received, proxy_status());
    return 0;
}
