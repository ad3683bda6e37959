/* Loads the shared library as a C99 host would and drives the seven functions through dlsym. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "quorvel_proxy.h"

/* Takes one library handle through a whole life: load, look up the entry points, refuse a NULL
   configuration, start, reload, stop and unload. The checks form one sequence, and many rely on
   the state left by the ones before. CHECK returns 1 from the enclosing function at the first
   failure, so it fits only where an int is returned, and main reaches its final 0 only if every
   check held. */
#define CHECK(condition)                                                         \
    do {                                                                         \
        if (!(condition)) {                                                      \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            return 1;                                                            \
        }                                                                        \
    } while (0)

/* dlsym gives no type information, so these signatures must be kept equal to the header by hand; a
   mismatch would compile and then misbehave at the call. */
typedef int (*start_fn)(const char *);
typedef int (*int_fn)(void);
typedef const char *(*text_fn)(void);

int main(void)
{
    /* RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
       instead of a later call. */
    void *library = dlopen(QUORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    start_fn start, reload;
    int_fn stop, status;
    text_fn report, version, last_error;
    void *found; /* ISO C converts dlsym's result to a function pointer only through a copy */
    found = dlsym(library, "proxy_start");
    memcpy(&start, &found, sizeof start);
    found = dlsym(library, "proxy_stop");
    memcpy(&stop, &found, sizeof stop);
    found = dlsym(library, "proxy_status");
    memcpy(&status, &found, sizeof status);
    found = dlsym(library, "proxy_runtime_status");
    memcpy(&report, &found, sizeof report);
    found = dlsym(library, "proxy_version");
    memcpy(&version, &found, sizeof version);
    found = dlsym(library, "proxy_last_error");
    memcpy(&last_error, &found, sizeof last_error);
    found = dlsym(library, "proxy_reload");
    memcpy(&reload, &found, sizeof reload);
    /* A name that is not exported comes back as NULL, so this has to precede the first call. */
    CHECK(start && stop && status && report && version && last_error && reload);
    /* Internal functions stay hidden. */
    CHECK(dlsym(library, "config_load") == NULL);
    CHECK(dlsym(library, "_Z11config_loadPKcPcS1_") == NULL);

    CHECK(strcmp(version(), "1.0.0") == 0);
    CHECK(status() == 0);
    CHECK(strcmp(last_error(), "") == 0);
    CHECK(start(NULL) == -1);
    CHECK(strcmp(last_error(), "config_json is NULL") == 0);
    /* Port 0: the system picks a free port, so the run cannot collide with anything. */
    CHECK(start("{\"listen_port\":0,\"routes\":[{\"target_port\":9}]}") == 0);
    CHECK(status() == 1);
    CHECK(start("{\"listen_port\":0,\"routes\":[{\"target_port\":9}]}") == -1);
    CHECK(strcmp(last_error(), "already running") == 0);
    CHECK(reload("{\"listen_port\":0,\"routes\":[{\"target_port\":10}]}") == 0);
    /* The comma closes the number, so a port such as 100 would not match. */
    CHECK(strstr(report(), "\"target_port\":10,") != NULL);
    CHECK(reload("{\"listen_port\":1,\"routes\":[{\"target_port\":9}]}") == -1);
    CHECK(strcmp(last_error(), "reload cannot change listen_port") == 0);
    /* The refused reload has not ended the run. */
    CHECK(strstr(report(), "\"running\":1,") != NULL);
    CHECK(stop() == 0);
    CHECK(status() == 0);
    /* "{}" lacks a listen_port too, yet the message is about the run: that check comes first. */
    CHECK(reload("{}") == -1);
    CHECK(strcmp(last_error(), "not running") == 0);
    /* Stopping when nothing runs also succeeds. */
    CHECK(stop() == 0);
    /* Unloading comes after the stop, since a thread still running library code would crash once
       that code is unmapped. */
    CHECK(dlclose(library) == 0);
    puts("c host ok");
    return 0;
}
