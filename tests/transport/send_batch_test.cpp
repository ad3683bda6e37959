// Records gathered for one send: what fits is taken whole, a socket that takes less keeps the
// rest in order for the next send, and a gone peer is told apart from a full socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "transport/send_batch.h"

namespace {

std::vector<unsigned char> pattern(size_t length, unsigned seed)
{
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = (unsigned char)((i * 31 + seed) & 0xff);
    return bytes;
}

// Reads what the socket holds now, without waiting.
std::string drain(int fd)
{
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return got;
        got.append(buf, (size_t)n);
    }
}

TEST(SendBatch, APutThatDoesNotFitTakesNothing)
{
    static SendBatch batch;
    send_batch_init(&batch);
    std::vector<unsigned char> record = pattern(16384 + 22, 1);
    size_t taken = 0;
    while (send_batch_put(&batch, record.data(), record.size()))
        taken++;
    EXPECT_EQ(taken, SEND_BATCH_SIZE / record.size());
    EXPECT_EQ(batch.end, taken * record.size());
    EXPECT_FALSE(send_batch_empty(&batch));
}

TEST(SendBatch, ASocketThatTakesLessKeepsTheRestInOrder)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    static SendBatch batch;
    send_batch_init(&batch);
    std::string sent;
    std::string got;
    // Records go in as room allows; the peer reads only after each send has found the socket full.
    for (unsigned seed = 0; seed < 12; seed++) {
        std::vector<unsigned char> record = pattern(5000 + seed * 997, seed);
        bool taken = false;
        for (int tries = 0; !taken && tries < 1000; tries++) {
            taken = send_batch_put(&batch, record.data(), record.size());
            if (taken)
                break;
            BatchSend outcome = send_batch_flush(&batch, fds[0]);
            ASSERT_NE(outcome, BATCH_FAILED);
            if (outcome == BATCH_FULL)
                got += drain(fds[1]);
        }
        ASSERT_TRUE(taken) << "record " << seed;
        sent.append((const char *)record.data(), record.size());
    }
    for (int tries = 0; tries < 1000 && send_batch_flush(&batch, fds[0]) != BATCH_SENT; tries++)
        got += drain(fds[1]);
    EXPECT_TRUE(send_batch_empty(&batch));
    got += drain(fds[1]);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes arrived out of order";
    close(fds[0]);
    close(fds[1]);
}

TEST(SendBatch, AGonePeerFailsTheSend)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    static SendBatch batch;
    send_batch_init(&batch);
    std::vector<unsigned char> record = pattern(100, 3);
    ASSERT_TRUE(send_batch_put(&batch, record.data(), record.size()));
    EXPECT_EQ(send_batch_flush(&batch, fds[0]), BATCH_FAILED);
    EXPECT_FALSE(send_batch_empty(&batch));
    close(fds[0]);
}

}  // namespace
