#pragma once
#include <zk_algorithms/registration/point_list_registration.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <tl/expected.hpp>

#include <QtCore/QString>

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace zk::registration {

using named_point = std::pair<Eigen::Vector3d, QString>;

// Finds the rigid motion between two named point lists whose pairing is unknown.
class ZK_ALGORITHMS_EXPORT i_point_list_solver
{
public:
    virtual ~i_point_list_solver();
    virtual tl::expected<void, std::error_code> run(
        std::vector<named_point>& moving, std::vector<named_point>& reference)
        = 0;
    virtual tl::expected<void, std::error_code> run() = 0;
    virtual tl::expected<void, std::error_code> get_result() = 0;
    // Throws std::out_of_range "invalid vector subscript" when there is no solution.
    virtual const std::shared_ptr<point_list_registration>& best_solution() const = 0;
};

// Fits every triple of candidate matches, grows each acceptable triple greedily and ranks them by pair
// count, then by mean error.
class ZK_ALGORITHMS_EXPORT point_list_solver : public i_point_list_solver
{
public:
    struct solution_entry
    {
        std::shared_ptr<point_list_registration> registration;
        int pair_count = 0;
        float mean_error = 0.0f;
    };

    tl::expected<void, std::error_code> run(
        std::vector<named_point>& moving, std::vector<named_point>& reference) override;
    tl::expected<void, std::error_code> run() override;
    tl::expected<void, std::error_code> get_result() override;
    const std::shared_ptr<point_list_registration>& best_solution() const override;

    const std::vector<solution_entry>& solutions() const { return m_solutions; }
    float error_threshold() const { return m_error_threshold; }
    void set_error_threshold(float threshold) { m_error_threshold = threshold; }

    std::vector<named_point> m_moving_points;
    std::vector<named_point> m_reference_points;
    int m_status = 5;
    std::size_t m_best_index = 0;
    std::vector<solution_entry> m_solutions;
    float m_error_threshold = 1.0f;
};

} // namespace zk::registration
