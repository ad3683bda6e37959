// The test process and its children: descriptor and thread counts, child processes started
// and ended by their PID, the backends the tests run, temporary files, clocks and limits.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Number of open descriptors of this process.
int open_fd_count(void);

// "fd:target" for every open descriptor, for failure messages.
std::string open_fd_list(void);

// Child processes, started with fork/exec and ended by their PID only.
pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log_path = "/dev/null");
void stop_process(pid_t pid);

// Runs a shell command, returns its exit status and puts its standard output into output.
int run_command(const std::string &command, std::string *output = nullptr);

// A fresh directory under /tmp, removed by remove_tree.
std::string make_temp_dir(void);
void remove_tree(const std::string &path);
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);

// An nginx serving root on 127.0.0.1:port in the foreground, as a child process.
pid_t start_nginx(const std::string &root, int port, const std::string &work_dir);

// Path of the tests' Python backend (tests/support/backend.py).
std::string python_backend_path(void);

// Number of threads of this process.
int thread_count(void);

// Ends the proxy's parked pool threads, which a run keeps for its next clients, so that the
// counts below show what sessions left behind. Only while no session runs.
void retire_parked_session_threads(void);

// Polls until this process has exactly fds open descriptors and threads threads; false after
// timeout_ms. Connection threads leave a moment after they have released everything, and the
// kernel may still list a thread for a while after pthread_join has returned: a thread count
// read once right after a join or a stop is not to be trusted.
bool wait_process_counts(int fds, int threads, int timeout_ms);

// Starts and joins one thread, then polls until the kernel no longer lists it; false if it is
// still listed after timeout_ms. Sanitizer runtimes start a helper thread along with the first
// thread of the process, so counts taken afterwards see the process at rest.
bool start_runtime_threads_at_rest(int timeout_ms);

// tests/support/backend.py serving every port of ports; waits until each accepts, -1 if not.
pid_t start_python_backend(const std::vector<int> &ports, const std::string &log_path = "/dev/null");

// Raises the soft limit of open descriptors to the hard limit.
void raise_fd_limit(void);

// Milliseconds of the monotonic clock.
long long now_ms(void);

// The number the next new descriptor would get. With RLIMIT_NOFILE set to it, every attempt to
// open a descriptor fails with EMFILE.
int lowest_free_fd(void);

// Resident memory of this process (VmRSS) in KiB, or -1.
long resident_kib(void);
