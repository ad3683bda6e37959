// The library's functions behind one lock: the library takes calls from one thread at a time,
// and both the main thread and the admin server's threads call it.
#pragma once

#include <string>

// proxy_start; on failure returns false with the library's last error in error.
bool library_start(const std::string &config, std::string *error);

// proxy_reload; on failure returns false with the library's last error in error.
bool library_reload(const std::string &config, std::string *error);

// proxy_stop; waits up to about 5 s for connections to finish.
void library_stop(void);

// A copy of proxy_runtime_status's report, taken under the lock so that no other call
// overwrites the library's buffer while it is copied.
std::string library_report(void);
