// Project files: a bundle of "site.lum" and the model files it refers to, opened by a tree model,
// then saved again (the writer must cope with whatever the reader accepted) and closed.
#include <zk_fuzz/fuzz_support.hpp>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/Application.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/UCS.h>

#include <QtWidgets/QApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

QString project_fuzz_path(const std::filesystem::path& folder)
{
    return QString::fromStdString((folder / "site.lum").string());
}

// A project written by the tree model: groups, a UCS made current, a cloud model inside the folder.
void write_project_seeds(const std::filesystem::path& seeds)
{
    const auto folder = zk::fuzz::scratch_folder();
    {
        TreeItemModel model;
        if (!model.newProject(project_fuzz_path(folder)))
            std::exit(1);
        GroupItem* outer = model.addGroup(QStringLiteral("outer"));
        model.addGroup(QStringLiteral("inner"), outer)->setExpanded(true);
        auto* cloud = new UnstructuredPointCloud();
        cloud->resize(6);
        for (int i = 0; i < 18; ++i)
            cloud->points()[i] = float(i);
        cloud->computeBoundingBox();
        cloud->setName(QStringLiteral("scan"));
        cloud->setFilePath(QString::fromStdString((folder / "scan.rup").string()));
        model.addItem(cloud, outer);
        auto* ucsItem = qobject_cast<UCSItem*>(model.addItem(new UCS(), outer));
        if (ucsItem)
            model.set_current_ucs(ucsItem);
        if (!model.saveProject())
            std::exit(1);
        model.closeProject();
    }
    std::vector<zk::fuzz::bundle_file> files;
    for (auto& f : zk::fuzz::files_of(folder))
        if (f.name.find(".lock") == std::string::npos)
            files.push_back(std::move(f));
    zk::fuzz::write_seed(seeds, "project", zk::fuzz::write_bundle(files));
    std::vector<zk::fuzz::bundle_file> only;
    for (const auto& f : files)
        if (f.name == "site.lum")
            only.push_back(f);
    zk::fuzz::write_seed(seeds, "project_without_models", zk::fuzz::write_bundle(only));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Both live until the process ends: destroying them among the exit handlers would outlive what
    // they use.
    new QApplication(*argc, *argv);
    new zk_application(QStringLiteral("project_file_fuzz"), QStringLiteral("Lumora"),
        QStringLiteral("lumora.test"), QStringList());
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_project_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto folder = zk::fuzz::unpack(zk::fuzz::read_bundle(bytes, size));
    TreeItemModel model;
    if (model.loadProject(project_fuzz_path(folder))) {
        for (int i = 0; i < 3; ++i)
            model.addGroup(QStringLiteral("added"));
        (void)model.saveProject();
        model.closeProject();
    }
    return 0;
}
