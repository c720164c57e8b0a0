#include <W5Core/ColorType.h>
#include <W5Core/PointIterators.h>

void UpcRAIterator::checkSameRange(const UpcRAIterator& lv, const UpcRAIterator& rv)
{
    if (!(lv._data == rv._data && lv._validIndexes == rv._validIndexes))
        ColorType::assertionFailed("lv._data == rv._data && lv._validIndexes == rv._validIndexes", __FILE__, __LINE__);
}

UpcIterator::UpcIterator(const float* points, const Model::PointStatus* status, std::uint32_t index,
                         std::uint32_t count, Model::PointStatus mask)
    : m_points(points), m_status(status), m_index(index), m_count(count), m_mask(mask)
{
    skip();
}

void UpcIterator::skip()
{
    while (m_index < m_count && m_status && (m_status[m_index] & m_mask))
        ++m_index;
}

UpcIterator& UpcIterator::operator++()
{
    ++m_index;
    skip();
    return *this;
}
