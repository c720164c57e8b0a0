/*
 * Feeds the points of a cloud one at a time to the Poisson reconstruction, each with position,
 * normal, colour and confidence. The constructor looks up the cloud's layers once and keeps plain
 * pointers to their data, and read_sample then joins point and layers through the iterator's
 * index. A missing layer gives zeros instead of an error. The cloud and its layers are borrowed,
 * so they must outlive the stream.
 */
#pragma once
// The drawable points of a cloud as oriented samples for the reconstruction kit.
#include "meshing/poisson_input.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>

#include <poisson/fem_tree.hpp>
#include <poisson/sample.hpp>

#include <optional>
#include <string>

namespace zk::meshing {

template<class Real> using poisson_sample = poisson::VectorTypeUnion<Real, PointData<Real>>;

template<class Real> class upc_point_stream final : public poisson::InputDataStream<poisson_sample<Real>>
{
public:
    upc_point_stream(UnstructuredPointCloud* cloud, const std::optional<std::string>& color_layer,
        bool use_confidence)
        : cloud_(cloud)
        , it_(cloud->begin(Model::NOT_DRAWABLE))
    {
        if (ColorType* inclination = cloud->findColor(QStringLiteral("Inclination")))
            normals_ = static_cast<const float*>(inclination->readData());
        if (color_layer) {
            color_ = cloud->findColor(QString::fromStdString(*color_layer));
            if (color_)
                color_->readData();
        }
        if (use_confidence)
            if (ColorType* confidence = cloud->findColor(QStringLiteral("Confidence")))
                confidences_ = static_cast<const float*>(confidence->readData());
    }

    void set_transform(const std::array<Real, 16>* transform) { transform_ = transform; }
    // Starts a new pass; begin gets the same flag as in the constructor and in the end test, so
    // each pass visits the same points.
    void reset() override { it_ = cloud_->begin(Model::NOT_DRAWABLE); }

    bool read_sample(poisson_sample<Real>& s) override
    {
        if (it_ == cloud_->end(Model::NOT_DRAWABLE))
            return false;
        const std::uint32_t i = it_.index();
        // The index is widened before the multiplication, as 3 * i in 32 bits would wrap beyond
        // 1431655765.
        const float* p = cloud_->points() + 3 * std::size_t(i);
        Real x[3] = { static_cast<Real>(p[0]), static_cast<Real>(p[1]), static_cast<Real>(p[2]) };
        for (int k = 0; k < 3; ++k) {
            if (transform_) {
                const auto& m = *transform_;
                // The matrix is stored column by column with the translation in m[12] to m[14]: an
                // identity with m[12] = 5 takes (1, 2, 3) to (6, 2, 3).
                s.position[k] = m[k] * x[0] + m[4 + k] * x[1] + m[8 + k] * x[2] + m[12 + k];
            } else
                s.position[k] = x[k];
            s.data.normal[k] = normals_ ? static_cast<Real>(normals_[3 * std::size_t(i) + k]) : Real(0);
        }
        if (color_) {
            const auto c = color_->rgb_mapping(i);
            // Channels are scaled from 0..255 to 0..1, so 51 becomes 0.2.
            s.data.color = { static_cast<Real>(c.r) / Real(255), static_cast<Real>(c.g) / Real(255),
                static_cast<Real>(c.b) / Real(255) };
        } else
            s.data.color = { 0, 0, 0 };
        s.data.confidence = confidences_ ? static_cast<Real>(confidences_[i]) : Real(0);
        ++it_;
        return true;
    }

private:
    UnstructuredPointCloud* cloud_;
    const std::array<Real, 16>* transform_ = nullptr;
    UpcIterator it_;
    const float* normals_ = nullptr;
    ColorType* color_ = nullptr;
    const float* confidences_ = nullptr;
};

} // namespace zk::meshing
