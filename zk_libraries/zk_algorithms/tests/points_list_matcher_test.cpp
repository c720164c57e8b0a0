/*
 * Checks how two point lists are matched through the triangles they form. point_triangles lists
 * the triangles of a point list with their perimeters, knn_match and nearest_match rank numbers by
 * closeness, and pairs_from_triangles pairs the corners of two triangles. points_list_matcher
 * returns candidate index pairs for two whole lists. Rigid motions serve as test data, since they
 * change neither side lengths nor angles and the true partner of each point is therefore known.
 */
#include <zk_algorithms/features/points_list_matcher.hpp>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

namespace {

using zk::features::index_pair;
using zk::features::triangle;
namespace knn = zk::features::knn_matcher;

TEST(knn_matcher, ranks_every_value_of_the_second_list)
{
    // Each entry holds an index into the first list and the indexes of the second list from
    // nearest to farthest. For 0 the distances to 9, 1 and 4 order the indexes as 1, 2, 0, and for
    // 10 the distances 1, 9 and 6 order them as 0, 2, 1.
    const auto ranked = knn::knn_match({ 0.0, 10.0 }, { 9.0, 1.0, 4.0 });
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].first, 0u);
    EXPECT_EQ(ranked[0].second, (std::vector<std::size_t> { 1, 2, 0 }));
    EXPECT_EQ(ranked[1].first, 1u);
    EXPECT_EQ(ranked[1].second, (std::vector<std::size_t> { 0, 2, 1 }));

    // Equal single-precision distances keep only the later index.
    const auto tie = knn::knn_match({ 1.0 }, { 0.5, 1.5, 3.0 });
    ASSERT_EQ(tie.size(), 1u);
    // Both 0.5 and 1.5 lie 0.5 away from 1, so index 0 gives way to index 1. A ranking can
    // therefore be shorter than the second list.
    EXPECT_EQ(tie[0].second, (std::vector<std::size_t> { 1, 2 }));

    EXPECT_TRUE(knn::knn_match({ 1.0, 2.0 }, {}).empty());
    EXPECT_TRUE(knn::knn_match({}, { 1.0 }).empty());
}

TEST(knn_matcher, triangle_vertices_pair_by_their_angles)
{
    // The sides are 4, about 3.91 and about 2.69, so the three angles differ and each corner has
    // only one correct partner.
    const std::vector<Eigen::Vector3d> p { { 0, 0, 0 }, { 4, 0, 0 }, { 1, 2.5, 0 } };
    const Eigen::Affine3d motion
        = Eigen::Translation3d(3, -1, 2) * Eigen::AngleAxisd(0.8, Eigen::Vector3d(0.2, 1, 0.3).normalized());
    const triangle t(0, 1, 2);

    // The same vertex order.
    knn::pairs_from_triangles same { p, { motion * p[0], motion * p[1], motion * p[2] } };
    EXPECT_EQ(same(t, t), (std::vector<index_pair> { { 0, 0 }, { 1, 1 }, { 2, 2 } }));

    // Every order of the second triangle's vertices: each first vertex finds its own image.
    std::vector<std::size_t> order { 0, 1, 2 };
    // The order starts sorted, which next_permutation needs in order to visit all six
    // arrangements. The image of corner a is stored at order[a], which is the partner expected
    // below.
    do {
        std::vector<Eigen::Vector3d> q(3);
        for (std::size_t k = 0; k < 3; ++k)
            q[order[k]] = motion * p[k];
        knn::pairs_from_triangles pairing { p, q };
        const auto pairs = pairing(t, t);
        ASSERT_EQ(pairs.size(), 3u);
        for (const auto& [a, b] : pairs)
            EXPECT_EQ(b, order[a]);
    } while (std::next_permutation(order.begin(), order.end()));

    // Coincident vertices tie every comparison.
    const std::vector<Eigen::Vector3d> point(3, Eigen::Vector3d(1, 1, 1));
    knn::pairs_from_triangles ties { point, point };
    // Even with every angle tied, each corner is used once on either side. The exact pairs fix the
    // order in which ties are resolved.
    EXPECT_EQ(ties(t, t), (std::vector<index_pair> { { 0, 2 }, { 2, 1 }, { 1, 0 } }));
}

TEST(points_list_matcher, triangles_in_generator_order_with_perimeters)
{
    const std::vector<Eigen::Vector3d> points { { 0, 0, 0 }, { 3, 0, 0 }, { 0, 4, 0 }, { 0, 0, 1 } };
    std::vector<triangle> triangles;
    std::vector<double> perimeters;
    zk::features::point_triangles(points, triangles, perimeters);
    ASSERT_EQ(triangles.size(), 4u);
    // The first triangle leaves out point 0 and the last leaves out point 3. perimeters runs
    // parallel to triangles: entry 3 belongs to points 0, 1 and 2, with sides 3, 4 and 5.
    EXPECT_EQ(triangles[0], triangle(1, 2, 3));
    EXPECT_EQ(triangles[3], triangle(0, 1, 2));
    EXPECT_DOUBLE_EQ(perimeters[3], 12.0);

    // The vectors still hold the four earlier results, so this also shows that old content is
    // cleared when fewer than three points come in.
    zk::features::point_triangles({ points[0], points[1] }, triangles, perimeters);
    EXPECT_TRUE(triangles.empty());
    EXPECT_TRUE(perimeters.empty());
}

TEST(knn_matcher, nearest_match_heads_the_ranking)
{
    std::mt19937 gen(11);
    // Coarse values make equal single-precision distances common, so the tie rule is exercised.
    std::uniform_int_distribution<int> step(0, 40);
    std::vector<double> a, b;
    for (int i = 0; i < 200; ++i)
        a.push_back(0.25 * step(gen));
    // The values are multiples of 0.25 from 0 to 10, which makes 41 of them, so 50 draws must
    // contain repeats.
    for (int j = 0; j < 50; ++j)
        b.push_back(0.25 * step(gen));
    for (const auto& [i, ranked] : knn::knn_match(a, b))
        EXPECT_EQ(knn::nearest_match(a[i], b), ranked.front()) << "value " << a[i];
    // An empty list gives 0, which is no valid index there, so a caller has to rule out the empty
    // list beforehand.
    EXPECT_EQ(knn::nearest_match(1.0, {}), 0u);
}

TEST(points_list_matcher, pairs_are_second_then_first_and_recover_a_shuffled_copy)
{
    // 60 points give 34 220 triangles a side: the ranking of every perimeter against every other
    // would not fit in memory.
    for (const std::size_t count : { std::size_t { 6 }, std::size_t { 60 } }) {
        SCOPED_TRACE(count);
        std::mt19937 gen(4);
        std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
        std::vector<Eigen::Vector3d> first;
        for (std::size_t i = 0; i < count; ++i)
            first.emplace_back(coordinate(gen), coordinate(gen), coordinate(gen));
        const Eigen::Affine3d motion
            = Eigen::Translation3d(1, 2, 3) * Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitZ());
        // second[k] is the image of first[source[k]].
        std::vector<std::size_t> source(count);
        std::iota(source.begin(), source.end(), std::size_t { 0 });
        std::shuffle(source.begin(), source.end(), gen);
        std::vector<Eigen::Vector3d> second;
        for (const std::size_t s : source)
            second.push_back(motion * first[s]);

        const auto pairs = zk::features::points_list_matcher(first, second);
        std::set<index_pair> expected;
        // The index into the second list comes first in a pair, the index into the first list
        // after it.
        for (std::size_t k = 0; k < source.size(); ++k)
            expected.insert({ k, source[k] });
        const std::set<index_pair> found(pairs.begin(), pairs.end());
        EXPECT_EQ(pairs.size(), found.size()); // no repeats
        if (count == 6) {
            EXPECT_EQ(found, expected);
        } else {
            // Among so many triangles some perimeters agree in single precision with a wrong
            // triangle: those give extra candidates, but every true pair is found.
            EXPECT_TRUE(std::includes(found.begin(), found.end(), expected.begin(), expected.end()));
        }
    }
    std::mt19937 gen(4);
    std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
    std::vector<Eigen::Vector3d> first, second;
    for (int i = 0; i < 6; ++i) {
        first.emplace_back(coordinate(gen), coordinate(gen), coordinate(gen));
        second.push_back(first.back() + Eigen::Vector3d(1, 2, 3));
    }

    // A list of two points forms no triangle, so a short list on either side has to give an empty
    // result.
    EXPECT_TRUE(zk::features::points_list_matcher({ first[0], first[1] }, second).empty());
    EXPECT_TRUE(zk::features::points_list_matcher(first, { second[0], second[1] }).empty());
}

} // namespace
