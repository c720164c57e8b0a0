#pragma once
// Input side of the reconstruction: points, samples and the stream they are read from.
#include <cmath>
#include <cstddef>
#include <limits>

namespace poisson {

template<class Real> struct Point
{
    Real coords[3] { 0, 0, 0 };
    Point() = default;
    Point(Real x, Real y, Real z)
        : coords { x, y, z }
    { }
    Real& operator[](int i) { return coords[i]; }
    Real operator[](int i) const { return coords[i]; }
    Point& operator+=(const Point& o)
    {
        for (int k = 0; k < 3; ++k)
            coords[k] += o.coords[k];
        return *this;
    }
    Point& operator-=(const Point& o)
    {
        for (int k = 0; k < 3; ++k)
            coords[k] -= o.coords[k];
        return *this;
    }
    Point& operator*=(Real s)
    {
        for (auto& c : coords)
            c *= s;
        return *this;
    }
    Point& operator/=(Real s)
    {
        for (auto& c : coords)
            c /= s;
        return *this;
    }
    friend Point operator+(Point a, const Point& b) { return a += b; }
    friend Point operator-(Point a, const Point& b) { return a -= b; }
    friend Point operator*(Point a, Real s) { return a *= s; }
    friend Point operator*(Real s, Point a) { return a *= s; }
    friend Point operator/(Point a, Real s) { return a /= s; }
    Point operator-() const { return Point(-coords[0], -coords[1], -coords[2]); }
    Real squared_norm() const
    {
        return coords[0] * coords[0] + coords[1] * coords[1] + coords[2] * coords[2];
    }
};

// A position together with the caller's per-sample data.
template<class Real, class Data> struct VectorTypeUnion
{
    Point<Real> position;
    Data data;
};

// Data carried with a weight, so that sums of weighted data can be turned back into averages. The
// kit needs of a data type only +=, *= and /= by a scalar.
template<class Data, class Real> struct ProjectiveData
{
    Data data {};
    Real weight = 0;
    ProjectiveData& operator+=(const ProjectiveData& o)
    {
        data += o.data;
        weight += o.weight;
        return *this;
    }
    ProjectiveData& operator*=(Real s)
    {
        data *= s;
        weight *= s;
        return *this;
    }
    Data value() const
    {
        Data v = data;
        if (weight != 0)
            v /= weight;
        return v;
    }
};

// Sequential source of samples. The kit reads it front to back and resets it between passes.
template<class Sample> class InputDataStream
{
public:
    virtual ~InputDataStream() = default;
    virtual void reset() = 0;
    // Reads up to count samples into block; returns how many were read.
    virtual std::size_t read(Sample* block, std::size_t count)
    {
        std::size_t n = 0;
        while (n < count && read_sample(block[n]))
            ++n;
        return n;
    }
    virtual bool read_sample(Sample& sample) = 0;
};

// Bounding box of every position the stream yields; the stream is reset afterwards. An empty
// stream leaves min above max.
template<class Real, class Sample>
void GetBoundingBox(InputDataStream<Sample>& stream, Point<Real>& min, Point<Real>& max)
{
    for (int k = 0; k < 3; ++k) {
        min[k] = std::numeric_limits<Real>::max();
        max[k] = std::numeric_limits<Real>::lowest();
    }
    Sample block[256];
    for (std::size_t n; (n = stream.read(block, 256)) > 0;) {
        for (std::size_t i = 0; i < n; ++i) {
            for (int k = 0; k < 3; ++k) {
                const Real c = static_cast<Real>(block[i].position[k]);
                if (c < min[k])
                    min[k] = c;
                if (c > max[k])
                    max[k] = c;
            }
        }
    }
    stream.reset();
}

} // namespace poisson
