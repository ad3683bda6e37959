// The access log's writer: lines from many threads arrive whole and once; a file that refuses
// writes (full, or a FIFO nobody reads) costs dropped lines, never a blocked thread or a torn
// line; a switch to a new file (rotation) loses no line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.h"
#include "support/files.h"
#include "transport/access_log.h"

namespace {

class AccessLog : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override
    {
        access_log_stop();
        if (mounted)
            umount2(mount_dir.c_str(), MNT_DETACH);
        remove_tree(dir);
    }
    std::string dir;
    std::string mount_dir;
    bool mounted = false;
};

std::string line_text(int thread, int index)
{
    return "thread " + std::to_string(thread) + " line " + std::to_string(index) + " " + std::string(60, 'x') + "\n";
}

void put_line(int thread, int index)
{
    std::string line = line_text(thread, index);
    access_log_put(line.data(), line.size());
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

// Every line is one that was put, whole, and none comes twice.
void expect_whole_distinct(const std::vector<std::string> &lines, const std::set<std::string> &put)
{
    std::set<std::string> seen;
    for (const std::string &line : lines) {
        EXPECT_EQ(put.count(line), 1u) << "not a line that was put: " << line;
        EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
}

TEST_F(AccessLog, LinesOfManyThreadsArriveWholeAndOnce)
{
    std::string path = dir + "/access.log";
    ASSERT_TRUE(access_log_start(access_log_file_open(path.c_str())));
    constexpr int THREADS = 16;
    // Each thread's lines fit its buffer even without a drain, so none may be dropped.
    constexpr int LINES = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; i++)
                put_line(t, i);
        });
    for (auto &thread : threads)
        thread.join();
    access_log_flush();
    std::vector<std::string> lines = lines_of(read_file(path));
    std::set<std::string> put;
    for (int t = 0; t < THREADS; t++)
        for (int i = 0; i < LINES; i++)
            put.insert(line_text(t, i));
    EXPECT_EQ(access_log_dropped(), 0);
    EXPECT_EQ(lines.size(), put.size() - (size_t)access_log_dropped());
    expect_whole_distinct(lines, put);
}

// Rounds of lines that fit a buffer, each written out before the next, until the file refuses
// some (within a bound); every put returns at once whatever the file does. The lines put.
constexpr int ROUND_LINES = 100;

void put_round(int tag, std::set<std::string> *put)
{
    for (int i = 0; i < ROUND_LINES; i++) {
        put_line(tag, i);
        put->insert(line_text(tag, i));
    }
    access_log_flush();
}

std::set<std::string> put_until_dropped(void)
{
    std::set<std::string> put;
    for (int round = 0; round < 100000 && access_log_dropped() == 0; round++)
        put_round(round, &put);
    return put;
}

// Once the file refuses writes, each further line is dropped and counted.
void expect_rounds_dropped(std::set<std::string> *put)
{
    for (int round = 0; round < 3; round++) {
        long long before = access_log_dropped();
        put_round(-1 - round, put);
        EXPECT_EQ(access_log_dropped() - before, ROUND_LINES) << "round " << round;
    }
}

TEST_F(AccessLog, AFifoNobodyReadsDropsLinesAndBlocksNothing)
{
    std::string path = dir + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A reader that holds the FIFO open and never reads: the pipe fills, then refuses writes.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    ASSERT_TRUE(access_log_start(access_log_file_open(path.c_str())));
    std::set<std::string> put = put_until_dropped();
    EXPECT_GT(access_log_dropped(), 0);
    expect_rounds_dropped(&put);
    // What did reach the FIFO is whole lines, the last perhaps cut by the full pipe (its rest
    // waits in the writer for room).
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    close(reader);
    ASSERT_GT(got.size(), 32u * 1024);
    std::vector<std::string> lines = lines_of(got);
    if (got.back() != '\n')
        lines.pop_back();
    expect_whole_distinct(lines, put);
    access_log_stop();
}

TEST_F(AccessLog, AFullFilesystemDropsLinesAndLeavesNoTornLine)
{
    // A tiny tmpfs where the test may mount one; else /dev/full, which refuses every write
    // with ENOSPC as a full disk does.
    mount_dir = dir + "/small";
    ASSERT_EQ(mkdir(mount_dir.c_str(), 0700), 0);
    mounted = mount("tmpfs", mount_dir.c_str(), "tmpfs", 0, "size=64k") == 0;
    std::string path = mounted ? mount_dir + "/access.log" : "/dev/full";
    ASSERT_TRUE(access_log_start(access_log_file_open(path.c_str())));
    std::set<std::string> put = put_until_dropped();
    EXPECT_GT(access_log_dropped(), 0);
    expect_rounds_dropped(&put);
    if (!mounted)
        return;
    std::string text = read_file(path);
    EXPECT_GT(text.size(), 32u * 1024) << "the file holds what fitted";
    std::vector<std::string> lines = lines_of(text);
    // The filesystem's last block may hold a cut line, whose rest the writer keeps for when
    // there is room again; every line before it is whole.
    if (!text.empty() && text.back() != '\n')
        lines.pop_back();
    expect_whole_distinct(lines, put);
}

TEST_F(AccessLog, ASwitchToANewFileLosesNoLine)
{
    std::string path = dir + "/access.log";
    ASSERT_TRUE(access_log_start(access_log_file_open(path.c_str())));
    std::set<std::string> put;
    // A rotation while a thread puts lines without pause: rename, then the switch to a new file
    // of the old name.
    // At a pace the buffer holds with room to spare between two drains, so that no line is
    // dropped and every one must be found.
    std::thread writer([&put] {
        for (int i = 0; i < 20000; i++) {
            put_line(0, i);
            put.insert(line_text(0, i));
            if (i % 100 == 99)
                usleep(1000);
        }
    });
    usleep(50000);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_TRUE(access_log_switch(access_log_file_open(path.c_str())));
    writer.join();
    access_log_flush();
    std::vector<std::string> old_lines = lines_of(read_file(path + ".1"));
    std::vector<std::string> new_lines = lines_of(read_file(path));
    EXPECT_FALSE(old_lines.empty());
    EXPECT_FALSE(new_lines.empty());
    std::vector<std::string> all = old_lines;
    all.insert(all.end(), new_lines.begin(), new_lines.end());
    EXPECT_EQ(access_log_dropped(), 0);
    EXPECT_EQ(all.size(), put.size());
    expect_whole_distinct(all, put);
}

TEST_F(AccessLog, AFileThatCannotBeOpenedSaysWhy)
{
    std::string path = dir + "/missing/access.log";
    EXPECT_EQ(access_log_file_open(path.c_str()), -1);
    EXPECT_FALSE(access_log_start(-1));
    EXPECT_FALSE(access_log_running());
}

}  // namespace
