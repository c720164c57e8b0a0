#pragma once
// Sample data, sample weights, normal conversions and unit-cube transforms of the Poisson
// reconstruction, free of the reconstruction kit so that they can be checked on their own.
#include <array>
#include <cmath>
#include <cstdint>

namespace zk::meshing {

template<class Real> struct PointData
{
    std::array<Real, 3> normal { 0, 0, 0 };
    std::array<Real, 3> color { 0, 0, 0 };
    Real confidence = 0;

    PointData& operator+=(const PointData& o)
    {
        for (int k = 0; k < 3; ++k) {
            normal[k] += o.normal[k];
            color[k] += o.color[k];
        }
        confidence += o.confidence;
        return *this;
    }
    PointData& operator*=(Real s)
    {
        for (int k = 0; k < 3; ++k) {
            normal[k] *= s;
            color[k] *= s;
        }
        confidence *= s;
        return *this;
    }
    PointData& operator/=(Real s)
    {
        for (int k = 0; k < 3; ++k) {
            normal[k] /= s;
            color[k] /= s;
        }
        confidence /= s;
        return *this;
    }
    friend PointData operator+(PointData a, const PointData& b) { return a += b; }
    friend PointData operator*(PointData a, Real s) { return a *= s; }
    friend PointData operator/(PointData a, Real s) { return a /= s; }
};

template<class Real> Real normal_length(const PointData<Real>& d)
{
    return std::sqrt(d.normal[0] * d.normal[0] + d.normal[1] * d.normal[1] + d.normal[2] * d.normal[2]);
}

// Weight without confidences: unit normals, every sample counts once; -1 drops a sample whose
// normal has no direction.
template<class Real> Real normalising_weight(PointData<Real>& d)
{
    const Real l = normal_length(d);
    if (std::isnan(l) || l == 0)
        return Real(-1);
    for (auto& c : d.normal)
        c /= l;
    return Real(1);
}

// Weight (normal length x confidence)^exponent; the normal keeps its length for the kit's averaging.
template<class Real> Real confidence_weight(PointData<Real>& d, Real exponent)
{
    const Real b = normal_length(d) * d.confidence;
    if (std::isnan(b) || b == 0)
        return Real(-1);
    return std::pow(b, exponent);
}

template<class Real> bool plain_conversion(const PointData<Real>& d, std::array<Real, 3>& n)
{
    const Real l = normal_length(d);
    if (l == 0)
        return false;
    for (int k = 0; k < 3; ++k)
        n[k] = d.normal[k] / l;
    return true;
}

// The normal and a depth bias ln(length x confidence) x bias / ln 4; the division runs in double
// as in the reconstruction's other depth computations.
template<class Real>
bool bias_conversion(const PointData<Real>& d, std::array<Real, 3>& n, Real& bias, Real confidence_bias)
{
    if (!plain_conversion(d, n))
        return false;
    const Real l = normal_length(d);
    const Real scaled = static_cast<Real>(std::log(l * d.confidence) * confidence_bias);
    bias = static_cast<Real>(static_cast<double>(scaled) / std::log(4.0));
    return true;
}

// Smallest d >= 0 with 2^d >= resolution.
inline std::int32_t width_depth(double resolution)
{
    std::int32_t d = 0;
    while (std::ldexp(1.0, d) < resolution && d < 62)
        ++d;
    return d;
}

// Column-major 4 x 4: p -> (p - centre) / edge + 0.5 in every axis.
template<class Real>
std::array<Real, 16> cube_matrix(const std::array<Real, 3>& min, const std::array<Real, 3>& max, double edge)
{
    std::array<Real, 16> m {};
    const Real s = static_cast<Real>(1.0 / edge);
    m[0] = m[5] = m[10] = s;
    m[15] = Real(1);
    for (int k = 0; k < 3; ++k) {
        const Real centre = (min[k] + max[k]) / Real(2);
        m[12 + k] = -(centre - static_cast<Real>(edge / 2)) * s;
    }
    return m;
}

template<class Real>
std::array<Real, 16> unit_cube_transform(const std::array<Real, 3>& min, const std::array<Real, 3>& max, Real scale)
{
    Real edge = 0;
    for (int k = 0; k < 3; ++k)
        edge = std::max(edge, max[k] - min[k]);
    return cube_matrix(min, max, static_cast<double>(edge * scale));
}

// Width-driven form: the finest cells get the edge `width`, the depth follows from the extent.
template<class Real>
std::array<Real, 16> unit_cube_transform(const std::array<Real, 3>& min, const std::array<Real, 3>& max,
    Real width, Real scale, std::int32_t& depth)
{
    Real resolution = 0;
    for (int k = 0; k < 3; ++k)
        resolution = std::max(resolution, (max[k] - min[k]) / width);
    resolution *= scale;
    depth = width_depth(static_cast<double>(resolution));
    return cube_matrix(min, max, std::ldexp(1.0, depth) * static_cast<double>(width));
}

// Colour component in 0..1 to its byte: integer part of c x 255.
inline unsigned char color_byte(double c)
{
    const double v = c * 255.0;
    return static_cast<unsigned char>(v <= 0 ? 0 : (v >= 255 ? 255 : static_cast<int>(v)));
}

} // namespace zk::meshing
