#pragma once
// The preset of a camera rig: each camera's calibration file and images, and what to make of them.
#include <zk_algorithms/zk_algorithms_export.h>

#include <QString>
#include <QStringList>

#include <vector>

class W5Entity;

namespace zk::vision {

class ZK_ALGORITHMS_EXPORT panorama_config
{
public:
    struct image_entry
    {
        QString path;
        // Radians, subtracted from the calibration's pan angle.
        double angle_offset = 0.0;
    };

    struct camera_entry
    {
        QString calibration_file;
        std::vector<image_entry> images;
        bool swap_red_blue = false;
    };

    panorama_config() = default;
    virtual ~panorama_config();

    virtual void setImages(const QStringList& paths) = 0;
    virtual bool loadCalibration(const QString& path, int option) = 0;
    virtual void set_real_setting(double value);
    virtual void set_int_setting(int value);

    std::vector<camera_entry> cameras;
    int camera_count = 0;
    double real_setting = 0.0;
    // The cloud the preset belongs to; borrowed.
    W5Entity* model = nullptr;
    // 1 spherical panorama, 0 perspective projectors.
    int projection_mode = 1;
    QString color_layer_name;
    bool colorize_model = false;
    bool color_with_reflectance = false;
    bool extra_flag = true;
    int int_setting = 0;
};

} // namespace zk::vision
