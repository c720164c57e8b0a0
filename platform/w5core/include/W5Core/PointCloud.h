#pragma once

#include <W5Core/ColorType.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/Model.h>
#include <W5Core/PointIterators.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Geometry>
#include <QtCore/QList>
#include <QtCore/QStringList>

#include <nanoflann.hpp>
#include <zk_utils/uninitialised_allocator.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The k-d tree holder of a cloud: an exact nanoflann index over the positions listed in the cloud's
// pointIndexes(). Heap-allocated by the cloud so the adaptor never moves under the index.
class W5CORE_EXPORT UpcKdtree
{
public:
    struct UpcAdapter
    {
        const float* points = nullptr;
        const std::vector<std::uint32_t>* indexes = nullptr;

        std::size_t kdtree_get_point_count() const { return indexes ? indexes->size() : 0; }
        float kdtree_get_pt(std::uint32_t pos, std::size_t dim) const
        {
            return points[3 * static_cast<std::size_t>((*indexes)[pos]) + dim];
        }
        template<class BBOX> bool kdtree_get_bbox(BBOX&) const { return false; }
    };
    using distance_t = nanoflann::L2_Simple_Adaptor<float, UpcAdapter>;
    using index_t = nanoflann::KDTreeSingleIndexAdaptor<distance_t, UpcAdapter, 3, std::uint32_t>;

    UpcKdtree();
    ~UpcKdtree();

    // The built index, or the unbuilt placeholder whose searches throw nanoflann's
    // "called before building the index" error.
    index_t* index() const;
    bool isBuilt() const { return m_index != nullptr; }
    void build(const float* points, const std::vector<std::uint32_t>* indexes);
    void reset();

private:
    std::vector<std::uint32_t> m_placeholderIndexes { 0 };
    UpcAdapter m_placeholderAdapter;
    std::unique_ptr<index_t> m_placeholder;
    UpcAdapter m_adapter;
    std::unique_ptr<index_t> m_index;
};

// An unorganised point cloud: positions (3 floats), a status word per point and attribute layers.
class W5CORE_EXPORT UnstructuredPointCloud : public Model
{
    Q_OBJECT
public:
    explicit UnstructuredPointCloud(QObject* parent = nullptr);
    ~UnstructuredPointCloud() override;

    // A new cloud (caller owns) with its description read and load() done; a grid description gives
    // a GridPointCloud. Null when the file is not a cloud description or does not load.
    static UnstructuredPointCloud* load_from_xml_file(const QString& path);
    static FileFilterName fileFilterName();
    QString defaultSuffix() const override;

    // Points and statuses
    std::uint32_t getNumPoints() const;
    // New positions are 0, new statuses VALID and new layer values 0.
    void resize(std::uint32_t n);
    // As resize, but new positions, statuses and layer values are left unset: for a caller that
    // writes each one and then calls recompute_num_valid_points().
    void resizeUninitialised(std::uint32_t n);
    float* points();
    const float* points() const;
    Model::PointStatus* getPointStatus();
    const Model::PointStatus* getPointStatus() const;
    void setPointStatus(std::uint32_t i, Model::PointStatus status);
    void setAllPointStatus(Model::PointStatus status);
    bool isPointDrawable(std::uint32_t i) const;
    bool isPointMeshable(std::uint32_t i) const;
    std::uint32_t numValidPoints() const;
    std::uint32_t recompute_num_valid_points();
    std::uint32_t getNumPointsVisible(int subsampling) const;
    void computeDrawablePointIndexes();
    const std::vector<std::uint32_t>& drawablePointIndexes() const { return m_drawable; }
    UpcRAIterator raConstBegin() const;
    UpcRAIterator raConstEnd() const;
    UpcIterator begin(Model::PointStatus mask) const;
    UpcIterator end(Model::PointStatus mask) const;

    virtual void computeBoundingBox();
    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    bool isStructured() const override;
    int getStatus() const override;

    QString sensorUsed() const;
    void setSensorUsed(const QString& sensor);

    void changeOrigin(const Eigen::Vector3d& newOriginLocal);
    bool createDecomposedSphericalCoords(float* first, float* second, float* third) const;
    void buildPointsFromSphericalCoords(const float* first, const float* second, const float* third);

    // Backup of points and statuses, written at once to the data folder.
    void backupPoints();
    bool loadBackup(bool restoreStatus);
    bool hasBackup() const;

    // Attribute layers (owned; order = index)
    int getNumColors() const;
    ColorType* getColor(int index) const;
    QStringList getColorNames() const;
    QList<ColorType*> getColorList() const;
    ColorType* findColor(const QString& name) const;
    int getColorIndex(const QString& name) const;
    ColorType* addColor(ColorType* layer);
    bool removeColor(ColorType* layer);
    bool removeColor(const QString& name);
    bool removeColor(int index);
    ColorType* getColorAutoContrast(int index);
    bool computeColorMinMax(ColorType* layer, Model::PointStatus mask);
    // True when another layer of this cloud reads or writes path.
    bool isLayerFileUsedByOther(const ColorType* layer, const QString& path) const;

    // k-d tree
    void loadKdtree(Model::PointStatus mask);
    void recomputeKdtree(Model::PointStatus mask);
    void unloadKdtree();
    bool isKdtreeLoaded() const;
    Model::PointStatus kdtreeMask() const;
    UpcKdtree::index_t* kdtree() const;
    const std::vector<std::uint32_t>& pointIndexes() const { return m_treeIndexes; }

    void setModifiedBinaries() override;
    void resetModifiedBinaries() override;
    bool isModified() const override;

protected:
    bool readDescription(
        const QDomElement& root, const std::vector<array_record>& arrays, QString& error) override;
    void writeDescription(QDomDocument& doc, QDomElement& root, const save_context& ctx) const override;
    bool hasResidentBinaries() const override;
    bool loadBinaries(const std::vector<array_record>& arrays, QString& error) override;
    void unloadBinaries() override;
    bool saveBinaries(save_context& ctx, QString& error) override;

    // Sets the path, reads the description and loads; false on any failure (logged).
    static bool openDescribed(UnstructuredPointCloud& cloud, const QString& path);
    // Copies points, statuses, layers (values read first), pose and description of another cloud.
    void copyFrom(const UnstructuredPointCloud& other);

    void buildTree(Model::PointStatus mask);
    void resizeFilling(std::uint32_t n, bool fill);

    zk::utils::uninitialised_vector<float> m_points;
    zk::utils::uninitialised_vector<Model::PointStatus> m_status;
    bool m_resident = false;
    std::uint32_t m_storedCount = 0; // point count of the description while unloaded

private:
    bool saveBackupArrays(save_context& ctx, QString& error);
    bool readStoredPoints(const array_record& pointsRecord, const array_record* statusRecord,
        zk::utils::uninitialised_vector<float>& points,
        zk::utils::uninitialised_vector<Model::PointStatus>& status, QString& error) const;

    std::uint32_t m_numValid = 0;
    std::vector<std::uint32_t> m_drawable;
    Eigen::AlignedBox3d m_bbox;
    QString m_sensor;
    std::vector<std::unique_ptr<ColorType>> m_layers;
    bool m_backupRequested = false;
    zk::utils::uninitialised_vector<float> m_memoryBackupPoints; // backup of a cloud without files
    zk::utils::uninitialised_vector<Model::PointStatus> m_memoryBackupStatus;

    mutable std::mutex m_treeMutex;
    std::unique_ptr<UpcKdtree> m_tree;
    std::vector<std::uint32_t> m_treeIndexes;
    Model::PointStatus m_treeMask;
};
