// Counting the test process's descriptors and threads from /proc, and its descriptor limit.
#include "support/counts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "transport/thread_pool.h"
#include "support/files.h"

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
    // opendir holds a descriptor while the directory is read, so 5 open descriptors show up as 6
    // entries.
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
        // readlink writes no terminator, hence the byte kept back in the call above. A failed call
        // leaves an empty target.
        target[n > 0 ? n : 0] = '\0';
        list += std::string(list.empty() ? "" : " ") + entry->d_name + ":" + target;
    }
    closedir(dir);
    return list;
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
        // The name may itself contain ") ", so the search runs from the end: in "12 (a) b) S 1" it
        // finds the bracket before S. A thread that has gone since readdir gives an empty text and
        // the state "?".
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
    // Only the sleeps are added up, so the real wait is somewhat longer. A time-out of 100 gives
    // 11 checks, the first without any delay.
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
    // join returns after the thread has stored its id, so tid can be read below without a lock.
    std::thread([&tid] { tid = syscall(SYS_gettid); }).join();
    std::string entry = "/proc/self/task/" + std::to_string(tid);
    for (int waited = 0; waited <= timeout_ms; waited += 1) {
        if (access(entry.c_str(), F_OK) != 0)
            return true;
        usleep(1000);
    }
    return false;
}

void raise_fd_limit(void)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int lowest_free_fd(void)
{
    // dup hands out the lowest unused number. It fails when descriptor 0 is closed, and open,
    // which picks by the same rule, takes its place.
    int fd = dup(0);
    if (fd == -1)
        fd = open("/dev/null", O_RDONLY);
    if (fd != -1)
        close(fd);
    // The descriptor is closed by now: the result is a number to compare or to set as a limit, not
    // something to read from.
    return fd;
}
