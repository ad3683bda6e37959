// The thread pool: jobs reuse parked threads, joins wait for their job, the number of
// parked threads and their idle time are bounded, and the stop leaves no thread behind.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport/thread_pool.h"
#include "support/clock.h"
#include "support/counts.h"

namespace {

struct Job {
    pthread_t ran_on;
    std::atomic<bool> *release;   // the job waits for it when not null
    std::atomic<int> *done;
};

void *record_thread(void *arg)
{
    Job *job = (Job *)arg;
    job->ran_on = pthread_self();
    while (job->release != nullptr && !job->release->load())
        usleep(1000);
    if (job->done != nullptr)
        job->done->fetch_add(1);
    return nullptr;
}

// Polls until exactly count threads are parked; false after timeout_ms.
bool wait_parked(int count, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (thread_pool_parked_count() != count) {
        if (now_ms() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

class ThreadPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sanitizer runtimes start a helper thread with the first thread of the process.
        ASSERT_TRUE(start_runtime_threads_at_rest(3000)) << "a joined thread stayed listed";
        threads_before = thread_count();
        fds_before = open_fd_count();
    }
    void TearDown() override
    {
        thread_pool_close();
        thread_pool_stop();
        // The kernel may list a joined thread a moment longer; one that outlived the stop stays.
        EXPECT_TRUE(wait_process_counts(fds_before, threads_before, 3000))
            << "a thread of the pool outlived its stop: threads " << thread_count() << " (before " << threads_before
            << "), descriptors " << open_fd_count() << " (before " << fds_before << ")";
    }
    int threads_before = 0;
    int fds_before = 0;   // taken while no job runs: a count taken meanwhile may catch a passing one
};

TEST_F(ThreadPool, JobsOneAfterAnotherShareOneThreadAndJoinsWaitForTheirEnd)
{
    std::atomic<int> done(0);
    std::vector<pthread_t> threads;
    for (int i = 0; i < 20; i++) {
        Job job = {0, nullptr, &done};
        PoolJoin join;
        ASSERT_TRUE(thread_pool_run(record_thread, &job, &join));
        thread_pool_join(&join);
        EXPECT_EQ(done.load(), i + 1) << "the join returned before the job's end";
        threads.push_back(job.ran_on);
        ASSERT_TRUE(wait_parked(1, 2000));
    }
    for (pthread_t thread : threads)
        EXPECT_TRUE(pthread_equal(thread, threads[0])) << "a job got a new thread instead of the parked one";
    EXPECT_EQ(thread_count(), threads_before + 1);
}

// More jobs at once than threads may park: once they are over, THREAD_POOL_PARKED_MAX wait and the
// others have ended.
TEST_F(ThreadPool, AtMostTheBoundOfThreadsStaysParked)
{
    const int jobs = THREAD_POOL_PARKED_MAX + 24;
    std::atomic<bool> release(false);
    std::atomic<int> done(0);
    std::vector<Job> records(jobs);
    for (Job &job : records) {
        job = {0, &release, &done};
        ASSERT_TRUE(thread_pool_run(record_thread, &job, nullptr));
    }
    EXPECT_TRUE(wait_process_counts(fds_before, threads_before + jobs, 20000)) << thread_count();
    release.store(true);
    ASSERT_TRUE(wait_parked(THREAD_POOL_PARKED_MAX, 20000)) << thread_pool_parked_count();
    EXPECT_TRUE(wait_process_counts(fds_before, threads_before + THREAD_POOL_PARKED_MAX, 20000)) << thread_count();
    EXPECT_EQ(done.load(), jobs);

    // The parked ones take the next jobs: no thread is added for them.
    std::atomic<bool> release_more(false);
    std::vector<Job> more(THREAD_POOL_PARKED_MAX);
    for (Job &job : more) {
        job = {0, &release_more, &done};
        ASSERT_TRUE(thread_pool_run(record_thread, &job, nullptr));
    }
    EXPECT_EQ(thread_pool_parked_count(), 0);
    EXPECT_EQ(thread_count(), threads_before + THREAD_POOL_PARKED_MAX);
    release_more.store(true);
    EXPECT_TRUE(wait_parked(THREAD_POOL_PARKED_MAX, 20000)) << thread_pool_parked_count();
}

TEST_F(ThreadPool, AParkedThreadEndsAfterItsIdleTime)
{
    Job job = {0, nullptr, nullptr};
    ASSERT_TRUE(thread_pool_run(record_thread, &job, nullptr));
    ASSERT_TRUE(wait_parked(1, 1000));
    usleep((THREAD_POOL_IDLE_SECONDS - 1) * 1000000);
    EXPECT_EQ(thread_pool_parked_count(), 1) << "the thread ended before its idle time";
    EXPECT_TRUE(wait_parked(0, 3000)) << "the idle thread stayed";
    EXPECT_TRUE(wait_process_counts(fds_before, threads_before, 1000)) << "its thread is still there";
    // The next job gets a new thread.
    PoolJoin join;
    ASSERT_TRUE(thread_pool_run(record_thread, &job, &join));
    thread_pool_join(&join);
}

// The stop waits for jobs that are still running, and the pool serves again afterwards.
TEST_F(ThreadPool, StopEndsEveryThreadAndThePoolServesAgain)
{
    for (int cycle = 0; cycle < 3; cycle++) {
        std::atomic<bool> release(false);
        std::atomic<int> done(0);
        std::vector<Job> records(8);
        for (Job &job : records) {
            job = {0, &release, &done};
            ASSERT_TRUE(thread_pool_run(record_thread, &job, nullptr));
        }
        Job finished = {0, nullptr, &done};
        PoolJoin join;
        ASSERT_TRUE(thread_pool_run(record_thread, &finished, &join));
        thread_pool_join(&join);
        thread_pool_close();
        std::thread releaser([&release] {
            usleep(200000);
            release.store(true);
        });
        thread_pool_stop();
        EXPECT_EQ(done.load(), 9) << "the stop returned before every job had ended";
        releaser.join();
        EXPECT_TRUE(wait_process_counts(fds_before, threads_before, 3000))
            << "cycle " << cycle << ": threads " << thread_count() << " (before " << threads_before << ")";
    }
}

}  // namespace
