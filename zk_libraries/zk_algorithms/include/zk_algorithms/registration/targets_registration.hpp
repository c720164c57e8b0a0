#pragma once
#include <zk_algorithms/algorithms_error.hpp>
#include <zk_algorithms/registration/point_list_registration.hpp>
#include <zk_algorithms/zk_algorithms_export.h>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

class UnstructuredPointCloud;

namespace zk::registration {

// Registers a moving cloud onto a reference cloud from their targets, paired by name or found from
// the geometry of target triangles. A run leaves ranked candidate solutions that the caller browses,
// edits (switching inliers off) and restores.
class ZK_ALGORITHMS_EXPORT targets_registration
{
public:
    using transform_type = point_list_registration::transform_type;
    // (moving target index, reference target index)
    using match = std::pair<std::size_t, std::size_t>;
    // A match and its residual after the last fit.
    using inlier = std::pair<match, double>;

    struct ZK_ALGORITHMS_EXPORT solution
    {
        transform_type transform = transform_type::Identity();
        double transform_quality = 0.0;
        std::size_t inlier_count = 0;
        double mean_error = 1000.0;
        Eigen::Vector3d mean_error_components = Eigen::Vector3d::Constant(std::numeric_limits<double>::max());
        bool origin_fixed = false;
        bool vertical_fixed = false;
        std::vector<inlier> inliers;
        std::vector<inlier> original_inliers;

        solution() = default;
        // Three seed matches, each with residual 1000.
        solution(const match& first, const match& second, const match& third);

        // Refits from the inliers whose flag is set (one flag per inlier, in order). Too few set
        // flags, or inliers that cannot fix the motion, reset the solution and return an error.
        // Throws std::out_of_range when an index lies outside its cloud's targets or a flag is missing.
        tl::expected<void, std::error_code> recompute(const UnstructuredPointCloud* reference,
            const UnstructuredPointCloud* moving, const std::vector<bool>& flags,
            const transform_type& working_transform);
        // Refits from every inlier, from the original ones when fromOriginalInliers is set.
        void recompute(const UnstructuredPointCloud* reference, const UnstructuredPointCloud* moving,
            const transform_type& working_transform, bool fromOriginalInliers);
        // Back to the inliers the search found.
        void restore(const UnstructuredPointCloud* reference, const UnstructuredPointCloud* moving,
            const transform_type& working_transform);

        // Pairs needed for a determined fit under this solution's constraints.
        int minimum_inliers() const;

    private:
        friend class targets_registration;
        void clear_fit();
        point_list_registration registration_for_refit() const;
        void take_fit(const point_list_registration& fitted);
    };

    UnstructuredPointCloud* m_reference = nullptr;
    UnstructuredPointCloud* m_moving = nullptr;
    std::size_t m_current_solution = 0;
    std::vector<solution> m_solutions;
    bool m_vertical_fixed = false;
    bool m_match_by_names = false;
    // The fits use fit_mode 4 - value, except that the value 3, which also lowers the number of
    // matches needed by one, fits with the origin fixed.
    std::int32_t m_constraint = 0;
    // Applied after each cloud's global model-view matrix to every target position before fitting.
    transform_type m_transform = transform_type::Identity();
    tl::expected<void, std::error_code> m_result { tl::unexpect,
        zk::make_error_code(zk::algorithms_error::matches_not_found) };

    tl::expected<void, std::error_code> run(
        UnstructuredPointCloud* reference, UnstructuredPointCloud* moving);
    // Replaces the solutions with those of a new search: by names or automatic. Error 4 when no usable
    // correspondences are found, 5 when the targets paired by name cannot fix the motion (they coincide
    // or lie on one line), invalid argument without both clouds.
    tl::expected<void, std::error_code> run();
    bool go_to_next_solution();
    std::vector<inlier> inliers() const;

private:
    tl::expected<void, std::error_code> run_match_by_names();
    tl::expected<void, std::error_code> run_auto_match2();
    tl::expected<void, std::error_code> run_auto_match();

    int minimum_matches() const;
    point_list_registration make_registration() const;
    solution make_solution() const;
};

} // namespace zk::registration
