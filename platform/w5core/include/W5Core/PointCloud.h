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

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

// Cloud indices of the positions of a k-d tree, position by position. When every point of the cloud
// is in the tree the list is the identity and is not stored: that saves four bytes a point (40 MB at
// ten million points) and one scattered memory read for every point a search visits.
class W5CORE_EXPORT UpcTreePositions
{
public:
    UpcTreePositions() = default;
    // The first `count` indices, each its own position.
    static UpcTreePositions identity(std::size_t count) { return UpcTreePositions(nullptr, count); }
    // The indices held by `list`, which must outlive the positions read from it.
    static UpcTreePositions of(const std::vector<std::uint32_t>& list)
    {
        return UpcTreePositions(list.data(), list.size());
    }

    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    bool isIdentity() const { return m_list == nullptr; }
    std::uint32_t operator[](std::size_t position) const
    {
        return m_list != nullptr ? m_list[position] : static_cast<std::uint32_t>(position);
    }
    // Throws std::out_of_range past the last position.
    std::uint32_t at(std::size_t position) const;
    std::vector<std::uint32_t> toVector() const;

    class const_iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::uint32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::uint32_t;

        const_iterator() = default;
        const_iterator(const UpcTreePositions* owner, std::size_t position)
            : m_owner(owner)
            , m_position(position)
        { }
        std::uint32_t operator*() const { return (*m_owner)[m_position]; }
        std::uint32_t operator[](difference_type n) const { return (*m_owner)[m_position + n]; }
        const_iterator& operator++() { ++m_position; return *this; }
        const_iterator operator++(int) { const_iterator was = *this; ++m_position; return was; }
        const_iterator& operator--() { --m_position; return *this; }
        const_iterator operator--(int) { const_iterator was = *this; --m_position; return was; }
        const_iterator& operator+=(difference_type n) { m_position += n; return *this; }
        const_iterator& operator-=(difference_type n) { m_position -= n; return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b)
        {
            return static_cast<difference_type>(a.m_position) - static_cast<difference_type>(b.m_position);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.m_position == b.m_position; }
        friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.m_position != b.m_position; }
        friend bool operator<(const const_iterator& a, const const_iterator& b) { return a.m_position < b.m_position; }
        friend bool operator>(const const_iterator& a, const const_iterator& b) { return a.m_position > b.m_position; }
        friend bool operator<=(const const_iterator& a, const const_iterator& b) { return a.m_position <= b.m_position; }
        friend bool operator>=(const const_iterator& a, const const_iterator& b) { return a.m_position >= b.m_position; }

    private:
        const UpcTreePositions* m_owner = nullptr;
        std::size_t m_position = 0;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_count); }

private:
    UpcTreePositions(const std::uint32_t* list, std::size_t count)
        : m_list(list)
        , m_count(count)
    { }

    const std::uint32_t* m_list = nullptr;
    std::size_t m_count = 0;
};

// The k-d tree holder of a cloud: an exact nanoflann index over the positions listed in the cloud's
// pointIndexes(). Heap-allocated by the cloud so the adaptor never moves under the index. The tree is
// the one nanoflann's own build makes, split for split, built with the halves of large subtrees in
// parallel.
class W5CORE_EXPORT UpcKdtree
{
public:
    struct UpcAdapter
    {
        const float* points = nullptr;
        UpcTreePositions positions;

        std::size_t kdtree_get_point_count() const { return positions.size(); }
        float kdtree_get_pt(std::uint32_t pos, std::size_t dim) const
        {
            return points[3 * static_cast<std::size_t>(positions[pos]) + dim];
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
    void build(const float* points, UpcTreePositions positions);
    void reset();

private:
    struct NodeArenas;

    UpcAdapter m_placeholderAdapter;
    std::unique_ptr<index_t> m_placeholder;
    UpcAdapter m_adapter;
    std::unique_ptr<index_t> m_index;
    // The nodes of m_index: built on several threads, so not in the index's own pool.
    std::unique_ptr<NodeArenas> m_nodes;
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
    // Replaces a layer of the same name, which is deleted: no pointer to it may still be in use.
    ColorType* addColor(ColorType* layer);
    // Takes ownership as addColor does, but never replaces: when the cloud holds a layer of that name
    // already, the argument is deleted and null returned, and the held layer stays as it was.
    ColorType* addColorIfAbsent(ColorType* layer);
    // Takes ownership of new layers, appended in their order, in time linear in the layer count: all
    // of them when their names are distinct and none is held by the cloud, else none (all are then
    // deleted, the cloud stays as it was) and false.
    bool addNewColors(std::vector<std::unique_ptr<ColorType>> layers);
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
    // Cloud indices of the tree's positions, valid until the tree is rebuilt or unloaded.
    UpcTreePositions pointIndexes() const { return m_treePositions; }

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
    ColorType* attachColor(ColorType* layer, bool replace);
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
    std::vector<std::uint32_t> m_treeIndexes; // empty when every point is in the tree
    UpcTreePositions m_treePositions;
    Model::PointStatus m_treeMask;
};
