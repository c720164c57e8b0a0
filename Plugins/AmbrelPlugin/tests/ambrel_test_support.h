#pragma once
// Writers of small PLY fixtures and a handler that keeps what the reader hands it.

#include <W5Core/CallbackHandlers.h>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

class AmbrelPlugin;
class TreeItemModel;
namespace zk {
class WorkspaceManager;
}

namespace ambrel_test {

struct ply_prop
{
    QString name;
    QString type; // a PLY keyword: "float", "uchar", ...
};

// The vertex property list of one of the reader's layouts, by its name ("xyz_n_rgb_t_r_c").
std::vector<ply_prop> layout_props(const QString& layout, bool signedReflectance = false);
std::vector<QString> layout_names();
int type_width(const QString& type);

// "ply", the format line, comments, "element vertex count", the properties, extra lines, "end_header".
QByteArray make_header(const QString& format, const std::vector<ply_prop>& props, std::int64_t count,
    const QStringList& comments = {}, const QStringList& extraLines = {});
// count records of random values for the properties, little-endian, packed. With zeros, every fifth
// record is black and every seventh has no timestamp and no distance.
QByteArray random_records(
    const std::vector<ply_prop>& props, std::int64_t count, std::uint32_t seed, bool zeros = false);
// A record of the values given as doubles in property order, converted to each property's type.
QByteArray record_of(const std::vector<ply_prop>& props, const std::vector<double>& values);

bool write_file(const QString& path, const QByteArray& bytes);
// The whole file; empty when it cannot be read.
QByteArray read_file(const QString& path);

// A tags file of that many annotations ("Note") followed by targets ("Target"), odometer-placed, named
// "tag0", "tag1", ... and taken a step of seconds apart from the first time.
QByteArray tags_file_of(int annotations, int targets, double firstTime = 100.0, double step = 1.0);

// What the reader handed over, copied before it deletes the cloud.
struct cloud_copy
{
    std::vector<float> points;
    std::vector<std::uint32_t> status;
    QStringList layerNames; // in the cloud's order
    QMap<QString, QString> layerTags;
    QMap<QString, int> layerSemantics;
    QMap<QString, bool> layerScaleValid;
    QMap<QString, std::vector<double>> layers; // every channel, point by point
    double reflectanceMin = 0.0;
    double reflectanceMax = 0.0;
    bool boxComputed = false;
    QString filePath;
};

// The copy as the cross-check script reads it: points.f64, <layer>.f64 and layers.txt in folder.
bool dump_cloud(const cloud_copy& cloud, const QString& folder);

class recording_handler : public ImportCallbackHandler
{
public:
    TreeItem* handleImportedModel(QObject* object, bool flag, TreeItem* parent) override;

    std::vector<cloud_copy> clouds;
    int calls = 0;
    bool lastFlag = false;
    TreeItem* lastParent = reinterpret_cast<TreeItem*>(1);
};

// A temporary folder for fixture files; message boxes answered without showing them.
class ply_file_test : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes the bytes to a file of that name in the folder; returns its path.
    QString write(const QString& name, const QByteArray& bytes);

    QTemporaryDir dir;
};

// A new project at lumPath on the host's controller, made current, with a plug-in on its workspace
// manager; message boxes answered without showing them. Null when the project cannot be made.
TreeItemModel* open_project(const QString& lumPath, std::unique_ptr<AmbrelPlugin>& plugin);
// Undoes open_project.
void close_project(TreeItemModel* model, std::unique_ptr<AmbrelPlugin>& plugin);
// The host's controller with a new project "site/site.lum" in a temporary folder, and the plug-in on
// its workspace manager; the project is emptied again after the test.
class plugin_project_test : public ::testing::Test
{
protected:
    plugin_project_test();
    ~plugin_project_test() override;
    void SetUp() override;
    void TearDown() override;

    QTemporaryDir dir;
    zk::WorkspaceManager* manager = nullptr;
    TreeItemModel* model = nullptr;
    std::unique_ptr<AmbrelPlugin> plugin;
};

// An image with texture everywhere (seeded noise), or one flat grey (a solid frame).
QImage test_image(int width, int height, std::uint32_t seed, bool flat = false);
QByteArray jpeg_of(const QImage& image);

// The python interpreter with numpy and Open3D, as the cross-check scripts use it.
QString python_program();
// Runs a script of the test folder; returns its exit code and fills output with stdout and stderr.
int run_script(const QString& script, const QStringList& arguments, QString* output);

} // namespace ambrel_test
