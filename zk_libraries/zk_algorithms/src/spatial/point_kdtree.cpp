/*
 * Answers k-nearest queries over a flat x y z array that it owns, through a nanoflann tree kept
 * behind a pointer to an implementation struct.
 */
#include <zk_algorithms/spatial/point_kdtree.hpp>

#include <nanoflann.hpp>

namespace zk::spatial {

struct point_kdtree::impl
{
    struct points_view
    {
        const std::vector<float>* xyz = nullptr;

        std::size_t kdtree_get_point_count() const { return xyz->size() / 3; }
        float kdtree_get_pt(std::uint32_t i, std::size_t dim) const { return (*xyz)[3 * std::size_t(i) + dim]; }
        // False makes nanoflann compute the bounding box from the points itself.
        template<class Box> bool kdtree_get_bbox(Box&) const { return false; }
    };
    using tree_t = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, points_view>, points_view,
        3, std::uint32_t>;

    impl(std::vector<float> points, std::size_t leaf_size)
        : xyz(std::move(points))
        , view { &xyz }
        , tree(3, view, nanoflann::KDTreeSingleIndexAdaptorParams(leaf_size))
    { }

    // Members are initialised in this order: the view takes the address of xyz and the tree is
    // given the view. Declaring xyz after them would hand them a vector not yet filled.
    std::vector<float> xyz;
    points_view view;
    tree_t tree;
};

point_kdtree::point_kdtree(std::vector<float> xyz, std::size_t leaf_size)
    : m_impl(std::make_unique<impl>(std::move(xyz), leaf_size))
{ }

// Defined here because destroying the unique_ptr needs impl to be a complete type.
point_kdtree::~point_kdtree() = default;

std::size_t point_kdtree::size() const
{
    return m_impl->view.kdtree_get_point_count();
}

std::size_t point_kdtree::nearest(const float* query, std::size_t k, std::uint32_t* indices, float* sq_distances) const
{
    return m_impl->tree.knnSearch(query, k, indices, sq_distances);
}

} // namespace zk::spatial
