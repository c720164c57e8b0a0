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
    // Null when the file cannot be read or is not a polyline (or cross-section) description.
    static PolyLine* createFromFile(const QString& path);

private:
    std::vector<string_t> m_strings;
    Eigen::AlignedBox3d m_box;
};

// A polyline cut from a model along a plane; stored like a polyline under its own class.
class W5CORE_EXPORT CrossSection : public PolyLine
{
    Q_OBJECT
public:
    explicit CrossSection(QObject* parent = nullptr);
    CrossSection(const CrossSection& other);
};
