// Headless Chromium runs for the browser tests.
#include "support/browser.h"

#include <unistd.h>

#include "support/clock.h"
#include "support/process.h"

bool chromium_available(void)
{
    return run_command("command -v chromium >/dev/null") == 0;
}

std::string chromium_dump_dom(const std::string &url, const std::string &profile_dir, int virtual_ms)
{
    std::string profile = profile_dir + "/profile-" + std::to_string(now_ms());
    std::string command = "timeout 90 chromium --headless --disable-gpu --disable-quic --no-first-run "
                          "--disable-background-networking --disable-component-update --disable-sync "
                          "--ignore-certificate-errors --user-data-dir='" + profile + "' ";
    if (virtual_ms > 0)
        command += "--virtual-time-budget=" + std::to_string(virtual_ms) + " ";
    // Chromium's sandbox needs user namespaces: root's Chromium never has them, nor does a
    // user inside a chroot or where the kernel forbids them.
    if (geteuid() == 0 || run_command("unshare --user true 2>/dev/null") != 0)
        command += "--no-sandbox ";
    command += "--dump-dom '" + url + "' 2>/dev/null";
    std::string dom;
    run_command(command, &dom);
    return dom;
}
