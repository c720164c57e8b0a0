#pragma once

#include <W5Core/Entity.h>
#include <W5Core/w5core_export.h>

#include <QtCore/QList>

#include <Eigen/Core>
#include <Eigen/Geometry>

class QDomDocument;
class QDomElement;

// One storey of a backpack survey: a slab of the survey frame, lengths in metres.
class W5CORE_EXPORT AmbrelSurveyLayer : public QObject
{
    Q_OBJECT
public:
    explicit AmbrelSurveyLayer(int index, QObject* parent = nullptr);

    int index() const { return m_index; }
    bool isDefault() const { return m_index == 0; }
    double elevation() const { return m_elevation; }
    void setElevation(double elevation);
    // Height above the floor.
    double ceiling() const { return m_ceiling; }
    void setCeiling(double ceiling);
    Eigen::Vector2d size() const { return m_size; }
    void setSize(const Eigen::Vector2d& size);
    Eigen::Vector2d origin() const { return m_origin; }
    void setOrigin(const Eigen::Vector2d& origin);
    // Origin = the box's minimum xy, size = its xy extent, elevation = its minimum z, ceiling = its z
    // extent. An empty box changes nothing.
    void setBox(const Eigen::AlignedBox3d& box);

    // Element "AmbrelSurveyLayer"; parseNode keeps the current values when it fails.
    QDomElement writeNode(QDomDocument& doc) const;
    bool parseNode(const QDomElement& element);

Q_SIGNALS:
    void changed();

private:
    int m_index = 0;
    double m_elevation = 0;
    double m_ceiling = 3.0;
    Eigen::Vector2d m_size = Eigen::Vector2d::Zero();
    Eigen::Vector2d m_origin = Eigen::Vector2d::Zero();
};

// A backpack survey: its frame, box and storeys; index 0 is the default layer, always present.
class W5CORE_EXPORT AmbrelSurvey : public W5Entity
{
    Q_OBJECT
public:
    explicit AmbrelSurvey(QObject* parent = nullptr);
    ~AmbrelSurvey() override;

    // In ascending index.
    QList<AmbrelSurveyLayer*> layers() const { return m_layers; }
    AmbrelSurveyLayer* defaultLayer() const { return m_layers.front(); }
    AmbrelSurveyLayer* layer(int index) const;
    // The next index after the highest one.
    AmbrelSurveyLayer* createLayer();
    // False for the default layer and for an index that does not exist.
    bool removeLayer(int index);

    Eigen::AlignedBox3d getLocalBoundingBox() const override { return m_box; }
    void setBoundingBox(const Eigen::AlignedBox3d& box);

    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

Q_SIGNALS:
    void layersChanged();

private:
    QList<AmbrelSurveyLayer*> m_layers;
    Eigen::AlignedBox3d m_box;
};
