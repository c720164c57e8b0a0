#include "ambrel_trajectory_text.h"

#include <W5Core/AmbrelTrajectory.h>

#include <zk_utils/log_source.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QIODevice>
#include <QtCore/QTextStream>
#include <QtCore/QVector>

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>

namespace zk::ambrel {

bool parse_trajectory_line(const QString& line, KeyPair& sample)
{
    // Every single blank separates: doubled, leading or trailing blanks make empty fields.
    const QVector<QStringRef> fields = line.splitRef(QLatin1Char(' '));
    if (fields.size() != 7)
        return false;
    double v[7];
    for (int i = 0; i < 7; ++i) {
        bool ok = false;
        v[i] = fields[i].trimmed().toDouble(&ok);
        // A field that is not a number makes the record invalid: a sample at time or position 0
        // would bend the whole path towards the origin.
        if (!ok || !std::isfinite(v[i]))
            return false;
    }
    sample.time = v[0];
    const Eigen::Affine3d r = AmbrelTrajectory::ypr2R(v[1], v[2], v[3]);
    // The orthonormal polar factor of the rotation part.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(r.linear(), Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d rotation = svd.matrixU() * svd.matrixV().transpose();
    sample.orientation = Eigen::Quaterniond(rotation).normalized();
    sample.position = Eigen::Vector3d(v[4], v[5], v[6]);
    return true;
}

std::vector<KeyPair> read_trajectory_text(QIODevice& device, int recordStep, int* records)
{
    const int step = std::max(1, recordStep);
    QTextStream in(&device);
    in.setCodec("UTF-8");
    std::vector<KeyPair> samples;
    int valid = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        KeyPair sample;
        if (!parse_trajectory_line(line, sample)) {
            ZK_LOG_FROM_FOR_USER(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"),
                ::zk::utils::logging::log_level::warning, "{}",
                QCoreApplication::translate("AmbrelCommands", "Ambrel importer: invalid trajectory record found")
                    .toStdString());
            continue;
        }
        if (valid % step == 0)
            samples.push_back(sample);
        ++valid;
    }
    if (records)
        *records = valid;
    return samples;
}

} // namespace zk::ambrel
