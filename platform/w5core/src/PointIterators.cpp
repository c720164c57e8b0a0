/*
 * Steps through points while passing over those whose status shares a bit with a mask, and asserts
 * that two iterators cover the same data and valid indexes.
 */
#include <W5Core/PointIterators.h>

#include <zk_utils/release_assert.hpp>

void UpcRAIterator::checkSameRange(const UpcRAIterator& lv, const UpcRAIterator& rv)
{
    ZK_RELEASE_ASSERT(lv._data == rv._data && lv._validIndexes == rv._validIndexes,
                      zk::utils::assertion_kind::assertion);
}

UpcIterator::UpcIterator(const float* points, const Model::PointStatus* status, std::uint32_t index,
                         std::uint32_t count, Model::PointStatus mask)
    : m_points(points), m_status(status), m_index(index), m_count(count), m_mask(mask)
{
    skip();
}

void UpcIterator::skip()
{
    // Without a status array nothing is skipped. With only point 1 of 3 masked, the index goes 0,
    // 2, 3, and 3 is the end.
    while (m_index < m_count && m_status && (m_status[m_index] & m_mask))
        ++m_index;
}

UpcIterator& UpcIterator::operator++()
{
    ++m_index;
    skip();
    return *this;
}
