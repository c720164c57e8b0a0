#pragma once

#include <W5Core/Entity.h>
#include <W5Core/Trajectory.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <memory>

// A path through the scene (file ".rtr"); the trajectory's samples lie in the entity's local frame.
class W5CORE_EXPORT Flythrough : public W5Entity
{
    Q_OBJECT
public:
    explicit Flythrough(QObject* parent = nullptr);
    ~Flythrough() override;

    // Null when the flythrough has no trajectory.
    Trajectory* trajectory() const { return m_trajectory.get(); }
    // Takes ownership; null removes the trajectory.
    void setTrajectory(Trajectory* trajectory);
    void setTrajectory(std::unique_ptr<Trajectory> trajectory);

    // Local view matrix of a camera at that arc length, looking along the path's tangent with +z up.
    Eigen::Affine3d cameraInterpolateLength(double metres) const;

    // Box of the samples in the local frame; empty without samples.
    Eigen::AlignedBox3d getLocalBoundingBox() const override;

    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

    // The description, replaced atomically, with the samples as an array file in "<base>_data".
    // The flythrough keeps the path as its file on success.
    bool saveToFile(const QString& path);
    // Null when the file is missing or damaged; a backpack trajectory's file gives an AmbrelTrajectory.
    static Flythrough* createFromFile(const QString& path);
    // The file the flythrough was last read from or written to; empty for one made in memory.
    QString getFilename() const { return m_filename; }
    // Where the next save() writes; the project moves it on Save As.
    void setFilename(const QString& path) { m_filename = path; }
    // Writes to its own file when it has changed since it was read or written, or the file is gone.
    // False without a file name or when the write fails.
    bool save(bool force = false) override;

    // Saving with a project (as Model::stageSave): a changed flythrough writes its samples under a
    // new name in its data folder and its description beside its file as "<file>.<digest>.staged",
    // changing no file that its stored description lists; stagedDigest names it for the project
    // file (empty when nothing is staged); publishStagedSave renames it over the file once the
    // project file is written, discardStagedSave removes what the stage wrote.
    bool stageSave();
    QString stagedDigest() const { return m_stagedDigest; }
    bool publishStagedSave();
    void discardStagedSave();
    // Puts the staged description of that digest in place when it is there (a save stopped after
    // its project file was written); true when it did.
    static bool completeStagedSave(const QString& filePath, const QString& digest);

protected:
    // Reads the description into this object (its own class is checked by the caller).
    bool readFile(const QString& path, const QDomElement& root);

private:
    // Writes the samples as <data folder of path>/<samplesName> and builds the description naming it.
    bool writeSamples(const QString& path, const QString& samplesName, QByteArray& description);
    // Removes the samples file the stored description named when the new one names another.
    void dropReplacedSamples(const QString& path, const QString& samplesName);

    std::unique_ptr<Trajectory> m_trajectory;
    QString m_filename;
    QString m_samplesFile; // the samples file of the description last read or written
    QString m_staged; // the staged description of a save not yet published or discarded
    QString m_stagedDigest;
    QString m_stagedSamples;
};
