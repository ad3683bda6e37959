// The accept loop of the tests' loopback backends: one thread accepts, and each connection is
// served on a thread of its own, so that a test can hold many at once and end them all.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// serve(fd, conn) runs once per accepted connection, conn counting them from 1; the socket has a
// 10 s time-out, and the backend closes it once serve has returned.
using ServeConnection = std::function<void(int fd, int conn)>;

// The backends built on it (scripted_backend.h, keepalive_backend.h, a test's own) keep what they
// record under mutex, which the accept loop holds only to file a new connection.
struct ThreadedBackend {
    int listen_fd = -1;
    int port = 0;                    // set before the start: that port, else one the system picks
    ServeConnection serve;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};    // connections accepted so far
    std::atomic<int> open{0};        // connections whose serve has not yet returned
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> workers;
    std::vector<int> fds;            // the open connections
};

// Listens on backend->port, or a free loopback port that it records, with this backlog; false when it cannot.
bool threaded_backend_start(ThreadedBackend *backend, ServeConnection serve, int backlog = 128);

// Ends the accept loop, shuts down every open connection, so that each serve returns, and joins
// every thread. Does nothing for a backend that is not running; must run before the record goes.
void threaded_backend_stop(ThreadedBackend *backend);
