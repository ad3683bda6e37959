// Counting what the test process holds, and the child processes and files the tests use.
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/thread_pool.h"
#include "support/net.h"

// Entries of a /proc directory, without "." and "..".
static int count_entries(const char *path)
{
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

int open_fd_count(void)
{
    int entries = count_entries("/proc/self/fd");
    return entries < 0 ? -1 : entries - 1;  // less the directory's own descriptor
}

std::string open_fd_list(void)
{
    std::string list;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return list;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[256];
        ssize_t n = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        list += std::string(list.empty() ? "" : " ") + entry->d_name + ":" + target;
    }
    closedir(dir);
    return list;
}

pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log_path)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log != -1) {
        dup2(log, 1);
        dup2(log, 2);
    }
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in != -1)
        dup2(null_in, 0);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

void stop_process(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int run_command(const std::string &command, std::string *output)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        text.append(buf, n);
    int status = pclose(pipe);
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string make_temp_dir(void)
{
    char pattern[] = "/tmp/quorvel-test-XXXXXX";
    const char *dir = mkdtemp(pattern);
    return dir != nullptr ? std::string(dir) : std::string();
}

void remove_tree(const std::string &path)
{
    if (path.rfind("/tmp/quorvel-test-", 0) == 0)
        run_command("rm -rf '" + path + "'");
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t start_nginx(const std::string &root, int port, const std::string &work_dir)
{
    std::string config = work_dir + "/nginx.conf";
    write_file(config,
               "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + work_dir + "/nginx.pid;\n"
               "error_log " + work_dir + "/nginx-error.log;\n"
               "events { worker_connections 1024; }\n"
               "http {\n  access_log off;\n  keepalive_requests 100000;\n"
               "  client_body_temp_path " + work_dir + "/body;\n  proxy_temp_path " + work_dir + "/proxy;\n"
               "  fastcgi_temp_path " + work_dir + "/fastcgi;\n  uwsgi_temp_path " + work_dir + "/uwsgi;\n"
               "  scgi_temp_path " + work_dir + "/scgi;\n"
               "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root + ";\n  }\n}\n");
    pid_t pid = spawn_process({"nginx", "-c", config, "-p", work_dir}, work_dir + "/nginx-out.log");
    if (!wait_port_open(port, 5000)) {
        stop_process(pid);
        return -1;
    }
    return pid;
}

std::string python_backend_path(void)
{
    return std::string(QUORVEL_TEST_SUPPORT_DIR) + "/backend.py";
}

int thread_count(void)
{
    return count_entries("/proc/self/task");
}

void retire_parked_session_threads(void)
{
    thread_pool_close();
    thread_pool_stop();
}

bool wait_process_counts(int fds, int threads, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (open_fd_count() == fds && thread_count() == threads)
            return true;
        usleep(10000);
    }
    return false;
}

bool start_runtime_threads_at_rest(int timeout_ms)
{
    long tid = 0;
    std::thread([&tid] { tid = syscall(SYS_gettid); }).join();
    std::string entry = "/proc/self/task/" + std::to_string(tid);
    for (int waited = 0; waited <= timeout_ms; waited += 1) {
        if (access(entry.c_str(), F_OK) != 0)
            return true;
        usleep(1000);
    }
    return false;
}

pid_t start_python_backend(const std::vector<int> &ports, const std::string &log_path)
{
    std::vector<std::string> argv = {"python3", python_backend_path()};
    for (int port : ports)
        argv.push_back(std::to_string(port));
    pid_t pid = spawn_process(argv, log_path);
    for (int port : ports) {
        if (!wait_port_open(port, 10000)) {
            stop_process(pid);
            return -1;
        }
    }
    return pid;
}

void raise_fd_limit(void)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

long long now_ms(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int lowest_free_fd(void)
{
    int fd = dup(0);
    if (fd == -1)
        fd = open("/dev/null", O_RDONLY);
    if (fd != -1)
        close(fd);
    return fd;
}

long resident_kib(void)
{
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("\nVmRSS:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 8, nullptr, 10);
}
