// Registers a moving scan onto a reference scan and prints the time to converge, the iterations and
// the final mean error. Scans are binary float32 xyz triples; without files a pair of generated room
// scans of --points points each is used (known motion: 5 degrees about z, (0.3, -0.2, 0.05) m).
#include <zk_algorithms/registration/icp_registration.hpp>

#include <W5Core/PointCloud.h>

#include <CLI/CLI.hpp>
#include <Eigen/Eigenvalues>
#include <nanoflann.hpp>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

namespace {

struct cloud_adaptor
{
    const std::vector<float>& xyz;
    std::size_t kdtree_get_point_count() const { return xyz.size() / 3; }
    float kdtree_get_pt(std::size_t i, std::size_t d) const { return xyz[3 * i + d]; }
    template<class B> bool kdtree_get_bbox(B&) const { return false; }
};

std::vector<float> read_xyz(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<float> xyz(bytes / sizeof(float) / 3 * 3);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(xyz.data()), static_cast<std::streamsize>(xyz.size() * sizeof(float)));
    return xyz;
}

// Normals by PCA of the 12 nearest points, turned towards the scan origin.
std::vector<float> estimate_normals(const std::vector<float>& xyz)
{
    cloud_adaptor adaptor { xyz };
    using tree_t = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, cloud_adaptor>,
        cloud_adaptor, 3, std::size_t>;
    tree_t tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    const std::size_t n = xyz.size() / 3;
    std::vector<float> normals(xyz.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t idx[12];
        float d2[12];
        const std::size_t found = tree.knnSearch(&xyz[3 * i], 12, idx, d2);
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (std::size_t k = 0; k < found; ++k)
            mean += Eigen::Vector3d(xyz[3 * idx[k]], xyz[3 * idx[k] + 1], xyz[3 * idx[k] + 2]);
        mean /= static_cast<double>(found);
        Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
        for (std::size_t k = 0; k < found; ++k) {
            const Eigen::Vector3d d
                = Eigen::Vector3d(xyz[3 * idx[k]], xyz[3 * idx[k] + 1], xyz[3 * idx[k] + 2]) - mean;
            cov += d * d.transpose();
        }
        Eigen::Vector3d normal = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(cov).eigenvectors().col(0);
        if (normal.dot(Eigen::Vector3d(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2])) > 0.0)
            normal = -normal;
        for (int a = 0; a < 3; ++a)
            normals[3 * i + a] = static_cast<float>(normal[a]);
    }
    return normals;
}

// Points on the walls, floor and ceiling of a 20 x 16 x 4 m hall with a few pillars, inside the
// range of x + y given.
std::vector<float> generated_hall(
    std::size_t count, std::uint32_t seed, double low, double high, const Eigen::Affine3d& placement)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.002);
    std::vector<float> xyz;
    xyz.reserve(count * 3);
    while (xyz.size() < count * 3) {
        Eigen::Vector3d p;
        const double pick = u(gen);
        if (pick < 0.3)
            p = { u(gen) * 20, u(gen) * 16, (pick < 0.15 ? 0.0 : 4.0) + noise(gen) };
        else if (pick < 0.6)
            p = { (pick < 0.45 ? 0.0 : 20.0) + noise(gen), u(gen) * 16, u(gen) * 4 };
        else if (pick < 0.85)
            p = { u(gen) * 20, (pick < 0.72 ? 0.0 : 16.0) + noise(gen), u(gen) * 4 };
        else {
            const double a = u(gen) * 2 * M_PI;
            const int pillar = static_cast<int>(u(gen) * 4);
            p = { 4.0 + pillar * 4.0 + 0.4 * std::cos(a), 5.0 + pillar * 2.0 + 0.4 * std::sin(a),
                u(gen) * 4 };
        }
        if (p.x() + p.y() < low || p.x() + p.y() > high)
            continue;
        const Eigen::Vector3f q = (placement * p).cast<float>();
        xyz.insert(xyz.end(), { q.x(), q.y(), q.z() });
    }
    return xyz;
}

std::shared_ptr<UnstructuredPointCloud> make_cloud(const std::vector<float>& xyz)
{
    auto cloud = std::make_shared<UnstructuredPointCloud>();
    const auto n = static_cast<std::uint32_t>(xyz.size() / 3);
    cloud->resize(n);
    std::copy(xyz.begin(), xyz.end(), cloud->points());
    const std::vector<float> normals = estimate_normals(xyz);
    auto* layer = new ColorType(QStringLiteral("Inclination"), QStringLiteral("3f"));
    layer->allocateData(n);
    std::copy(normals.begin(), normals.end(), static_cast<float*>(layer->readData()));
    cloud->addColor(layer);
    cloud->computeBoundingBox();
    return cloud;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CLI::App cli { "ICP registration benchmark" };
    std::string reference_path, moving_path;
    std::size_t points = 1000000;
    std::uint32_t control_points = 40000;
    cli.add_option("--reference", reference_path, "reference scan, binary float32 xyz");
    cli.add_option("--moving", moving_path, "moving scan, binary float32 xyz");
    cli.add_option("--points", points, "points per generated scan when no files are given");
    cli.add_option("--control-points", control_points, "control points of the registration");
    CLI11_PARSE(cli, argc, argv);

    Eigen::Affine3d truth = Eigen::Affine3d::Identity();
    truth.linear() = Eigen::AngleAxisd(5.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    truth.translation() = Eigen::Vector3d(0.3, -0.2, 0.05);
    const bool generated = reference_path.empty() || moving_path.empty();
    const auto load_start = std::chrono::steady_clock::now();
    const std::vector<float> reference_xyz = generated
        ? generated_hall(points, 1, 0.0, 24.0, Eigen::Affine3d::Identity())
        : read_xyz(reference_path);
    const std::vector<float> moving_xyz
        = generated ? generated_hall(points, 2, 12.0, 36.0, truth.inverse()) : read_xyz(moving_path);
    const auto reference = make_cloud(reference_xyz);
    const auto moving = make_cloud(moving_xyz);
    const double prepare_s
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();

    zk::registration::icp_registration icp;
    zk::registration::icp_parameters parameters;
    parameters.set_default();
    parameters.num_reference_control_points = control_points;
    icp.set_registration_parameters(parameters);
    zk::registration::icp_registration::scan_registration_info info;
    info.set_scan_to_be_registered(moving, zk::registration::affine_transform::Identity());
    info.add_scan_as_reference(reference, zk::registration::affine_transform::Identity());
    icp.attach_scans_to_be_processed(&info);
    unsigned long iterations = 0;
    QObject::connect(&icp, &zk::registration::icp_registration::notify_iteration_performed, &icp,
        [&](unsigned long i, double, unsigned long, unsigned long c, float) {
            if (c > 0)
                iterations = i;
        });
    const auto start = std::chrono::steady_clock::now();
    const bool ok = icp.perform_registration();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto result = icp.get_final_transform();
    std::printf("points %zu + %zu, normals and copies %.2f s\n", reference_xyz.size() / 3,
        moving_xyz.size() / 3, prepare_s);
    std::printf("result %s (%s), %.3f s, %lu iterations, final mean error %.6f m\n", ok ? "ok" : "failed",
        icp.icp_execution_error_string().toStdString().c_str(), seconds, iterations, icp.get_final_error());
    if (generated) {
        const double angle
            = Eigen::AngleAxisd(truth.linear().transpose() * zk::registration::rotation_part(result)).angle()
            * 180.0 / M_PI;
        std::printf("against the known motion: %.5f deg, %.6f m\n", angle,
            (result.translation() - truth.translation()).norm());
    }
    return ok ? 0 : 1;
}
