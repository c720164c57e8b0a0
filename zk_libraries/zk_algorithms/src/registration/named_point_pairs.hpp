#pragma once
// A valid pair of a moving and a reference point, names and positions taken over.
#include <zk_algorithms/registration/point_list_registration.hpp>
#include <zk_algorithms/registration/point_list_solver.hpp>

namespace zk::registration::detail {

inline points_pair make_pair_of(const named_point& moving, const named_point& reference)
{
    points_pair p;
    p.reference_name = reference.second;
    p.reference_position = reference.first;
    p.moving_name = moving.second;
    p.moving_position = moving.first;
    p.valid = true;
    return p;
}

} // namespace zk::registration::detail
