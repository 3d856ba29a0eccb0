// The bounded queue between the threads that log and the writer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/LogLineQueue.h"

namespace {

// Keeps only the text of each entry, so batches can be compared as lists of strings.
std::vector<std::string> Texts(const std::vector<LogLineQueue::Entry>& entries) {
    std::vector<std::string> texts;
    for (const auto& e : entries) texts.push_back(e.text);
    return texts;
}

}  // namespace

// A full queue drops new lines without waiting; the count rides on the next
// line that fits, or is handed out once the writer caught up with nothing after it.
TEST(LogLineQueue, FullQueueDropsAndCountsWhereTheGapIs) {
    struct Case {
        const char* name;
        int pushedWhileFull;
        bool lineAfterwards;
    };
    // Each case fills a queue of three, then pushes that many lines while it is full; only the
    // last case has no line after the drops.
    const Case cases[] = {{"no drop", 0, true}, {"drops then a line", 5, true}, {"drops at the end", 7, false}};
    for (const Case& c : cases) {
        LogLineQueue queue(3);
        // The second argument marks a line as an error; only l1 carries the mark.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.Push("l" + std::to_string(i), i == 1)) << c.name;
        for (int i = 0; i < c.pushedWhileFull; ++i) EXPECT_FALSE(queue.Push("lost", false)) << c.name;
        EXPECT_EQ(queue.DroppedTotal(), static_cast<uint64_t>(c.pushedWhileFull)) << c.name;

        std::vector<LogLineQueue::Entry> batch;
        ASSERT_TRUE(queue.Take(batch)) << c.name;
        EXPECT_EQ(Texts(batch), (std::vector<std::string>{"l0", "l1", "l2"})) << c.name;
        EXPECT_TRUE(batch[1].isError);
        // Lines taken before the gap carry no drop count.
        for (const auto& e : batch) EXPECT_EQ(e.droppedBefore, 0u) << c.name;
        // Done reports how many taken lines were written; WaitWritten succeeds only once every
        // taken line has been reported.
        queue.Done(batch.size());

        if (c.lineAfterwards) {
            EXPECT_TRUE(queue.Push("next", false));
            EXPECT_EQ(queue.TakeTrailingDrops(), 0u) << c.name;
            ASSERT_TRUE(queue.Take(batch));
            ASSERT_EQ(batch.size(), 1u);
            EXPECT_EQ(batch[0].text, "next");
            // The drops ride on the first line pushed after them, so TakeTrailingDrops just above
            // found none.
            EXPECT_EQ(batch[0].droppedBefore, static_cast<uint64_t>(c.pushedWhileFull)) << c.name;
            queue.Done(1);
        } else {
            // With no later line the count is handed out once, then reads zero.
            EXPECT_EQ(queue.TakeTrailingDrops(), static_cast<uint64_t>(c.pushedWhileFull)) << c.name;
            EXPECT_EQ(queue.TakeTrailingDrops(), 0u) << c.name;
        }
        EXPECT_TRUE(queue.WaitWritten(std::chrono::milliseconds(0))) << c.name;
        queue.Close();
        // After Close, Take returns false, which lets a writer loop end.
        EXPECT_FALSE(queue.Take(batch)) << c.name;
    }
}

TEST(LogLineQueue, WaitWrittenWaitsForTheLinesQueuedBeforeIt) {
    LogLineQueue queue(4);
    queue.Push("a", false);
    EXPECT_FALSE(queue.WaitWritten(std::chrono::milliseconds(0)));
    std::vector<LogLineQueue::Entry> batch;
    ASSERT_TRUE(queue.Take(batch));
    EXPECT_FALSE(queue.WaitWritten(std::chrono::milliseconds(0)));  // taken, not yet written
    queue.Done(batch.size());
    EXPECT_TRUE(queue.WaitWritten(std::chrono::milliseconds(0)));
}
