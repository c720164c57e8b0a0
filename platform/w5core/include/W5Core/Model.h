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
// replace the description atomically, so a failed save leaves the previous version intact; a staged
// save lets a project make the switch of several models one step.
class W5CORE_EXPORT Model : public W5Entity
{
    Q_OBJECT
public:
    struct PointStatus
    {
        std::uint32_t status = 0;

        constexpr PointStatus operator|(PointStatus o) const { return { status | o.status }; }
        constexpr PointStatus operator&(PointStatus o) const { return { status & o.status }; }
        constexpr PointStatus operator|(std::uint32_t o) const { return { status | o }; }
        constexpr PointStatus operator&(std::uint32_t o) const { return { status & o }; }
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
        constexpr PointStatus operator~() const { return { ~status }; }
        constexpr bool operator==(PointStatus o) const { return status == o.status; }
        constexpr bool operator==(std::uint32_t o) const { return status == o; }
        constexpr explicit operator bool() const { return status != 0; }
    };
    static_assert(sizeof(PointStatus) == 4);

    static constexpr PointStatus VALID { 0x00000000 };
    static constexpr PointStatus INVALID { 0x00000001 };
    static constexpr PointStatus REMOVED { 0x00000003 };
    static constexpr PointStatus NOT_DRAWABLE { 0x000006FF };
    static constexpr PointStatus NOT_MESHABLE { 0x000006EF };

    enum Status : int { Unloaded = 0, Loaded = 1 };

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

    // Saving several models as one whole (a project save). stageSave writes what save would, as a
    // new generation beside the stored one: the data files and a staged description in the data
    // folder. No file that the stored description lists changes, so every reader still sees the
    // stored version. The caller then commits a file of its own that names generation() and calls
    // publishStagedSave, which renames the staged description over the model file and removes the
    // older files, or, when its commit failed, discardStagedSave, which removes what the stage
    // wrote and leaves the model as it was (modified). True with nothing staged when there is
    // nothing to write.
    bool stageSave(bool force = false);
    bool hasStagedSave() const;
    // False when the staged description could not be renamed into place: the model then stands as
    // saved in memory, and completeStagedSave puts the description in place on the next open.
    bool publishStagedSave();
    void discardStagedSave();
    // The generation of the staged save while there is one, else of the stored description (0
    // without one).
    std::uint64_t generation() const;
    // Finishes a save of the model file whose commit named this generation and that was stopped
    // before it was published: renames that generation's staged description over the file. False
    // when there is none (the save was published, or the model was saved on its own since).
    static bool completeStagedSave(const QString& filePath, std::uint64_t generation);
    // Removes what saves stopped before their commit left in the data folder: generation files and
    // staged descriptions that the stored description does not list, and temporaries. Nothing when
    // another description shares the folder, or while a save is staged.
    void removeStrayFiles();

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
        QString role; // "points", "status", "backup_points", "backup_status", "layer"
        QString layer; // layer name for role "layer"
        QString file; // file name inside the data folder
        std::uint64_t count = 0;
        int components = 0;
        QString type; // layer type tag ("3f", "1i", ...)
        std::uint64_t bytes = 0;
    };
    class save_context;

    // Subclass content of the description. readDescription runs on a validated document and must not
    // change the object when it fails.
    virtual bool readDescription(
        const QDomElement& root, const std::vector<array_record>& arrays, QString& error);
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
    enum class save_step { failed, unchanged, ready };
    bool commit(bool force, bool writeBinaries);
    // Writes the data files of a new generation and builds its description.
    save_step prepareSave(save_context& ctx, bool force, bool writeBinaries, QByteArray& description);
    // Removes what the save wrote and logs why it failed; false.
    bool abandonSave(save_context& ctx, const QString& reason);
    // Once the new description is in place: removes the files only older versions listed (when the
    // rename is durable) and takes the new version as the stored one.
    void finishSave(save_context& ctx, bool durable);
    bool readDescriptionFile(QString& error);

    mutable std::recursive_mutex m_dataMutex;
    QString m_filePath;
    QString m_ioPath; // path last read from or written to
    bool m_descriptionRead = false;
    bool m_descriptionOnDisk = false;
    std::uint64_t m_generation = 0;
    std::vector<array_record> m_arrays; // arrays of the description on disk
    std::unique_ptr<save_context> m_staged; // a staged save not yet published or discarded
    std::vector<std::shared_ptr<TargetPoint>> m_targets;
    QVariantMap m_metadata;
};
