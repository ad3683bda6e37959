// The access log's buffers and writer thread: threads put whole lines into their buffer under
// its mutex (held for one copy, never across a system call); the writer swaps each buffer with
// its second one and writes them all in one writev. A write the file takes only in part keeps
// the rest of a line it cut, so that no line is torn, and drops the lines behind it.
#include "transport/access_log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "core/atomic_field.h"
#include "core/proxy_state.h"
#include "http/log_line.h"

struct LogShard {
    pthread_mutex_t lock;
    char *fill;                  // where lines go; LOG_SHARD_SIZE bytes
    size_t used;
    char *spare;                 // the writer's: written while fill fills
};

// The writer's state: its own fields change under lock, fd and carry only on its thread.
struct LogWriter {
    pthread_mutex_t lock;
    pthread_cond_t wake;         // a buffer passed half full, a switch, a flush or the stop
    pthread_cond_t drained;      // a round has ended
    pthread_t thread;
    bool running;
    bool stopping;
    bool wake_asked;
    bool switch_pending;
    int next_fd;                 // with switch_pending: the file from the next round on
    uint64_t flush_asked;        // flushes asked for, and rounds that served them
    uint64_t flush_done;
    int fd;                      // the writer thread's file; -1 for none
    char carry[LOG_LINE_SIZE];   // the rest of a line a short write cut
    size_t carry_length;
};

static LogShard g_shards[LOG_SHARD_COUNT];
static LogWriter g_writer;
static AtomicI64 g_dropped;
static AtomicU32 g_next_shard;
// The buffer this thread puts its lines into; -1 until its first line.
static thread_local int t_shard = -1;

int access_log_file_open(const char *path)
{
    // Non-blocking: a FIFO nobody reads refuses the write, which drops lines, rather than hold
    // the writer (and a stop) for ever. A regular file ignores the flag.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0640);
    if (fd == -1)
        set_error("access_log: cannot open %s: %s", path, strerror(errno));
    return fd;
}

static size_t count_lines(const char *data, size_t length)
{
    size_t lines = 0;
    for (const char *p = data, *end = data + length; (p = (const char *)memchr(p, '\n', (size_t)(end - p))) != nullptr; p++)
        lines++;
    return lines;
}

// ---- the writer ----

// Writes the carried rest of a line; false while some of it is still left.
static bool write_carry(LogWriter *w)
{
    while (w->carry_length > 0) {
        ssize_t n = write(w->fd, w->carry, w->carry_length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        memmove(w->carry, w->carry + n, w->carry_length - (size_t)n);
        w->carry_length -= (size_t)n;
    }
    return true;
}

// The write stopped at offset of chunk: the rest of a line it cut goes to carry, every line
// behind it is dropped and counted.
static void keep_cut_line(LogWriter *w, struct iovec *chunks, int count, int at, size_t offset)
{
    const char *base = (const char *)chunks[at].iov_base;
    size_t length = chunks[at].iov_len;
    if (offset > 0 && base[offset - 1] != '\n') {
        const char *end = (const char *)memchr(base + offset, '\n', length - offset);
        size_t rest = end != nullptr ? (size_t)(end + 1 - (base + offset)) : length - offset;
        if (rest <= sizeof w->carry) {
            memcpy(w->carry, base + offset, rest);
            w->carry_length = rest;
        }
        offset += rest;
    }
    size_t lost = count_lines(base + offset, length - offset);
    for (int i = at + 1; i < count; i++)
        lost += count_lines((const char *)chunks[i].iov_base, chunks[i].iov_len);
    atomic_add_i64(&g_dropped, (int64_t)lost);
}

// One writev for every buffer's lines, repeated for what a short write left.
static void write_chunks(LogWriter *w, struct iovec *chunks, int count)
{
    if (count == 0)
        return;
    if (w->fd == -1 || !write_carry(w)) {
        keep_cut_line(w, chunks, count, 0, 0);
        return;
    }
    int at = 0;
    size_t offset = 0;
    while (at < count) {
        struct iovec left[LOG_SHARD_COUNT];
        int left_count = count - at;
        memcpy(left, chunks + at, sizeof left[0] * (size_t)left_count);
        left[0].iov_base = (char *)left[0].iov_base + offset;
        left[0].iov_len -= offset;
        ssize_t n = writev(w->fd, left, left_count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            keep_cut_line(w, chunks, count, at, offset);
            return;
        }
        size_t moved = (size_t)n;
        while (at < count && moved >= chunks[at].iov_len - offset) {
            moved -= chunks[at].iov_len - offset;
            at++;
            offset = 0;
        }
        offset += moved;
    }
}

// Takes every buffer's lines and writes them.
static void drain(LogWriter *w)
{
    struct iovec chunks[LOG_SHARD_COUNT];
    int count = 0;
    for (LogShard &shard : g_shards) {
        pthread_mutex_lock(&shard.lock);
        if (shard.used > 0) {
            char *full = shard.fill;
            chunks[count].iov_base = full;
            chunks[count].iov_len = shard.used;
            count++;
            shard.fill = shard.spare;
            shard.spare = full;
            shard.used = 0;
        }
        pthread_mutex_unlock(&shard.lock);
    }
    write_chunks(w, chunks, count);
}

static void wait_for_work(LogWriter *w)
{
    if (w->stopping || w->wake_asked || w->switch_pending || w->flush_asked != w->flush_done)
        return;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += (long)LOG_DRAIN_INTERVAL_MS * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    (void)pthread_cond_timedwait(&w->wake, &w->lock, &until);
}

static void *writer_main(void *)
{
    LogWriter *w = &g_writer;
    pthread_mutex_lock(&w->lock);
    for (;;) {
        wait_for_work(w);
        bool stopping = w->stopping;
        bool switching = w->switch_pending;
        int next_fd = w->next_fd;
        uint64_t flush_round = w->flush_asked;
        w->wake_asked = false;
        w->switch_pending = false;
        pthread_mutex_unlock(&w->lock);
        // Every line put before the switch was asked for goes to the old file.
        drain(w);
        if (switching) {
            if (w->fd != -1)
                close(w->fd);
            w->fd = next_fd;
            // A cut line belongs to the old file; the new one begins with whole lines.
            w->carry_length = 0;
        }
        pthread_mutex_lock(&w->lock);
        w->flush_done = flush_round;
        pthread_cond_broadcast(&w->drained);
        if (stopping)
            break;
    }
    pthread_mutex_unlock(&w->lock);
    return nullptr;
}

// ---- start, switch, stop ----

static void free_shards(void)
{
    for (LogShard &shard : g_shards) {
        free(shard.fill);
        free(shard.spare);
        shard.fill = shard.spare = nullptr;
        pthread_mutex_destroy(&shard.lock);
    }
}

bool access_log_start(int fd)
{
    if (fd == -1)
        return false;
    atomic_reset_i64(&g_dropped);
    for (LogShard &shard : g_shards) {
        pthread_mutex_init(&shard.lock, nullptr);
        // Untouched pages of a buffer no thread uses stay out of memory.
        shard.fill = (char *)malloc(LOG_SHARD_SIZE);
        shard.spare = (char *)malloc(LOG_SHARD_SIZE);
        shard.used = 0;
    }
    LogWriter *w = &g_writer;
    bool allocated = true;
    for (const LogShard &shard : g_shards)
        allocated = allocated && shard.fill != nullptr && shard.spare != nullptr;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_mutex_init(&w->lock, nullptr);
    pthread_cond_init(&w->wake, &attributes);
    pthread_cond_init(&w->drained, nullptr);
    pthread_condattr_destroy(&attributes);
    w->stopping = w->wake_asked = w->switch_pending = false;
    w->next_fd = -1;
    w->flush_asked = w->flush_done = 0;
    w->fd = fd;
    w->carry_length = 0;
    bool started = false;
    if (!allocated)
        set_error("access_log: out of memory");
    else if (pthread_create(&w->thread, nullptr, writer_main, nullptr) != 0)
        set_error("access_log: writer thread spawn failed");
    else
        started = true;
    if (!started) {
        free_shards();
        pthread_mutex_destroy(&w->lock);
        pthread_cond_destroy(&w->wake);
        pthread_cond_destroy(&w->drained);
        close(fd);
        w->fd = -1;
        return false;
    }
    w->running = true;
    return true;
}

bool access_log_running(void)
{
    return g_writer.running;
}

bool access_log_switch(int fd)
{
    LogWriter *w = &g_writer;
    if (!w->running)
        return fd == -1 || access_log_start(fd);
    pthread_mutex_lock(&w->lock);
    // A file asked for before, that the writer has not taken yet, is never written.
    if (w->switch_pending && w->next_fd != -1)
        close(w->next_fd);
    w->switch_pending = true;
    w->next_fd = fd;
    pthread_cond_signal(&w->wake);
    pthread_mutex_unlock(&w->lock);
    return true;
}

static void wake_writer(LogWriter *w)
{
    pthread_mutex_lock(&w->lock);
    w->wake_asked = true;
    pthread_cond_signal(&w->wake);
    pthread_mutex_unlock(&w->lock);
}

void access_log_put(const char *line, size_t length)
{
    if (!g_writer.running || length > LOG_SHARD_SIZE) {
        atomic_add_i64(&g_dropped, 1);
        return;
    }
    if (t_shard < 0)
        t_shard = (int)(atomic_next_u32(&g_next_shard) % LOG_SHARD_COUNT);
    LogShard *shard = &g_shards[t_shard];
    pthread_mutex_lock(&shard->lock);
    size_t before = shard->used;
    bool fits = length <= LOG_SHARD_SIZE - before;
    if (fits) {
        memcpy(shard->fill + before, line, length);
        shard->used = before + length;
    }
    pthread_mutex_unlock(&shard->lock);
    if (!fits) {
        atomic_add_i64(&g_dropped, 1);
        return;
    }
    // Once a buffer is half full the writer need not wait for its interval.
    if (before < LOG_SHARD_SIZE / 2 && before + length >= LOG_SHARD_SIZE / 2)
        wake_writer(&g_writer);
}

int64_t access_log_dropped(void)
{
    return atomic_load_i64(&g_dropped);
}

void access_log_flush(void)
{
    LogWriter *w = &g_writer;
    if (!w->running)
        return;
    pthread_mutex_lock(&w->lock);
    uint64_t round = ++w->flush_asked;
    pthread_cond_signal(&w->wake);
    while (w->flush_done < round)
        pthread_cond_wait(&w->drained, &w->lock);
    pthread_mutex_unlock(&w->lock);
}

void access_log_stop(void)
{
    LogWriter *w = &g_writer;
    if (!w->running)
        return;
    pthread_mutex_lock(&w->lock);
    w->stopping = true;
    pthread_cond_signal(&w->wake);
    pthread_mutex_unlock(&w->lock);
    pthread_join(w->thread, nullptr);
    w->running = false;
    if (w->switch_pending && w->next_fd != -1)
        close(w->next_fd);
    if (w->fd != -1)
        close(w->fd);
    w->fd = -1;
    free_shards();
    pthread_mutex_destroy(&w->lock);
    pthread_cond_destroy(&w->wake);
    pthread_cond_destroy(&w->drained);
}
