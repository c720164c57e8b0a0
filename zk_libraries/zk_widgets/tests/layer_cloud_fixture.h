#pragma once

// A saved point cloud with an intensity layer whose grey values are known, held by a real project
// tree item: 50 points at grey 10, 48 at 20, 2 at 200 and 2 hidden points at 250.

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace zkw_test {

struct layer_cloud
{
    QTemporaryDir dir;
    std::unique_ptr<UnstructuredPointCloudItem> item;
    UnstructuredPointCloud* cloud = nullptr;
    ColorType* intensity = nullptr;

    static constexpr std::uint32_t kPoints = 102;

    explicit layer_cloud(bool allHidden = false)
    {
        auto* c = new UnstructuredPointCloud();
        c->resize(kPoints);
        auto* layer = new ColorType(QStringLiteral("Intensity"), QStringLiteral("1f"));
        layer->allocateData(kPoints);
        float* v = layer->data<float>();
        for (std::uint32_t i = 0; i < kPoints; ++i) {
            c->points()[3 * i] = static_cast<float>(i);
            v[i] = i < 50 ? 10.0f : i < 98 ? 20.0f : i < 100 ? 200.0f : 250.0f;
            if (i >= 100 || allHidden)
                c->setPointStatus(i, { 0x400 });
        }
        layer->pseudoColorize(0.0, 255.0, color_scale::Gray);
        layer->semantics = ColorType::Intensity;
        c->addColor(layer);
        auto* rgb = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
        c->addColor(rgb);
        c->setFilePath(dir.filePath(QStringLiteral("scan")));
        EXPECT_TRUE(c->save(true));
        cloud = c;
        intensity = layer;
        item = std::make_unique<UnstructuredPointCloudItem>(c);
    }

    // The colour scale of the intensity layer as the saved description has it.
    color_scale stored_scale() const
    {
        std::unique_ptr<UnstructuredPointCloud> back(
            UnstructuredPointCloud::load_from_xml_file(cloud->getFilePath()));
        EXPECT_NE(back, nullptr);
        return back ? back->findColor(QStringLiteral("Intensity"))->getColorScale() : color_scale();
    }
};

} // namespace zkw_test
