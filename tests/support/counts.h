// What the test process holds: its open descriptors and threads, counted from /proc, the bounded
// wait for them to come back to a number, and its descriptor limit.
#pragma once

#include <string>

// Number of open descriptors of this process.
int open_fd_count(void);

// "fd:target" for every open descriptor, for failure messages.
std::string open_fd_list(void);

// Number of threads of this process.
int thread_count(void);

// "tid:name:state:wchan" for every thread of this process, for failure messages: a thread
// that a test names (pthread_setname_np) tells whose it is, wchan where it waits.
std::string thread_list(void);

// Ends the proxy's parked pool threads, which a run keeps for its next clients, so that the
// counts below show what sessions left behind. Only while no session runs.
void retire_parked_session_threads(void);

// Polls until this process has exactly fds open descriptors and threads threads; false after
// timeout_ms. Pool threads leave a moment after their job has released everything, and the
// kernel may still list a thread for a while after pthread_join has returned: a thread count
// read once right after a join or a stop is not to be trusted.
bool wait_process_counts(int fds, int threads, int timeout_ms);

// Starts and joins one thread, then polls until the kernel no longer lists it; false if it is
// still listed after timeout_ms. Sanitizer runtimes start a helper thread along with the first
// thread of the process, so counts taken afterwards see the process at rest.
bool start_runtime_threads_at_rest(int timeout_ms);

// Raises the soft limit of open descriptors to the hard limit.
void raise_fd_limit(void);

// The number the next new descriptor would get. With RLIMIT_NOFILE set to it, every attempt to
// open a descriptor fails with EMFILE.
int lowest_free_fd(void);
