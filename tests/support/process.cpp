// Child processes of the tests, started and ended by their PID.
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"

// A child whose standard output goes to out_path and its error output to err_path.
static pid_t spawn_with_output(const std::vector<std::string> &argv, const std::string &out_path,
                               const std::string &err_path)
{
    pid_t pid = fork();
    // The parent leaves here with the child's PID, or with -1 when fork failed; the rest runs in
    // the child.
    if (pid != 0)
        return pid;
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out != -1)
        dup2(out, 1);
    // Both paths may name the same file: O_APPEND then keeps the two streams from overwriting each
    // other.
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
    // Reached only when exec fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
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
            // waitpid has already reaped the child, so the PID must not be signalled any more; -1
            // makes stop_process below do nothing.
            pid = -1;   // ended before it reported its ports
            break;
        }
        std::string text = read_file(report);
        // Each poll reads the whole report again, so the list is rebuilt to avoid listing a port
        // twice.
        ports->clear();
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
            ports->push_back(atoi(text.c_str() + at + marker.size()));
    }
    // A running server can go on writing: its open descriptor keeps the file alive without the
    // name.
    unlink(report);
    if (pid > 0 && ports->size() >= count)
        return pid;
    stop_process(pid);
    return -1;
}

void stop_process(pid_t pid)
{
    // kill would take 0 or -1 as a whole group of processes, so a failed start's PID must stop
    // here.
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
    // Reads to the end before pclose, so that a command with much output neither blocks on a full
    // pipe nor loses its reader.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        text.append(buf, n);
    int status = pclose(pipe);
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
bool process_listens(pid_t pid, int port)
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
