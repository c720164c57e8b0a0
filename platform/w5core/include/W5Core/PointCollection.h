#pragma once

#include <W5Core/Entity.h>
#include <W5Core/Model.h>
#include <W5Core/Offset.h>
#include <W5Core/w5core_export.h>

#include <memory>
#include <vector>

// Points placed by the entity's pose; each point is kept with the offset of the frame it was given in.
class W5CORE_EXPORT W5PointCollection : public W5Entity
{
    Q_OBJECT
public:
    explicit W5PointCollection(QObject* parent = nullptr);
    ~W5PointCollection() override;

    // The point's coordinates are taken in the frame of reference (its own reference is replaced).
    void addPoint(const zk::Point3D& point, const OffsetReference& reference);
    void clearPoints();
    int getNumPoints() const;
    // A default point outside the range.
    zk::Point3D getPoint(int i) const;
    // The point placed by the entity's global model view; zero outside the range.
    Eigen::Vector3d getGlobalPoint(int i) const;

    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    std::vector<zk::Point3D> m_points;
};

// A text pinned to the points of its collection.
class W5CORE_EXPORT Annotation : public W5PointCollection
{
    Q_OBJECT
public:
    explicit Annotation(QObject* parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString& text);

    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    QString m_text;
};

// A target point of a model shown on its own: the record is shared with the model, its position is
// in the entity's local frame (the model's frame).
class W5CORE_EXPORT W5TargetEntity : public W5Entity
{
    Q_OBJECT
public:
    explicit W5TargetEntity(std::shared_ptr<Model::TargetPoint> target = {}, QObject* parent = nullptr);
    Model::TargetPoint& target() { return *m_target; }
    const Model::TargetPoint& target() const { return *m_target; }
    std::shared_ptr<Model::TargetPoint> sharedTarget() const { return m_target; }

    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

private:
    std::shared_ptr<Model::TargetPoint> m_target;
};
