// Headless Chromium for the tests that need a real browser in front of the proxy.
#pragma once

#include <string>

// Whether the chromium command is installed.
bool chromium_available(void);

// Loads url in headless Chromium with a fresh profile under profile_dir, lets its scripts run
// for up to virtual_ms of the page's time (90 s of real time at most), and returns the DOM it
// dumps then. Certificate errors are ignored: the tests' certificates are their own. With
// virtual_ms 0 the page runs in real time and the DOM is dumped once it has loaded: for a page
// whose WebSocket virtual time would not wait for, which holds its load event instead.
std::string chromium_dump_dom(const std::string &url, const std::string &profile_dir, int virtual_ms);
