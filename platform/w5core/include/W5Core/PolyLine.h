#pragma once

#include <W5Core/Entity.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

// A set of open vertex strings in the entity's local frame (a closed outline repeats its first vertex).
class W5CORE_EXPORT PolyLine : public W5Entity
{
    Q_OBJECT
public:
    using string_t = std::vector<Eigen::Vector3d>;

    explicit PolyLine(QObject* parent = nullptr);
    // Copies name, pose and strings; the copy has no Qt parent.
    PolyLine(const PolyLine& other);
    ~PolyLine() override;

    std::vector<string_t>& getStrings() { return m_strings; }
    const std::vector<string_t>& getStrings() const { return m_strings; }

    // Recomputes the local box from the vertices; call after editing getStrings().
    void computeBoundingBox();
    Eigen::AlignedBox3d getLocalBoundingBox() const override;

    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

    // ".rpl": the description with the strings inline, replaced atomically.
    bool saveToFile(const QString& path) const;
    // A polyline's description holds its vertices, so it may be far larger than other descriptions;
    // a larger file, or one that is no regular file, is refused before it is read.
    static constexpr qint64 maxDescriptionBytes = qint64(1) << 30;
    // Null when the file cannot be read or is not a polyline (or cross-section) description. The
    // polyline keeps the path as its own file.
    static PolyLine* createFromFile(const QString& path);

    // The polyline's own file, where a project keeps it; empty for one made in memory. A path
    // without a suffix gets ".rpl".
    QString getFilePath() const { return m_filePath; }
    void setFilePath(const QString& path);
    // Writes the polyline to its own file unless that file already holds exactly this content.
    // False without a file path or when the write fails.
    bool save();

    // Saving with a project (as Model::stageSave): unless the own file holds the content already,
    // stageSave writes it beside the file as "<file>.<digest>.staged", changing no other file;
    // contentDigest names it for the project file; publishStagedSave renames it over the file once
    // the project file is written, discardStagedSave removes it. False when the write fails.
    bool stageSave();
    bool publishStagedSave();
    void discardStagedSave();
    QString contentDigest() const;
    // Puts the staged content of that digest in place when it is there (a save stopped after its
    // project file was written); true when it did.
    static bool completeStagedSave(const QString& filePath, const QString& digest);

private:
    QByteArray description() const;

    std::vector<string_t> m_strings;
    Eigen::AlignedBox3d m_box;
    QString m_filePath;
    // Digest of what the own file was last known to hold; empty when unknown.
    mutable QByteArray m_storedDigest;
    QString m_staged; // the staged file of a save not yet published or discarded
    QByteArray m_stagedDigest;
};

// A polyline cut from a model along a plane; stored like a polyline under its own class.
class W5CORE_EXPORT CrossSection : public PolyLine
{
    Q_OBJECT
public:
    explicit CrossSection(QObject* parent = nullptr);
    CrossSection(const CrossSection& other);
};
