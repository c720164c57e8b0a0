#pragma once
// The project's 2D measure records of an orthophoto: plain values in the measure frame (metres from
// the image centre, y upward), each with its pose from that frame into the orthophoto's frame.
#include <W5Core/w5core_export.h>

#include <Eigen/Geometry>

#include <map>
#include <utility>
#include <vector>

class W5CORE_EXPORT Distance2D
{
public:
    // Ground sizes in metres that a scale factor of 1 stands for.
    static constexpr float MEASURE_POINTER_SIZE = 0.05f;
    static constexpr float MEASURE_LABEL_HEIGHT = 0.10f;
    static constexpr float MEASURE_LABEL_OFFSET = 0.05f;

    explicit Distance2D(const Eigen::Affine3d& pose)
        : m_pose(pose)
    { }
    virtual ~Distance2D();

    // 0 linear, 1 aligned, 2 angle, 3 area, 4 volume, 5 depth, 6 depth grid.
    virtual int type() const = 0;
    Eigen::Affine3d pose() const { return m_pose; }

private:
    Eigen::Affine3d m_pose;
};
