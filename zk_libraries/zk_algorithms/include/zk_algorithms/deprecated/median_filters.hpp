#pragma once
#include <zk_algorithms/i_algorithm.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <cstdint>
#include <memory>

class GridPointCloud;
class Model;
class W5Thread;

namespace zk::deprecated {

// Replaces every range of an organised scan by the median range of its square window of valid cells.
// Removed cells keep their range.
class ZK_ALGORITHMS_EXPORT MedianFilter : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        GridPointCloud* cloud = nullptr;
        std::int32_t radius = 1;
    };

    explicit MedianFilter(W5Thread* thread = nullptr);
    ~MedianFilter() override;

    // The given cloud, its points changed only when every cell was filtered.
    Model* process(Parameters parameters);

private:
    GridPointCloud* m_cloud = nullptr;
};

// A single-threaded median of ranges that looks at the three cells above a cell to choose the
// window cells entering the median, or takes the three cells of the centre row when they vary less.
class ZK_ALGORITHMS_EXPORT MedianFilterZF : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        GridPointCloud* cloud = nullptr;
        std::int32_t radius = 1;
    };

    explicit MedianFilterZF(W5Thread* thread = nullptr);
    ~MedianFilterZF() override;

    // The given cloud; unchanged after a cancel (logged).
    Model* process(Parameters parameters);

    // The second is not greater than the first; false when the first is not a number.
    static bool firstGTsecond(const float& first, const float& second);
    // The first is not greater than the second; false when the first is not a number.
    static bool firstLTsecond(const float& first, const float& second);

private:
    GridPointCloud* m_cloud = nullptr;
};

// Fills the invalid cells of an organised scan from the median range of their valid neighbours, with
// angles from the nearest valid cells of the same row and column and the attribute values of the
// neighbour that gave the median. A hole without a valid cell in reach for an angle stays a hole.
class ZK_ALGORITHMS_EXPORT MedianHoleFillingFilter2 : public zk::algorithms::i_algorithm
{
public:
    struct ZK_ALGORITHMS_EXPORT Parameters
    {
        GridPointCloud* cloud = nullptr;
        std::int32_t radius = 1;
    };

    explicit MedianHoleFillingFilter2(W5Thread* thread = nullptr);
    ~MedianHoleFillingFilter2() override;

    Model* process(Parameters parameters);

private:
    class Private;
    GridPointCloud* m_cloud = nullptr;
    std::unique_ptr<Private> d;
};

} // namespace zk::deprecated
