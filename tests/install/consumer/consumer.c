/* A program outside the project that uses the installed library through its header only. */
#include <stdio.h>
#include <string.h>

#include <quorvel_proxy.h>

static int fail(const char *what, const char *detail)
{
    fprintf(stderr, "consumer: %s: %s\n", what, detail);
    return 1;
}

int main(void)
{
    printf("%s\n", proxy_version());
    if (proxy_start("{}") != -1)
        return fail("a configuration without listen_port", "started");
    if (strcmp(proxy_last_error(), "listen_port required") != 0)
        return fail("unexpected start failure message", proxy_last_error());
    /* Port 0 lets the system pick a free port. */
    if (proxy_start("{\"listen_port\":0,\"routes\":[{\"target_port\":9}]}") != 0)
        return fail("start", proxy_last_error());
    if (proxy_status() != 1 || strstr(proxy_runtime_status(), "\"running\":1,") == NULL)
        return fail("not running after start", proxy_runtime_status());
    proxy_stop();
    if (proxy_status() != 0)
        return fail("still running after stop", proxy_runtime_status());
    return 0;
}
