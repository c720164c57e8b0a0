/*
 * Gives read-only access to 3D points stored as consecutive float triples, without copying them.
 * One iterator walks a table of point numbers and can jump to any entry; the other moves forward
 * over the array itself and carries a status array and a mask. Both hold raw pointers and own
 * nothing, so the arrays must outlive the iterators. Dereferencing either one builds an Eigen map
 * over the three floats, which stays a view of the array even when kept in an auto variable.
 */
#pragma once

#include <W5Core/Model.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

// Random access over the points of a 3-float array listed by a table of indices.
class W5CORE_EXPORT UpcRAIterator
{
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Eigen::Vector3f;
    using difference_type = std::ptrdiff_t;
    using reference = Eigen::Map<const Eigen::Vector3f>;
    using pointer = void;

    UpcRAIterator() = default;
    UpcRAIterator(const float* data, const std::uint32_t* validIndexes, std::ptrdiff_t position)
        : _data(data), _validIndexes(validIndexes), m_position(position)
    {
    }
    // Keeps only the pointer from data(), so the vector must stay alive and must not reallocate
    // while the iterator is in use; a temporary vector would leave it dangling.
    UpcRAIterator(const float* data, const std::vector<std::uint32_t>& indexes, std::ptrdiff_t position = 0)
        : _data(data), _validIndexes(indexes.data()), m_position(position)
    {
    }

    const std::uint32_t* validIndexes() const { return _validIndexes; }
    std::uint32_t index() const { return _validIndexes[m_position]; }

    // With the table {4, 7, 9} and position 2, index() is 9 and the view covers floats 27 to 29.
    // The cast comes before the multiplication because 3 * index could wrap in 32 bits.
    reference operator*() const { return reference(_data + 3 * static_cast<std::size_t>(index())); }
    // The offset counts table entries from the current position and may be negative; nothing
    // checks it against the table's length.
    reference operator[](difference_type n) const
    {
        return reference(_data + 3 * static_cast<std::size_t>(_validIndexes[m_position + n]));
    }

    UpcRAIterator& operator++()
    {
        ++m_position;
        return *this;
    }
    UpcRAIterator operator++(int)
    {
        UpcRAIterator old = *this;
        ++m_position;
        return old;
    }
    UpcRAIterator& operator--()
    {
        --m_position;
        return *this;
    }
    UpcRAIterator operator--(int)
    {
        UpcRAIterator old = *this;
        --m_position;
        return old;
    }
    UpcRAIterator& operator+=(difference_type n)
    {
        m_position += n;
        return *this;
    }
    UpcRAIterator& operator-=(difference_type n)
    {
        m_position -= n;
        return *this;
    }
    friend UpcRAIterator operator+(UpcRAIterator it, difference_type n) { return it += n; }
    friend UpcRAIterator operator+(difference_type n, UpcRAIterator it) { return it += n; }
    friend UpcRAIterator operator-(UpcRAIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const UpcRAIterator& lv, const UpcRAIterator& rv)
    {
        checkSameRange(lv, rv);
        return lv.m_position - rv.m_position;
    }
    friend bool operator==(const UpcRAIterator& lv, const UpcRAIterator& rv)
    {
        checkSameRange(lv, rv);
        return lv.m_position == rv.m_position;
    }
    friend bool operator<(const UpcRAIterator& lv, const UpcRAIterator& rv)
    {
        checkSameRange(lv, rv);
        return lv.m_position < rv.m_position;
    }
    // This and the next two are derived from operator<, so they pass through checkSameRange as
    // well.
    friend bool operator>(const UpcRAIterator& lv, const UpcRAIterator& rv) { return rv < lv; }
    friend bool operator<=(const UpcRAIterator& lv, const UpcRAIterator& rv) { return !(rv < lv); }
    friend bool operator>=(const UpcRAIterator& lv, const UpcRAIterator& rv) { return !(lv < rv); }

    const float* _data = nullptr;
    const std::uint32_t* _validIndexes = nullptr;
    // A place in the index table, not a point number; signed, so that differences and backward
    // steps work.
    std::ptrdiff_t m_position = 0;

private:
    static void checkSameRange(const UpcRAIterator& lv, const UpcRAIterator& rv);
};

// Forward iteration over the points whose status shares no bit with a mask.
class W5CORE_EXPORT UpcIterator
{
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Eigen::Vector3f;
    using difference_type = std::ptrdiff_t;
    using reference = Eigen::Map<const Eigen::Vector3f>;
    using pointer = void;

    UpcIterator() = default;
    UpcIterator(const float* points, const Model::PointStatus* status, std::uint32_t index, std::uint32_t count,
                Model::PointStatus mask);

    reference operator*() const { return reference(m_points + 3 * static_cast<std::size_t>(m_index)); }
    std::uint32_t index() const { return m_index; }
    // Without a status array every point counts as VALID.
    Model::PointStatus status() const { return m_status ? m_status[m_index] : Model::VALID; }

    UpcIterator& operator++();
    UpcIterator operator++(int)
    {
        UpcIterator old = *this;
        ++*this;
        return old;
    }
    // Count and mask take no part, so iterators with different masks are equal when they stand on
    // the same point of the same arrays.
    friend bool operator==(const UpcIterator& a, const UpcIterator& b)
    {
        return a.m_points == b.m_points && a.m_status == b.m_status && a.m_index == b.m_index;
    }

private:
    void skip();

    const float* m_points = nullptr;
    const Model::PointStatus* m_status = nullptr;
    // The point number itself, used directly for both the float triples and the status array.
    std::uint32_t m_index = 0;
    std::uint32_t m_count = 0;
    Model::PointStatus m_mask;
};
