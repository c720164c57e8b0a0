#pragma once
// The point test shared by the selection, its edits and its copies.
#include <Eigen/Core>

#include <cstdint>

class Camera;

namespace zk::utils {
class image_mask;
}

namespace zk::graphics::detail {

// The camera's view with its global offset taken out: global coordinates to the eye frame.
Eigen::Matrix4d camera_eye_transform(const Camera& camera);
// The projection matrix of a linear projection, else the identity.
Eigen::Matrix4d camera_projection(const Camera& camera);

// Inside: in front of the eye (w > 0), within the view volume (normalised coordinates in [-1, 1],
// NaN out) and on a set pixel of the mask (row 0 at the top). A point on the right or bottom
// border of the volume belongs to the last column or row.
class frustum_test
{
public:
    frustum_test(const Eigen::Matrix4d& clip, int width, int height, const zk::utils::image_mask& mask);

    bool inside(const float* p) const
    {
        if (!m_mask)
            return false;
        const double x = p[0], y = p[1], z = p[2];
        const double w = m_clip(3, 0) * x + m_clip(3, 1) * y + m_clip(3, 2) * z + m_clip(3, 3);
        if (!(w > 0.0))
            return false;
        const double u = (m_clip(0, 0) * x + m_clip(0, 1) * y + m_clip(0, 2) * z + m_clip(0, 3)) / w;
        const double v = (m_clip(1, 0) * x + m_clip(1, 1) * y + m_clip(1, 2) * z + m_clip(1, 3)) / w;
        const double d = (m_clip(2, 0) * x + m_clip(2, 1) * y + m_clip(2, 2) * z + m_clip(2, 3)) / w;
        if (!(u >= -1.0 && u <= 1.0 && v >= -1.0 && v <= 1.0 && d >= -1.0 && d <= 1.0))
            return false;
        int column = int((u * 0.5 + 0.5) * m_width);
        int row = int(m_height - (v * 0.5 + 0.5) * m_height);
        column = column < m_width ? column : m_width - 1;
        row = row < m_height ? row : m_height - 1;
        return m_mask[std::size_t(row) * std::size_t(m_width) + std::size_t(column)] != 0;
    }

private:
    Eigen::Matrix4d m_clip;
    int m_width;
    int m_height;
    const std::uint8_t* m_mask;
};

} // namespace zk::graphics::detail
