#pragma once

#include <W5Core/Entity.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class QDomDocument;
class QDomElement;

// A file-backed entity whose binaries load lazily. The description (an XML file) is read first;
// binaries are array files in the data folder beside it. Saves write new generation files and then
// replace the description atomically, so a failed save leaves the previous version intact.
class W5CORE_EXPORT Model : public W5Entity
{
    Q_OBJECT
public:
    struct PointStatus
    {
        std::uint32_t status = 0;

        constexpr PointStatus operator|(PointStatus o) const { return {status | o.status}; }
        constexpr PointStatus operator&(PointStatus o) const { return {status & o.status}; }
        constexpr PointStatus operator|(std::uint32_t o) const { return {status | o}; }
        constexpr PointStatus operator&(std::uint32_t o) const { return {status & o}; }
        constexpr PointStatus& operator|=(PointStatus o)
        {
            status |= o.status;
            return *this;
        }
        constexpr PointStatus& operator&=(PointStatus o)
        {
            status &= o.status;
            return *this;
        }
        constexpr PointStatus& operator|=(std::uint32_t o)
        {
            status |= o;
            return *this;
        }
        constexpr PointStatus& operator&=(std::uint32_t o)
        {
            status &= o;
            return *this;
        }
        constexpr PointStatus operator~() const { return {~status}; }
        constexpr bool operator==(PointStatus o) const { return status == o.status; }
        constexpr bool operator==(std::uint32_t o) const { return status == o; }
        constexpr explicit operator bool() const { return status != 0; }
    };
    static_assert(sizeof(PointStatus) == 4);

    static constexpr PointStatus VALID{0x00000000};
    static constexpr PointStatus INVALID{0x00000001};
    static constexpr PointStatus REMOVED{0x00000003};
    static constexpr PointStatus NOT_DRAWABLE{0x000006FF};
    static constexpr PointStatus NOT_MESHABLE{0x000006EF};

    enum Status : int
    {
        Unloaded = 0,
        Loaded = 1
    };

    struct TargetPoint
    {
        Eigen::Vector3d position = Eigen::Vector3d::Zero(); // model-local
        Eigen::Vector2d imagePosition = Eigen::Vector2d::Zero(); // column, row
        float quality = 1.0f;
        float weight = 1.0f;
        QString name;
    };

    explicit Model(QObject* parent = nullptr);
    ~Model() override;

    std::vector<std::shared_ptr<TargetPoint>>& targets() { return m_targets; }
    const std::vector<std::shared_ptr<TargetPoint>>& targets() const { return m_targets; }

    QString getFilePath() const;
    // A path without suffix gets the class's suffix; the next save writes everything.
    void setFilePath(const QString& path);
    // <folder of the file>/<complete base name>_data, created on first call; empty without a path.
    QString getSubfolderPath() const;
    virtual QString defaultSuffix() const;
    QString displayName() const override;

    virtual int getStatus() const;
    bool load() override;
    void unload() override;
    bool loadXML();
    bool saveXML();
    bool save(bool force = false) override;

    virtual bool isStructured() const;

    std::recursive_mutex& dataMutex() const { return m_dataMutex; }

    QVariantMap metadata() const;
    void setMetadata(const QString& key, const QVariant& value);

    // True when a description of this model exists on disk (read from or written to its path).
    bool hasStoredDescription() const;

Q_SIGNALS:
    void loaded();
    void unloaded();
    void saved();

protected:
    // One binary array listed in the description.
    struct array_record
    {
        QString role;  // "points", "status", "backup_points", "backup_status", "layer"
        QString layer; // layer name for role "layer"
        QString file;  // file name inside the data folder
        std::uint64_t count = 0;
        int components = 0;
        QString type; // layer type tag ("3f", "1i", ...)
        std::uint64_t bytes = 0;
    };
    class save_context;

    // Subclass content of the description. readDescription runs on a validated document and must not
    // change the object when it fails.
    virtual bool readDescription(const QDomElement& root, const std::vector<array_record>& arrays, QString& error);
    virtual void writeDescription(QDomDocument& doc, QDomElement& root, const save_context& ctx) const;
    virtual bool hasResidentBinaries() const;
    // Reads the main binaries; on failure the object is unchanged.
    virtual bool loadBinaries(const std::vector<array_record>& arrays, QString& error);
    virtual void unloadBinaries();
    // Lists every array of the new description: writes what must be written, keeps the rest.
    virtual bool saveBinaries(save_context& ctx, QString& error);

    const std::vector<array_record>& storedArrays() const { return m_arrays; }
    const array_record* findStoredArray(const QString& role, const QString& layer = QString()) const;
    QString storedArrayPath(const array_record& record) const;
    // Description without writing dirty binaries (they stay dirty); used by saveXML and backups.
    bool commitDescription();
    void reportLoadFailure(const QString& path, const QString& reason) const;

private:
    bool commit(bool force, bool writeBinaries);
    bool readDescriptionFile(QString& error);

    mutable std::recursive_mutex m_dataMutex;
    QString m_filePath;
    QString m_ioPath;             // path last read from or written to
    bool m_descriptionRead = false;
    bool m_descriptionOnDisk = false;
    std::uint64_t m_generation = 0;
    std::vector<array_record> m_arrays; // arrays of the description on disk
    std::vector<std::shared_ptr<TargetPoint>> m_targets;
    QVariantMap m_metadata;
};
