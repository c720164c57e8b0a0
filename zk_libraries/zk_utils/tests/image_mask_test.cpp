/*
 * Checks image_mask, a width by height block of bytes: the cell-wise AND, the zero test, copying,
 * moving and resizing. Contents are compared through bytes_of, which copies a mask into a vector.
 * For the fatal size mismatch the log is sent to standard error, where the death test looks for
 * the message.
 */
#include <zk_utils/image_mask.hpp>
#include <zk_utils/log_formatters.hpp>
#include <zk_utils/logger.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

using zk::utils::image_mask;

namespace {

// A moved-from mask keeps its size but has no bytes, so the pointer decides whether there is
// anything to copy.
std::vector<std::uint8_t> bytes_of(const image_mask& m)
{
    // Each side is clamped before multiplying, otherwise -2 by -5 would count as 10 bytes.
    const auto n = static_cast<std::size_t>(std::max(0, m.width()) * std::max(0, m.height()));
    return m.data() ? std::vector<std::uint8_t>(m.data(), m.data() + n) : std::vector<std::uint8_t> {};
}

class stderr_text_sink : public zk::utils::logging::sink_base
{
public:
    void sink_msg(const zk::utils::logging::log_message& msg) override
    {
        // Goes straight to the descriptor, so no text is left in a stream buffer when the process
        // aborts.
        [[maybe_unused]] auto n = write(STDERR_FILENO, msg.formatted_text.data(), msg.formatted_text.size());
    }
};

void mask_log_to_stderr()
{
    auto& log = zk::utils::logging::logger::instance();
    log.set_log_to({});
    log.sinks.push_back(std::make_unique<stderr_text_sink>());
}

} // namespace

TEST(image_mask, intersect_is_the_cell_wise_and)
{
    image_mask a(3, 2);
    a.fill(1);
    image_mask b(3, 2);
    b.fill(1);
    b.data()[2 + 1 * 3] = 0; // cell (2, 1)
    const auto c = a.intersect(b);
    EXPECT_EQ(c.width(), 3);
    EXPECT_EQ(c.height(), 2);
    EXPECT_EQ(bytes_of(c), (std::vector<std::uint8_t> { 1, 1, 1, 1, 1, 0 }));

    // The AND works on bits, not on truth values: 0xf0 & 0x3c is 0x30 and 0x0f & 0x3c is 0x0c.
    image_mask d(3, 2);
    d.fill(0x0f);
    d.data()[0] = 0xf0;
    image_mask e(3, 2);
    e.fill(0x3c);
    EXPECT_EQ(bytes_of(d.intersect(e)), (std::vector<std::uint8_t> { 0x30, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c }));
    EXPECT_TRUE(image_mask().intersect(image_mask()).is_zero());
}

TEST(image_mask, is_zero)
{
    EXPECT_TRUE(image_mask().is_zero());
    EXPECT_EQ(image_mask().data(), nullptr);
    image_mask m(4, 3);
    m.fill(0);
    EXPECT_TRUE(m.is_zero());
    // Index 11 is the last of the 4 * 3 cells, so the scan has to reach the end.
    m.data()[11] = 1;
    EXPECT_FALSE(m.is_zero());
    EXPECT_TRUE(image_mask(0, 5).is_zero());
    EXPECT_TRUE(image_mask(-2, 5).is_zero());
    EXPECT_EQ(image_mask(-2, -5).data(), nullptr) << "a negative size allocates nothing";
}

TEST(image_mask, copies_own_their_bytes_and_moves_take_them)
{
    image_mask a(2, 2);
    a.fill(7);
    image_mask b(a);
    b.data()[0] = 0;
    EXPECT_EQ(bytes_of(a), (std::vector<std::uint8_t> { 7, 7, 7, 7 }));
    EXPECT_EQ(bytes_of(b), (std::vector<std::uint8_t> { 0, 7, 7, 7 }));

    image_mask c(5, 5);
    c = a;
    EXPECT_EQ(c.width(), 2);
    EXPECT_EQ(bytes_of(c), bytes_of(a));
    EXPECT_NE(c.data(), a.data());
    const auto* before = c.data();
    auto& self = c;
    // Self-assignment must keep the buffer; freeing it before copying would lose the bytes.
    c = self;
    EXPECT_EQ(c.data(), before);
    EXPECT_EQ(bytes_of(c), (std::vector<std::uint8_t> { 7, 7, 7, 7 }));

    const auto* bytes = a.data();
    image_mask moved(std::move(a));
    EXPECT_EQ(moved.data(), bytes);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.width(), 2) << "the source keeps its size";
    EXPECT_TRUE(a.is_zero());
    a.fill(1); // no bytes: nothing to fill
    // Both masks are still 2 by 2, so the size check passes and the missing bytes count as zero.
    EXPECT_TRUE(moved.intersect(a).is_zero());

    image_mask target(9, 9);
    target = std::move(moved);
    EXPECT_EQ(target.data(), bytes);
    EXPECT_EQ(target.width(), 2);
    EXPECT_EQ(moved.data(), nullptr);

    target.resize(4, 1);
    EXPECT_EQ(target.width(), 4);
    EXPECT_EQ(target.height(), 1);
    ASSERT_NE(target.data(), nullptr);
    target.fill(2);
    EXPECT_EQ(bytes_of(target), (std::vector<std::uint8_t> { 2, 2, 2, 2 }));
}

TEST(image_mask_death, intersecting_masks_of_different_sizes_ends_the_process)
{
    // Both masks have 6 cells, so comparing cell counts would miss this mismatch. The logger is
    // changed inside the statement, which runs in a child process, so this process keeps its
    // sinks.
    EXPECT_DEATH(
        {
            mask_log_to_stderr();
            image_mask a(3, 2);
            image_mask b(2, 3);
            (void)a.intersect(b);
        },
        R"(^Precondition check failed at .*image_mask\.cpp \([0-9]+\): other\.width\(\) == m_width)");
    EXPECT_DEATH(
        {
            mask_log_to_stderr();
            image_mask a(3, 2);
            image_mask b(3, 3);
            (void)a.intersect(b);
        },
        R"(^Precondition check failed at .*image_mask\.cpp \([0-9]+\): other\.height\(\) == m_height)");
}
