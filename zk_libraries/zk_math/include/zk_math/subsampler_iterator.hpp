/*
 * Wraps a random-access iterator so that one step moves s elements of the underlying sequence. All
 * movement goes through operator+=, which scales a count of visited positions into an element
 * offset, while subtraction turns an element distance back into a count. A loop therefore takes
 * its count from a difference first and then advances that many times at most.
 */
#pragma once

#include <zk_utils/release_assert.hpp>

#include <cstdint>
#include <iterator>

namespace zk::math {

// Visits every s-th element of a random-access sequence. Advance it only within the visited positions:
// use the difference of two iterators (the number of visited positions) rather than comparing with an end.
template<class It> class subsampler_iterator
{
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = typename std::iterator_traits<It>::value_type;
    using difference_type = typename std::iterator_traits<It>::difference_type;
    using pointer = typename std::iterator_traits<It>::pointer;
    using reference = typename std::iterator_traits<It>::reference;

    subsampler_iterator() = default;
    subsampler_iterator(It it, std::uint32_t s)
        : m_it(it)
        , m_s(s)
    {
        // A zero step would leave += standing still and make the difference divide by zero.
        ZK_RELEASE_ASSERT(s > 0, zk::utils::assertion_kind::precondition);
    }

    reference operator*() const { return *m_it; }
    pointer operator->() const { return &*m_it; }
    reference operator[](difference_type k) const { return *(*this + k); }

    subsampler_iterator& operator+=(difference_type k)
    {
        // The step is made signed before multiplying: with a 32-bit difference_type, a negative k
        // would otherwise be converted to unsigned.
        m_it += k * static_cast<difference_type>(m_s);
        return *this;
    }
    subsampler_iterator& operator-=(difference_type k) { return *this += -k; }
    subsampler_iterator& operator++() { return *this += 1; }
    subsampler_iterator& operator--() { return *this -= 1; }
    subsampler_iterator operator++(int)
    {
        auto old = *this;
        ++*this;
        return old;
    }
    subsampler_iterator operator--(int)
    {
        auto old = *this;
        --*this;
        return old;
    }
    friend subsampler_iterator operator+(subsampler_iterator it, difference_type k) { return it += k; }
    friend subsampler_iterator operator+(difference_type k, subsampler_iterator it) { return it += k; }
    friend subsampler_iterator operator-(subsampler_iterator it, difference_type k) { return it -= k; }

    // Number of visited positions between the two: ((n − 1) / s) + 1 for an underlying distance n ≥ 1.
    friend difference_type operator-(const subsampler_iterator& lv, const subsampler_iterator& rv)
    {
        ZK_RELEASE_ASSERT(lv.m_s == rv.m_s, zk::utils::assertion_kind::precondition);
        const difference_type n = lv.m_it - rv.m_it;
        // With s = 4 and n = 10 the visited offsets are 0, 4 and 8, and 9 / 4 + 1 gives 3. Without
        // the n ≥ 1 test, n = 0 and s = 4 would yield 1, since −1 / 4 truncates to 0.
        return n >= 1 ? ((n - 1) / static_cast<difference_type>(lv.m_s)) + 1 : 0;
    }

    // Compares underlying positions and ignores the step. With s = 4 and an end at offset 10, the
    // offsets 8 and 12 straddle the end, so equality is never met.
    friend bool operator==(const subsampler_iterator& a, const subsampler_iterator& b)
    {
        return a.m_it == b.m_it;
    }
    friend auto operator<=>(const subsampler_iterator& a, const subsampler_iterator& b)
    {
        return a.m_it <=> b.m_it;
    }

    It base() const { return m_it; }
    std::uint32_t step() const { return m_s; }

private:
    It m_it {};
    std::uint32_t m_s = 1;
};

} // namespace zk::math
