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

// A child whose standard output goes to out_path and its error output to err_path.
static pid_t spawn_with_output(const std::vector<std::string> &argv, const std::string &out_path,
                               const std::string &err_path)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out != -1)
        dup2(out, 1);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err != -1)
        dup2(err, 2);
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

pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log_path)
{
    return spawn_with_output(argv, log_path, log_path);
}

pid_t start_server_on_port_zero(const std::vector<std::string> &argv, const std::string &marker, size_t count,
                                std::vector<int> *ports, const std::string &log_path)
{
    char report[] = "/tmp/quorvel-test-ports-XXXXXX";
    int fd = mkstemp(report);
    if (fd == -1)
        return -1;
    close(fd);
    pid_t pid = spawn_with_output(argv, report, log_path);
    ports->clear();
    for (int waited = 0; pid > 0 && ports->size() < count && waited < 10000; waited += 10) {
        usleep(10000);
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;   // ended before it reported its ports
            break;
        }
        std::string text = read_file(report);
        ports->clear();
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
            ports->push_back(atoi(text.c_str() + at + marker.size()));
    }
    unlink(report);
    if (pid > 0 && ports->size() >= count)
        return pid;
    stop_process(pid);
    return -1;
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

// Inodes of the sockets listening on port (IPv4, from /proc/net/tcp).
static std::vector<std::string> listening_inodes(int port)
{
    std::vector<std::string> inodes;
    FILE *table = fopen("/proc/net/tcp", "r");
    if (table == nullptr)
        return inodes;
    char line[512];
    while (fgets(line, sizeof line, table) != nullptr) {
        unsigned local_port, state;
        char inode[32];
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*d %*d %31s", &local_port, &state, inode) == 3 &&
            (int)local_port == port && state == 0x0A)
            inodes.push_back(inode);
    }
    fclose(table);
    return inodes;
}

// Whether process pid holds a socket listening on port: a listener found there may be another
// process's that took the port first.
static bool process_listens(pid_t pid, int port)
{
    for (const std::string &inode : listening_inodes(port)) {
        std::string wanted = "socket:[" + inode + "]";
        std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
        DIR *dir = opendir(dir_path.c_str());
        if (dir == nullptr)
            return false;
        bool found = false;
        while (dirent *entry = readdir(dir)) {
            char target[256];
            ssize_t n = readlink((dir_path + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            found = found || (n > 0 && std::string(target, (size_t)n) == wanted);
        }
        closedir(dir);
        if (found)
            return true;
    }
    return false;
}

// One nginx on port; false (and nginx ended) unless its own listener is there within 5 s.
static bool start_nginx_on(const std::string &root, int port, const std::string &work_dir, pid_t *pid)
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
    unlink((work_dir + "/nginx-error.log").c_str());
    *pid = spawn_process({"nginx", "-c", config, "-p", work_dir}, work_dir + "/nginx-out.log");
    for (int waited = 0; waited < 5000; waited += 10) {
        if (waitpid(*pid, nullptr, WNOHANG) == *pid)
            return false;   // it could not bind, or failed otherwise
        if (process_listens(*pid, port))
            return true;
        usleep(10000);
    }
    stop_process(*pid);
    return false;
}

pid_t start_nginx(const std::string &root, int *port, const std::string &work_dir)
{
    // nginx cannot be told to bind port 0 and report it: a port taken between the probe and
    // nginx's bind is met by starting again on another one.
    for (int attempt = 0; attempt < 5; attempt++) {
        pid_t pid;
        *port = free_port();
        if (start_nginx_on(root, *port, work_dir, &pid))
            return pid;
        if (read_file(work_dir + "/nginx-error.log").find("Address already in use") == std::string::npos)
            return -1;
    }
    return -1;
}

std::string python_backend_path(void)
{
    return std::string(QUORVEL_TEST_SUPPORT_DIR) + "/backend.py";
}

int thread_count(void)
{
    return count_entries("/proc/self/task");
}

// First line of a small /proc file, without its newline.
static std::string proc_line(const std::string &path)
{
    std::string text = read_file(path);
    return text.substr(0, text.find('\n'));
}

std::string thread_list(void)
{
    std::string list;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return list;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string task = "/proc/self/task/" + std::string(entry->d_name);
        std::string stat = proc_line(task + "/stat");
        size_t state_at = stat.rfind(") ");   // the state follows the parenthesised name
        std::string state = state_at == std::string::npos ? "?" : stat.substr(state_at + 2, 1);
        list += std::string(list.empty() ? "" : " ") + entry->d_name + ":" + proc_line(task + "/comm") + ":" + state +
                ":" + proc_line(task + "/wchan");
    }
    closedir(dir);
    return list;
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

pid_t start_python_backend(size_t count, std::vector<int> *ports, const std::string &log_path)
{
    std::vector<std::string> argv = {"python3", python_backend_path()};
    argv.insert(argv.end(), count, "0");
    return start_server_on_port_zero(argv, "port ", count, ports, log_path);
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
