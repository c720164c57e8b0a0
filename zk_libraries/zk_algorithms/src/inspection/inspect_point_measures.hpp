#pragma once
// The measures of the inspection, one job class each (internal to the library): the distance of a
// point to the reference meshes, absolute or signed, to one reference or the nearest of several,
// radial, signed by the mesh's normal, or signed along an axis.
#include <zk_algorithms/inspection/inspection.hpp>

namespace zk::algorithms {

class inspect_point_absolute_values : public inspect_point
{
    Q_OBJECT

public:
    using inspect_point::inspect_point;
    double compute_distance(const int& index, const inspection_transform& mv) override;
};

class inspect_point_absolute_values_single_reference : public inspect_point
{
    Q_OBJECT

public:
    using inspect_point::inspect_point;
    double compute_distance(const int& index, const inspection_transform& mv) override;
};

class inspect_point_signed_values : public inspect_point
{
    Q_OBJECT

public:
    using inspect_point::inspect_point;
    double compute_distance(const int& index, const inspection_transform& mv) override;
};

class inspect_point_signed_values_single_reference : public inspect_point
{
    Q_OBJECT

public:
    using inspect_point::inspect_point;
    double compute_distance(const int& index, const inspection_transform& mv) override;
};

class inspect_point_signed_by_mesh_normal_values : public inspect_point
{
    Q_OBJECT

public:
    using inspect_point::inspect_point;
    double compute_distance(const int& index, const inspection_transform& mv) override;
};

class inspect_point_radial_inspection : public inspect_point
{
    Q_OBJECT

public:
    using inspect_point::inspect_point;
    double compute_distance(const int& index, const inspection_transform& mv) override;
};

class inspect_point_signed_wrt_axis_values : public inspect_point
{
    Q_OBJECT

public:
    using inspect_point::inspect_point;
    double compute_distance(const int& index, const inspection_transform& mv) override;
};

} // namespace zk::algorithms
