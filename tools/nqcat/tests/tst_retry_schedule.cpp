/*
 * Draws waits from one schedule in sequence, since each next() call advances it.
 */
#include "RetrySchedule.h"

#include <gtest/gtest.h>

#include <vector>

TEST(RetrySchedule, DoublesUpToHalfAMinuteAndStartsOverOnceConnected)
{
    nqcat::RetrySchedule schedule;
    std::vector<long> waits;
    for (int i = 0; i < 8; ++i)
        waits.push_back(static_cast<long>(schedule.next().count()));
    // Doubling 16 would give 32, so the sixth wait is capped at 30.
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
    schedule.connected();
    EXPECT_EQ(schedule.next().count(), 1);
    // Doubling resumes too, rather than staying at 1.
    EXPECT_EQ(schedule.next().count(), 2);
}
