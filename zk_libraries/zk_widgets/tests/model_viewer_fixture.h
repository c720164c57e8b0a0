/*
 * Provides the GL main view and the two on-disk scans that the viewer tests hand to a ModelViewer.
 * Both cloud fixtures fill a cloud in memory, save it into their own temporary folder and wrap it
 * in a tree item: a test passes item to the viewer and uses cloud to change the pose afterwards.
 * Point data stays in local coordinates; an optional shift goes into the pose alone, so global
 * positions are local ones plus the shift. A test needs a living main_view before it creates a
 * viewer.
 */
#pragma once

// Saved clouds for the model viewer: a grid of W x H cells whose cell (c, r) lies at local
// (c, r, 0.5 c + r) with an RGB layer (cell (1, 1) invalid), and a plain cloud of points along x.

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>
#include <W5Db/WorkspaceManager.h>

#include <zk_graphics/gl_widget.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <Eigen/Geometry>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace zkw_test {

// The application's main 3D view, which every secondary viewport shares its context pool with.
struct main_view
{
    // Declared before widget because the widget is built from this workspace's hierarchy and must
    // be destroyed first.
    zk::WorkspaceManager workspace;
    std::unique_ptr<zk::graphics::gl_widget> widget;

    main_view()
        : widget(std::make_unique<zk::graphics::gl_widget>(workspace.projectHierarchy()))
    {
        widget->resize(160, 120);
        widget->show();
        QElapsedTimer clock;
        clock.start();
        // The context becomes ready while events are processed, so the loop pumps them, giving up
        // after 10 seconds.
        while (!widget->gl_ready() && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_TRUE(widget->gl_ready());
    }
};

struct viewer_grid
{
    static constexpr int W = 8;
    static constexpr int H = 6;
    // Declared first, so the folder is removed only after the item is gone.
    QTemporaryDir dir;
    std::unique_ptr<GridPointCloudItem> item;
    GridPointCloud* cloud = nullptr;

    // Column and row are x and y, so a cell can be read off a position: cell(3, 2) is (3, 2, 3.5).
    static Eigen::Vector3d cell(int c, int r) { return { double(c), double(r), 0.5 * c + r }; }

    explicit viewer_grid(const Eigen::Vector3d& shift = Eigen::Vector3d::Zero())
    {
        auto* g = new GridPointCloud();
        g->setName(QStringLiteral("grid"));
        g->resize(W, H);
        auto* rgb = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
        rgb->allocateData(W * H);
        auto* grey = new ColorType(QStringLiteral("Intensity"), QStringLiteral("3b"));
        grey->allocateData(W * H);
        auto* rgbBytes = static_cast<std::uint8_t*>(rgb->readData());
        auto* greyBytes = static_cast<std::uint8_t*>(grey->readData());
        for (int r = 0; r < H; ++r) {
            for (int c = 0; c < W; ++c) {
                // Cells are stored row by row: cell (2, 3) has index 3 * 8 + 2 = 26.
                const int i = r * W + c;
                const Eigen::Vector3d p = cell(c, r);
                for (int k = 0; k < 3; ++k)
                    g->points()[3 * i + k] = float(p[k]);
                // The largest values, 210, 200 and 240 for grey, fit a byte, so colours don't
                // wrap. Cell (2, 3) is (60, 120, 200) in RGB and 100 in grey.
                rgbBytes[3 * i] = std::uint8_t(30 * c);
                rgbBytes[3 * i + 1] = std::uint8_t(40 * r);
                rgbBytes[3 * i + 2] = 200;
                for (int k = 0; k < 3; ++k)
                    greyBytes[3 * i + k] = std::uint8_t(20 * (c + r));
            }
        }
        g->setPointStatus(std::uint32_t(1 * W + 1), Model::INVALID);
        g->addColor(rgb);
        g->addColor(grey);
        if (!shift.isZero()) {
            Eigen::Affine3d pose = Eigen::Affine3d::Identity();
            pose.translation() = shift;
            g->setModelView(zk::Pose(pose));
        }
        g->computeBoundingBox();
        g->setFilePath(dir.filePath(QStringLiteral("grid")));
        // EXPECT because the fatal ASSERT form cannot be used in a constructor.
        EXPECT_TRUE(g->save(true));
        cloud = g;
        item = std::make_unique<GridPointCloudItem>(g);
    }
};

struct viewer_cloud
{
    QTemporaryDir dir;
    std::unique_ptr<UnstructuredPointCloudItem> item;
    UnstructuredPointCloud* cloud = nullptr;

    explicit viewer_cloud(const Eigen::Vector3d& shift = Eigen::Vector3d::Zero())
    {
        auto* c = new UnstructuredPointCloud();
        c->setName(QStringLiteral("cloud"));
        c->resize(20);
        for (std::uint32_t i = 0; i < 20; ++i) {
            c->points()[3 * i] = float(i);
            c->points()[3 * i + 1] = 2.0f;
            c->points()[3 * i + 2] = float(i % 3);
        }
        auto* rgb = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
        rgb->allocateData(20);
        c->addColor(rgb);
        // A second layer lets tests see a switch from index 0 to 1.
        auto* second = new ColorType(QStringLiteral("Second"), QStringLiteral("3b"));
        second->allocateData(20);
        c->addColor(second);
        if (!shift.isZero()) {
            Eigen::Affine3d pose = Eigen::Affine3d::Identity();
            pose.translation() = shift;
            c->setModelView(zk::Pose(pose));
        }
        c->computeBoundingBox();
        c->setFilePath(dir.filePath(QStringLiteral("cloud")));
        EXPECT_TRUE(c->save(true));
        cloud = c;
        item = std::make_unique<UnstructuredPointCloudItem>(c);
    }
};

} // namespace zkw_test
