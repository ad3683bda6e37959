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

// An nginx serving root on 127.0.0.1 in the foreground, as a child process, on a free port that
// goes to *port; -1 if it does not start.
pid_t start_nginx(const std::string &root, int *port, const std::string &work_dir);

// Path of the tests' Python backend (tests/support/backend.py).
std::string python_backend_path(void);

// Number of threads of this process.
int thread_count(void);

// "tid:name:state:wchan" for every thread of this process, for failure messages: a thread
// that a test names (pthread_setname_np) tells whose it is, wchan where it waits.
std::string thread_list(void);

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

// A server child told to bind port 0, which prints marker followed by each port it got on its
// standard output once it listens: a port probed free and bound later could be taken in between.
// The first count ports go to *ports; -1 (and the child ended) when they do not come within 10 s.
pid_t start_server_on_port_zero(const std::vector<std::string> &argv, const std::string &marker, size_t count,
                                std::vector<int> *ports, const std::string &log_path = "/dev/null");

// tests/support/backend.py serving count ports that the system picked, which go to *ports; -1 if
// it does not start.
pid_t start_python_backend(size_t count, std::vector<int> *ports, const std::string &log_path = "/dev/null");

// Raises the soft limit of open descriptors to the hard limit.
void raise_fd_limit(void);

// Milliseconds of the monotonic clock.
long long now_ms(void);

// The number the next new descriptor would get. With RLIMIT_NOFILE set to it, every attempt to
// open a descriptor fails with EMFILE.
int lowest_free_fd(void);

// Resident memory of this process (VmRSS) in KiB, or -1.
long resident_kib(void);
