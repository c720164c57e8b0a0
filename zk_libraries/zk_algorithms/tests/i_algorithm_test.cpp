/*
 * Checks which object an algorithm reports as its hosting thread: the one given to its
 * constructor, or the core system instance without one, on which a cancel request has no effect.
 */
#include <zk_algorithms/i_algorithm.hpp>

#include <W5Core/Thread.h>

#include <gtest/gtest.h>

namespace {

class sample_algorithm : public zk::algorithms::i_algorithm
{
public:
    using i_algorithm::i_algorithm;
};

TEST(i_algorithm, hosts_its_thread_or_the_core_system_object)
{
    W5Thread host;
    EXPECT_EQ(sample_algorithm(&host).hosting_thread(), &host);
    const sample_algorithm alone;
    ASSERT_EQ(alone.hosting_thread(), W5::System::instance());
    // The system object never reports a cancel.
    alone.hosting_thread()->cancelProcess();
    EXPECT_FALSE(alone.hosting_thread()->isProcessCanceled());
}

} // namespace
