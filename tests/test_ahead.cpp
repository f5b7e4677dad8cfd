// Tests of the work done ahead on helper threads: ordered results, the window, the stops.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ahead.h"

namespace {

// Ordered jobs whose result is the job's number squared; each helper notes how far ahead of
// the main thread it got.
struct squares {
    vuq_ahead *unit = nullptr;
    std::vector<uint64_t> ring;
    std::atomic<size_t> furthestAhead{0};
    std::atomic<int> jobsDone{0};
};

void squareLoop(vuq_ahead *unit, int thread, void *context)
{
    auto *sq = static_cast<squares *>(context);
    std::unique_lock<std::mutex> hold(unit->lock, std::defer_lock);
    size_t j;
    while (vuq_ahead_claim(unit, hold, thread, &j)) {
        const size_t ahead = j - unit->released.load();
        size_t seen = sq->furthestAhead.load();
        while (ahead > seen && !sq->furthestAhead.compare_exchange_weak(seen, ahead)) {
        }
        sq->ring[j % unit->window] = uint64_t(j) * j;
        sq->jobsDone++;
        vuq_ahead_finish(unit, j);
    }
}

TEST(Ahead, ResultsComeInOrderAndNeverOutrunTheWindow)
{
    struct shape {
        size_t jobs, window, run, slack;
        int threads;
    };
    for (const shape &c : {shape{10000, 64, 16, 32, 4}, shape{5000, 7, 3, 1, 3}, shape{3, 1024, 16, 512, 4},
                           shape{2000, 1, 1, 0, 2}, shape{2000, 4, 1, 3, 2}}) {
        squares sq;
        sq.unit = vuq_ahead_new(VUQ_AHEAD_EAS, c.jobs, c.window, c.run, c.slack);
        ASSERT_NE(sq.unit, nullptr);
        sq.ring.assign(c.window, 0);
        ASSERT_EQ(vuq_ahead_start(sq.unit, c.threads, squareLoop, &sq), c.threads);
        for (size_t j = 0; j < c.jobs; j++) {
            vuq_ahead_waitDone(sq.unit, j);
            ASSERT_EQ(sq.ring[j % c.window], uint64_t(j) * j) << "job " << j;
            vuq_ahead_release(sq.unit, j + 1);
        }
        vuq_ahead_free(sq.unit);
        EXPECT_EQ(sq.jobsDone.load(), int(c.jobs));
        EXPECT_LT(sq.furthestAhead.load(), c.window) << "window " << c.window;
    }
}

TEST(Ahead, AStopEndsThreadsAsleepOnTheWindowAndOnTheirWork)
{
    squares sq;
    sq.unit = vuq_ahead_new(VUQ_AHEAD_EAS, 100000, 8, 2, 4);
    ASSERT_NE(sq.unit, nullptr);
    sq.ring.assign(8, 0);
    ASSERT_EQ(vuq_ahead_start(sq.unit, 3, squareLoop, &sq), 3);
    vuq_ahead *pool = vuq_ahead_new(VUQ_AHEAD_BLOCKS);
    ASSERT_NE(pool, nullptr);
    auto idle = [](vuq_ahead *unit, int, void *) {
        std::unique_lock<std::mutex> hold = vuq_ahead_hold(unit);
        while (vuq_ahead_waitWork(unit, hold, [] { return false; })) {
        }
    };
    ASSERT_EQ(vuq_ahead_start(pool, 2, idle, nullptr), 2);
    while (sq.jobsDone.load() < 8)
        std::this_thread::yield();
    // The main thread took nothing: every helper of the ordered unit sleeps on the window.
    vuq_ahead_stop(sq.unit);
    vuq_ahead_stop(pool);
    EXPECT_FALSE(vuq_ahead_running(sq.unit));
    EXPECT_FALSE(vuq_ahead_running(pool));
    EXPECT_EQ(sq.jobsDone.load(), 8);
    vuq_ahead_free(sq.unit);
    vuq_ahead_free(pool);
}

// The units stop in the order of their ranks, whatever order they were made in.
std::mutex s_endedLock;
std::vector<int> s_ended;

void noteEnd(vuq_ahead *unit, int thread, void *)
{
    std::unique_lock<std::mutex> hold = vuq_ahead_hold(unit);
    while (vuq_ahead_waitThread(unit, hold, thread, [] { return false; })) {
    }
    std::lock_guard<std::mutex> g(s_endedLock);
    s_ended.push_back(int(unit->rank));
}

TEST(Ahead, StopAllGoesByRank)
{
    s_ended.clear();
    std::vector<vuq_ahead *> units;
    for (vuq_ahead_rank rank : {VUQ_AHEAD_WRITEBACK, VUQ_AHEAD_MEMORY, VUQ_AHEAD_BLOCKS, VUQ_AHEAD_LISTINGS,
                                VUQ_AHEAD_EAS}) {
        units.push_back(vuq_ahead_new(rank));
        ASSERT_NE(units.back(), nullptr);
        ASSERT_EQ(vuq_ahead_start(units.back(), 1, noteEnd, nullptr), 1);
    }
    vuq_ahead_stopAll();
    EXPECT_EQ(s_ended, (std::vector<int>{VUQ_AHEAD_BLOCKS, VUQ_AHEAD_EAS, VUQ_AHEAD_LISTINGS, VUQ_AHEAD_MEMORY,
                                         VUQ_AHEAD_WRITEBACK}));
    for (vuq_ahead *u : units)
        vuq_ahead_free(u);
}

// An exit from inside a helper thread (out of memory deep in a step) ends the process with its
// status: the stop at exit does not wait for the thread that exits, nor hang on the others.
TEST(AheadDeathTest, AnExitFromAHelperThreadEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vuq_ahead *sleepers = vuq_ahead_new(VUQ_AHEAD_LISTINGS);
            vuq_ahead_start(sleepers, 2, noteEnd, nullptr);
            vuq_ahead *quitter = vuq_ahead_new(VUQ_AHEAD_BLOCKS);
            vuq_ahead_start(quitter, 1, [](vuq_ahead *, int, void *) { std::exit(3); }, nullptr);
            std::this_thread::sleep_for(std::chrono::seconds(30));
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

} // namespace
