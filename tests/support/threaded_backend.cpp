// One accept thread and a thread per connection, for the tests' loopback backends.
#include "support/threaded_backend.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/net.h"

// Serves each accepted connection on its own thread and lets one call end them all. The acceptor
// files a socket in fds, and its worker removes and closes it under the same mutex, so that
// threaded_backend_stop cannot shut down a number already reused for something else.
static void serve_and_close(ThreadedBackend *b, int fd, int conn)
{
    b->serve(fd, conn);
    std::lock_guard<std::mutex> lock(b->mutex);
    for (size_t i = 0; i < b->fds.size(); i++)
        if (b->fds[i] == fd)
            b->fds.erase(b->fds.begin() + (long)i);
    close(fd);
    b->open--;
}

bool threaded_backend_start(ThreadedBackend *b, ServeConnection serve, int backlog)
{
    b->serve = std::move(serve);
    b->stopping = false;
    b->listen_fd = b->port != 0 ? listen_loopback_on(b->port, backlog) : listen_loopback(backlog, &b->port);
    if (b->listen_fd == -1)
        return false;
    b->acceptor = std::thread([b] {
        pthread_setname_np(pthread_self(), "test-accept");   // for thread_list()
        while (!b->stopping) {
            // The short wait lets the loop notice stopping within about 20 ms.
            int fd = accept_timeout(b->listen_fd, 20);
            if (fd == -1)
                continue;
            int conn = ++b->accepted;
            b->open++;
            std::lock_guard<std::mutex> lock(b->mutex);
            b->fds.push_back(fd);
            b->workers.emplace_back(serve_and_close, b, fd, conn);
        }
    });
    return true;
}

void threaded_backend_stop(ThreadedBackend *b)
{
    if (b->listen_fd == -1)
        return;
    b->stopping = true;
    b->acceptor.join();
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        for (int fd : b->fds)
            shutdown(fd, SHUT_RDWR);
    }
    // The acceptor has ended, so workers no longer grows. The joins run without the mutex because
    // each worker needs it to finish.
    for (std::thread &worker : b->workers)
        worker.join();
    b->workers.clear();
    close(b->listen_fd);
    b->listen_fd = -1;
}
