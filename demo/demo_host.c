/* A minimal host for the proxy library: starts it with a configuration, reports its state while
 * it serves, and stops it on SIGINT or SIGTERM or after a given number of seconds. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "quorvel_proxy.h"

static volatile sig_atomic_t g_stop_requested;

static void request_stop(int signal_number)
{
    (void)signal_number;
    g_stop_requested = 1;
}

static char *read_file(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        return NULL;
    static char text[65536];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    return text;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CONFIG.json [SECONDS]\n", argv[0]);
        return 2;
    }
    const char *config = read_file(argv[1]);
    if (config == NULL) {
        perror(argv[1]);
        return 2;
    }
    int seconds = argc > 2 ? atoi(argv[2]) : 0;

    struct sigaction action = {0};
    action.sa_handler = request_stop;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    printf("quorvel-proxy %s\n", proxy_version());
    if (proxy_start(config) != 0) {
        fprintf(stderr, "proxy_start failed: %s\n", proxy_last_error());
        printf("%s\n", proxy_runtime_status());
        return 1;
    }
    printf("running: %s\n", proxy_runtime_status());
    fflush(stdout);
    for (int elapsed = 0; !g_stop_requested && (seconds == 0 || elapsed < seconds); elapsed++)
        sleep(1);
    printf("before stop: %s\n", proxy_runtime_status());
    proxy_stop();
    printf("stopped: %s\n", proxy_runtime_status());
    return 0;
}
