#pragma once
// The preset of the backpack's five-camera panoramic head: which image goes to which camera, and the
// backpack's JSON calibration turned into one calibration file per camera.

#include <zk_algorithms/vision/camera_calibration.hpp>
#include <zk_algorithms/vision/panorama_config.hpp>

#include <tl/expected.hpp>

#include <QtCore/QByteArray>

#include <memory>
#include <string>
#include <vector>

// The calibrations of the five cameras that one calibration document describes.
struct ambrel_preset_calibration
{
    QString device; // the device identifier as one safe file-name component
    std::vector<std::unique_ptr<zk::vision::camera_calibration>> cameras;
};

// Reads a backpack calibration document (strict JSON, checked as UTF-8, deep nesting refused). A
// message saying what is wrong when it does not hold five usable calibrations: sensor sizes from 1
// to 65535, finite positive focal lengths, finite principal points, distortions and translations
// whose every value is a number, rotations that are rotations, and a head pose whose turn is one.
tl::expected<ambrel_preset_calibration, std::string> read_ambrel_preset_calibration(const QByteArray& bytes);

class AmbrelPreset : public zk::vision::panorama_config
{
public:
    AmbrelPreset();

    // Image names end in "-<camera number>" before the suffix, as in a-b-c-d-3.jpg.
    void setImages(const QStringList& paths) override;
    // Writes <project images folder>/<device id>_<i>.cal for the five cameras; false, after logging,
    // when the file cannot be read, holds no valid calibration or a calibration cannot be written.
    // Nothing is written for a document that is refused.
    bool loadCalibration(const QString& path, int option) override;
    // Why the last loadCalibration() failed, as a phrase for the user; empty after a success.
    const QString& failure() const { return m_failure; }

private:
    QString m_failure;
};
