/*
 * Merges several models into one new model, keeping their sub-meshes separate. Inputs are handled
 * one after the other: each is loaded, its sub-meshes are copied with their placement in the
 * global frame, and it is unloaded before the next. Bounds, normals and statistics are computed
 * once at the end, over the merged result.
 */
#include <zk_algorithms/meshing/triangle_clusterer.hpp>

#include "algorithms_log.hpp"

#include <W5Core/File.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/TriangleMeshes.h>

#include <memory>

namespace zk::meshing {

namespace {
constexpr const char* clusterer_context = "triangle_clusterer";
}

triangle_clusterer::triangle_clusterer()
    : W5Thread(nullptr)
{ }

triangle_clusterer::~triangle_clusterer() = default;

// The caller owns the returned model. Null entries are skipped, an input that fails to load is
// counted and left out, and an exception gives null.
TriangleMeshes* triangle_clusterer::aggregate(const std::vector<TriangleMeshes*>& meshes)
{
    using namespace zk::algorithms::detail;
    try {
        auto result = std::make_unique<TriangleMeshes>();
        ProgressHandler progress(translated(clusterer_context, "Aggregating..."),
            static_cast<unsigned>(meshes.size()), 1, this);
        int unloaded = 0;
        for (TriangleMeshes* input : meshes) {
            if (input != nullptr) {
                ZK_ALG_LOG_USER(log_info, "{}",
                    translated(clusterer_context, "Copying %1").arg(input->getFilePath()).toStdString());
                if (input->load()) {
                    const Eigen::Affine3d global = input->getModelView().getGlobalViewMatrix();
                    const QString base = W5File::getBasename(input->getFilePath());
                    for (int i = 0; i < input->getNumMeshes(); ++i) {
                        const IndexedMesh* source = input->mesh(i);
                        IndexedMesh* copy = result->addMesh(*source);
                        copy->setObjectName(QStringLiteral("%1 - %2").arg(base, source->objectName()));
                        // The copied normals are dropped because computeNormals builds them anew
                        // for the whole result.
                        copy->getRawNormals().clear();
                        // The sub-mesh transform applies first and the input's global view second,
                        // so the input's placement ends up in the copy's own transform.
                        copy->setTransform(global * source->getTransform());
                    }
                } else {
                    // Said once per input, so that a merge with missing parts is not taken for whole.
                    ++unloaded;
                    ZK_ALG_LOG_USER(log_warning, "{}",
                        translated(clusterer_context, "The mesh %1 could not be loaded and is left out.")
                            .arg(input->getFilePath())
                            .toStdString());
                }
                // This also unloads inputs that the caller had loaded before the call.
                input->unload();
            }
            // Null and failed inputs count as a step too, since the total is the size of the list.
            progress.step(1);
        }
        result->computeBoundingBox();
        result->computeNormals();
        result->updateStatistics();
        if (unloaded == 0)
            ZK_ALG_LOG_USER(log_info, "{}", translated(clusterer_context, "Aggregation completed correctly.").toStdString());
        else
            ZK_ALG_LOG_USER(log_warning, "{}",
                translated(clusterer_context, "Aggregation completed without %1 mesh(es) that could not be loaded.")
                    .arg(unloaded)
                    .toStdString());
        return result.release();
    } catch (...) {
        return nullptr;
    }
}

} // namespace zk::meshing
